/*
 * Disk modes and controller kinds of the disk inventory.
 */
#include <algorithm>
#include <optional>

#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/snapshotDiskMap.h"

namespace KltSdkClient::Snapshot {

using Pendrix::Ref;
using Pendrix::Service::kLogInfo;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::Logger;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

namespace {

// Decides whether a disk's mode admits it to the backup and which adapter a controller key stands
// for. CheckDiskMode judges the lower-case text that GetDiskMode gets by trying one backing class
// after another through ModeOf, which leaves its output alone when the class does not fit.
// FindDiskController searches the device list and turns the class of the matching controller into
// an AdapterType, which GetAdapterName can turn into text.
template <class T>
bool ModeOf(const Ref<VirtualDevice::BackingInfo> &backing, std::string &mode)
{
   auto typed = Ferun::DynamicCast<T>(backing);
   if (!typed) {
      return false;
   }
   mode = typed->GetDiskMode();
   return true;
}

std::string Lower(std::string text)
{
   // Changes the letters A to Z and nothing else, whatever the locale, so "Independent_Persistent"
   // becomes "independent_persistent".
   std::transform(text.begin(), text.end(), text.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
   });
   return text;
}

} // namespace

const char *GetAdapterName(int32_t adapterType)
{
   // The adapter type is the index, so the names must follow the order of AdapterType. A new type
   // needs a name here and a new upper bound below.
   static const char *const kNames[] = {"unknown", "ide", "scsi", "sata", "nvme"};
   if (adapterType < 0 || adapterType > kAdapterNvme) {
      return kNames[0];
   }
   return kNames[adapterType];
}

std::string GetDiskMode(const Ref<VirtualDevice::BackingInfo> &backing)
{
   std::string mode;
   if (!backing) {
      return mode;
   }
   // This kind stands apart from the ones below because its mode is optional; an unset mode
   // becomes empty text.
   if (auto rdm = Ferun::DynamicCast<VirtualDisk::RawDiskMappingVer1BackingInfo>(backing)) {
      return Lower(rdm->GetDiskMode().value_or(""));
   }
   // The chain stops at the first class that fits, even if the mode it read is empty.
   if (ModeOf<VirtualDisk::SparseVer1BackingInfo>(backing, mode) ||
       ModeOf<VirtualDisk::SparseVer2BackingInfo>(backing, mode) ||
       ModeOf<VirtualDisk::FlatVer1BackingInfo>(backing, mode) ||
       ModeOf<VirtualDisk::FlatVer2BackingInfo>(backing, mode) ||
       ModeOf<VirtualDisk::SeSparseBackingInfo>(backing, mode)) {
      return Lower(mode);
   }
   return {};
}

bool CheckDiskMode(const Ref<Logger> &logger, const Ref<VirtualDevice::FileBackingInfo> &backing)
{
   std::string mode = GetDiskMode(backing);
   // Empty text matches none of the names here or below, so a backing without a mode ends in the
   // exception.
   if (mode == "persistent" || mode == "nonpersistent" || mode == "undoable") {
      return true;
   }
   std::string fileName = backing ? backing->GetFileName() : std::string();
   if (mode == "independent_persistent" || mode == "independent_nonpersistent") {
      logger->Log(kLogInfo, "Disk %1 is marked as independent. Ignoring for backup.", fileName);
      return false;
   }
   throw KltSdkException("Disk " + fileName + " has disk mode \"" + mode +
                         "\", which is unknown to the backup framework.");
}

void FindDiskController(const Ref<DeviceList> &devices, int32_t controllerKey,
                        int32_t &adapterType, int32_t &busNumber)
{
   // Set before the search, so a missing list or an unmatched key leaves these values.
   adapterType = kAdapterUnknown;
   busNumber = 0;
   if (!devices) {
      return;
   }
   for (const Ref<VirtualDevice> &device : *devices) {
      auto controller = Ferun::DynamicCast<Zyl::Vm::Device::VirtualController>(device);
      if (!controller || controller->GetKey() != controllerKey) {
         continue;
      }
      // Tested by cast, so a class derived from one of these counts as that kind.
      if (Ferun::DynamicCast<Zyl::Vm::Device::VirtualSCSIController>(controller)) {
         adapterType = kAdapterScsi;
      } else if (Ferun::DynamicCast<Zyl::Vm::Device::VirtualAHCIController>(controller)) {
         adapterType = kAdapterSata;
      } else if (Ferun::DynamicCast<Zyl::Vm::Device::VirtualIDEController>(controller)) {
         adapterType = kAdapterIde;
      } else if (Ferun::DynamicCast<Zyl::Vm::Device::VirtualNVMEController>(controller)) {
         adapterType = kAdapterNvme;
      } else {
         // The type stays unknown while the bus is still set below; GetBackingInfo then skips the
         // disk.
         Logger::sDefaultLogger->Log(kLogNotice, "Encountered an unknown disk adapter type.");
      }
      busNumber = controller->GetBusNumber();
      // The first controller with the key settles the result.
      return;
   }
}

} // namespace KltSdkClient::Snapshot
