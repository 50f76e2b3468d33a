/*
 * Finds a virtual machine from its specifier and makes disk specs for its disks. The constructor
 * does the lookups in a fixed order: machine reference, configuration, snapshot, then the disk map
 * that ContainsDisk and CreateDiskSpec search. If the given snapshot cannot be found, the
 * controller goes on with the machine's current disks and CanUseAdvancedTransports answers false.
 * The identity getters read the configuration kept at construction.
 */
#include "controllers/wyvSpecController.h"

#include "controllers/wyvDiskSpec.h"
#include "controllers/zindleGuard.h"
#include "ferun/ferunFaults.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/snapshotInfoChain.h"
#include "kltSdkClient/stubs.h"
#include "kltSdkClient/util/clientUtil.h"
#include "kltSdkClient/vmFilter/vmFinder.h"

namespace YoxRuveDodCommon::Controller {

using KltSdkClient::KltSdkException;
using KltSdkClient::Snapshot::DiskMap;
using KltSdkClient::Snapshot::DiskRecord;
using Pendrix::Ref;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogTrivia;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

std::string Quoted(const std::string &text)
{
   return "\"" + text + "\"";
}

/* The node of that snapshot in the tree, depth first. */
bool TreeHolds(const Ref<Ferun::DataArray<Zyl::Vm::SnapshotTree>> &nodes,
               const Ref<Ferun::MoRef> &snapshot)
{
   // A node without children may carry no list at all; this ends the recursion there.
   if (!nodes) {
      return false;
   }
   for (size_t i = 0; i < nodes->size(); i++) {
      const Ref<Zyl::Vm::SnapshotTree> &node = (*nodes)[i];
      if (!node) {
         continue;
      }
      if (Ferun::MoRef::AreEqual(node->GetSnapshot(), snapshot) ||
          TreeHolds(node->GetChildSnapshotList(), snapshot)) {
         return true;
      }
   }
   return false;
}

// The backing is the chain element that matched, possibly a parent, while the device is the whole
// disk's. The references keep both alive after the map they came from is gone, which
// CreateDiskSpec relies on for its local map.
struct DiskMatch {
   Ref<VirtualDevice::FileBackingInfo> backing;
   DiskRecord record;
   Ref<VirtualDisk> device;
};

/* The first disk, in map order, with a chain element whose file name is the path. */
bool FindDisk(const DiskMap &map, const std::string &diskPath, DiskMatch &match)
{
   for (const auto &[record, chain] : map) {
      if (chain.empty() || !chain.front().disk) {
         continue;
      }
      const Ref<VirtualDisk> &device = chain.front().disk;
      // A disk whose backing is not a file gives a null element and is passed over. The path is
      // compared as an exact string, so a difference in case or spacing is a miss.
      for (auto element = Ferun::DynamicCast<VirtualDevice::FileBackingInfo>(device->GetBacking());
           element; element = KltSdkClient::Snapshot::GetParentBacking(element)) {
         if (element->GetFileName() == diskPath) {
            match = DiskMatch{element, record, device};
            return true;
         }
      }
   }
   return false;
}

} // namespace

WyvSpecController::WyvSpecController(const YoxRuveDodSpec &spec,
                                     KltSdkClient::RpcConnection *connection,
                                     Ferun::MoRef *snapshot)
   : mConnection(connection)
{
   if (spec.u.vm.vmSpec == nullptr) {
      throw KltSdkException("Invalid spec");
   }
   mSpecifier = spec.u.vm.vmSpec;
   size_t equals = mSpecifier.find('=');
   if (equals == std::string::npos) {
      throw KltSdkException("Invalid VM MoRef: " + mSpecifier);
   }
   if (!mConnection) {
      throw KltSdkException("Invalid spec");
   }
   // The search form has a colon where the specifier has its first equals sign: "moref=vm-12" is
   // searched as "moref:vm-12". The change is made on a copy, because mSpecifier is what GetSpec
   // hands out.
   std::string search = mSpecifier;
   search[equals] = ':';
   KltSdkClient::Search::FindUniqueVm(mConnection, search, "", mVmRef);
   const Ref<Pendrix::Service::Logger> &logger = mConnection->GetLogger();
   logger->Log(kLogTrivia, "Found vm %1", mSpecifier);

   Ref<Zyl::VirtualMachine> vm = VmStub();
   mConfig = vm->GetConfig();
   if (!mConfig) {
      throw KltSdkException("Virtual Machine with MoRef " + Quoted(mVmRef->GetId()) +
                            " is missing configuration data.");
   }

   if (snapshot != nullptr) {
      Ref<Ferun::MoRef> given(snapshot);
      try {
         // The configuration is read only to see whether the snapshot exists, and the result is
         // dropped. mSnapshotRef is set after the read, so a missing snapshot leaves it empty;
         // other faults leave the constructor.
         KltSdkClient::Util::MakeStub<Zyl::Vm::Snapshot>(*mConnection, given)->GetConfig();
         mSnapshotRef = given;
      } catch (const Ferun::Fault::ManagedObjectNotFound::Exception &) {
         logger->Log(kLogNotice, "Can't find the snapshot %1", given->GetId());
      }
   }
   if (mSnapshotRef) {
      ListSnapshotDisks(mSnapshotRef, mDiskMap);
   } else {
      KltSdkClient::Snapshot::ListVirtualDevices(mConfig, logger, true, mDiskMap, mConnection);
   }

   mSpec.specType = YOXRUVEDOD_SPEC_VM;
   // The spec points into mSpecifier's buffer, so mSpecifier must not change from here on.
   mSpec.u.vm.vmSpec = mSpecifier.c_str();
}

WyvSpecController::~WyvSpecController() = default;

Ref<Zyl::VirtualMachine> WyvSpecController::VmStub()
{
   return KltSdkClient::Util::MakeStub<Zyl::VirtualMachine>(*mConnection, mVmRef);
}

// Checks that the snapshot belongs to this machine before reading its disks: a valid reference to
// another machine's snapshot would otherwise list that machine's disks. The map is filled only
// after all checks pass. The constructor calls this too, so mConnection and mVmRef must be set
// first.
void WyvSpecController::ListSnapshotDisks(const Ref<Ferun::MoRef> &snapshot, DiskMap &map)
{
   if (!snapshot) {
      throw KltSdkException("Cannot use advanced transports: No snapshot MoRef specified.");
   }
   Ref<Zyl::Vm::Snapshot> stub =
      KltSdkClient::Util::MakeStub<Zyl::Vm::Snapshot>(*mConnection, snapshot);
   if (!stub) {
      throw KltSdkException("Snapshot MoRef " + Quoted(snapshot->GetId()) + " is invalid.");
   }
   Ref<Zyl::Vm::SnapshotInfo> info = VmStub()->GetSnapshot();
   if (!info) {
      throw KltSdkException("Virtual Machine with MoRef " + Quoted(mVmRef->GetId()) +
                            " has no snapshot.");
   }
   if (!TreeHolds(info->GetRootSnapshotList(), snapshot)) {
      throw KltSdkException("Snapshot with MoRef " + Quoted(snapshot->GetId()) +
                            " does not belong to Virtual Machine with MoRef " +
                            Quoted(mVmRef->GetId()) + ".");
   }
   Ref<Zyl::Vm::ConfigInfo> config = stub->GetConfig();
   if (!config) {
      throw KltSdkException("Snapshot for Virtual Machine with MoRef " +
                            Quoted(mVmRef->GetId()) + " is missing configuration data.");
   }
   KltSdkClient::Snapshot::ListVirtualDevices(config, mConnection->GetLogger(), true, map,
                                              mConnection);
}

std::string WyvSpecController::GetObjectId()
{
   return mConfig->GetUuid();
}

std::string WyvSpecController::GetSnapshotId()
{
   return mSnapshotRef ? mSnapshotRef->GetId() : std::string();
}

std::string WyvSpecController::GetUniqueKey()
{
   // The machine id keeps keys apart for machines that share a configuration UUID.
   return mConfig->GetUuid() + "-" + mVmRef->GetId();
}

bool WyvSpecController::CanUseAdvancedTransports()
{
   return static_cast<bool>(mSnapshotRef);
}

bool WyvSpecController::ContainsDisk(const std::string &diskPath)
{
   DiskMatch match;
   return FindDisk(mDiskMap, diskPath, match);
}

void WyvSpecController::CreateDiskSpec(std::unique_ptr<DiskSpec> &out,
                                       const std::string &diskPath, bool readOnly,
                                       const Ref<Ferun::MoRef> &snapshot)
{
   // A snapshot given here replaces the controller's own for this one disk spec and is listed
   // afresh on each call; mDiskMap and mSnapshotRef stay as they are. When no disk matches, out is
   // left untouched, so the caller must check it.
   DiskMap own;
   const DiskMap *map = &mDiskMap;
   Ref<Ferun::MoRef> chosen = mSnapshotRef;
   if (snapshot) {
      ListSnapshotDisks(snapshot, own);
      map = &own;
      chosen = snapshot;
   }
   DiskMatch match;
   if (!FindDisk(*map, diskPath, match)) {
      return;
   }
   out = std::make_unique<WyvDiskSpec>(mConnection.get(), readOnly, mVmRef, chosen, diskPath,
                                       match.backing, match.record, match.device);
}

std::vector<std::string> WyvSpecController::GetVmUuids()
{
   return {KltSdkClient::Util::GetVmConfigUuid(VmStub())};
}

const YoxRuveDodSpec *WyvSpecController::GetSpec()
{
   return &mSpec;
}

int32_t WyvSpecController::GetSpecType()
{
   return YOXRUVEDOD_SPEC_VM;
}

void WyvSpecController::AllowZindle(const std::string &requester, bool allow)
{
   auto vms = Pendrix::MakeRef<Ferun::DataArray<Ferun::MoRef>>();
   vms->Append(mVmRef);
   AllowZindleForVMs(mConnection, vms, requester, allow);
}

} // namespace YoxRuveDodCommon::Controller
