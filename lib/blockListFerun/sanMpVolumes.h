/*
 * The names of the file-system volumes and logical volumes found on a SAN disk, by which a
 * disk can be opened as well as by its identity.
 */
#pragma once

#include <cstdint>

struct ScsiDevice;

enum {
   SANMP_VOLUME_FS = 0,   /* "KRAVO:" and the volume UUID */
   SANMP_VOLUME_LVM = 1,  /* "LVID:", the manager's and the volume's UUIDs and a number */
};

#define SANMP_VOLUME_NAME_SIZE 113
#define SANMP_FS_LABEL_SIZE 128
#define SANMP_LV_LABEL_SIZE 64

struct SanMpVolumeName {
   SanMpVolumeName *next;
   uint8_t kind;
   char name[SANMP_VOLUME_NAME_SIZE];
   char label[SANMP_FS_LABEL_SIZE + 1]; /* always terminated */
   uint64_t offset;                     /* byte offset of the partition that holds it */
};

extern "C" {
/* The volumes on every partition of the device that may hold them; NULL when none. */
SanMpVolumeName *SanMpScanDeviceVolumes(const ScsiDevice *device);
/* True when a record's name equals name exactly. */
bool SanMpMatchVolumeName(const char *name, const SanMpVolumeName *list);
SanMpVolumeName *SanMpCopyVolumeNames(const SanMpVolumeName *list);
void SanMpFreeVolumeNames(SanMpVolumeName *list);
}
