/*
 * SCSI disks seen through several paths: a scan of the SCSI hosts that builds one record per
 * logical unit, with every device path that leads to it, its identity string and the names of
 * the file-system volumes on it, kept as one process-wide list under "scsiStateLock".
 *
 * On Linux the hosts and their disks come from sysfs ($GZA_SYSFS_ROOT, default /sys) and the
 * device files from $GZA_DEV_ROOT (default /dev); the identity comes from INQUIRY and its
 * vital product data pages, sent by SG_IO.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct SanMpVolumeName;

/* An identity string with its terminator. */
#define SCSI_IDENTITY_SIZE 113
/* The most identifying bytes a disk id holds. */
#define SCSI_DISK_ID_MAX 44
/* The size of each INQUIRY answer asked for. */
#define SCSI_INQUIRY_SIZE 255

enum ScsiIdType {
   SCSI_ID_NONE = 0,
   SCSI_ID_SERIAL = 1,
   SCSI_ID_NAA = 2,
   SCSI_ID_SYMM = 3,
   SCSI_ID_TEXT = 254, /* the id bytes are the identity text */
};

struct ScsiDevicePath {
   char *devicePath;
   uint32_t pathId;   /* the channel (bus) */
   uint32_t targetId;
   uint32_t lun;
};

struct ScsiDevice {
   ScsiDevice *next;
   char identity[SCSI_IDENTITY_SIZE];
   SanMpVolumeName *volumes;
   int32_t numPaths;
   ScsiDevicePath *paths;
};

extern "C" {
/* Scans the hosts and publishes a new device list: 0, or the Win32 error of the walk. */
uint32_t ScsiScan_BuildDeviceList(void);
/* Detaches the device list under the lock and frees it. */
void ScsiScan_ReleaseDeviceList(void);
/*
 * A new copy of the device one of whose volume names is name, else of the device whose
 * identity matches name (the text before the last "/" equal, the number after it equal);
 * NULL when none does.
 */
ScsiDevice *ScsiScan_FindDevice(const char *name);
/* Frees a copy and sets the pointer to NULL. */
void ScsiScan_FreeDevice(ScsiDevice **device);

/* One INQUIRY of size bytes (evpd 1 for a VPD page) on an open device; the address is logged. */
bool ScsiInquiry(int fd, uint8_t *buffer, uint32_t size, uint8_t evpd, uint8_t page,
                 uint32_t pathId, uint32_t targetId, uint32_t lun);
/*
 * The disk id from the standard INQUIRY data and the VPD pages 0x00, 0x83 and 0x80 (each
 * SCSI_INQUIRY_SIZE bytes as received, zeroed when not received): the id type, the id in
 * id[SCSI_DISK_ID_MAX] and its length in *length.
 */
uint32_t ScsiGetDiskId(const char *devicePath, const uint8_t *standard, const uint8_t *vpd00,
                       const uint8_t *vpd83, const uint8_t *vpd80, uint8_t *id, uint32_t *length);
/* The type's prefix, a colon and the id in hexadecimal; into buffer, or a new one when NULL. */
char *ScsiFormatDiskId(uint32_t type, uint32_t length, const uint8_t *id, char *buffer);
/*
 * The identity string: the formatted id, then (except for NAA) "/" and the LUN in five digits;
 * into buffer (SCSI_IDENTITY_SIZE bytes) or a new one when NULL. NULL for type 0.
 */
char *ScsiFormatDeviceName(uint32_t type, uint32_t length, const uint8_t *id, uint32_t lun,
                           char *buffer);
}
