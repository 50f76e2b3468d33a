/*
 * The MBR with its chain of extended boot records and the BSD disklabels of its slices.
 */
#include "partition/partitionInt.h"

#include "base/log.h"
#include "base/utilMem.h"

#include <cstring>

namespace {

/* The deepest extended boot record followed; a loop in the chain ends here too. */
const uint32_t kMaxChainDepth = 128;

const uint32_t kBsdMagic = 0x82564557;
// The entries follow the label's fixed part, 16 bytes apiece. In a 512-byte sector there is room
// for 22 of them: 148 + 22 * 16 = 500, while 23 would need 516.
const uint32_t kBsdEntriesAt = 148;

bool IsBsdSlice(uint8_t type) {
   return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

/* A track at sector; a buffer the caller frees, or NULL when it cannot be read. */
uint8_t *ReadTrack(PartitionReader *reader, uint64_t sector) {
   const size_t size = static_cast<size_t>(PARTITION_TRACK_SECTORS) * reader->sectorSize;
   uint8_t *buffer = static_cast<uint8_t *>(Mem_MallocOrPanic(size));
   if (reader->read(reader->context, sector, PARTITION_TRACK_SECTORS, buffer) == 0) {
      Mem_Free(buffer);
      return nullptr;
   }
   return buffer;
}

PartitionRecord *MbrRecord(uint32_t number, const uint8_t *entry, uint64_t start,
                           uint32_t location, uint32_t slot) {
   // The start comes from the caller because the entry's own start field is relative to a base
   // that depends on the table it sits in. The raw entry copied below keeps the on-disk value, so
   // in a chained table the two can differ. The record is not yet in the list.
   PartitionRecord *record = PartitionNewRecord();
   record->number = number;
   record->active = entry[0];
   record->scheme = PARTITION_SCHEME_MBR;
   record->type = entry[4];
   record->start = start;
   record->size = PartitionLe32(entry + 12);
   record->location = static_cast<uint8_t>(location);
   record->entryIndex = slot;
   memcpy(record->entry, entry, PARTITION_MBR_ENTRY_SIZE);
   return record;
}

/*
 * The disklabel in the sector after a BSD slice's first: a BSD record for each used entry.
 */
bool ReadBsdLabel(PartitionReader *reader, uint64_t sliceStart, uint32_t location) {
   uint8_t *label = static_cast<uint8_t *>(Mem_MallocOrPanic(reader->sectorSize));
   if (reader->read(reader->context, sliceStart + 1, 1, label) == 0) {
      Mem_Free(label);
      return false;
   }
   // The magic must be present both at the start of the label and at offset 132. A label that
   // fails this makes the whole MBR read fail, not just this slice, because ReadMbrChain passes
   // the false on.
   if (PartitionLe32(label) != kBsdMagic || PartitionLe32(label + 132) != kBsdMagic) {
      Log("Partition:Invalid slice magic number.\n");
      Mem_Free(label);
      return false;
   }
   const uint32_t count = PartitionLe16(label + 138);
   if (count * 16 + kBsdEntriesAt > reader->sectorSize) {
      Log("Partition: Too many BSD partitions (%u)\n", count);
      Mem_Free(label);
      return false;
   }
   for (uint32_t i = 0; i < count; i++) {
      const uint8_t *entry = label + kBsdEntriesAt + i * 16;
      const uint32_t size = PartitionLe32(entry);
      const uint32_t first = PartitionLe32(entry + 4);
      if (entry[12] == 0) {
         continue;
      }
      // BSD offsets are taken as sectors from the start of the disk, not of the slice, so they go
      // into the record unchanged. For a slice at 2048, an entry with offset 2048 is accepted and
      // one with offset 16 is skipped.
      if (first < sliceStart) {
         Warning("Partition: Ignoring BSD partition with invalid offset.\n");
         continue;
      }
      if (size == 0) {
         Warning("Partition: Ignoring BSD partition with size 0.\n");
         continue;
      }
      PartitionRecord *record = PartitionNewRecord();
      // BSD entries and the entries of chained boot records draw on the same counter. Numbers
      // follow the order of discovery, so they need not ascend in the list, which is sorted by
      // start. Skipped entries use up no number.
      record->number = reader->nextNumber++;
      record->scheme = PARTITION_SCHEME_BSD;
      record->type = entry[12];
      record->start = first;
      record->size = size;
      record->location = static_cast<uint8_t>(location);
      record->entryIndex = i;
      memcpy(record->entry, entry, PARTITION_MBR_ENTRY_SIZE);
      PartitionListInsert(reader->table, record);
   }
   Mem_Free(label);
   return true;
}

/*
 * One table at base + sector (sector relative to the extended partition's base; the MBR has
 * base 0 and sector 0), then, depth first, the extended partition it links to.
 */
bool ReadMbrChain(PartitionReader *reader, uint64_t base, uint64_t sector, uint32_t depth) {
   // Until PartitionAddLocation takes the track, this function must free it on failure. Afterwards
   // it belongs to the table, which is why the later error returns free nothing; records inserted
   // by then stay in the list.
   uint8_t *track = ReadTrack(reader, base + sector);
   if (track == nullptr) {
      return false;
   }
   if (!PartitionHasMbrSignature(track)) {
      Log("Partition:Invalid sector magic number.\n");
      Mem_Free(track);
      return false;
   }
   PartitionTable *table = reader->table;
   const size_t trackBytes = static_cast<size_t>(PARTITION_TRACK_SECTORS) * reader->sectorSize;
   const uint32_t location = PartitionAddLocation(table, base + sector, track, trackBytes);
   const bool inMbr = depth == 0;
   bool sawExtended = false;
   bool sawData = false;

   // The entry is looked up through the location index anew for each slot, since a nested call for
   // one slot adds locations before the next slot is read.
   for (uint32_t slot = 0; slot < 4; slot++) {
      /* The track belongs to the table now; entries are read from its copy. */
      const uint8_t *entry = table->locations[location].data + PARTITION_MBR_ENTRIES_AT + slot * 16;
      const uint8_t type = entry[4];
      const uint32_t first = PartitionLe32(entry + 8);
      if (type == 0) {
         continue;
      }
      if (first == 0) {
         Warning("Partition: Ignoring partition with starting sector 0.\n");
         continue;
      }
      if (PartitionLe32(entry + 12) == 0) {
         Warning("Partition: Ignoring partition with size 0.\n");
         continue;
      }
      if (PartitionIsExtendedType(type)) {
         if (sawExtended) {
            Warning("Partition:Partition table has a bad format.  "
                    "Ignoring additional extended partition.\n");
            continue;
         }
         // Set before the checks below, so a link that is then ignored still counts as this
         // table's one extended entry.
         sawExtended = true;
         // Both values are relative to the same base, so links must move forward along the chain:
         // in the table at offset 5000, a link to 5000 or lower is ignored.
         if (first <= sector) {
            Warning("Partition: Ignoring extended partition with invalid starting sector.\n");
            continue;
         }
         if (depth + 1 > kMaxChainDepth) {
            Warning("Partition: Too many partitions. Ignoring additional extended partition.\n");
            continue;
         }
         // An extended partition at 10000 in the MBR becomes the base for the whole chain. A link
         // of 5000 in its first table gives a record at 15000, and the next table is read there.
         // Data entries count from their own table instead: a first sector of 63 in that second
         // table means 15063.
         const uint32_t number = inMbr ? slot + 1 : reader->nextNumber++;
         const uint64_t start = inMbr ? first : base + first;
         PartitionRecord *record = MbrRecord(number, entry, start, location, slot);
         record->container = 1;
         PartitionListInsert(table, record);
         const bool nested = inMbr ? ReadMbrChain(reader, first, 0, depth + 1)
                                   : ReadMbrChain(reader, base, first, depth + 1);
         if (!nested) {
            return false;
         }
         continue;
      }
      if (IsBsdSlice(type)) {
         if (!inMbr) {
            Warning("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
            return false;
         }
         PartitionRecord *slice = MbrRecord(slot + 1, entry, first, location, slot);
         slice->container = 1;
         PartitionListInsert(table, slice);
         if (!ReadBsdLabel(reader, first, location)) {
            return false;
         }
         continue;
      }
      if (inMbr) {
         PartitionListInsert(table, MbrRecord(slot + 1, entry, first, location, slot));
         continue;
      }
      // A chained table may describe one data partition besides its link. A second one rejects the
      // whole table, unlike the entries with a zero start or size above, which are merely skipped.
      if (sawData) {
         Warning("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
         return false;
      }
      sawData = true;
      PartitionListInsert(
         table, MbrRecord(reader->nextNumber++, entry, base + sector + first, location, slot));
   }
   return true;
}

} // namespace

bool PartitionIsExtendedType(uint32_t type) {
   return type == 0x05 || type == 0x0F || type == 0x85;
}

bool PartitionIsMbrValid(PartitionReader *reader, bool detectGpt) {
   uint8_t *sector = static_cast<uint8_t *>(Mem_MallocOrPanic(reader->sectorSize));
   bool valid =
      reader->read(reader->context, 0, 1, sector) != 0 && PartitionHasMbrSignature(sector);
   // With detectGpt off, an 0xEE entry does not matter and the signature alone decides. That is
   // what lets a protective MBR be read as an ordinary one.
   for (uint32_t slot = 0; valid && detectGpt && slot < 4; slot++) {
      if (sector[PARTITION_MBR_ENTRIES_AT + slot * 16 + 4] == PARTITION_MBR_TYPE_GPT) {
         valid = false;
      }
   }
   Mem_Free(sector);
   return valid;
}

bool PartitionReadMbr(PartitionReader *reader) {
   // Depth 0 marks the table as the MBR itself: its slots number the partitions 1 to 4, its starts
   // are absolute, and BSD slices are permitted.
   return ReadMbrChain(reader, 0, 0, 0);
}
