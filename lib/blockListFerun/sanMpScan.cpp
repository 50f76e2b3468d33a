/*
 * The scan for volume names on a SAN disk: the partitions of its table that may hold volumes,
 * the volume manager's logical volumes on them, else the file system's own header.
 *
 * Everything read here comes from the disk: counts are held to their bounds and every label
 * is cut to its field, with a terminator, before it is logged or kept.
 */
#include "blockListFerun/sanMpInt.h"
#include "blockListFerun/sanMpVolumes.h"

#include "base/utilMem.h"
#include "kltSdkLog/logPrintf.h"
#include "partition/partition.h"
#include "public/memaligned.h"

#include <cstdio>
#include <cstring>

namespace {

// Collects the volume names found on one disk. SanMpScanDeviceVolumes sets up a private area on
// its stack, opens a path and hands SanMpReadSectors to the partition reader. Partitions of the
// right type are then searched for logical volumes and, if none is accepted, for a file system
// header. All reads pass through SanMpReadBytes, and a failed one shortens the result without
// raising an error. New names go to the head of one list, so the last one found comes first.
const uint32_t kSectorSize = 512;
const uint32_t kScanFlags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_UNBUFFERED;
const uint8_t kKravoMbrType = 0xFB;
/* 5C7D1E90-2B4A-4C61-8E3F-71A9D2B04C36 in its on-disk, mixed-endian order. */
const uint8_t kKravoGptType[16] = {0x90, 0x1E, 0x7D, 0x5C, 0x4A, 0x2B, 0x61, 0x4C,
                                   0x8E, 0x3F, 0x71, 0xA9, 0xD2, 0xB0, 0x4C, 0x36};

const uint64_t kLvmHeaderAt = 1u << 20;
const uint32_t kLvmMagic = 0xC001D00D;
// One sector past the header: 0x100000 + 0x200.
const uint64_t kLvmTableAt = 0x100200;
const uint32_t kLvmMaxVolumes = 512;
const uint32_t kLvmValidState = 1;
const uint64_t kFsHeaderAt = 2u << 20;
const uint32_t kFsMagic = 0x2FABF15E;

// Built byte by byte, so it works on any host byte order and at the odd offsets used below, such
// as 9. The casts come before the shifts because a top byte of 0x80 or more shifted by 24 would
// overflow a signed int.
uint32_t Le32(const uint8_t *p) {
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint16_t Le16(const uint8_t *p) {
   return static_cast<uint16_t>(p[0] | p[1] << 8);
}

/* A UUID as u32-u32-u16-six bytes, the first three little-endian. */
int FormatUuid(char *out, size_t size, const uint8_t *uuid) {
   // The text is 35 characters long, 36 with its terminator, and so fits the 40-byte buffers of
   // the callers. Bytes 01 02 03 04 at the start print as 04030201, while the last six keep their
   // disk order.
   return snprintf(out, size, "%08x-%08x-%04hx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx", Le32(uuid),
                   Le32(uuid + 4), Le16(uuid + 8), uuid[10], uuid[11], uuid[12], uuid[13],
                   uuid[14], uuid[15]);
}

/* A label field cut to its size and terminated. */
void CopyLabel(char *out, const uint8_t *field, size_t size) {
   // The output needs size + 1 bytes. The field may fill its whole width without a terminator of
   // its own.
   memcpy(out, field, size);
   out[size] = '\0';
}

// The record starts zeroed, so its texts are empty and its link is NULL until the scan fills them
// in. It belongs to the list it is put on.
SanMpVolumeName *NewName(uint8_t kind, uint64_t offset) {
   SanMpVolumeName *record =
      static_cast<SanMpVolumeName *>(Mem_CallocOrPanic(1, sizeof(SanMpVolumeName)));
   record->kind = kind;
   record->offset = offset;
   return record;
}

// Prepares the same state as opening a handle, but without statistics, which also lowers the log
// level of a failed selection. On false the generator is already released, so the caller must not
// go on to SanMpCloseForScan.
bool SanMpOpenForScan(const ScsiDevice *device, SanMpPrivate *p) {
   memset(p, 0, sizeof *p);
   p->stats = nullptr;
   // The listed record is borrowed here, not copied, which is why SanMpCloseForScan leaves it
   // alone.
   p->device = const_cast<ScsiDevice *>(device);
   p->path = -1;
   p->flags = kScanFlags;
   p->mode = 0;
   FileIO_Invalidate(&p->fd);
   p->random = SanMpSeedRandom();
   p->pathGood = 1;
   if (device->numPaths == 0 || !SanMpSelectPath(p)) {
      KltSdkClient::LogPrintf(4, "Could not scan for partitions on device. No Kravo names will "
                                 "be associated with this device.");
      Mem_Free(p->random);
      return false;
   }
   return true;
}

void SanMpCloseForScan(SanMpPrivate *p) {
   // The descriptor may be closed already, when a change of path during the scan found none that
   // answered.
   if (FileIO_IsValid(&p->fd)) {
      FileIO_Close(&p->fd);
   }
   Mem_Free(p->random);
   p->random = nullptr;
}

/* size bytes at offset into an aligned buffer, trying another path once. */
bool SanMpReadBytes(SanMpPrivate *p, uint64_t offset, uint32_t size, void *buffer) {
   KltSdkClient::LogPrintf(7, "Reading %d bytes from offset %I64d.", size, offset);
   struct iovec iov = {buffer, size};
   uint32_t moved = 0;
   FileIOResult result = FILEIO_GENERIC;
   // Once a selection has failed the index is -1, and the remaining reads fail here at once
   // instead of trying all paths again.
   if (p->path >= 0) {
      result = SanMpIO(p, &iov, 1, 0, offset, size, &moved);
      if (result != FILEIO_SUCCESS && SanMpSelectPath(p)) {
         result = SanMpIO(p, &iov, 1, 0, offset, size, &moved);
      }
   }
   if (result != FILEIO_SUCCESS || moved != size) {
      KltSdkClient::LogPrintf(7, "Cannot read %d bytes from offset %I64d.", size, offset);
      return false;
   }
   return true;
}

/* The partition reader's sector reads. */
uint64_t SanMpReadSectors(void *context, uint64_t sector, uint64_t count, void *buffer) {
   SanMpPrivate *p = static_cast<SanMpPrivate *>(context);
   // The byte count must fit 32 bits: 8388607 sectors make 4294966784 bytes, and one more would
   // wrap to 0.
   if (count == 0 || count > UINT32_MAX / kSectorSize) {
      return 0;
   }
   const uint32_t bytes = static_cast<uint32_t>(count) * kSectorSize;
   const bool aligned = reinterpret_cast<uintptr_t>(buffer) % kSectorSize == 0;
   void *target = aligned ? buffer : Mem_AlignedMallocOrPanic(bytes);
   const bool ok = SanMpReadBytes(p, sector * kSectorSize, bytes, target);
   if (!aligned) {
      // An unaligned caller's buffer is written only after a complete read. The result is likewise
      // all or nothing: the full byte count, or 0.
      if (ok) {
         memcpy(buffer, target, bytes);
      }
      Aligned_Free(target);
   }
   return ok ? bytes : 0;
}

// A record that is not MBR is taken as GPT, and one without a readable type GUID is passed over.
bool HoldsVolumes(const PartitionRecord *record) {
   uint8_t guid[16];
   if (record->scheme == PARTITION_SCHEME_MBR) {
      return record->type == kKravoMbrType;
   }
   return Partition_GetGptTypeGuid(record, guid) && memcmp(guid, kKravoGptType, 16) == 0;
}

/* The logical volumes of the volume manager's header; how many valid ones were found. */
uint32_t SanMpScanLvm(SanMpPrivate *p, const PartitionRecord *record, uint64_t base,
                      uint8_t *sector,
                 SanMpVolumeName **list) {
   if (!SanMpReadBytes(p, base + kLvmHeaderAt, kSectorSize, sector) || Le32(sector) != kLvmMagic) {
      return 0;
   }
   const uint32_t version = Le32(sector + 4);
   if (version < 3 || version > 6) {
      return 0;
   }
   KltSdkClient::LogPrintf(7, "Found an Hyx LVM v%d signature on partition %d.", version,
                           record->number);
   const uint32_t volumes = Le32(sector + 102);
   // The count comes from the disk and bounds the loop below. Version 6 must hold exactly one
   // volume, versions 3 to 5 between 1 and 512.
   if (volumes == 0 || volumes > (version == 6 ? 1 : kLvmMaxVolumes)) {
      return 0;
   }
   uint8_t managerUuid[16];
   // The manager's UUID and the table's position are taken out now because the loop reads the
   // volume entries into the same sector buffer.
   memcpy(managerUuid, sector + 130, 16);
   // Version 6 stores the table's distance from the header, while older versions have it at a
   // fixed place. With base at 1 MiB the older table starts at byte 0x200200, and a stored
   // distance of 0x200 would give the same position.
   const uint64_t table =
      version == 6 ? base + kLvmHeaderAt + Le32(sector + 202) : base + kLvmTableAt;

   uint32_t found = 0;
   for (uint32_t i = 0; i < volumes; i++) {
      if (!SanMpReadBytes(p, table + static_cast<uint64_t>(i) * kSectorSize, kSectorSize, sector)) {
         // An unreadable entry ends the search, but the volumes found before it stay on the list
         // and in the count.
         break;
      }
      char label[SANMP_LV_LABEL_SIZE + 1];
      CopyLabel(label, sector + 20, SANMP_LV_LABEL_SIZE);
      if (Le32(sector + 16) != kLvmValidState) {
         KltSdkClient::LogPrintf(4, "Ignoring logical volume %s on partition %d. The volume is "
                                    "invalid or being resignatured.",
                                 label, record->number);
         // Skipped volumes are not counted, so a partition with nothing but invalid ones returns 0
         // and is searched for a file system next.
         continue;
      }
      SanMpVolumeName *name = NewName(SANMP_VOLUME_LVM, base);
      char managerText[40], volumeText[40];
      FormatUuid(managerText, sizeof managerText, managerUuid);
      FormatUuid(volumeText, sizeof volumeText, sector + 84);
      // The last part is printed in hexadecimal, so a value of 10 ends the name in "/a".
      snprintf(name->name, sizeof name->name, "LVID:%s/%s/%x", managerText, volumeText,
               Le32(sector + 100));
      memcpy(name->label, label, sizeof label);
      KltSdkClient::LogPrintf(5, "Found logical volume %s.", label);
      name->next = *list;
      *list = name;
      found++;
   }
   return found;
}

bool ScanFileSystem(SanMpPrivate *p, const PartitionRecord *record, uint64_t base,
                    uint8_t *sector, SanMpVolumeName **list) {
   KltSdkClient::LogPrintf(7, "Looking for Kravo3 signature.");
   // A failed read and a wrong signature are treated alike: no file system here.
   if (!SanMpReadBytes(p, base + kFsHeaderAt, kSectorSize, sector) || Le32(sector) != kFsMagic) {
      return false;
   }
   const uint32_t version = Le32(sector + 4);
   if (version < 3 || version > 14) {
      return false;
   }
   SanMpVolumeName *name = NewName(SANMP_VOLUME_FS, base);
   char uuid[40];
   FormatUuid(uuid, sizeof uuid, sector + 9);
   snprintf(name->name, sizeof name->name, "KRAVO:%s", uuid);
   // The label is terminated before it is logged or kept.
   CopyLabel(name->label, sector + 29, SANMP_FS_LABEL_SIZE);
   KltSdkClient::LogPrintf(5,
                           "Found an Hyx Kravo v%d signature for filesystem \"%s\" on partition %d.",
                           version, name->label, record->number);
   name->next = *list;
   *list = name;
   return true;
}

void SanMpScanPartition(SanMpPrivate *p, const PartitionRecord *record, SanMpVolumeName **list) {
   if (!HoldsVolumes(record)) {
      return;
   }
   KltSdkClient::LogPrintf(5, "Partition #%d is a Kravo partition.", record->number);
   // Partition starts are in sectors, everything below in bytes: start 2048 gives base 1048576,
   // which puts the volume manager's header at 2 MiB and the file system's at 3 MiB of the disk.
   const uint64_t base = record->start * kSectorSize;
   uint8_t *sector = static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(kSectorSize));
   // The file system is looked for only when no logical volume was accepted, so a partition yields
   // names of one kind.
   if (SanMpScanLvm(p, record, base, sector, list) == 0 &&
       !ScanFileSystem(p, record, base, sector, list)) {
      KltSdkClient::LogPrintf(7, "No Kravo or LVM signatures found on partition %d.",
                              record->number);
   }
   Aligned_Free(sector);
}

} // namespace

extern "C" {

// NULL means either that no path answered or that no names were found. The caller owns the
// returned list, whose records hold their own copies of the texts and outlive the partition table.
SanMpVolumeName *SanMpScanDeviceVolumes(const ScsiDevice *device) {
   SanMpPrivate p;
   if (!SanMpOpenForScan(device, &p)) {
      return nullptr;
   }
   SanMpVolumeName *list = nullptr;
   // The private area is passed as the reader's context, so a change of path made while reading
   // the table carries over to the volume reads after it.
   PartitionTable *table = Partition_ReadTable(SanMpReadSectors, &p, 0, kSectorSize);
   if (table == nullptr || table->numPartitions == 0) {
      KltSdkClient::LogPrintf(7, "No partitions could be found on this device.");
   } else {
      KltSdkClient::LogPrintf(7, "Found %d partition(s) on this device.", table->numPartitions);
      for (const PartitionRecord *record = table->partitions; record != nullptr;
           record = record->next) {
         SanMpScanPartition(&p, record, &list);
      }
   }
   // Released after the walk, since the records visited above belong to the table.
   Partition_FreeTable(table);
   SanMpCloseForScan(&p);
   return list;
}

} // extern "C"
