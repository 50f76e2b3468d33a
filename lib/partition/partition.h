/*
 * Partition tables read through a caller's sector-read callback: the GPT behind a protective
 * MBR, else the MBR with its chain of extended boot records. Every partition found goes into
 * one list sorted by start sector, and the sectors that hold the tables are kept as raw copies.
 *
 * Numbers on disk are little-endian; sector numbers are in units of the caller's sector size.
 * The reader never writes to the disk and never stops the program on bad data: a damaged entry
 * is skipped with a warning, a damaged table gives no table.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Reads sectorCount sectors from firstSector into buffer; nonzero on success. */
typedef uint64_t (*PartitionReadFn)(void *context, uint64_t firstSector, uint64_t sectorCount,
                                    void *buffer);

enum {
   PARTITION_TABLE_MBR = 0,
   PARTITION_TABLE_GPT = 1,
};

enum {
   PARTITION_SCHEME_MBR = 0,
   PARTITION_SCHEME_BSD = 1,
   PARTITION_SCHEME_GPT = 2,
};

/* The type of every GPT record. */
#define PARTITION_TYPE_GPT 0xEE

/* Bytes of a GPT entry kept in a record: the entry without its two LBAs. */
#define PARTITION_GPT_ENTRY_COPY 112
#define PARTITION_MBR_ENTRY_SIZE 16

/* A place on the disk where a table was read, with a raw copy of the sectors read there. */
struct PartitionLocation {
   uint64_t firstSector;
   uint8_t *data;
   size_t size;
};

struct PartitionRecord {
   uint32_t number;
   uint32_t container;     /* 1 for an extended-partition entry and a BSD slice */
   uint32_t active;        /* MBR status byte; for GPT 1 for an EFI System Partition */
   uint32_t scheme;        /* PARTITION_SCHEME_* */
   uint32_t type;          /* MBR type byte, BSD file-system type; PARTITION_TYPE_GPT for GPT */
   uint64_t start;         /* first sector */
   uint64_t size;          /* sectors */
   uint8_t location;       /* index of the location whose raw copy holds the entry */
   uint32_t entryIndex;    /* index of the entry there (a GPT array has up to 65536) */
   PartitionRecord *next;
   uint8_t entry[PARTITION_GPT_ENTRY_COPY]; /* raw entry: 16 bytes for MBR and BSD */
};

struct PartitionTable {
   int32_t numLocations;
   PartitionLocation *locations;
   uint32_t kind;             /* PARTITION_TABLE_* */
   uint32_t numPartitions;    /* records in the list */
   PartitionRecord *partitions;
};

extern "C" {
/*
 * The partition table of a disk of diskSectors sectors (0 when unknown) with sectors of
 * sectorSize bytes; NULL when no valid table was found. Free it with Partition_FreeTable.
 */
PartitionTable *Partition_ReadTable(PartitionReadFn read, void *context, uint64_t diskSectors,
                                    uint32_t sectorSize);
/* Partition_ReadTable that, with skipGpt, reads a protective MBR as an ordinary one. */
PartitionTable *Partition_ReadTableEx(PartitionReadFn read, void *context, uint64_t diskSectors,
                                      uint32_t sectorSize, bool skipGpt);
/* Frees the raw copies, the records and the table; NULL is accepted. */
void Partition_FreeTable(PartitionTable *table);
/* Copies the type GUID (on-disk byte order) of a GPT record; false for other records. */
bool Partition_GetGptTypeGuid(const PartitionRecord *record, uint8_t guid[16]);
/* True for an MBR entry of an extended partition (type 0x05, 0x0F or 0x85). */
bool Partition_IsExtended(const PartitionRecord *record);
/* The name of the record's type in its scheme, "Unknown" when the type has none. */
const char *Partition_GetTypeName(const PartitionRecord *record);
/*
 * Hides the record in the table's raw copies: an MBR entry takes the hidden type 0x2D and
 * loses its active flag, a GPT entry takes the reserved type GUID in both copies with their
 * checksums renewed. False for a BSD record, which cannot be hidden.
 */
bool Partition_Hide(PartitionTable *table, const PartitionRecord *record, uint32_t sectorSize);
}
