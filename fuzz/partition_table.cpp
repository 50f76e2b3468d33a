/*
 * The partition reader over a disk of arbitrary content. The input is a flags byte (bit 0:
 * skip GPT detection, bit 1: the disk's size is unknown), then a sparse image, a run of chunks
 * {u32 sector, u16 length, bytes}, over a zeroed 4 MiB disk. Every record found is hidden in
 * the raw copies, the copies are written back over the disk, and it is read again.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "partition/partition.h"

namespace {

const uint64_t kSectors = 8192;
const uint32_t kSectorSize = 512;

uint32_t Le32(const uint8_t *p) {
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadDisk(void *context, uint64_t first, uint64_t count, void *buffer) {
   const std::vector<uint8_t> *disk = static_cast<const std::vector<uint8_t> *>(context);
   if (first > kSectors || count > kSectors - first) {
      return 0;
   }
   memcpy(buffer, disk->data() + first * kSectorSize, count * kSectorSize);
   return count * kSectorSize;
}

/* Reads the table, checks its list, hides every record and writes the copies back. */
bool ReadAndHide(std::vector<uint8_t> &disk, bool knownSize, bool skipGpt) {
   PartitionTable *table =
      Partition_ReadTableEx(ReadDisk, &disk, knownSize ? kSectors : 0, kSectorSize, skipGpt);
   if (table == nullptr) {
      return false;
   }
   uint32_t count = 0;
   const PartitionRecord *previous = nullptr;
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next, count++) {
      if ((previous != nullptr && previous->start > r->start) ||
          r->location >= table->numLocations || Partition_GetTypeName(r) == nullptr) {
         abort();
      }
      uint8_t guid[16];
      if (Partition_GetGptTypeGuid(r, guid) != (r->scheme == PARTITION_SCHEME_GPT)) {
         abort();
      }
      previous = r;
   }
   if (count != table->numPartitions) {
      abort();
   }
   for (const PartitionRecord *r = table->partitions; r != nullptr; r = r->next) {
      Partition_Hide(table, r, kSectorSize);
   }
   for (int32_t i = 0; i < table->numLocations; i++) {
      const PartitionLocation &l = table->locations[i];
      const uint64_t room = (kSectors - (l.firstSector < kSectors ? l.firstSector : kSectors)) *
                            kSectorSize;
      memcpy(disk.data() + l.firstSector * kSectorSize, l.data, l.size < room ? l.size : room);
   }
   Partition_FreeTable(table);
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   if (size < 1) {
      return 0;
   }
   static std::vector<uint8_t> disk(kSectors * kSectorSize);
   std::fill(disk.begin(), disk.end(), 0);
   const bool skipGpt = (data[0] & 1) != 0;
   const bool knownSize = (data[0] & 2) == 0;
   size_t at = 1;
   while (at + 6 <= size) {
      const uint64_t offset = static_cast<uint64_t>(Le32(data + at)) % kSectors * kSectorSize;
      size_t length = static_cast<size_t>(data[at + 4] | data[at + 5] << 8);
      at += 6;
      if (length > size - at) {
         length = size - at;
      }
      if (length > disk.size() - offset) {
         length = disk.size() - offset;
      }
      memcpy(disk.data() + offset, data + at, length);
      at += length;
   }
   /* A hidden link entry may turn into a second data entry, so the second read may fail. */
   if (ReadAndHide(disk, knownSize, skipGpt)) {
      ReadAndHide(disk, knownSize, skipGpt);
   }
   return 0;
}
