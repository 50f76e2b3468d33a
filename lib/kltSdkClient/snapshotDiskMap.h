/*
 * The virtual disks of a machine's configuration, as a backup sees them: where each disk is
 * attached (adapter kind, bus, unit), whether its datastore is an object store, and the chain
 * of files behind it, filed in a map ordered by the attachment.
 */
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {
class RpcConnection;
}

namespace KltSdkClient::Snapshot {

enum AdapterType : int32_t {
   kAdapterUnknown = 0,
   kAdapterIde = 1,
   kAdapterScsi = 2,
   kAdapterSata = 3,
   kAdapterNvme = 4,
};

/* "unknown", "ide", "scsi", "sata", "nvme"; "unknown" for a value outside the list. */
const char *GetAdapterName(int32_t adapterType);

/* Where a disk is attached and what it is. Only the four key numbers order and compare. */
struct DiskRecord {
   int32_t adapterType = kAdapterUnknown;
   int32_t busNumber = -1;
   int32_t unitNumber = -1;
   int32_t fourthKey = 0;
   bool objectStore = false;
   int32_t controllerKey = -1;
   std::string fileName;

   bool operator<(const DiskRecord &o) const;
   bool operator==(const DiskRecord &o) const;
};

/* One file of a disk's backing chain. */
struct DiskFileEntry {
   std::string datastorePath;
   std::string label;
   bool thinProvisioned = false;
   Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> disk;
};

/* Chains list the current file first and the base file last. */
using DiskMap = std::map<DiskRecord, std::list<DiskFileEntry>>;

using DeviceList = Ferun::DataArray<Zyl::Vm::Device::VirtualDevice>;

/*
 * Lists every virtual disk of the configuration into the map (entries already there stay).
 * With checkDiskModes, independent disks are skipped and unknown modes fail. With a
 * connection, the datastore of each disk is read to set the object-store flag.
 */
void ListVirtualDevices(const Pendrix::Ref<Zyl::Vm::ConfigInfo> &config,
                        const Pendrix::Ref<Pendrix::Service::Logger> &logger,
                        bool checkDiskModes, DiskMap &map,
                        const Pendrix::Ref<RpcConnection> &connection);

/* Fills the record and the chain of one disk; false when the disk is skipped. */
bool GetBackingInfo(const Pendrix::Ref<Pendrix::Service::Logger> &logger,
                    const Pendrix::Ref<DeviceList> &devices,
                    const Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> &disk, bool checkDiskModes,
                    DiskRecord &record, std::vector<std::string> &chain,
                    const Pendrix::Ref<RpcConnection> &connection);

/* False for an independent disk; KltSdkException for a mode the backup does not know. */
bool CheckDiskMode(const Pendrix::Ref<Pendrix::Service::Logger> &logger,
                   const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::FileBackingInfo> &backing);

/* The backing's disk mode in lower case; empty for a backing kind without one. */
std::string GetDiskMode(const Pendrix::Ref<Zyl::Vm::Device::VirtualDevice::BackingInfo> &backing);

/* Adapter type and bus of the controller with that device key; both 0 when there is none. */
void FindDiskController(const Pendrix::Ref<DeviceList> &devices, int32_t controllerKey,
                        int32_t &adapterType, int32_t &busNumber);

/* Files the chain of one disk under its record, each file with its label. */
void AddDiskEntries(const DiskRecord &record, const std::vector<std::string> &chain,
                    const Pendrix::Ref<Zyl::Vm::Device::VirtualDisk> &disk, DiskMap &map);

} // namespace KltSdkClient::Snapshot
