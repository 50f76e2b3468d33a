/*
 * What the table readers of the partition library share.
 */
#pragma once

#include "partition/partition.h"

/* A read fetches a whole track of 63 sectors; a GPT copy fits in one such buffer. */
#define PARTITION_TRACK_SECTORS 63
#define PARTITION_MBR_SIGNATURE 0xAA55
#define PARTITION_MBR_ENTRIES_AT 446
#define PARTITION_MBR_TYPE_GPT 0xEE

struct PartitionReader {
   PartitionReadFn read;
   void *context;
   uint64_t diskSectors;
   uint32_t sectorSize;
   PartitionTable *table;
   uint32_t nextNumber; /* the number of the next entry found beyond the four primary slots */
};

inline uint16_t PartitionLe16(const uint8_t *p) {
   return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t PartitionLe32(const uint8_t *p) {
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t PartitionLe64(const uint8_t *p) {
   return static_cast<uint64_t>(PartitionLe32(p)) |
          static_cast<uint64_t>(PartitionLe32(p + 4)) << 32;
}

/* True when a sector ends with the MBR signature. */
bool PartitionHasMbrSignature(const uint8_t *sector);

/* Appends a location owning data (size bytes); returns its index. */
uint32_t PartitionAddLocation(PartitionTable *table, uint64_t firstSector, uint8_t *data,
                              size_t size);
/* A zeroed record, not yet in the list. */
PartitionRecord *PartitionNewRecord(void);
/*
 * Puts a record into the list: ascending start, the larger size first for equal starts,
 * discovery order for equal start and size.
 */
void PartitionListInsert(PartitionTable *table, PartitionRecord *record);

/* True for a disk whose sector 1 holds "EFI PART" behind a protective MBR. */
bool PartitionIsGpt(PartitionReader *reader);
/* Reads the primary GPT into the table; false when it is corrupt or unreadable. */
bool PartitionReadGpt(PartitionReader *reader);
/* True when sector 0 is readable, signed and (with GPT detection on) holds no 0xEE entry. */
bool PartitionIsMbrValid(PartitionReader *reader, bool detectGpt);
/* Walks the MBR at sector 0 and its extended chain into the table; false on a bad table. */
bool PartitionReadMbr(PartitionReader *reader);
