/*
 * Cylinder/head/sector geometry of a virtual disk, derived from its capacity, and the check
 * of logical and physical sector sizes.
 *
 * Capacities are in 512-byte sectors. The IDE family (adapter 1) keeps to the ATA limits of 16
 * heads and 63 sectors a track; every other adapter follows the SCSI translation of the
 * controller BIOSes, which widens the heads and tracks as the disk grows.
 */
#pragma once

#include <cstdint>

/* Adapter types as the disk library numbers them. */
enum {
   DISKGEO_ADAPTER_IDE = 1,
   DISKGEO_ADAPTER_BUSLOGIC = 2,
};

/* struct DiskGeometry is part of the disk library's create parameters, in its public header. */
#include "ruveDod.h"

extern "C" {
/*
 * The geometry that guests see for a capacity. largeTracks asks for 56-sector tracks on SCSI
 * disks above 2 GiB. A capacity of 0 gives 0/1/1 and false; everything else true.
 */
bool DiskGeometry_FromCapacity(uint32_t adapterType, uint64_t capacitySectors,
                               uint8_t largeTracks, DiskGeometry *geometry);
/*
 * The geometry of the legacy sparse format, with the capacity rounded down to whole cylinders
 * in *roundedSectors. Adapters other than IDE and BusLogic have no legacy geometry: the
 * answer is false and nothing is written.
 */
bool DiskGeometry_Legacy(uint32_t adapterType, uint64_t capacitySectors,
                         uint32_t *roundedSectors, DiskGeometry *geometry);
/*
 * True when the logical sector size is a power of two of at least 512, the physical size a
 * power-of-two multiple of it below 65,536 times, and the capacity a non-zero multiple of the
 * logical size.
 */
bool DiskGeometry_IsValidSectorSize(uint64_t capacityBytes, uint32_t logicalSectorSize,
                                    uint32_t physicalSectorSize);
}
