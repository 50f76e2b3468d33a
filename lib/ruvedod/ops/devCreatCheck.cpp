/*
 * The partition check of raw-device disks: the partitions of the device must still be those
 * the disk shows through its own extents. A partition hidden when the disk was made shows its
 * hidden type through the disk and matches whatever the device holds there now.
 */
#include "ruvedod/ops/devCreatCheck.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"

#include <strings.h>

#define DEVCREAT "DEVCREAT: "

namespace {

bool IsHiddenType(const char *name) {
   return strcasecmp(name, "Tarnex Hidden") == 0 || strcasecmp(name, "Tarnex Reserved") == 0;
}

RuveDodError Compare(const DevCreatPartitionList *device, const DevCreatPartitionList *disk) {
   if (device->numEntries != disk->numEntries) {
      Log(DEVCREAT "num Partition mismatch!\n");
      return RUVEDOD_PARTMISMATCH;
   }
   for (int32_t i = 0; i < device->numEntries; i++) {
      const DevCreatPartitionEntry &ours = disk->entries[i];
      const DevCreatPartitionEntry &theirs = device->entries[i];
      if (ours.start != theirs.start || ours.length != theirs.length) {
         Log(DEVCREAT "Partition start or size mismatch\n");
         return RUVEDOD_PARTMISMATCH;
      }
      if (!IsHiddenType(ours.typeName) && strcasecmp(ours.typeName, theirs.typeName) != 0) {
         Log(DEVCREAT "Partition type mismatch\n");
         return RUVEDOD_PARTMISMATCH;
      }
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" RuveDodError DevCreatCheckPartitions(DiskHandle handle, DiskChainInfo *chainInfo) {
   if (chainInfo == nullptr || chainInfo->numLinks == 0) {
      return RUVEDOD_SUCCESS;
   }
   const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
   if (bottom->createType != RUVEDOD_CREATE_DEVICE_PARTITIONS) {
      return RUVEDOD_SUCCESS;
   }
   const char *devicePath = DevCreatFindDevice(bottom);
   if (devicePath == nullptr) {
      return RUVEDOD_PARTMISMATCH;
   }
   DevCreatPartitionList *deviceList = nullptr;
   RuveDodError err = DevCreatGetPartitionList(devicePath, &deviceList);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   /* The disk as a device of 512-byte sectors, read through its own extents. */
   DevCreatPartitionList *diskList =
      static_cast<DevCreatPartitionList *>(Mem_CallocOrPanic(1, sizeof(DevCreatPartitionList)));
   diskList->device = static_cast<DevCreatDevice *>(Mem_CallocOrPanic(1, sizeof(DevCreatDevice)));
   diskList->device->sizeBytes = chainInfo->linkInfo[0]->capacity * 512;
   diskList->device->logicalSectorSize = 512;
   diskList->device->physicalSectorSize = 512;
   DevCreatDiskReadContext context = {handle, 512};
   err = DevCreatReadPartitions(diskList, diskList->device, DevCreatReadDiskSectors, &context);
   if (RuveDod_IsSuccess(err)) {
      err = Compare(deviceList, diskList);
   }
   DevCreatFreePartitionList(deviceList);
   DevCreatFreePartitionList(diskList);
   return err;
}
