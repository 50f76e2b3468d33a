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
/* The type a hidden MBR entry takes ("Tarnex Hidden"). */
#define PARTITION_MBR_TYPE_HIDDEN 0x2D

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

inline void PartitionPutLe32(uint8_t *p, uint32_t value) {
   for (int i = 0; i < 4; i++) {
      p[i] = static_cast<uint8_t>(value >> (8 * i));
   }
}

/* Extended-partition types of an MBR entry. */
bool PartitionIsExtendedType(uint32_t type);

/*
 * True for a disk with "EFI PART" at sector 1 (or, when its size is known, at its last sector)
 * behind a protective MBR.
 */
bool PartitionIsGpt(PartitionReader *reader);
/* Reads both GPT copies into the table; false when neither is valid. */
bool PartitionReadGpt(PartitionReader *reader);
/* Gives a GPT record's entry the reserved type in every copy and renews their checksums. */
bool PartitionHideGpt(PartitionTable *table, const PartitionRecord *record, uint32_t sectorSize);
/* True when sector 0 is readable, signed and (with GPT detection on) holds no 0xEE entry. */
bool PartitionIsMbrValid(PartitionReader *reader, bool detectGpt);
/* Walks the MBR at sector 0 and its extended chain into the table; false on a bad table. */
bool PartitionReadMbr(PartitionReader *reader);
