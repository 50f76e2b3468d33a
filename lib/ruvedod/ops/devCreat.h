/*
 * Raw-device disks (create type 10): a physical device's partition table read into a
 * partition selection, the selection of an existing disk rebuilt from its extents, and the
 * sector-read callbacks that feed the partition reader from a device or from a disk.
 */
#pragma once

#include <cstdint>

#include "diskgeo/diskGeometry.h"
#include "ruvedod/base/devCreatPartition.h"
#include "ruveDod.h"

struct DiskLinkInfo;

/* What the read callbacks read from: an object-library handle id or a DiskHandle. */
struct DevCreatDeviceReadContext {
   uint32_t handleId;
   uint32_t sectorSize;
};
struct DevCreatDiskReadContext {
   DiskHandle handle;
   uint32_t sectorSize;
};

extern "C" {
/* The partition list of a physical drive path; INVALIDDEVICE for any other path. */
RuveDodError DevCreatGetPartitionList(const char *devicePath, DevCreatPartitionList **out);
/*
 * Fills the list from the table the callback reads (the table goes into the device record):
 * every partition that is neither a container nor a BSD sub-partition, in table order, in
 * 512-byte sectors. INVALIDPARTITIONTABLE for no table or an implausible one.
 */
RuveDodError DevCreatReadPartitions(DevCreatPartitionList *list, DevCreatDevice *device,
                                    uint64_t (*read)(void *, uint64_t, uint64_t, void *),
                                    void *context);
/* The list of an existing type-10 link, each entry kept when a flat extent begins there. */
RuveDodError DevCreatGetPartitionListForLink(const DiskLinkInfo *link,
                                             DevCreatPartitionList **out);
/* Frees the device record with its table, the entries and the list; NULL is accepted. */
void DevCreatFreePartitionList(DevCreatPartitionList *list);
/* The partition reader's callbacks: a DevCreatDeviceReadContext or a DevCreatDiskReadContext. */
uint64_t DevCreatReadDeviceSectors(void *context, uint64_t start, uint64_t count, void *buffer);
uint64_t DevCreatReadDiskSectors(void *context, uint64_t start, uint64_t count, void *buffer);

/* The first extent of the link that names a physical drive; NULL when none does. */
const char *DevCreatFindDevice(const DiskLinkInfo *link);
}
