/*
 * Stubs of server objects on a connection's stub adapter: a reference of the wanted type
 * with the identifier, at the adapter's version, and its stub. A reference that names an
 * object of another type raises the core runtime's type-mismatch exception. Making a stub is
 * no server call; the stub's property reads and methods are.
 */
#pragma once

#include <string>

#include "ferun/stub.h"
#include "kltSdkClient/rpcConnection.h"

namespace KltSdkClient::Util {

template <class T>
Pendrix::Ref<T> MakeStub(RpcConnection &conn, const std::string &id)
{
   Pendrix::Ref<Ferun::StubAdapter> adapter(conn.GetStubAdapter());
   Pendrix::Ref<Ferun::MoRef> ref =
      Ferun::MakeMoRef(Ferun::GetMoType<T>(), id, adapter->GetVersionText());
   return Ferun::CreateStub<T>(ref, adapter);
}

/* A stub for a reference the server gave, keeping the reference's own (derived) type. */
template <class T>
Pendrix::Ref<T> MakeStub(RpcConnection &conn, const Pendrix::Ref<Ferun::MoRef> &ref)
{
   Pendrix::Ref<Ferun::StubAdapter> adapter(conn.GetStubAdapter());
   Pendrix::Ref<Ferun::MoRef> own =
      Ferun::MakeMoRef(ref->GetType(), ref->GetId(), adapter->GetVersionText());
   return Ferun::CreateStub<T>(own, adapter);
}

} // namespace KltSdkClient::Util
