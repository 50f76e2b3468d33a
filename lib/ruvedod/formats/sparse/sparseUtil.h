/*
 * The on-disk records of hosted sparse extents and the helpers every sparse module shares:
 * the current one-sector header ("KDVT"), the legacy four-sector header ("COWD"), the
 * compressed-grain marker, the flag set and version rule, grain directory and table
 * addressing, the layout of a new file, header loading and writing, and the pregenerated
 * table edits the checkers' repairs use.
 *
 * All integers on disk are little-endian; every offset and size counts 512-byte sectors unless
 * a field says bytes. The records are packed so that their byte images are the file's; a
 * static assertion pins every field's offset.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct SparseExtent;
struct ExtentCreateParam;

#define SPARSE_SECTOR_SIZE 512u
#define SPARSE_MAGICNUMBER 0x5456444Bu  /* "KDVT" */
#define LEGACY_SPARSE_MAGICNUMBER 0x44574F43u  /* "COWD" */
#define SPARSE_GD_AT_END 0xFFFFFFFFFFFFFFFFull
#define SPARSE_MAGIC_GTE 1u  /* a grain that reads as zeros without reaching the parent */
#define SPARSE_MAX_SECTORS 0xFFFFFFFFull  /* every GD and GT entry is 32 bits wide */

/* Flags of SparseExtentHeader. Bits 0-15 are compatible, 16-31 incompatible. */
enum : uint32_t {
   SPARSEFLAG_VALID_NEWLINE_DETECTOR = 0x1,
   SPARSEFLAG_USE_REDUNDANT = 0x2,
   SPARSEFLAG_MAGIC_GTE = 0x4,
   SPARSEFLAG_COMPRESSED = 0x10000,
   SPARSEFLAG_EMBEDDED_LBA = 0x20000,
   SPARSEFLAG_COMPAT_FLAGS = 0xFFFF,
   SPARSEFLAG_INCOMPAT_FLAGS = 0xFFFF0000,
   SPARSEFLAG_KNOWN = 0x30007,
   /* Flags a version-3 reader accepts. */
   SPARSEFLAG_VERSION3_ACCEPTED = 0x3FFFF,
};

/* Flags of LegacySparseHeader. */
enum : uint32_t {
   LEGACYFLAG_ROOT = 0x1,
   LEGACYFLAG_CHECKCAPABLE = 0x2,
   LEGACYFLAG_INCONSISTENT = 0x4,
   LEGACYFLAG_BIG = 0x8,
   LEGACYFLAG_VERSIONED = 0x10,
};

enum : uint32_t {
   SPARSE_COMPRESSALGORITHM_NONE = 0,
   SPARSE_COMPRESSALGORITHM_DEFLATE = 1,
};

#define SPARSE_NEWLINE_TEST "\n \r\n"
#define LEGACY_GTES_PER_GT 512u
#define LEGACY_BIG_GTES_PER_GT 4096u  /* the 4096-entry variant */
#define LEGACY_HEADER_SECTORS 4u
#define LEGACY_DEFAULT_SINGLE_COW_SIZE 0x3FF800u
#define LEGACY_DEFAULT_VIRTUAL_HW_VERSION 2u
#define LEGACY_PARENT_NAME_SIZE 1024u

#pragma pack(push, 1)

struct SparseExtentHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint64_t capacity;
   uint64_t grainSize;
   uint64_t descriptorOffset;
   uint64_t descriptorSize;
   uint32_t numGTEsPerGT;
   uint64_t rgdOffset;
   uint64_t gdOffset;
   uint64_t overhead;
   uint8_t uncleanShutdown;
   char newlineTest[4];
   uint16_t compressionAlgorithm;
   uint8_t pad[433];
};

static_assert(sizeof(SparseExtentHeader) == 512, "one sector");
static_assert(offsetof(SparseExtentHeader, magicNumber) == 0, "");
static_assert(offsetof(SparseExtentHeader, version) == 4, "");
static_assert(offsetof(SparseExtentHeader, flags) == 8, "");
static_assert(offsetof(SparseExtentHeader, capacity) == 12, "");
static_assert(offsetof(SparseExtentHeader, grainSize) == 20, "");
static_assert(offsetof(SparseExtentHeader, descriptorOffset) == 28, "");
static_assert(offsetof(SparseExtentHeader, descriptorSize) == 36, "");
static_assert(offsetof(SparseExtentHeader, numGTEsPerGT) == 44, "");
static_assert(offsetof(SparseExtentHeader, rgdOffset) == 48, "");
static_assert(offsetof(SparseExtentHeader, gdOffset) == 56, "");
static_assert(offsetof(SparseExtentHeader, overhead) == 64, "");
static_assert(offsetof(SparseExtentHeader, uncleanShutdown) == 72, "");
static_assert(offsetof(SparseExtentHeader, newlineTest) == 73, "");
static_assert(offsetof(SparseExtentHeader, compressionAlgorithm) == 77, "");
static_assert(offsetof(SparseExtentHeader, pad) == 79, "");

struct LegacySparseHeader {
   uint32_t magicNumber;
   uint32_t version;
   uint32_t flags;
   uint32_t numSectors;
   uint32_t grainSize;
   uint32_t rootOffset;
   uint32_t numRootEntries;
   uint32_t freeSector;
   union {
      struct {
         uint32_t cylinders;
         uint32_t heads;
         uint32_t sectors;
      } root;
      struct {
         char parentFileName[LEGACY_PARENT_NAME_SIZE];
         uint32_t parentGeneration;
      } child;
   } u;
   uint32_t generation;
   char name[60];
   char description[512];
   uint32_t savedGeneration;
   char driveType[8];
   uint32_t diskNum;
   uint32_t numDisks;
   uint32_t totalCylinders;
   uint32_t totalHeads;
   uint32_t totalSectors;
   uint32_t totalCapacity;
   uint32_t sequenceNumber;
   uint32_t singleCOWDiskSize;
   uint32_t virtualHWVersion;
   uint32_t toolsVersion;
   uint8_t pad[360];
};

static_assert(sizeof(LegacySparseHeader) == 2048, "four sectors");
static_assert(offsetof(LegacySparseHeader, magicNumber) == 0, "");
static_assert(offsetof(LegacySparseHeader, version) == 4, "");
static_assert(offsetof(LegacySparseHeader, flags) == 8, "");
static_assert(offsetof(LegacySparseHeader, numSectors) == 12, "");
static_assert(offsetof(LegacySparseHeader, grainSize) == 16, "");
static_assert(offsetof(LegacySparseHeader, rootOffset) == 20, "");
static_assert(offsetof(LegacySparseHeader, numRootEntries) == 24, "");
static_assert(offsetof(LegacySparseHeader, freeSector) == 28, "");
static_assert(offsetof(LegacySparseHeader, u.root.cylinders) == 32, "");
static_assert(offsetof(LegacySparseHeader, u.root.heads) == 36, "");
static_assert(offsetof(LegacySparseHeader, u.root.sectors) == 40, "");
static_assert(offsetof(LegacySparseHeader, u.child.parentFileName) == 32, "");
static_assert(offsetof(LegacySparseHeader, u.child.parentGeneration) == 1056, "");
static_assert(offsetof(LegacySparseHeader, generation) == 1060, "");
static_assert(offsetof(LegacySparseHeader, name) == 1064, "");
static_assert(offsetof(LegacySparseHeader, description) == 1124, "");
static_assert(offsetof(LegacySparseHeader, savedGeneration) == 1636, "");
static_assert(offsetof(LegacySparseHeader, driveType) == 1640, "");
static_assert(offsetof(LegacySparseHeader, diskNum) == 1648, "");
static_assert(offsetof(LegacySparseHeader, numDisks) == 1652, "");
static_assert(offsetof(LegacySparseHeader, totalCylinders) == 1656, "");
static_assert(offsetof(LegacySparseHeader, totalHeads) == 1660, "");
static_assert(offsetof(LegacySparseHeader, totalSectors) == 1664, "");
static_assert(offsetof(LegacySparseHeader, totalCapacity) == 1668, "");
static_assert(offsetof(LegacySparseHeader, sequenceNumber) == 1672, "");
static_assert(offsetof(LegacySparseHeader, singleCOWDiskSize) == 1676, "");
static_assert(offsetof(LegacySparseHeader, virtualHWVersion) == 1680, "");
static_assert(offsetof(LegacySparseHeader, toolsVersion) == 1684, "");
static_assert(offsetof(LegacySparseHeader, pad) == 1688, "");

/* The head of a compressed-grain record with stream markers (flag 0x20000). */
struct GrainMarker {
   uint64_t lba;
   uint32_t size;
};

static_assert(sizeof(GrainMarker) == 12, "");
static_assert(offsetof(GrainMarker, lba) == 0, "");
static_assert(offsetof(GrainMarker, size) == 8, "");

#pragma pack(pop)

/* Where the regions of a new extent lie, in sectors (see SparseUtil_ComputeLayout). */
struct SparseLayout {
   bool legacyHeader;            /* a LegacySparseHeader at sector 0 */
   bool newHeader;               /* a SparseExtentHeader at newHeaderSector */
   uint64_t newHeaderSector;
   uint32_t numGTEsPerGT;
   uint64_t numGTs;
   uint64_t gdSectors;
   uint64_t gtSectors;
   uint64_t descriptorOffset;    /* 0 without an embedded descriptor */
   uint64_t descriptorSize;
   uint64_t firstBlock;          /* the redundant block of a new header, else the only one */
   uint64_t secondBlock;         /* the primary block of a new header; 0 for legacy only */
   uint64_t blockSectors;        /* GD sectors plus, with preallocated tables, the GTs */
   uint64_t overhead;            /* also the legacy freeSector */
};

extern "C" {

/* 3 with an incompatible flag, else 2 with MAGIC_GTE, else 1. */
uint32_t SparseUtil_VersionForFlags(uint32_t flags);

uint64_t SparseUtil_NumGTs(uint64_t capacity, uint64_t grainSize, uint32_t numGTEsPerGT);
uint64_t SparseUtil_GDSectors(uint64_t numGTs);
uint64_t SparseUtil_GTSectors(uint32_t numGTEsPerGT);

/*
 * The layout of a new extent for create parameters that passed CheckCreateParams;
 * newExtentGTEsPerGT is the setting of that name.
 */
void SparseUtil_ComputeLayout(const ExtentCreateParam *param, uint32_t newExtentGTEsPerGT,
                              SparseLayout *layout);

/*
 * The capacity of a legacy extent that starts `startSector` sectors into its disk. The fields
 * come from the file: the arithmetic saturates instead of wrapping.
 */
uint64_t SparseUtil_LegacyCapacity(const LegacySparseHeader *header, uint64_t startSector);

/* Whether a legacy header is marked consistent. */
bool SparseUtil_LegacyIsConsistent(const LegacySparseHeader *header);

/*
 * Re-marks a legacy header after a check; returns whether anything changed (the header then
 * needs writing).
 */
bool SparseUtil_LegacyMarkConsistency(LegacySparseHeader *header, bool damaged);

/*
 * Whether a header image is a usable SparseExtentHeader: the magic, and every field that
 * sizes an allocation or a read inside bounds (numGTEsPerGT a non-zero power of two, capacity
 * at most SPARSE_MAX_SECTORS, grainSize a power of two). *reason names a failure.
 */
bool SparseUtil_HeaderLooksSane(const SparseExtentHeader *header, const char **reason);

/*
 * Loads a SparseExtentHeader from an object at a byte offset, or checks a buffer of one
 * sector. INVAL when the magic is not "KDVT"; the object-library error when the read fails.
 */
RuveDodError SparseUtil_LoadHeaderFromObject(uint32_t object, uint64_t byteOffset,
                                             SparseExtentHeader *header);
RuveDodError SparseUtil_LoadHeaderFromBuffer(const void *buffer, SparseExtentHeader *header);

/*
 * Loads a LegacySparseHeader: INVALIDDISK unless the object is at least 2048 bytes long and
 * starts with "COWD".
 */
RuveDodError SparseUtil_LoadLegacyHeader(uint32_t object, LegacySparseHeader *header);

/*
 * Writes the extent's header (the new one at byte 0 of its own sector, or the legacy one
 * with freeSector refreshed except in the 4096-entry variant); clears header-dirty on success.
 */
RuveDodError SparseUtil_WriteHeader(SparseExtent *sparse);

/*
 * Sets uncleanShutdown on disk before the first metadata change of a session; a no-op for a
 * legacy header or one already marked. A failure leaves the header dirty, is the result, and
 * leaves the mark to the next call.
 */
RuveDodError SparseUtil_MarkUnclean(SparseExtent *sparse);

/* GT k of the pregenerated layout, and its redundant copy. */
uint64_t SparseUtil_PregeneratedGTSector(const SparseExtent *sparse, uint64_t k);
uint64_t SparseUtil_PregeneratedRGTSector(const SparseExtent *sparse, uint64_t k);

/* Sets entry i of GT k in the pregenerated layout (and of its redundant copy with flag 0x2). */
RuveDodError SparseUtil_SetGTE(SparseExtent *sparse, uint64_t k, uint32_t i, uint32_t value);

/* Copies a text into a fixed field of `size` bytes: at most size - 1 bytes, zero-filled. */
void SparseUtil_CopyField(char *field, size_t size, const char *text);

/* Logs every field of a legacy header as warnings. */
void SparseUtil_DumpLegacyHeader(const char *fileName, const LegacySparseHeader *header);

}
