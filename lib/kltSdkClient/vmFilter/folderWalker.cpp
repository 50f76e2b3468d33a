/*
 * The inventory walk. Type tests accept subtypes (a cluster is walked as a compute resource,
 * a virtual app as a resource pool), in the order folder, datacenter, compute resource,
 * resource pool; the first whose enter hook answers true wins.
 */
#include "kltSdkClient/vmFilter/folderWalker.h"

#include "kltSdkClient/cancel.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/stubs.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient::Walker {

using Pendrix::Ref;

namespace {

// Null entities answer false, so the type tests in the walk need no null check of their own.
template <class T>
bool IsOfType(const Ref<Ferun::MoRef> &entity)
{
   return entity && entity->GetType().IsA(Ferun::GetMoType<T>());
}

} // namespace

// The logger is taken from mConn, not from the moved-from parameter; this relies on mConn being
// declared before mLogger. The connection must not be null.
FolderWalker::FolderWalker(Ref<RpcConnection> conn, Ref<Ferun::MoRef> root, uint32_t walkMask)
   : mConn(std::move(conn)), mWalkMask(walkMask), mLogger(mConn->GetLogger()),
     mRoot(std::move(root))
{
}

FolderWalker::~FolderWalker() = default;

// Visit runs first, so the entity is offered to the subclass in both modes; the flag only decides
// whether taking it ends the loop.
bool FolderWalker::VisitStops(const Ref<Ferun::MoRef> &entity)
{
   return Visit(entity) && mStopAtFirst;
}

void FolderWalker::Traverse(bool stopAtFirst)
{
   mStopAtFirst = stopAtFirst;
   // The fetched root is kept in mRoot, so a later Traverse on the same object starts there
   // without asking for it again.
   if (!mRoot) {
      Ref<Zyl::ServiceContent> content = mConn->GetServiceInstance()->RetrieveServiceContent();
      mRoot = content->GetRootFolder();
   }
   if (VisitStops(mRoot)) {
      return;
   }
   // The root is read through a folder stub without a type test, so a root passed to the
   // constructor has to be a folder.
   if (ShouldEnterFolder(mRoot)) {
      TraverseFolder(mRoot);
   }
}

// A stop ends this call alone. If folder A holds subfolders B and C and an entity is taken inside
// B, the walk of B ends, but the loop over A goes on to C, so more than one entity can be taken
// even with stopAtFirst.
void FolderWalker::TraverseFolder(const Ref<Ferun::MoRef> &folder)
{
   CheckCancel();
   Ref<Zyl::Folder> stub = Util::MakeStub<Zyl::Folder>(*mConn, folder);
   Ref<Ferun::DataArray<Ferun::MoRef>> children = stub->GetChildEntity();
   if (!children) {
      return;
   }
   for (const Ref<Ferun::MoRef> &child : *children) {
      if (VisitStops(child)) {
         return;
      }
      // When a type matches but its hook declines, the remaining tests are still tried; a child
      // that passes none of them has been visited but is not entered.
      if (IsOfType<Zyl::Folder>(child) && ShouldEnterFolder(child)) {
         TraverseFolder(child);
      } else if (IsOfType<Zyl::Datacenter>(child) && ShouldEnterDatacenter(child)) {
         TraverseDatacenter(child);
      } else if (IsOfType<Zyl::ComputeResource>(child) && ShouldEnterComputeResource(child)) {
         TraverseComputeResource(child);
      } else if (IsOfType<Zyl::ResourcePool>(child) && ShouldEnterResourcePool(child)) {
         TraverseResourcePool(child);
      }
   }
}

void FolderWalker::TraverseDatacenter(const Ref<Ferun::MoRef> &datacenter)
{
   CheckCancel();
   Ref<Zyl::Datacenter> stub = Util::MakeStub<Zyl::Datacenter>(*mConn, datacenter);
   Ref<Ferun::MoRef> vmFolder = stub->GetVmFolder();
   Ref<Ferun::MoRef> hostFolder = stub->GetHostFolder();
   // Both folders are visited before either is entered, whatever the mask says. With kWalkVms
   // alone the host folder is still offered to Visit, but its children are not read.
   if (VisitStops(vmFolder) || VisitStops(hostFolder)) {
      return;
   }
   if ((mWalkMask & kWalkVms) != 0 && ShouldEnterFolder(vmFolder)) {
      TraverseFolder(vmFolder);
   }
   if ((mWalkMask & kWalkHosts) != 0 && ShouldEnterFolder(hostFolder)) {
      TraverseFolder(hostFolder);
   }
}

void FolderWalker::TraverseComputeResource(const Ref<Ferun::MoRef> &computeResource)
{
   CheckCancel();
   Ref<Zyl::ComputeResource> stub = Util::MakeStub<Zyl::ComputeResource>(*mConn, computeResource);
   Ref<Ferun::MoRef> pool = stub->GetResourcePool();
   mLogger->Log(6, "Found a Resource Pool.");
   // A compute resource without a root pool ends here, before Visit or the hook could receive a
   // null reference.
   if (!pool || VisitStops(pool)) {
      return;
   }
   if (ShouldEnterResourcePool(pool)) {
      mLogger->Log(6, "Going to traverse resource pool.");
      TraverseResourcePool(pool);
   }
}

// Machines come before child pools, and each child pool is walked to its full depth before the
// next. Taking a machine with stopAtFirst set therefore skips the child pools of this pool.
void FolderWalker::TraverseResourcePool(const Ref<Ferun::MoRef> &pool)
{
   CheckCancel();
   Ref<Zyl::ResourcePool> stub = Util::MakeStub<Zyl::ResourcePool>(*mConn, pool);
   // Without kWalkVms the machine list is not even read, which saves a server call for each pool.
   if ((mWalkMask & kWalkVms) != 0) {
      Ref<Ferun::DataArray<Ferun::MoRef>> vms = stub->GetVm();
      if (vms) {
         for (const Ref<Ferun::MoRef> &vm : *vms) {
            if (VisitStops(vm)) {
               return;
            }
         }
      }
   }
   Ref<Ferun::DataArray<Ferun::MoRef>> children = stub->GetResourcePool();
   if (!children) {
      return;
   }
   for (const Ref<Ferun::MoRef> &child : *children) {
      if (VisitStops(child)) {
         return;
      }
      if (ShouldEnterResourcePool(child)) {
         TraverseResourcePool(child);
      }
   }
}

} // namespace KltSdkClient::Walker
