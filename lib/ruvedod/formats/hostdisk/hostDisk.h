/*
 * Physical disks of the host: whether a path names one, its capacity, geometry and adapter
 * kind, and a stable identity for it.
 *
 * A drive path is "\\.\PhysicalDrive", "//./PhysicalDrive" or their Global forms
 * ("\\.\Global\PhysicalDrive", "//./Global/PhysicalDrive"), in any case, followed by N, the
 * kernel device number of the whole disk (W32Util_DiskNumber of major and minor). A /dev path
 * is not a drive path: a caller that holds one names the disk by W32Util_DiskNumber of its
 * st_rdev. The device itself is opened as /dev/block/<major>:<minor>, or, on a system without
 * /dev/block, as /dev/<DEVNAME> after /sys/dev/block/<major>:<minor>/uevent.
 *
 * The identity of a disk is the first name, in byte order, of the /dev/disk/by-id links that
 * resolve to the whole disk; it survives renumbering, and HostDisk_UniqueIDToDevicePath turns
 * it back into a drive path. Without a by-id directory a disk has no identity.
 *
 * Errors are object-library errors (a kind in the low byte, a detail from bit 16 up).
 */
#pragma once

#include <cstdint>

#include "objlib/objLibError.h"

struct HostDiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectorsPerTrack;
};

struct HostDiskFacts {
   uint64_t capacityBytes;
   uint32_t logicalSectorSize;   /* always 512 */
   uint32_t physicalSectorSize;  /* always 512 */
   HostDiskGeometry physical;
   HostDiskGeometry bios;
   uint8_t ide;                  /* 1 IDE, 0 SCSI */
};

extern "C" {
/* True when the path begins, in any case, with one of the drive prefixes. Never fails. */
bool HostDisk_IsPhysicalDrivePath(const char *path);
/* The run of decimal digits at the end of the path; 0 when there is none. */
uint32_t HostDisk_DriveNumber(const char *path);
/* The device file of a drive path ("/dev/block/<major>:<minor>" or "/dev/<DEVNAME>"), a new
 * string; NULL for a path that is not a drive path. */
char *HostDisk_DeviceFilePath(const char *path);
/* The facts of the drive; OBJLIB_INVALIDDEVICE (27) for a path that is not a drive path, an
 * open failure unchanged. */
ObjLibError HostDisk_GetFacts(const char *path, HostDiskFacts *facts);
/* The capacity in bytes and the sector sizes of an open drive. */
ObjLibError HostDisk_GetSizeFromHandle(uint32_t handleId, uint64_t *capacityBytes,
                                       uint32_t *logicalSectorSize,
                                       uint32_t *physicalSectorSize);
/* The identity of the drive (a new string), or NULL when it has none or the path is not a
 * drive path. */
char *HostDisk_DevicePathToUniqueID(const char *path);
/* The drive path ("\\.\PhysicalDrive%u", a new string) of an identity. */
ObjLibError HostDisk_UniqueIDToDevicePath(const char *uniqueID, char **path);

/* Tests only: other roots for /dev/block and /dev/disk/by-id; NULL restores the system's. */
void HostDisk_SetRootsForTest(const char *devBlockRoot, const char *byIdRoot);
/* Tests only: other roots for /dev and /sys, used when the /dev/block root is missing; NULL
 * restores the system's. */
void HostDisk_SetDeviceRootsForTest(const char *devRoot, const char *sysRoot);
}
