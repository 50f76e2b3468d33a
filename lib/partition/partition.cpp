/*
 * The partition reader's entry points, its records and its sorted list.
 */
#include "partition/partitionInt.h"

#include "base/log.h"
#include "base/utilMem.h"

#include <cstring>

// Reads bytes 510 and 511, so the sector buffer must hold at least 512 bytes.
bool PartitionHasMbrSignature(const uint8_t *sector) {
   return PartitionLe16(sector + 510) == PARTITION_MBR_SIGNATURE;
}

// Appends a sector buffer to the table, which owns it from then on and releases it in
// Partition_FreeTable. Callers get an index and not a pointer because the array may move each time
// it grows.
uint32_t PartitionAddLocation(PartitionTable *table, uint64_t firstSector, uint8_t *data,
                              size_t size) {
   const uint32_t index = static_cast<uint32_t>(table->numLocations);
   table->locations = static_cast<PartitionLocation *>(
      Mem_ReallocOrPanic(table->locations, (index + 1) * sizeof(PartitionLocation)));
   table->locations[index] = {firstSector, data, size};
   table->numLocations++;
   return index;
}

PartitionRecord *PartitionNewRecord(void) {
   return static_cast<PartitionRecord *>(Mem_CallocOrPanic(1, sizeof(PartitionRecord)));
}

// Keeps the list ordered by start and, for equal starts, by falling size, so an enclosing
// partition precedes one that begins with it: start 63 with size 1000 comes before start 63 with
// size 100. A record equal in both goes after those already there. Walking the links themselves
// makes the head need no special case.
void PartitionListInsert(PartitionTable *table, PartitionRecord *record) {
   PartitionRecord **at = &table->partitions;
   while (*at != nullptr && ((*at)->start < record->start ||
                             ((*at)->start == record->start && (*at)->size >= record->size))) {
      at = &(*at)->next;
   }
   record->next = *at;
   *at = record;
   table->numPartitions++;
}

extern "C" {

PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t diskSectors,
                                    uint32_t sectorSize) {
   return Partition_ReadTableEx(read, context, diskSectors, sectorSize, false);
}

PartitionTable *Partition_ReadTableEx(PartitionReadFn read, void *context, uint64_t diskSectors,
                                      uint32_t sectorSize, bool skipGpt) {
   if (sectorSize == 0) {
      Log("Partition:Invalid sector size (0)\n");
      return nullptr;
   }
   /* A sector smaller than an MBR cannot hold one; such a size is the caller's mistake. */
   if (sectorSize < 512) {
      Log("Partition:Invalid sector size (%u)\n", sectorSize);
      return nullptr;
   }
   PartitionReader reader = {read, context, diskSectors, sectorSize, nullptr, 5};
   reader.table = static_cast<PartitionTable *>(Mem_CallocOrPanic(1, sizeof(PartitionTable)));

   bool ok;
   // GPT is tried first, as such disks normally carry a protective MBR too. Once a disk is taken
   // for GPT, a failed read is final and does not fall back to the MBR.
   if (!skipGpt && PartitionIsGpt(&reader)) {
      ok = PartitionReadGpt(&reader);
      reader.table->kind = PARTITION_TABLE_GPT;
   } else {
      ok = PartitionIsMbrValid(&reader, !skipGpt) && PartitionReadMbr(&reader);
      reader.table->kind = PARTITION_TABLE_MBR;
   }
   if (!ok) {
      // Also releases the sectors and records gathered before the failure, so callers get either a
      // complete table or null.
      Partition_FreeTable(reader.table);
      return nullptr;
   }
   return reader.table;
}

void Partition_FreeTable(PartitionTable *table) {
   if (table == nullptr) {
      return;
   }
   for (int32_t i = 0; i < table->numLocations; i++) {
      Mem_Free(table->locations[i].data);
   }
   Mem_Free(table->locations);
   PartitionRecord *record = table->partitions;
   while (record != nullptr) {
      // The link is read before the record holding it is freed.
      PartitionRecord *next = record->next;
      Mem_Free(record);
      record = next;
   }
   Mem_Free(table);
}

bool Partition_GetGptTypeGuid(const PartitionRecord *record, uint8_t guid[16]) {
   if (record == nullptr || record->scheme != PARTITION_SCHEME_GPT) {
      return false;
   }
   // A GPT entry begins with its type GUID, which is copied in on-disk byte order. On a false
   // return the output is left untouched.
   memcpy(guid, record->entry, 16);
   return true;
}

bool Partition_IsExtended(const PartitionRecord *record) {
   switch (record->scheme) {
   case PARTITION_SCHEME_MBR:
      return PartitionIsExtendedType(record->type);
   case PARTITION_SCHEME_BSD:
   case PARTITION_SCHEME_GPT:
      return false;
   default:
      NOT_REACHED();
   }
}

// For an MBR record this changes only the sector held in the table; nothing is written to disk
// here. BSD records are refused by the default case.
bool Partition_Hide(PartitionTable *table, const PartitionRecord *record, uint32_t sectorSize) {
   switch (record->scheme) {
   case PARTITION_SCHEME_MBR: {
      // An MBR sector has four entries of 16 bytes, so entry 2 lies 32 bytes into the entry table.
      // Higher indexes would reach beyond it.
      if (record->location >= table->numLocations || record->entryIndex >= 4) {
         return false;
      }
      uint8_t *entry = table->locations[record->location].data + PARTITION_MBR_ENTRIES_AT +
                       record->entryIndex * 16;
      // Byte 4 of an entry is its partition type and byte 0 its boot flag, which is cleared so
      // that a hidden partition is no longer active.
      entry[4] = PARTITION_MBR_TYPE_HIDDEN;
      entry[0] = 0;
      return true;
   }
   case PARTITION_SCHEME_GPT:
      return PartitionHideGpt(table, record, sectorSize);
   default:
      return false;
   }
}

} // extern "C"
