/*
 * The primary GPT: its header at sector 1 behind a protective MBR, and its entry array.
 */
#include "partition/partitionInt.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/codec/crc32.h"

#include <cstring>

namespace {

const uint64_t kGptSignature = 0x5452415020494645ULL; /* "EFI PART" */
const uint32_t kMinHeaderSize = 92;
const uint32_t kMaxEntries = 65536;
const uint32_t kMinEntrySize = 128;
const uint32_t kMaxEntrySize = 4096;
const uint32_t kMinArrayBytes = 16384;

/* C12A7328-F81F-11D2-BA4B-00A0C93EC93B in on-disk order. */
const uint8_t kEfiSystemGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

uint32_t Crc32(const uint8_t *data, size_t size) {
   Crc_BuildTables(true);
   return Crc_Update(0, data, size, true);
}

bool IsProtectiveMbr(const uint8_t *sector) {
   if (!PartitionHasMbrSignature(sector)) {
      return false;
   }
   for (uint32_t slot = 0; slot < 4; slot++) {
      if (sector[PARTITION_MBR_ENTRIES_AT + slot * 16 + 4] == PARTITION_MBR_TYPE_GPT) {
         return true;
      }
   }
   return false;
}

/*
 * Checks the header in the buffer's second sector and reads the entry array behind it; the
 * array's sector count on success.
 */
bool ReadPrimary(PartitionReader *reader, uint8_t *buffer, uint64_t *arraySectors) {
   const uint32_t sectorSize = reader->sectorSize;
   uint8_t *header = buffer + sectorSize;
   if (reader->read(reader->context, 0, 2, buffer) == 0 || PartitionLe64(header) != kGptSignature) {
      return false;
   }
   const uint32_t headerSize = PartitionLe32(header + 12);
   if (headerSize < kMinHeaderSize || headerSize > sectorSize) {
      Log("Partition:invalid GPT header size (%u)\n", headerSize);
      return false;
   }
   const uint32_t origCrc = PartitionLe32(header + 16);
   uint8_t *scratch = static_cast<uint8_t *>(Mem_MallocOrPanic(headerSize));
   memcpy(scratch, header, headerSize);
   memset(scratch + 16, 0, 4);
   const uint32_t crc = Crc32(scratch, headerSize);
   Mem_Free(scratch);
   if (crc != origCrc) {
      Log("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", origCrc, crc);
      return false;
   }
   const uint64_t myLba = PartitionLe64(header + 24);
   if (myLba != 1) {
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
   const uint64_t sectors = (arrayBytes + sectorSize - 1) / sectorSize;
   if (sectors > PARTITION_TRACK_SECTORS - 2) {
      Log("Partition:Insufficient memory to read the gpt partition table\n");
      return false;
   }
   uint8_t *array = buffer + 2 * static_cast<size_t>(sectorSize);
   if (reader->read(reader->context, PartitionLe64(header + 72), sectors, array) == 0) {
      Log("Partition:Failed to read gpt partition table\n");
      return false;
   }
   const uint32_t origArrayCrc = PartitionLe32(header + 88);
   const uint32_t arrayCrc = Crc32(array, static_cast<size_t>(arrayBytes));
   if (arrayCrc != origArrayCrc) {
      Log("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", origArrayCrc,
          arrayCrc);
      return false;
   }
   *arraySectors = sectors;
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

} // namespace

bool PartitionIsGpt(PartitionReader *reader) {
   uint8_t *sectors =
      static_cast<uint8_t *>(Mem_MallocOrPanic(2 * static_cast<size_t>(reader->sectorSize)));
   bool gpt = false;
   if (reader->read(reader->context, 0, 2, sectors) != 0 &&
       PartitionLe64(sectors + reader->sectorSize) == kGptSignature) {
      gpt = IsProtectiveMbr(sectors);
      if (!gpt) {
         Log("Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not "
             "valid\n");
      }
   }
   Mem_Free(sectors);
   return gpt;
}

bool PartitionReadGpt(PartitionReader *reader) {
   const size_t bufferSize = static_cast<size_t>(PARTITION_TRACK_SECTORS) * reader->sectorSize;
   uint8_t *buffer = static_cast<uint8_t *>(Mem_CallocOrPanic(1, bufferSize));
   uint64_t arraySectors = 0;
   if (!ReadPrimary(reader, buffer, &arraySectors)) {
      Log("Partition:%s GPT partition table corrupt or unreadable\n", "Primary");
      Mem_Free(buffer);
      Warning("Partition:Both Primary and Secondary GPT tables are corrupt\n");
      return false;
   }
   const uint32_t sectorSize = reader->sectorSize;
   PartitionTable *table = reader->table;
   PartitionAddLocation(table, 0, buffer, (2 + arraySectors) * sectorSize);

   const uint8_t *header = buffer + sectorSize;
   const uint8_t *array = buffer + 2 * static_cast<size_t>(sectorSize);
   const uint32_t count = PartitionLe32(header + 80);
   const uint32_t entrySize = PartitionLe32(header + 84);
   for (uint32_t index = 0; index < count; index++) {
      const uint8_t *entry = array + static_cast<size_t>(index) * entrySize;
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
      record->size = last - first + 1;
      record->location = 0;
      record->entryIndex = index;
      memcpy(record->entry, entry, 32);
      memcpy(record->entry + 32, entry + 48, PARTITION_GPT_ENTRY_COPY - 32);
      PartitionListInsert(table, record);
   }
   return true;
}
