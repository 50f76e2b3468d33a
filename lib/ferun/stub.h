/*
 * Stubs: client-side proxies of managed objects. A stub holds a reference and the stub
 * adapter its calls go through; its methods are blocking server calls. Stub classes are
 * generated from the type libraries' tables, one per managed-object type, derived like the
 * types. Making one:
 *
 *    Pendrix::Ref<Ferun::MoRef> ref = Ferun::MakeMoRef(Ferun::GetMoType<Zyl::HostSystem>(),
 *                                                      "host-12", adapter->GetVersionText());
 *    Pendrix::Ref<Zyl::HostSystem> host = Ferun::CreateStub<Zyl::HostSystem>(ref, adapter);
 */
#pragma once

#include <string>

#include "ferun/moRef.h"
#include "ferun/stubAdapter.h"
#include "pendrix/exception.h"
#include "pendrix/object.h"

namespace Ferun {

class Stub : public Pendrix::ObjectImpl {
public:
   Stub(Pendrix::Ref<MoRef> ref, Pendrix::Ref<StubAdapter> adapter);
   ~Stub() override;

   static const ManagedObjectType &StaticType() { return ManagedObjectType::Root(); }
   /* The type of this stub's class (the reference may name a type derived from it). */
   virtual const ManagedObjectType &GetManagedType() const { return StaticType(); }

   const Pendrix::Ref<MoRef> &GetMoRef() const { return mRef; }
   const Pendrix::Ref<StubAdapter> &GetStubAdapter() const { return mAdapter; }

private:
   Pendrix::Ref<MoRef> mRef;
   Pendrix::Ref<StubAdapter> mAdapter;
};

/* The stub as a T when its class is T or derived; type mismatch otherwise (null gives null). */
template <class T>
Pendrix::Ref<T> StubCast(const Pendrix::Ref<Stub> &stub)
{
   if (!stub) {
      return nullptr;
   }
   if (!stub->GetManagedType().IsA(T::StaticType())) {
      Pendrix::ThrowTypeMismatchException(T::StaticType().GetName(),
                                          stub->GetMoRef()->GetTypeName());
   }
   return Pendrix::Ref<T>(static_cast<T *>(stub.get()));
}

/* A stub of class T for the reference; a reference of another type: type mismatch. */
template <class T>
Pendrix::Ref<T> CreateStub(const Pendrix::Ref<MoRef> &ref, const Pendrix::Ref<StubAdapter> &adapter)
{
   return StubCast<T>(T::StaticType().CreateStub(ref, adapter));
}

} // namespace Ferun
