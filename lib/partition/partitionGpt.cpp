/*
 * The GPT: the primary copy (protective MBR, header at sector 1, entry array) and the backup
 * copy (entry array and header at the disk's last sector), each checked by its CRC-32s.
 */
#include "partition/partitionInt.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/codec/crc32.h"

#include <cstring>

namespace {

const uint64_t kGptSignature = 0x5452415020494645ULL; /* "EFI PART" */
// The last header field read here, the array CRC, ends at byte 92 (offset 88 plus 4). A smaller
// header would leave that field outside the header's own checksum.
const uint32_t kMinHeaderSize = 92;
// With kMaxEntrySize this caps the array at 65536 * 4096 = 268435456 bytes. The track buffer sets
// a tighter limit: the 61 sectors behind the primary header hold 244 entries of 128 bytes when a
// sector has 512.
const uint32_t kMaxEntries = 65536;
const uint32_t kMinEntrySize = 128;
const uint32_t kMaxEntrySize = 4096;
// An array below this size is logged, not refused: 4 entries of 128 bytes still pass.
const uint32_t kMinArrayBytes = 16384;

/* C12A7328-F81F-11D2-BA4B-00A0C93EC93B in on-disk order. */
const uint8_t kEfiSystemGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
/* 3B9E5A14-7D62-4F8C-A1D7-52C86E0F93B4 ("Tarnex Reserved"), the type of a hidden entry. */
const uint8_t kHiddenGuid[16] = {0x14, 0x5A, 0x9E, 0x3B, 0x62, 0x7D, 0x8C, 0x4F,
                                 0xA1, 0xD7, 0x52, 0xC8, 0x6E, 0x0F, 0x93, 0xB4};

uint32_t Crc32(const uint8_t *data, size_t size) {
   Crc_BuildTables(true);
   return Crc_Update(0, data, size, true);
}

/* The CRC of a header of headerSize bytes with its own CRC field taken as zero. */
uint32_t HeaderCrc(const uint8_t *header, uint32_t headerSize) {
   // The field is cleared in a copy because the caller's header is const and its stored CRC has to
   // stay in the raw sectors. headerSize must be at least 20 so that bytes 16 to 19 lie in the
   // buffer; CheckHeader has enforced 92 before it calls.
   uint8_t *scratch = static_cast<uint8_t *>(Mem_MallocOrPanic(headerSize));
   memcpy(scratch, header, headerSize);
   memset(scratch + 16, 0, 4);
   const uint32_t crc = Crc32(scratch, headerSize);
   Mem_Free(scratch);
   return crc;
}

bool IsProtectiveMbr(const uint8_t *sector) {
   if (!PartitionHasMbrSignature(sector)) {
      return false;
   }
   // One 0xEE entry in whichever slot is enough, and its start and size are not compared with the
   // disk. A hybrid MBR, where ordinary entries stand beside the protective one, therefore passes.
   // The type byte of slot 0 is at 446 + 4 = 450, that of slot 3 at 498.
   for (uint32_t slot = 0; slot < 4; slot++) {
      if (sector[PARTITION_MBR_ENTRIES_AT + slot * 16 + 4] == PARTITION_MBR_TYPE_GPT) {
         return true;
      }
   }
   return false;
}

/* One valid copy: its raw sectors and where its header and array lie in them. */
struct GptCopy {
   // header and array point into this buffer and are good as long as it lives. A successful read
   // leaves the buffer to the holder of the copy, and PartitionReadGpt passes it on to the table.
   uint8_t *data;
   size_t size;
   uint64_t firstSector;
   const uint8_t *header;
   const uint8_t *array;
};

/*
 * Checks a header that must name ownLba as its own; on success the array's sector count,
 * which must fit in room sectors.
 */
bool CheckHeader(const PartitionReader *reader, const uint8_t *header, uint64_t ownLba,
                 uint64_t room, uint64_t *arraySectors) {
   const uint32_t sectorSize = reader->sectorSize;
   if (PartitionLe64(header) != kGptSignature) {
      return false;
   }
   // The size is bounded before the CRC is computed, because HeaderCrc reads that many bytes and a
   // single sector of header has been read. The remaining fields are looked at after the CRC has
   // matched.
   const uint32_t headerSize = PartitionLe32(header + 12);
   if (headerSize < kMinHeaderSize || headerSize > sectorSize) {
      Log("Partition:invalid GPT header size (%u)\n", headerSize);
      return false;
   }
   const uint32_t origCrc = PartitionLe32(header + 16);
   const uint32_t crc = HeaderCrc(header, headerSize);
   if (crc != origCrc) {
      Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", origCrc, crc);
      return false;
   }
   // The primary must name sector 1 and the backup the disk's last sector, so a header copied to
   // another place is refused even though its CRC is correct.
   const uint64_t myLba = PartitionLe64(header + 24);
   if (myLba != ownLba) {
      Log("Partition:invalid myLba 0x%I64x in gpt hdr\n", myLba);
      return false;
   }
   const uint32_t count = PartitionLe32(header + 80);
   if (count < 1 || count > kMaxEntries) {
      Log("Partition: invalid number of GPT partition entries (%u)\n", count);
      return false;
   }
   const uint32_t entrySize = PartitionLe32(header + 84);
   if (entrySize < kMinEntrySize || entrySize > kMaxEntrySize) {
      Log("Partition:invalid GPT partition entry size (%u)\n", entrySize);
      return false;
   }
   const uint64_t arrayBytes = static_cast<uint64_t>(count) * entrySize;
   if (arrayBytes < kMinArrayBytes) {
      Log("Partition:GPT entry array size (%u*%u) is less than minimum EFI size (%u)\n", count,
          entrySize, kMinArrayBytes);
   }
   // Rounds up to whole sectors: 130 entries of 128 bytes are 16640 bytes, which take 33 sectors
   // of 512. The limit keeps the array inside the caller's track buffer, which has 61 sectors left
   // after the MBR and primary header, or 62 beside the backup header.
   const uint64_t sectors = (arrayBytes + sectorSize - 1) / sectorSize;
   if (sectors > room) {
      Log("Partition:Insufficient memory to read the gpt partition table\n");
      return false;
   }
   *arraySectors = sectors;
   return true;
}

/* Reads the array a checked header names into array and checks its CRC-32. */
bool ReadArray(PartitionReader *reader, const uint8_t *header, uint64_t sectors,
               uint8_t *array) {
   if (reader->read(reader->context, PartitionLe64(header + 72), sectors, array) == 0) {
      Log("Partition:Failed to read gpt partition table\n");
      return false;
   }
   // The CRC covers the entries but not the padding of the last sector. For 16640 bytes read as 33
   // sectors of 512, the final 256 bytes are left out.
   const uint64_t arrayBytes =
      static_cast<uint64_t>(PartitionLe32(header + 80)) * PartitionLe32(header + 84);
   const uint32_t origCrc = PartitionLe32(header + 88);
   const uint32_t crc = Crc32(array, static_cast<size_t>(arrayBytes));
   if (crc != origCrc) {
      Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", origCrc, crc);
      return false;
   }
   return true;
}

/* Sectors 0-1 (protective MBR, header) and the array behind them, in one buffer. */
bool ReadPrimary(PartitionReader *reader, GptCopy *copy) {
   const size_t sectorSize = reader->sectorSize;
   uint8_t *buffer =
      static_cast<uint8_t *>(Mem_CallocOrPanic(PARTITION_TRACK_SECTORS, sectorSize));
   uint8_t *header = buffer + sectorSize;
   uint64_t sectors = 0;
   // The order matters: CheckHeader sets sectors, and ReadArray then reads that many into room
   // already found sufficient. Whichever step fails, the buffer is freed and copy is left
   // untouched.
   if (reader->read(reader->context, 0, 2, buffer) == 0 ||
       !CheckHeader(reader, header, 1, PARTITION_TRACK_SECTORS - 2, &sectors) ||
       !ReadArray(reader, header, sectors, buffer + 2 * sectorSize)) {
      Mem_Free(buffer);
      return false;
   }
   *copy = {buffer, (2 + sectors) * sectorSize, 0, header, buffer + 2 * sectorSize};
   return true;
}

/* The header at the last sector and its array, kept as array then header, as on the disk. */
bool ReadBackup(PartitionReader *reader, GptCopy *copy) {
   const size_t sectorSize = reader->sectorSize;
   const uint64_t last = reader->diskSectors - 1;
   // The header first gets a buffer of its own, because its place behind the array depends on the
   // array's length, known after CheckHeader. With 1000 disk sectors and a 32-sector array, the
   // header lands 32 sectors into the buffer and firstSector becomes 1000 - 33 = 967.
   uint8_t *header = static_cast<uint8_t *>(Mem_MallocOrPanic(sectorSize));
   uint8_t *buffer =
      static_cast<uint8_t *>(Mem_CallocOrPanic(PARTITION_TRACK_SECTORS, sectorSize));
   uint64_t sectors = 0;
   const bool ok = reader->read(reader->context, last, 1, header) != 0 &&
                   CheckHeader(reader, header, last, PARTITION_TRACK_SECTORS - 1, &sectors) &&
                   ReadArray(reader, header, sectors, buffer);
   if (!ok) {
      Mem_Free(header);
      Mem_Free(buffer);
      return false;
   }
   uint8_t *ownHeader = buffer + sectors * sectorSize;
   memcpy(ownHeader, header, sectorSize);
   Mem_Free(header);
   *copy = {buffer, (sectors + 1) * sectorSize, reader->diskSectors - (sectors + 1), ownHeader,
            buffer};
   return true;
}

bool IsZero(const uint8_t *bytes, size_t size) {
   for (size_t i = 0; i < size; i++) {
      if (bytes[i] != 0) {
         return false;
      }
   }
   return true;
}

void AddRecords(PartitionTable *table, const GptCopy &copy) {
   const uint32_t count = PartitionLe32(copy.header + 80);
   const uint32_t entrySize = PartitionLe32(copy.header + 84);
   for (uint32_t index = 0; index < count; index++) {
      const uint8_t *entry = copy.array + static_cast<size_t>(index) * entrySize;
      // A zero type GUID marks an unused entry. The scan goes on because used entries may follow a
      // gap: with entries 0 and 2 in use, the records are numbered 1 and 3.
      if (IsZero(entry, 16)) {
         continue;
      }
      const uint64_t first = PartitionLe64(entry + 32);
      const uint64_t last = PartitionLe64(entry + 40);
      if (last < first) {
         Warning("Partition: Ignoring GPT partition with invalid ending LBA.\n");
         continue;
      }
      PartitionRecord *record = PartitionNewRecord();
      record->number = index + 1;
      record->active = memcmp(entry, kEfiSystemGuid, 16) == 0 ? 1 : 0;
      record->scheme = PARTITION_SCHEME_GPT;
      record->type = PARTITION_TYPE_GPT;
      record->start = first;
      // The ending LBA belongs to the partition, so 2048 to 4095 gives 2048 sectors, and equal
      // LBAs give a partition of one sector.
      record->size = last - first + 1;
      record->location = 0;
      record->entryIndex = index;
      // The two LBAs at bytes 32 to 47 are left out: 32 bytes come from the front and 80 from
      // offset 48, 112 in total. The minimum entry size of 128 keeps the second copy inside the
      // entry.
      memcpy(record->entry, entry, 32);
      memcpy(record->entry + 32, entry + 48, PARTITION_GPT_ENTRY_COPY - 32);
      PartitionListInsert(table, record);
   }
}

/* Renews the array CRC and then the header CRC of one copy. */
void Reseal(uint8_t *header, const uint8_t *array) {
   // The array CRC is stored inside the header, so it has to be written before the header is
   // summed. In the other order the header CRC would be stale at once.
   const uint64_t arrayBytes =
      static_cast<uint64_t>(PartitionLe32(header + 80)) * PartitionLe32(header + 84);
   PartitionPutLe32(header + 88, Crc32(array, static_cast<size_t>(arrayBytes)));
   PartitionPutLe32(header + 16, 0);
   PartitionPutLe32(header + 16, HeaderCrc(header, PartitionLe32(header + 12)));
}

} // namespace

bool PartitionIsGpt(PartitionReader *reader) {
   const size_t sectorSize = reader->sectorSize;
   uint8_t *sectors = static_cast<uint8_t *>(Mem_CallocOrPanic(2, sectorSize));
   bool signature = false;
   bool mbrRead = reader->read(reader->context, 0, 2, sectors) != 0;
   if (mbrRead) {
      signature = PartitionLe64(sectors + sectorSize) == kGptSignature;
   } else {
      /* A disk too small for two sectors may still hold its MBR. */
      mbrRead = reader->read(reader->context, 0, 1, sectors) != 0;
   }
   // Without a signature at sector 1, the backup header can still identify the disk. It is read
   // over the second half of the buffer, which keeps the MBR in the first half for the check
   // below. An unknown size (0) skips this step.
   if (!signature && reader->diskSectors > 1) {
      uint8_t *last = sectors + sectorSize;
      signature = reader->read(reader->context, reader->diskSectors - 1, 1, last) != 0 &&
                  PartitionLe64(last) == kGptSignature;
   }
   bool gpt = false;
   if (signature) {
      gpt = mbrRead && IsProtectiveMbr(sectors);
      if (!gpt) {
         Log("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not "
             "valid\n");
      }
   }
   Mem_Free(sectors);
   return gpt;
}

bool PartitionReadGpt(PartitionReader *reader) {
   GptCopy primary = {};
   GptCopy backup = {};
   const bool primaryOk = ReadPrimary(reader, &primary);
   if (!primaryOk) {
      Log("Partition:%s GPT partition table corrupt or unreadable\n", "Primary");
   }
   bool backupOk = false;
   if (reader->diskSectors > 1) {
      backupOk = ReadBackup(reader, &backup);
      if (!backupOk) {
         Log("Partition:%s GPT partition table corrupt or unreadable\n", "Secondary");
      }
   }
   if (!primaryOk && !backupOk) {
      Warning("Partition:Both Primary and Secondary GPT tables are corrupt\n");
      return false;
   }
   PartitionTable *table = reader->table;
   // The table takes over the buffers here. With both copies valid the primary is added before the
   // backup; a lone backup takes the first place.
   if (primaryOk) {
      PartitionAddLocation(table, primary.firstSector, primary.data, primary.size);
   }
   if (backupOk) {
      PartitionAddLocation(table, backup.firstSector, backup.data, backup.size);
   }
   // Records are built from one copy, the backup when it is valid, so a partition present in both
   // is not listed twice.
   AddRecords(table, backupOk ? backup : primary);
   return true;
}

bool PartitionHideGpt(PartitionTable *table, const PartitionRecord *record, uint32_t sectorSize) {
   const uint32_t index = record->number - 1;
   const int32_t copies = table->numLocations < 2 ? table->numLocations : 2;
   bool hidden = false;
   for (int32_t i = 0; i < copies; i++) {
      PartitionLocation *location = &table->locations[i];
      const bool primary = location->firstSector == 0;
      if (location->size < (primary ? 3u : 2u) * sectorSize) {
         continue;
      }
      uint8_t *header = primary ? location->data + sectorSize
                                : location->data + location->size - sectorSize;
      uint8_t *array = primary ? location->data + 2 * static_cast<size_t>(sectorSize)
                               : location->data;
      const uint64_t entrySize = PartitionLe32(header + 84);
      const uint64_t count = PartitionLe32(header + 80);
      const size_t arrayRoom = location->size - (primary ? 2u : 1u) * sectorSize;
      // The raw header's fields are checked again because the write below and Reseal rely on them
      // for their offsets and lengths. A copy that does not fit is passed over; the result is true
      // once at least one copy has been changed.
      if (index >= count || count * entrySize > arrayRoom ||
          PartitionLe32(header + 12) > sectorSize) {
         continue;
      }
      memcpy(array + index * entrySize, kHiddenGuid, 16);
      Reseal(header, array);
      hidden = true;
      if (!primary) {
         continue;
      }
      /* A hybrid MBR may map the same partition; it is hidden there too. */
      for (uint32_t slot = 0; slot < 4; slot++) {
         uint8_t *entry = location->data + PARTITION_MBR_ENTRIES_AT + slot * 16;
         if (PartitionLe32(entry + 8) == record->start && PartitionLe32(entry + 12) == record->size) {
            entry[4] = PARTITION_MBR_TYPE_HIDDEN;
            entry[0] = 0;
         }
      }
   }
   return hidden;
}
