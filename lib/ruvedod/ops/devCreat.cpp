/*
 * Partition lists of physical devices and of raw-device disks.
 */
#include "ruvedod/ops/devCreat.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "partition/partition.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/interface/linkInfo.h"

#include <cstring>

// Lists the partitions of a physical device and, for a disk made of extents, matches each
// partition to the extent that begins where it starts. The link entry point finds the device name
// among the extents, the device entry point opens it and gathers its facts, and the reader turns
// the partition table into entries through a callback. Capacity and sector size must be filled in
// before the table is read, since they set its limits. The finished list owns the device record,
// the table and the strings, and is released as one.
#define DEVCREAT "DEVCREAT: "

namespace {

// The zeroed record starts with no entries, no device and a count of 0, so it can be freed at any
// later stage of filling.
DevCreatPartitionList *NewList(const char *devicePath) {
   DevCreatPartitionList *list =
      static_cast<DevCreatPartitionList *>(Mem_CallocOrPanic(1, sizeof(DevCreatPartitionList)));
   list->devicePath = Mem_StrdupOrPanic(devicePath);
   return list;
}

// Grows the array by one, which may move it, so pointers to earlier entries must not be held
// across a call. The entry's typeName passes to the list.
void AppendEntry(DevCreatPartitionList *list, const DevCreatPartitionEntry &entry) {
   list->entries = static_cast<DevCreatPartitionEntry *>(Mem_ReallocOrPanic(
      list->entries, (list->numEntries + 1) * sizeof(DevCreatPartitionEntry)));
   list->entries[list->numEntries++] = entry;
}

} // namespace

extern "C" {

// The first matching extent wins. The name returned still belongs to the link's extent info and
// must not be freed.
const char *DevCreatFindDevice(const DiskLinkInfo *link) {
   for (int32_t i = 0; i < link->numExtents; i++) {
      const char *name = link->extentInfo[i]->fileName;
      if (name != nullptr && HostDisk_IsPhysicalDrivePath(name)) {
         return name;
      }
   }
   Log(DEVCREAT "Your disk doesn't have a single partition selected.  Please regenerate.\n");
   return nullptr;
}

// Turns sectors into bytes for the object library: with 4096-byte sectors, start 2 and count 3
// read 12288 bytes at offset 8192. The result is 1 on success and 0 otherwise.
uint64_t DevCreatReadDeviceSectors(void *context, uint64_t start, uint64_t count, void *buffer) {
   const DevCreatDeviceReadContext *device = static_cast<DevCreatDeviceReadContext *>(context);
   return ObjLib_Read(device->handleId, buffer, count * device->sectorSize,
                      start * device->sectorSize) == OBJLIB_SUCCESS;
}

uint64_t DevCreatReadDiskSectors(void *context, uint64_t start, uint64_t count, void *buffer) {
   const DevCreatDiskReadContext *disk = static_cast<DevCreatDiskReadContext *>(context);
   // The disk is addressed in 512-byte sectors, so at a sector size of 4096 start 10 and count 2
   // become 80 and 16.
   if (disk->sectorSize != 512) {
      start *= disk->sectorSize / 512;
      count *= disk->sectorSize / 512;
   }
   return RuveDod_IsSuccess(
      RuveDod_Read(disk->handle, start, count, buffer, nullptr, nullptr));
}

RuveDodError DevCreatReadPartitions(DevCreatPartitionList *list, DevCreatDevice *device,
                                    uint64_t (*read)(void *, uint64_t, uint64_t, void *),
                                    void *context) {
   const uint32_t sectorSize = device->logicalSectorSize;
   // Counted in the device's own sectors, the unit the range check below uses. A sector size of 0
   // gives 0 here and then fails as an unreadable table.
   const uint64_t sectors = sectorSize != 0 ? device->sizeBytes / sectorSize : 0;
   PartitionTable *table = context != nullptr && sectorSize != 0
                              ? Partition_ReadTable(read, context, sectors, sectorSize)
                              : nullptr;
   if (table == nullptr) {
      Warning(DEVCREAT "Unable to read partitions from device\n");
      return RUVEDOD_INVALIDPARTITIONTABLE;
   }
   // The old table is replaced only once a new one has been read. From here the device owns the
   // table, even if a check below fails.
   Partition_FreeTable(device->table);
   device->table = table;
   /* A sector of the device is this many 512-byte sectors of the disk. */
   const uint64_t scale = sectorSize / 512 != 0 ? sectorSize / 512 : 1;

   for (PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      // An extended partition is a container for logical ones, so listing it would cover their
      // sectors twice.
      if (Partition_IsExtended(r)) {
         continue;
      }
      if (r->scheme == PARTITION_SCHEME_BSD) {
         Log(DEVCREAT "Unsupported partition type encountered. Skipping.\n");
         continue;
      }
      // The skips come before the validity checks, so an empty record is passed over and does not
      // fail the whole table.
      if (r->size == 0) {
         Log(DEVCREAT "Zero size partition encountered. Skipping.\n");
         continue;
      }
      if (r->start == 0) {
         Log(DEVCREAT "Start sector 0 partition encountered. Skipping.\n");
         continue;
      }
      // Only 0x00 and 0x80 pass; a value such as 0x01 or 0x81 rejects the table.
      if (r->scheme == PARTITION_SCHEME_MBR && (r->active & ~0x80u) != 0) {
         Log(DEVCREAT "Bogus partition table detected. Invalid active flag.\n");
         return RUVEDOD_INVALIDPARTITIONTABLE;
      }
      // With 1000 sectors, a partition at 900 may hold 100 but not 101. One bad record fails the
      // call, and entries already added stay in the list for the caller to free.
      if (r->start >= sectors || r->size > sectors || r->start + r->size > sectors) {
         Log(DEVCREAT "Bogus partition table detected. Invalid start/size.\n");
         return RUVEDOD_INVALIDPARTITIONTABLE;
      }
      // Start and size are stored in 512-byte units: at 4096 bytes per sector, start 256 becomes
      // 2048. The entry also keeps a pointer to the table's record, so it must not outlive the
      // table.
      AppendEntry(list, {0, r->start * scale, r->size * scale,
                         Mem_StrdupOrPanic(Partition_GetTypeName(r)), r});
   }
   Log(DEVCREAT "PartitionTables : %d\n", table->numLocations);
   for (int32_t i = 0; i < table->numLocations; i++) {
      Log(DEVCREAT "At %I64d\n", table->locations[i].firstSector);
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError DevCreatGetPartitionList(const char *devicePath, DevCreatPartitionList **out) {
   *out = nullptr;
   if (!HostDisk_IsPhysicalDrivePath(devicePath)) {
      Log(DEVCREAT "'%s' does not appear to be a device\n", devicePath);
      return RUVEDOD_INVALIDDEVICE;
   }
   char *file = HostDisk_DeviceFilePath(devicePath);
   ObjLibOpenParams params = {};
   params.path = file;
   params.flags = FILEIO_OPEN_ACCESS_READ;
   params.action = FILEIO_ACTION_OPEN;
   uint32_t handleId = 0;
   const ObjLibError opened = ObjLib_Open(&params, &handleId);
   Mem_Free(file);
   RuveDodError err = RUVEDOD_SUCCESS;
   if (opened != OBJLIB_SUCCESS) {
      err = RuveDod_MakeErrorFromObjLib(opened);
      Log(DEVCREAT "Failed to get partition list of '%s': %s (%d).\n", devicePath,
          RuveDod_Err2String(err), err);
      return err;
   }
   DevCreatPartitionList *list = NewList(devicePath);
   DevCreatDevice *device =
      static_cast<DevCreatDevice *>(Mem_CallocOrPanic(1, sizeof(DevCreatDevice)));
   // Attached before anything can fail, so freeing the list also frees the device.
   list->device = device;
   device->path = Mem_StrdupOrPanic(devicePath);
   HostDiskFacts facts = {};
   const ObjLibError factsErr = HostDisk_GetFacts(devicePath, &facts);
   if (factsErr != OBJLIB_SUCCESS) {
      // No early return here: the handle still has to be closed and the list freed below.
      err = RuveDod_MakeErrorFromObjLib(factsErr);
   } else {
      device->sizeBytes = facts.capacityBytes;
      device->logicalSectorSize = facts.logicalSectorSize;
      device->physicalSectorSize = facts.physicalSectorSize;
      device->physicalGeometry = {facts.physical.cylinders, facts.physical.heads,
                                  facts.physical.sectorsPerTrack};
      device->biosGeometry = {facts.bios.cylinders, facts.bios.heads,
                              facts.bios.sectorsPerTrack};
      device->isIde = facts.ide;
      DevCreatDeviceReadContext context = {handleId, device->logicalSectorSize};
      err = DevCreatReadPartitions(list, device, DevCreatReadDeviceSectors, &context);
   }
   // The handle must stay open until the table has been read, because the read callback uses it.
   ObjLib_Close(&handleId);
   if (!RuveDod_IsSuccess(err)) {
      Log(DEVCREAT "Failed to get partition list of '%s': %s (%d).\n", devicePath,
          RuveDod_Err2String(err), err);
      DevCreatFreePartitionList(list);
      return err;
   }
   *out = list;
   return RUVEDOD_SUCCESS;
}

RuveDodError DevCreatGetPartitionListForLink(const DiskLinkInfo *link,
                                             DevCreatPartitionList **out) {
   *out = nullptr;
   DevCreatPartitionList *list = nullptr;
   // This is the result when no extent names a physical drive.
   RuveDodError err = RUVEDOD_PARTMISMATCH;
   const char *device = DevCreatFindDevice(link);
   if (device != nullptr) {
      Log(DEVCREAT "Found a device: %s\n", device);
      err = DevCreatGetPartitionList(device, &list);
   }
   int32_t extent = 0;
   uint64_t sum = 0;
   for (int32_t i = 0; RuveDod_IsSuccess(err) && i < list->numEntries; i++) {
      DevCreatPartitionEntry *entry = &list->entries[i];
      // Moves through the extents until their running total reaches the partition's start. Neither
      // the total nor the index goes back, so entries must come in ascending order of start.
      while (sum < entry->start && extent < link->numExtents) {
         sum += link->extentInfo[extent++]->numSectors;
      }
      // The total has passed the start, or the extents ran out before it: no extent begins at this
      // partition.
      if (sum != entry->start) {
         Log(DEVCREAT "Partition mismatch!\n");
         err = RUVEDOD_PARTMISMATCH;
         break;
      }
      // The index now names the extent that begins at the partition. With extents of 2048, 1000
      // and 500 sectors and partitions at 2048 and 3048, the second and third extents decide, and
      // keep is set only where that extent is flat.
      entry->keep = extent < link->numExtents &&
                    link->extentInfo[extent]->extentType == EXTENT_TYPE_FLAT;
   }
   if (!RuveDod_IsSuccess(err)) {
      Log(DEVCREAT "GetPartitionList failed: %s (%d).\n", RuveDod_Err2String(err), err);
      DevCreatFreePartitionList(list);
      return err;
   }
   *out = list;
   return RUVEDOD_SUCCESS;
}

// Accepts null and half-filled lists, which the failure paths above rely on.
void DevCreatFreePartitionList(DevCreatPartitionList *list) {
   if (list == nullptr) {
      return;
   }
   if (list->device != nullptr) {
      Mem_Free(list->device->path);
      Partition_FreeTable(list->device->table);
      Mem_Free(list->device);
   }
   for (int32_t i = 0; i < list->numEntries; i++) {
      Mem_Free(list->entries[i].typeName);
   }
   Mem_Free(list->entries);
   Mem_Free(list->devicePath);
   Mem_Free(list);
}

} // extern "C"
