/*
 * The VHDX log applied in memory.
 */
#include "ruvedod/formats/vhdx/vhdxLogUtil.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/codec/crc32.h"
#include "objlib/objLib.h"
#include "ruveDod.h"

namespace {

// Replays a VHDX log in memory and serves reads as though it had been written to the file.
// VhdxLoadLog reads the whole log region, FindActiveSequence picks the run of entries to replay,
// Collect turns their descriptors into ranges, and MergeNeighbours joins the touching ones before
// they move into the VhdxLogReplay. Validate guards both passes, so an entry is checked again when
// it is replayed. VhdxLogRead then needs the ranges sorted and free of overlap, which Overlay
// maintains after every insertion. The replay owns its buffers until VhdxFreeLog.
constexpr const char kPrefix[] = "RUVEDOD-Vhdx:";

struct LogImage {
   std::vector<uint8_t> bytes;
   uint64_t sectors;
   // Borrowed from the caller's header, which must outlive the image.
   const VhdxGuid *guid;
};

/* A valid entry at a log sector, reassembled when it wraps. */
struct Entry {
   std::vector<uint8_t> bytes;
   VhdxLogEntryHeader header;
   uint32_t descriptorSectors;
};

bool SameGuid(const VhdxGuid &a, const VhdxGuid &b)
{
   return memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// Checks the entry that starts at a sector and fills *entry. The caller keeps sector below
// log.sectors. On failure entry->bytes may already be overwritten while entry->header still holds
// the previous entry, so use neither after false.
bool Validate(const LogImage &log, uint64_t sector, Entry *entry)
{
   const uint64_t logLength = log.bytes.size();
   VhdxLogEntryHeader header;
   memcpy(&header, log.bytes.data() + sector * VHDX_LOG_SECTOR, sizeof header);
   // These bounds come first because entryLength sizes the copies below, and a whole number of
   // sectors no longer than the log means the entry wraps at most once.
   if (header.signature != VhdxSignature("loge") || header.entryLength == 0 ||
       header.entryLength % VHDX_LOG_SECTOR != 0 || header.entryLength > logLength ||
       header.tail % VHDX_LOG_SECTOR != 0 || header.tail >= logLength ||
       !SameGuid(header.logGuid, *log.guid)) {
      return false;
   }
   entry->bytes.resize(header.entryLength);
   const uint64_t start = sector * VHDX_LOG_SECTOR;
   // In a log of 8 sectors, an entry of 3 at sector 6 gives 2 sectors here, and the remaining one
   // comes from the start of the log.
   const uint64_t first = std::min<uint64_t>(header.entryLength, logLength - start);
   memcpy(entry->bytes.data(), log.bytes.data() + start, first);
   memcpy(entry->bytes.data() + first, log.bytes.data(), header.entryLength - first);
   uint8_t *bytes = entry->bytes.data();
   const uint32_t stored = header.checksum;
   // The checksum is computed with its own field set to zero, so the stored value is set aside and
   // put back afterwards.
   memset(bytes + offsetof(VhdxLogEntryHeader, checksum), 0, 4);
   const uint32_t computed = Crc32c_Update(0, bytes, header.entryLength);
   memcpy(bytes + offsetof(VhdxLogEntryHeader, checksum), &stored, 4);
   if (computed != stored) {
      return false;
   }
   const uint64_t sectors = header.entryLength / VHDX_LOG_SECTOR;
   // The 64-byte header takes the room of two 32-byte descriptors, and a sector holds 128. So 126
   // descriptors fit in one sector (255 / 128 = 1), while 127 need two (256 / 128 = 2).
   const uint64_t descriptorSectors = (uint64_t{header.descriptorCount} + 2 + 127) / 128;
   if (descriptorSectors > sectors) {
      return false;
   }
   uint64_t dataDescriptors = 0;
   for (uint32_t i = 0; i < header.descriptorCount; i++) {
      VhdxLogDescriptor d;
      memcpy(&d, bytes + 64 + uint64_t{i} * 32, sizeof d);
      // Each descriptor must carry the entry's own sequence number, which rejects leftovers of an
      // older entry in the same place.
      if ((d.signature != VhdxSignature("zero") && d.signature != VhdxSignature("desc")) ||
          d.sequenceNumber != header.sequenceNumber) {
         return false;
      }
      dataDescriptors += d.signature == VhdxSignature("desc") ? 1 : 0;
   }
   // Collect takes one data sector per "desc" descriptor without a bounds check, so there must be
   // enough of them here.
   if (dataDescriptors > sectors - descriptorSectors) {
      return false;
   }
   for (uint64_t s = descriptorSectors; s < sectors; s++) {
      VhdxLogDataSector data;
      memcpy(&data, bytes + s * VHDX_LOG_SECTOR, sizeof data);
      const uint64_t sequence = uint64_t{data.sequenceHigh} << 32 | data.sequenceLow;
      if (data.signature != VhdxSignature("data") || sequence != header.sequenceNumber) {
         return false;
      }
   }
   entry->header = header;
   entry->descriptorSectors = static_cast<uint32_t>(descriptorSectors);
   return true;
}

// Tests a position on the circular log, both ends included. With from 6 and to 1 the span wraps: 7
// and 0 are inside, 3 is not.
bool Within(uint64_t value, uint64_t from, uint64_t to)
{
   return from <= to ? value >= from && value <= to : value >= from || value <= to;
}

/* The sectors of the replay's first and last entries; false when no sequence is active. */
bool FindActiveSequence(const LogImage &log, uint64_t *tailSector, uint64_t *lastSector,
                        VhdxLogEntryHeader *lastHeader)
{
   bool found = false;
   uint64_t best = 0;
   Entry entry;
   for (uint64_t start = 0; start < log.sectors;) {
      uint64_t current = start;
      bool any = false;
      uint64_t last = 0;
      VhdxLogEntryHeader lastEntry{};
      // A run grows while entries follow each other directly and their sequence numbers rise by
      // one. The step limit and the return to start stop it after one trip round the log.
      for (uint64_t steps = 0; steps < log.sectors; steps++) {
         if (!Validate(log, current, &entry) ||
             (any && entry.header.sequenceNumber != lastEntry.sequenceNumber + 1)) {
            break;
         }
         any = true;
         last = current;
         // Kept as a copy because the next Validate reuses entry.
         lastEntry = entry.header;
         current = (current + entry.header.entryLength / VHDX_LOG_SECTOR) % log.sectors;
         if (current == start) {
            break;
         }
      }
      // A run counts only if the tail named by its last entry lies within it, since replay begins
      // at that tail and needs every entry from there on.
      const bool counts = any && Within(lastEntry.tail / VHDX_LOG_SECTOR, start, last);
      if (counts && lastEntry.sequenceNumber > best) {
         best = lastEntry.sequenceNumber;
         found = true;
         *tailSector = lastEntry.tail / VHDX_LOG_SECTOR;
         *lastSector = last;
         *lastHeader = lastEntry;
      }
      // Starts between here and last would only find shorter pieces of the same run, so a run at
      // sectors 0, 2 and 4 resumes at 4. A run that wrapped or does not count moves on by one
      // sector, so the loop still ends.
      start = counts && last > start ? last : start + 1;
   }
   return found;
}

uint8_t *Copy(const uint8_t *data, uint64_t length)
{
   uint8_t *copy = static_cast<uint8_t *>(Mem_MallocOrPanic(length));
   memcpy(copy, data, length);
   return copy;
}

/* Lays a later range over the earlier ones, cutting them where it covers them. */
void Overlay(std::vector<VhdxReplayRange> &ranges, const VhdxReplayRange &later)
{
   // Takes over later.data. Later must have a length above zero and an end that does not overflow;
   // Collect checks both. An old range 0 to 12288 under a later one 4096 to 8192 leaves 0 to 4096
   // and 8192 to 12288.
   std::vector<VhdxReplayRange> kept;
   const uint64_t from = later.fileOffset;
   const uint64_t to = later.fileOffset + later.length;
   for (VhdxReplayRange &r : ranges) {
      const uint64_t end = r.fileOffset + r.length;
      if (end <= from || r.fileOffset >= to) {
         kept.push_back(r);
         continue;
      }
      if (r.fileOffset < from) {
         const uint64_t n = from - r.fileOffset;
         // Each surviving piece gets its own buffer, because the old one is freed below and both
         // ends may survive.
         kept.push_back({r.fileOffset, n, r.order, r.data != nullptr ? Copy(r.data, n) : nullptr});
      }
      if (end > to) {
         const uint64_t n = end - to;
         kept.push_back({to, n, r.order,
                         r.data != nullptr ? Copy(r.data + (to - r.fileOffset), n) : nullptr});
      }
      Mem_Free(r.data);
   }
   kept.push_back(later);
   std::sort(kept.begin(), kept.end(), [](const VhdxReplayRange &a, const VhdxReplayRange &b) {
      return a.fileOffset < b.fileOffset;
   });
   ranges.swap(kept);
}

/* Neighbours that touch and are of one kind become one. */
void MergeNeighbours(std::vector<VhdxReplayRange> &ranges)
{
   std::vector<VhdxReplayRange> merged;
   for (VhdxReplayRange &r : ranges) {
      if (!merged.empty()) {
         VhdxReplayRange &prev = merged.back();
         // Needs sorted input, as only the previous range is compared. Zeros and data stay apart
         // because a range has either one buffer or none.
         if (prev.fileOffset + prev.length == r.fileOffset &&
             (prev.data == nullptr) == (r.data == nullptr)) {
            if (r.data != nullptr) {
               uint8_t *joined = static_cast<uint8_t *>(Mem_MallocOrPanic(prev.length + r.length));
               memcpy(joined, prev.data, prev.length);
               memcpy(joined + prev.length, r.data, r.length);
               Mem_Free(prev.data);
               Mem_Free(r.data);
               prev.data = joined;
            }
            prev.length += r.length;
            prev.order = std::max(prev.order, r.order);
            continue;
         }
      }
      merged.push_back(r);
   }
   ranges.swap(merged);
}

/* The descriptors of the entries from the tail to the last one, as ranges in order. */
bool Collect(const LogImage &log, uint64_t tailSector, uint64_t lastSector,
             std::vector<VhdxReplayRange> &ranges)
{
   // Entries must be laid down oldest first, so that a newer write wins where two cover the same
   // bytes. On false, ranges may hold buffers that the caller has to free.
   Entry entry;
   uint32_t order = 0;
   uint64_t current = tailSector;
   for (uint64_t steps = 0; steps < log.sectors; steps++) {
      if (!Validate(log, current, &entry)) {
         return false;
      }
      // Data sectors follow the descriptor sectors and are used in the order of the "desc"
      // descriptors; zero descriptors take none.
      uint64_t dataSector = entry.descriptorSectors;
      for (uint32_t i = 0; i < entry.header.descriptorCount; i++) {
         VhdxLogDescriptor d;
         memcpy(&d, entry.bytes.data() + 64 + uint64_t{i} * 32, sizeof d);
         VhdxReplayRange range = {d.fileOffset, 0, order++, nullptr};
         if (d.signature == VhdxSignature("zero")) {
            range.length = d.leadingBytes;
         } else {
            const uint8_t *sector = entry.bytes.data() + dataSector++ * VHDX_LOG_SECTOR;
            range.length = VHDX_LOG_SECTOR;
            range.data = static_cast<uint8_t *>(Mem_MallocOrPanic(VHDX_LOG_SECTOR));
            // The data sector's first 8 and last 4 bytes hold its signature and sequence number,
            // so the file's real bytes for those places travel in the descriptor: 8 + 4084 + 4 =
            // 4096.
            memcpy(range.data, &d.leadingBytes, 8);
            memcpy(range.data + 8, sector + 8, 4084);
            memcpy(range.data + 4092, &d.trailingBytes, 4);
         }
         // An empty range is skipped, while one whose end wraps past 64 bits fails the replay.
         if (range.length == 0 || range.fileOffset + range.length < range.fileOffset) {
            Mem_Free(range.data);
            if (range.length != 0) {
               return false;
            }
            continue;
         }
         Overlay(ranges, range);
      }
      if (current == lastSector) {
         return true;
      }
      current = (current + entry.header.entryLength / VHDX_LOG_SECTOR) % log.sectors;
   }
   return false;
}

void FreeRanges(std::vector<VhdxReplayRange> &ranges)
{
   for (VhdxReplayRange &r : ranges) {
      Mem_Free(r.data);
   }
   ranges.clear();
}

} // namespace

extern "C" RuveDodError VhdxLoadLog(uint32_t handle, const char *fileName,
                                    const VhdxHeader *header, VhdxLogReplay *replay)
{
   // Leaves count at 0 on every early return, which VhdxLogRead treats as a plain file read.
   memset(replay, 0, sizeof *replay);
   static const VhdxGuid kNone = {};
   if (SameGuid(header->logGuid, kNone)) {
      return RUVEDOD_SUCCESS;
   }
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      Log("%s Failed to get file size.\n", kPrefix);
      return RuveDod_MakeErrorFromObjLib(sized);
   }
   // The offset is compared with size before the subtraction, which would otherwise wrap around.
   if (header->logLength == 0 || header->logLength % VHDX_LOG_SECTOR != 0 ||
       header->logOffset % VHDX_LOG_SECTOR != 0 || header->logOffset > size ||
       header->logLength > size - header->logOffset) {
      Log("%s \"%s\" : LogOffset %I64u and LogLength %u do not lie inside the file.\n", kPrefix,
          fileName, header->logOffset, header->logLength);
      return RUVEDOD_INVALIDDISK;
   }
   // Validate computes checksums, so the tables must be ready before the search.
   Crc32c_InitTables();
   LogImage log;
   log.bytes.resize(header->logLength);
   log.sectors = header->logLength / VHDX_LOG_SECTOR;
   log.guid = &header->logGuid;
   ObjLibError read = ObjLib_Read(handle, log.bytes.data(), header->logLength, header->logOffset);
   if (read != OBJLIB_SUCCESS) {
      Log("%s Could not read the log.\n", kPrefix);
      return RuveDod_MakeErrorFromObjLib(read);
   }
   uint64_t tailSector = 0;
   uint64_t lastSector = 0;
   VhdxLogEntryHeader last{};
   if (!FindActiveSequence(log, &tailSector, &lastSector, &last)) {
      Log("%s Could not find an active sequence in the log.\n", kPrefix);
      return RUVEDOD_NEEDSREPAIR;
   }
   if (size < last.flushedFileOffset) {
      Log("%s File has been truncated.\n", kPrefix);
      return RUVEDOD_NEEDSREPAIR;
   }
   replay->replayFileSize = size;
   replay->lastFileOffset = last.lastFileOffset;
   std::vector<VhdxReplayRange> ranges;
   if (!Collect(log, tailSector, lastSector, ranges)) {
      FreeRanges(ranges);
      Log("%s Could not find an active sequence in the log.\n", kPrefix);
      return RUVEDOD_NEEDSREPAIR;
   }
   // Entries without descriptors, or with only empty ranges, still succeed; the two file sizes are
   // already set by then.
   if (ranges.empty()) {
      Log("%s Zero log entry count.\n", kPrefix);
      return RUVEDOD_SUCCESS;
   }
   MergeNeighbours(ranges);
   replay->count = static_cast<uint32_t>(ranges.size());
   replay->ranges =
      static_cast<VhdxReplayRange *>(Mem_MallocOrPanic(ranges.size() * sizeof(VhdxReplayRange)));
   // Copies the structs only, so the data buffers now belong to replay.
   std::copy(ranges.begin(), ranges.end(), replay->ranges);
   return RUVEDOD_SUCCESS;
}

extern "C" RuveDodError VhdxLogRead(uint32_t handle, const VhdxLogReplay *replay,
                                    uint64_t offset, uint64_t bytes, void *buffer)
{
   uint8_t *out = static_cast<uint8_t *>(buffer);
   if (replay == nullptr || replay->count == 0) {
      return RuveDod_MakeErrorFromObjLib(ObjLib_Read(handle, out, bytes, offset));
   }
   const VhdxReplayRange *begin = replay->ranges;
   const VhdxReplayRange *end = replay->ranges + replay->count;
   while (bytes > 0) {
      /* The last range starting at or before the offset. */
      const VhdxReplayRange *r = std::upper_bound(
         begin, end, offset,
         [](uint64_t value, const VhdxReplayRange &range) { return value < range.fileOffset; });
      uint64_t n = 0;
      // With r the first range after the offset, only the one before it can cover the offset; past
      // that one's end the offset lies in a gap.
      if (r != begin && offset < (r - 1)->fileOffset + (r - 1)->length) {
         const VhdxReplayRange &range = *(r - 1);
         n = std::min(bytes, range.fileOffset + range.length - offset);
         if (range.data != nullptr) {
            memcpy(out, range.data + (offset - range.fileOffset), n);
         } else {
            memset(out, 0, n);
         }
      } else {
         // File reads stop at the next sector boundary or the next range. With one range at 4096
         // to 8192, reading 8192 bytes at 2048 takes 2048 from the file, 4096 from the range and
         // 2048 from the file.
         n = std::min(bytes, VHDX_LOG_SECTOR - offset % VHDX_LOG_SECTOR);
         if (r != end) {
            n = std::min(n, r->fileOffset - offset);
         }
         ObjLibError result = ObjLib_Read(handle, out, n, offset);
         if (result != OBJLIB_SUCCESS) {
            // Bytes before the failing piece are already in the buffer.
            return RuveDod_MakeErrorFromObjLib(result);
         }
      }
      out += n;
      offset += n;
      bytes -= n;
   }
   return RUVEDOD_SUCCESS;
}

extern "C" void VhdxFreeLog(VhdxLogReplay *replay)
{
   for (uint32_t i = 0; i < replay->count; i++) {
      Mem_Free(replay->ranges[i].data);
   }
   Mem_Free(replay->ranges);
   // Clears the freed pointers and the count, so a later VhdxLogRead goes straight to the file.
   memset(replay, 0, sizeof *replay);
}
