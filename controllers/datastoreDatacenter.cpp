/*
 * Climbs the inventory from a datastore, reading one parent at a time through a ManagedEntity
 * stub, and hands back a typed stub for the first datacenter it meets.
 */
#include "controllers/datastoreDatacenter.h"

#include "ferun/stub.h"
#include "kltSdkClient/stubs.h"

namespace YoxRuveDodCommon::Controller {

using Pendrix::Ref;

namespace {

/* Deeper than any inventory nests folders: a parent chain this long is a server's loop. */
constexpr int kMaxParentDepth = 256;

} // namespace

void FindDatastoreDatacenter(KltSdkClient::RpcConnection &connection,
                             const Ref<Ferun::MoRef> &datastore, Ref<Zyl::Datacenter> &out)
{
   Ref<Ferun::MoRef> parent =
      KltSdkClient::Util::MakeStub<Zyl::ManagedEntity>(connection, datastore)->GetParent();
   for (int depth = 0; parent && depth < kMaxParentDepth; depth++) {
      // The type is tested before the next parent is read, so nothing above the datacenter is
      // fetched.
      if (parent->GetType().IsA(Ferun::GetMoType<Zyl::Datacenter>())) {
         out = KltSdkClient::Util::MakeStub<Zyl::Datacenter>(connection, parent);
         return;
      }
      parent = KltSdkClient::Util::MakeStub<Zyl::ManagedEntity>(connection, parent)
                  ->GetParent();
   }
}

} // namespace YoxRuveDodCommon::Controller
