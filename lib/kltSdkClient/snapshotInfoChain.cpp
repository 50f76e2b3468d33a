/*
 * Parent rule of the disk backing kinds and the chain walk over it.
 */
#include "kltSdkClient/snapshotInfoChain.h"

namespace KltSdkClient::Snapshot {

using Pendrix::Ref;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

// Follows a disk backing to its parents and collects the file names on the way. GetBackingChain
// steps with GetParentBacking, which tries each backing class through ParentOf until one fits.
template <class T>
bool ParentOf(const Ref<VirtualDevice::BackingInfo> &backing,
              Ref<VirtualDevice::FileBackingInfo> &parent)
{
   auto typed = Ferun::DynamicCast<T>(backing);
   if (!typed) {
      return false;
   }
   // The parent may be null here; the true result says that the class fitted, which ends the
   // search in GetParentBacking.
   parent = typed->GetParent();
   return true;
}

} // namespace

Ref<VirtualDevice::FileBackingInfo> GetParentBacking(const Ref<VirtualDevice::BackingInfo> &backing)
{
   Ref<VirtualDevice::FileBackingInfo> parent;
   if (!backing) {
      return parent;
   }
   if (ParentOf<VirtualDisk::SparseVer1BackingInfo>(backing, parent) ||
       ParentOf<VirtualDisk::SparseVer2BackingInfo>(backing, parent) ||
       ParentOf<VirtualDisk::FlatVer1BackingInfo>(backing, parent) ||
       ParentOf<VirtualDisk::FlatVer2BackingInfo>(backing, parent) ||
       ParentOf<VirtualDisk::RawDiskMappingVer1BackingInfo>(backing, parent) ||
       ParentOf<VirtualDisk::SeSparseBackingInfo>(backing, parent)) {
      return parent;
   }
   return nullptr;
}

void GetBackingChain(const Ref<VirtualDevice::FileBackingInfo> &backing,
                     std::vector<std::string> &chain)
{
   // A delta on a delta on a base file gives three names in that order. A null backing adds
   // nothing, and names already in the vector stay.
   for (Ref<VirtualDevice::FileBackingInfo> cur = backing; cur; cur = GetParentBacking(cur)) {
      chain.push_back(cur->GetFileName());
   }
}

} // namespace KltSdkClient::Snapshot
