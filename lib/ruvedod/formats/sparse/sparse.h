/*
 * Hosted sparse extents: the record of one open extent and the entry points of the format
 * that other modules of the library call directly (the descriptor opener, the checkers, the
 * grain I/O and table cache modules).
 *
 * An extent file holds its grains behind a grain directory and grain tables (sparseUtil.h has
 * the layout); the table metadata of an open extent is the GrainMetadata of gtCache.h.
 */
#pragma once

#include <cstdint>

#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/sparse/sparseUtil.h"

struct CryptoKeyedData;
struct GrainMetadata;
struct CompressionAlgorithm;

/* Open flags of ExtentOpenParams.openFlags that this format reads. */
enum : uint32_t {
   SPARSE_OPEN_NOIO = 0x1,
   SPARSE_OPEN_RDONLY = 0x4,
   SPARSE_OPEN_NO_LOCK_RETRIES = 0x4000,
   SPARSE_OPEN_UNBUFFERED = 0x8000,
};

/* One open extent; allocated zeroed with the link's spare bytes behind it. */
struct SparseExtent {
   Extent head;                  /* the "sparse" table, the spare-bytes node, the open params */
   char *fileName;               /* full path (owned) */
   char *descBasePath;           /* the descriptor's directory (owned) */
   uint32_t handle;              /* object-library handle; 0 when closed */
   uint64_t endSector;           /* where the next grain or table is appended */
   GrainMetadata *grainMD;       /* NULL when opened NOIO */
   SparseExtentHeader *header;   /* one 4096-aligned sector, or NULL */
   LegacySparseHeader *legacyHeader; /* or NULL; exactly one of the two is present */
   uint64_t diskCapacity;        /* fetched from the chain on the first parent read; 0 until */
   CryptoKeyedData *keyedData;   /* a reference taken at open, or NULL */
   const CompressionAlgorithm *compression; /* NULL when grains are stored plain */
   uint8_t legacyBig;            /* the legacy 4096-entry variant */
   uint8_t eosMarkerDue;         /* a zeroed end-of-stream sector is owed at endSector */
   uint8_t headerDirty;          /* the header in memory differs from the one on disk */
   uint32_t gtPolicy;            /* 2 unless a platform test says otherwise */
   uint64_t fileSizeBytes;       /* recorded when opened NOIO or read-only */
};

inline SparseExtent *SparseExtentOf(Extent *extent)
{
   return reinterpret_cast<SparseExtent *>(extent);
}

inline const SparseExtent *SparseExtentOf(const Extent *extent)
{
   return reinterpret_cast<const SparseExtent *>(extent);
}

inline bool SparseExtentIsReadOnly(const SparseExtent *sparse)
{
   return (sparse->head.params.openFlags & SPARSE_OPEN_RDONLY) != 0;
}

inline bool SparseExtentIsNoIO(const SparseExtent *sparse)
{
   return (sparse->head.params.openFlags & SPARSE_OPEN_NOIO) != 0;
}

/*
 * The chain value of the internal copies of defragment and shrink: their writes are whole
 * grains and never read the parent.
 */
inline DiskChain *SparseInternalCopyChain()
{
   return reinterpret_cast<DiskChain *>(static_cast<uintptr_t>(0xDEADBEEF));
}

/* The two kinds of the internal copy. */
enum : uint32_t {
   SPARSE_COPY_DEFRAGMENT = 0, /* every run that holds data */
   SPARSE_COPY_SHRINK = 1,     /* runs whose data are all zero are skipped */
};

/* The extent's grains per table, grain size and table count, whichever header it has. */
uint32_t SparseExtentGTEsPerGT(const SparseExtent *sparse);
uint64_t SparseExtentGrainSize(const SparseExtent *sparse);
uint64_t SparseExtentNumGTs(const SparseExtent *sparse);
/* The capacity the header gives (sectors). */
uint64_t SparseExtentCapacity(const SparseExtent *sparse);

extern "C" {
/* The slots of the "sparse" table. */
RuveDodError SparseExtentOpen(ExtentOpenParams *params, const char *extentLineRest,
                              const char *descriptorDir, uint32_t extraSize,
                              CryptoKeyedData *keyedData, Extent **out);
RuveDodError SparseExtentClose(Extent *extent);
RuveDodError SparseExtentCheckCreateParams(ExtentCreateParam *param);
RuveDodError SparseExtentCheckFileSystemLimits(ExtentCreateParam *param, RuveDodFsUsage **fsList,
                                               uint8_t *fits);
RuveDodError SparseExtentCreate(ExtentCreateParam *param, CryptoKeyedData *keyedData,
                                uint64_t startSector, RuveDodProgressRecord *progress,
                                uint32_t flags);
RuveDodError SparseExtentComposeExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                           char **line);
char *SparseExtentComposeFileName(Extent *extent);
uint64_t SparseExtentEmbeddedDescriptorSector(const ExtentCreateParam *param);
RuveDodError SparseExtentGetInfo(Extent *extent, ExtentInfo **info);
RuveDodError SparseExtentSetInfo(Extent *extent, const ExtentInfo *info);
RuveDodError SparseExtentGetFragmentation(Extent *extent, uint32_t *fragmented,
                                          uint32_t *total);
RuveDodError SparseExtentDefragment(Extent *extent, RuveDodIOCompletion *completion,
                                    RuveDodProgressRecord *progress, const char *tmpDir);
RuveDodError SparseExtentShrink(Extent *extent, RuveDodIOCompletion *completion,
                                RuveDodProgressRecord *progress, uint8_t hasParent,
                                uint32_t mode, const char *tmpDir);
uint8_t SparseExtentGetReclaimableSectors(uint32_t purpose, Extent *extent,
                                          uint64_t startSector, uint64_t numSectors,
                                          uint64_t *reclaimable);
RuveDodError SparseExtentCheck(Extent *extent, void *checkRecord, ExtentCheckResult **result);
RuveDodError SparseExtentRepair(Extent *extent, ExtentCheckResult *result);
void SparseExtentFreeCheckResult(ExtentCheckResult *result);
/* Fills the caller's record; its parent file name (of a child) is the caller's to free. */
RuveDodError SparseExtentGetLegacyInfo(Extent *extent, LegacyDiskInfo *info);
RuveDodError SparseExtentSetLegacyInfo(Extent *extent, const LegacyDiskInfo *info);
RuveDodError SparseExtentInvalidateGrains(Extent *extent, uint64_t grainSectors,
                                          RuveDodProgressRecord *progress, BitVector *grains);
RuveDodError SparseExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors,
                                                  uint64_t startSector, uint64_t numSectors,
                                                  uint32_t flags, void *arg, BitVector *chunks);
RuveDodError SparseExtentSync(Extent *extent);
RuveDodError SparseExtentGetSizeInfo(Extent *extent, ExtentSizeInfo *sizeInfo);
RuveDodError SparseExtentGetSpaceUsed(Extent *extent, ExtentSpaceUsed **spaceUsed);

/*
 * True when the object is at least 2048 bytes long and starts with "COWD"; the outputs
 * (optional) receive the legacy header's diskNum and numDisks.
 */
bool SparseExtentIsLegacySparse(uint32_t object, uint32_t *diskNum, uint32_t *numDisks);
/*
 * True when a SparseExtentHeader loads from `headerSector`; gives the embedded descriptor's
 * byte offset and size, and the capacity in sectors (each output optional).
 */
bool SparseExtentGetDescriptorInfo(uint32_t object, uint64_t headerSector, uint64_t *offset,
                                   uint64_t *size, uint64_t *capacity);

/*
 * The copy of defragment (SPARSE_COPY_DEFRAGMENT) and of the copy shrink: a new extent file
 * beside the old one (or in tmpDir when the volume is short of space) receives the grains in
 * virtual-disk order, then takes the old file's name while the extent stays open. The request
 * is completed with the capacity in bytes and the outcome; the answer is ASYNC.
 */
RuveDodError SparseExtentCopy(SparseExtent *sparse, RuveDodIOCompletion *completion,
                              RuveDodProgressRecord *progress, uint32_t copyMode,
                              bool hasParent, const char *tmpDir);
/*
 * Closes the extent's object, renames `newFile` over the extent's file (syncing the directory)
 * and opens the file at the extent's path into the record, whose grain metadata and headers
 * are replaced. A failed rename deletes `newFile` and opens the old file again; the rename's
 * error is the result. Without an object afterwards the record answers its I/O with NOIO.
 */
RuveDodError SparseExtentReplaceFile(SparseExtent *sparse, const char *newFile);
/* Frees a record without any I/O; its object is closed when it is still open. */
void SparseExtentRelease(SparseExtent *sparse);

/* Runs the full check or the quick one; a report handed out means the extent is damaged. */
RuveDodError SparseExtentCheckInternal(SparseExtent *sparse, bool full, void *checkRecord,
                                       ExtentCheckResult **result);

/*
 * Calls `fn` for every entry of every GT that holds sectors [first, first + count) (count 0:
 * the whole extent); the cache is used when asked for and the extent is a new-kind one
 * without stream markers.
 */
typedef void (*SparseGTEWalkFn)(SparseExtent *sparse, uint32_t gtIndex, uint32_t entryIndex,
                                const uint32_t *entries, void *data);
RuveDodError SparseExtentWalkGTEs(SparseExtent *sparse, bool useCache, uint64_t firstSector,
                                  uint64_t numSectors, SparseGTEWalkFn fn, void *data);

/* Grain I/O (the RWv and DoRWv slots). */
RuveDodError SparseExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                             RuveDodIOCompletion *completion, ChainIOHook *hook,
                             uint32_t rwFlags);
RuveDodError SparseExtentDoRWv(Extent *extent, DiskChain *chain, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t rwFlags);
}
