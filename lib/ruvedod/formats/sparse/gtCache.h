/*
 * The grain metadata of an open hosted sparse extent: its grain directory, the cache of its
 * grain tables, the dirty-table lists and their write policies.
 *
 * The directory is kept whole in memory; tables are loaded on demand into a GCache keyed by
 * table index, whose "loaded" bit says that an entry holds the table's contents (a load in
 * flight has the entry without the bit). Requests that meet a table being loaded wait on it
 * and are re-driven when the load ends. A changed table is written at once (policy 0) or
 * marked dirty and written by the next flush (policies 1 and 2; 2 also by Poll). References on
 * cache entries, not locks, keep tables with I/O in flight or unwritten changes in memory.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct BitVector;
struct Extent;
struct GCache;
struct SparseExtent;
struct SparseBusyRange;
struct GTCacheWaiter;
struct RuveDodIOCompletion;

/* The Log_Level channel of the verbose lines of hosted sparse extents. */
#define SPARSE_LOG_CHANNEL 1557

/* Write policies of the two table lists. */
enum : uint32_t {
   SPARSE_GT_WRITE_THROUGH = 0,
   SPARSE_GT_DEFER = 1,
   SPARSE_GT_DEFER_UNTIL_POLL = 2,
};

/* Answers of a grain lookup, and the states of a grain. */
enum : uint32_t {
   GTCACHE_LOADED = 0,
   GTCACHE_LOADING = 1,
   GTCACHE_ABSENT = 2,
};
enum : uint32_t {
   SPARSE_GRAIN_ALLOCATED = 0,
   SPARSE_GRAIN_UNALLOCATED = 1,
   SPARSE_GRAIN_ZERO = 2,
};

/* Runs when a table load ends; error SUCCESS when the table arrived whole. */
typedef void (*SparseGTLoadedFn)(void *data, RuveDodError error);

struct GTCache {
   GCache *cache;
   uint64_t numGTs;
   BitVector *loaded;
   GTCacheWaiter *waiters;   /* newest first */
};

struct SparseDirtyList {
   BitVector *bits;
   uint32_t count;
   uint32_t lowest;          /* no dirty index below it; numGTs - 1 when the list is empty */
};

struct GrainMetadata {
   uint32_t numGTEsPerGT;
   uint64_t grainSize;
   uint32_t gtBytes;
   uint32_t gdEntries;       /* numGTs */
   uint32_t *gd;             /* 4096-aligned */
   uint64_t gdSector;
   GTCache *gtCache;
   SparseDirtyList dirtyGTs;
   SparseDirtyList dirtyRGTs;
   uint32_t gtWritePolicy;
   uint32_t rgtWritePolicy;
   uint32_t numGTs;
   SparseBusyRange *busy;    /* newest first */
   uint64_t sectorsAllocated;
   RuveDodError tableWriteError; /* the last failed table write since the last flush began */
   /* Sectors from 0 that hold the file's own records (header, descriptor and the tables laid
    * out at create): a grain never lies there. */
   uint64_t headSectors;
};

extern "C" {
/*
 * Sets up sparse->grainMD at open: loads the grain directory, makes the table cache and
 * turns redundancy on or off to match the redundantMetadata setting.
 */
RuveDodError SparseExtentInitGrainMD(SparseExtent *sparse);
/* Frees sparse->grainMD (NULL does nothing) and clears it. */
void SparseExtentFreeGrainMD(SparseExtent *sparse);
/*
 * Writes the pending grain-table changes, redundant tables first; with `wait`, waits until
 * they are on disk. A table whose write fails stays dirty; the failure is the result.
 */
RuveDodError SparseExtentFlushTableChanges(SparseExtent *sparse, bool wait);

/* The WaitForIO, SetPerformanceHint and Poll slots. */
uint8_t SparseExtentWaitForIO(Extent *extent);
RuveDodError SparseExtentSetPerformanceHint(Extent *extent, uint32_t hint);
void SparseExtentPoll(Extent *extent);

/* The table cache: at least 4 tables, else gtCacheSizeKB of them. */
GTCache *GTCache_Init(uint64_t numGTs, uint32_t gtBytes);
void GTCache_Exit(GTCache *gtCache);
/* The entries of a cached table; the table moves to the tail of the LRU list. */
uint32_t *GTCache_Entries(GTCache *gtCache, uint32_t k);
bool GTCache_IsLoaded(const GTCache *gtCache, uint32_t k);
void GTCache_SetLoaded(GTCache *gtCache, uint32_t k, bool loaded);
/*
 * Drops the reference of a load or creation of table k that failed; the entry leaves the
 * cache when nothing else holds it, so the next look finds the table absent.
 */
void GTCache_Forget(GTCache *gtCache, uint32_t k);
/* Parks a callback until table k's load ends; the callback gets the load's result. */
void GTCache_AddWaiter(GTCache *gtCache, uint32_t k, SparseGTLoadedFn fn, void *data);
bool GTCache_HasWaiters(const GTCache *gtCache, uint32_t k);
/* Calls the waiters of table k, oldest first, until none is left. */
void GTCache_FireWaiters(GTCache *gtCache, uint32_t k, RuveDodError error);

/*
 * Where a sector stands: GTCACHE_ABSENT when its table is not cached, GTCACHE_LOADING while
 * it is being loaded, else GTCACHE_LOADED with *state one of SPARSE_GRAIN_*.
 */
uint32_t SparseGrainLookup(GrainMetadata *md, uint64_t sector, uint32_t *state);
/* Entry i of cached table k. */
uint32_t SparseGetGTE(GrainMetadata *md, uint32_t k, uint32_t i);
void SparseSetGTE(GrainMetadata *md, uint32_t k, uint32_t i, uint32_t value);

/*
 * Whether the file sectors [at, at + sectors) of a grain overlap the extent's own records:
 * the head of the file, the descriptor area or a grain directory. A handful of comparisons
 * against ranges fixed at open, cheap enough for every grain I/O.
 */
bool SparseGrainOverlapsMetadata(const SparseExtent *sparse, uint64_t at, uint64_t sectors);

/* The sector of the redundant copy of table k (GD[k] - gdOffset + rgdOffset). */
uint64_t SparseExtentRGTSector(const SparseExtent *sparse, uint32_t k);

/*
 * Synchronous I/O of `length` bytes at a byte offset; through an aligned bounce buffer when
 * the buffer or length is not sector-aligned (a write then keeps the bytes beyond its end).
 * INVAL without an object handle, OBJLIB when the object library fails.
 */
RuveDodError SparseExtentSyncIO(SparseExtent *sparse, bool read, uint64_t byteOffset,
                                void *buffer, uint64_t length);
/* The whole GD (numGTs entries) at gdOffset, or the redundant one at rgdOffset. */
RuveDodError SparseExtentRWGD(SparseExtent *sparse, bool read, bool redundant, uint32_t *gd);
/* n tables at a sector. */
RuveDodError SparseExtentRWGTs(SparseExtent *sparse, bool read, uint64_t sector, uint32_t n,
                               void *buffer);
/* Loads the whole GD into sparse->grainMD, checking every entry against the file. */
RuveDodError SparseExtentLoadGD(SparseExtent *sparse);

/*
 * Loads table k asynchronously into a new cache entry; `done` runs once the load ended, then
 * every waiter of k. A failed load leaves no entry behind.
 */
void SparseExtentLoadGT(SparseExtent *sparse, uint32_t k, SparseGTLoadedFn done, void *data);

/*
 * Queues one write of `count` tables that lie back to back from the first one's location
 * (redundant: from its copy's); each holds a reference until the write completes. A failed
 * table is marked dirty again. The completion (optional) is given the bytes or the failure.
 */
void SparseExtentWriteTables(SparseExtent *sparse, bool redundant, const uint32_t *indices,
                             uint32_t count, RuveDodIOCompletion *completion);

/* Sets or clears the dirty mark of table k (redundant: of its copy); returns the old mark. */
bool SparseExtentMarkGTDirty(SparseExtent *sparse, bool redundant, uint32_t k, bool dirty);

/* The closed-handle error: kind 4 with the last system error (1117 when there is none). */
RuveDodError SparseExtentClosedHandleError(void);
}
