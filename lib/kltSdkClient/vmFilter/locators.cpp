/*
 * Collects objects of the server's inventory in two ways: datacenters go into a list the caller
 * owns, virtual machines that a filter accepts into a list of the locator's own. The base walker
 * drives both by calling Visit for the entities it meets. Locate first lets the filter answer
 * through FindAll and falls back on repeated walks only when that returns false.
 */
#include "kltSdkClient/vmFilter/locators.h"

#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"

namespace KltSdkClient::Search {

using Pendrix::Ref;

DatacenterLocator::DatacenterLocator(Ref<RpcConnection> conn, MoRefList &datacenters)
   : FolderWalker(conn, nullptr, 0), mDatacenters(datacenters), mLogger(conn->GetLogger())
{
}

bool DatacenterLocator::Visit(const Ref<Ferun::MoRef> &entity)
{
   if (entity && entity->GetType().IsA(Ferun::GetMoType<Zyl::Datacenter>())) {
      mDatacenters.push_back(entity);
   }
   return false;
}

VirtualMachineLocator::VirtualMachineLocator(Ref<RpcConnection> conn, Ref<Ferun::MoRef> root,
                                             Ref<VmFilter> filter)
   : FolderWalker(conn, root, kWalkVms), mFilter(std::move(filter)), mConn(std::move(conn)),
     mRoot(std::move(root))
{
}

bool VirtualMachineLocator::Visit(const Ref<Ferun::MoRef> &entity)
{
   if (!entity || !entity->GetType().IsA(Ferun::GetMoType<Zyl::VirtualMachine>())) {
      return false;
   }
   Ref<Zyl::VirtualMachine> vm = Util::MakeStub<Zyl::VirtualMachine>(*mConn, entity);
   bool matches = mFilter->Matches(vm);
   if (matches) {
      mFound.push_back(vm);
   }
   return matches;
}

void VirtualMachineLocator::Locate()
{
   MoRefList refs;
   // True means the filter has answered, even with an empty list, so no walk follows. Null
   // references in the answer are skipped.
   if (mFilter->FindAll(mConn, mRoot, refs)) {
      for (const Ref<Ferun::MoRef> &ref : refs) {
         if (!ref) {
            continue;
         }
         mFound.push_back(Util::MakeStub<Zyl::VirtualMachine>(*mConn, ref->GetId()));
      }
      return;
   }
   int32_t passes = mFilter->GetPassCount();
   bool stop = mFilter->StopAtFirstMatch();
   for (int32_t pass = 0; pass < passes; pass++) {
      Traverse(stop);
      // The pass number moves on after every walk, also after the one that ends the search.
      mFilter->IncrementPassNumber();
      if (stop && !mFound.empty()) {
         return;
      }
   }
}

} // namespace KltSdkClient::Search
