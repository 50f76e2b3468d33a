/*
 * Listing a configuration's virtual disks into the disk map.
 */
#include "kltSdkClient/snapshotDiskMap.h"

#include <tuple>

#include "kltSdkClient/diskPaths.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/snapshotInfoChain.h"
#include "kltSdkClient/stubs.h"

namespace KltSdkClient::Snapshot {

using Pendrix::Ref;
using Pendrix::Service::kLogNotice;
using Pendrix::Service::kLogVerbose;
using Pendrix::Service::Logger;
using Zyl::Vm::Device::VirtualDevice;
using Zyl::Vm::Device::VirtualDisk;

// Turns a configuration's device list into map entries keyed by where each disk is attached.
// ListVirtualDevices picks the disks out of the list, GetBackingInfo decides whether one counts
// and fills its record and chain, and AddDiskEntries labels each file of the chain and stores it.
// A skipped disk gives false and the walk goes on; a malformed one throws and ends the walk, with
// the disks filed earlier still in the map. The key compares adapter, bus, unit and fourth number
// in that order, so (2, 0, 5, 0) sorts before (2, 1, 0, 0).
bool DiskRecord::operator<(const DiskRecord &o) const
{
   return std::tie(adapterType, busNumber, unitNumber, fourthKey) <
          std::tie(o.adapterType, o.busNumber, o.unitNumber, o.fourthKey);
}

bool DiskRecord::operator==(const DiskRecord &o) const
{
   // Compares the same four numbers as operator<, so two records are equal exactly when neither
   // sorts before the other. Keep the two lists of members in step.
   return std::tie(adapterType, busNumber, unitNumber, fourthKey) ==
          std::tie(o.adapterType, o.busNumber, o.unitNumber, o.fourthKey);
}

namespace {

// Asks the server for the datastore's summary and compares its type with two file system names. It
// throws when the datastore or its summary is absent; GetBackingInfo catches that and keeps the
// flag at false.
bool IsObjectStore(const Ref<RpcConnection> &connection,
                   const Ref<VirtualDevice::FileBackingInfo> &backing)
{
   if (!backing->GetDatastore()) {
      throw KltSdkException("Disk backing names no datastore");
   }
   auto datastore = Util::MakeStub<Zyl::Datastore>(*connection, backing->GetDatastore());
   Ref<Zyl::Datastore::Summary> summary = datastore->GetSummary();
   if (!summary) {
      throw KltSdkException("Datastore has no summary");
   }
   const std::string &type = summary->GetType();
   return type == Zyl::Host::FileSystemVolume::FILESYSTEMTYPE_NEBB ||
          type == Zyl::Host::FileSystemVolume::FILESYSTEMTYPE_DREEN;
}

} // namespace

void ListVirtualDevices(const Ref<Zyl::Vm::ConfigInfo> &config, const Ref<Logger> &logger,
                        bool checkDiskModes, DiskMap &map, const Ref<RpcConnection> &connection)
{
   // A null configuration gives null hardware, so both cases end in the same exception.
   Ref<Zyl::Vm::VirtualHardware> hardware = config ? config->GetHardware() : nullptr;
   if (!hardware) {
      throw KltSdkException("Cannot get hardware description");
   }
   Ref<DeviceList> devices = hardware->GetDevice();
   if (!devices) {
      throw KltSdkException("Cannot get device list.");
   }
   for (const Ref<VirtualDevice> &device : *devices) {
      if (!device) {
         continue;
      }
      logger->Log(kLogVerbose, "Found a device: %1", device->GetDataType().GetName());
      auto disk = Ferun::DynamicCast<VirtualDisk>(device);
      if (!disk) {
         continue;
      }
      // Record and chain start afresh for each disk: the chain is appended to, and a skipped disk
      // may leave its record half filled.
      DiskRecord record;
      std::vector<std::string> chain;
      // The whole device list goes along because controllers are entries of that same list and may
      // stand before or after the disk.
      if (GetBackingInfo(logger, devices, disk, checkDiskModes, record, chain, connection)) {
         AddDiskEntries(record, chain, disk, map);
      }
   }
}

bool GetBackingInfo(const Ref<Logger> &logger, const Ref<DeviceList> &devices,
                    const Ref<VirtualDisk> &disk, bool checkDiskModes, DiskRecord &record,
                    std::vector<std::string> &chain, const Ref<RpcConnection> &connection)
{
   // The cast gives null for a backing that is no file. That ends the whole listing, while the
   // cases below that return false drop just this disk.
   auto backing = Ferun::DynamicCast<VirtualDevice::FileBackingInfo>(disk->GetBacking());
   if (!backing) {
      throw KltSdkException(
         "Warning: Encountered a disk not backed by a file or a raw disk map.");
   }
   // Runs before the controller lookup, so an independent disk is dropped without further notices.
   // An unknown mode leaves here as an exception.
   if (checkDiskModes && !CheckDiskMode(logger, backing)) {
      return false;
   }
   const std::string &fileName = backing->GetFileName();
   if (!disk->GetControllerKey()) {
      logger->Log(kLogNotice,
                  "Disk %1 is not attached to any contoller in the VM. Ignoring it.", fileName);
      return false;
   }
   record.controllerKey = *disk->GetControllerKey();
   FindDiskController(devices, record.controllerKey, record.adapterType, record.busNumber);
   // Covers two cases: no controller has the key, or the one that has it is of a kind
   // FindDiskController does not know.
   if (record.adapterType == kAdapterUnknown) {
      logger->Log(kLogNotice, "Controller for disk %1 could not be found.", fileName);
      return false;
   }
   if (!disk->GetUnitNumber()) {
      logger->Log(kLogNotice,
                  "Disk %1 is attached to a controller,but has no target ID. Ignoring it.",
                  fileName);
      return false;
   }
   record.unitNumber = *disk->GetUnitNumber();
   if (connection) {
      // The flag is a best effort: on an exception the record keeps its default of false and the
      // disk is still listed.
      try {
         record.objectStore = IsObjectStore(connection, backing);
      } catch (const std::exception &) {
         logger->Log(kLogNotice, "%1: Error getting datastore for %2",
                     "KltSdkClient::Snapshot::GetBackingInfo", fileName);
      }
   }
   // Name and chain are filled after the last check that can skip the disk, so a false return
   // leaves the chain as the caller passed it.
   record.fileName = fileName;
   GetBackingChain(backing, chain);
   return true;
}

void AddDiskEntries(const DiskRecord &record, const std::vector<std::string> &chain,
                    const Ref<VirtualDisk> &disk, DiskMap &map)
{
   // Read once from the disk and copied to each entry, so the files of one chain share the same
   // value.
   bool thin = Util::IsFlatBackingFlagSet(disk);
   for (size_t i = 0; i < chain.size(); ++i) {
      const std::string &path = chain[i];
      std::string datastore;
      std::string relative;
      if (!Util::SplitDatastorePath(path, datastore, relative)) {
         // A throw here or below leaves the entries already filed for earlier files of this chain
         // in the map.
         throw KltSdkException("Invalid Kravo disk file name: " + path);
      }
      std::string directory;
      std::string file;
      if (!Util::SplitFilePath(relative, directory, file)) {
         throw KltSdkException("Path " + relative +
                               " is a directory name and not a disk file name.");
      }
      // Adapter 2, bus 0, unit 3, fourth number 0 and the second file of the chain give
      // "scsi0-3-0-P1-" followed by the base disk file name. P0 is thus the current file.
      std::string label = std::string(GetAdapterName(record.adapterType)) +
                          std::to_string(record.busNumber) + "-" +
                          std::to_string(record.unitNumber) + "-" +
                          std::to_string(record.fourthKey) + "-P" + std::to_string(i) + "-" +
                          Util::GetBaseDiskFileName(file);
      DiskFileEntry entry{path, std::move(label), thin, disk};
      // Creates the list at the first file of a new key. A record with an equal key appends to the
      // existing list, and the map keeps the first record's file name and object-store flag.
      map[record].push_back(std::move(entry));
   }
}

} // namespace KltSdkClient::Snapshot
