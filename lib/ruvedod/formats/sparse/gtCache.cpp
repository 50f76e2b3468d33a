/*
 * Grain metadata of hosted sparse extents: the grain directory, the grain-table cache and its
 * load waiters, the dirty lists, their flush, and the redundancy toggle at open.
 *
 * Every directory entry is checked against the file when the directory is loaded: a table
 * must lie behind the headers, the embedded descriptor and both directories, and end inside
 * the file, and so must its redundant copy, so that no later table write can land on a
 * header, the descriptor area or a directory of a damaged file.
 *
 * Order on disk: the extent is marked unclean before the first table change of a session,
 * redundant tables are written before primary ones, and a flush that waits returns only once
 * its writes are done. A table whose write fails is marked dirty again, so it stays in memory
 * and the failure is seen by the next flush, which close waits for before it marks the
 * extent clean.
 */
#include "ruvedod/formats/sparse/gtCache.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "objlib/objLib.h"
#include "platform/platformError.h"
#include "public/memaligned.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

// Keeps an extent's grain tables in memory, loads them on demand and writes changed ones back.
// SparseExtentInitGrainMD reads and checks the directory and creates the cache; after that
// SparseGrainLookup tells whether a table is absent, loading or loaded, and SparseExtentLoadGT
// brings it in. Changes are made in the cached table and noted by SparseExtentMarkGTDirty, whose
// mark holds a cache reference so that the table cannot be evicted unwritten. A flush swaps those
// marks for the write's own references, and TableWriteDone restores the mark on failure and leaves
// the error in tableWriteError for a flush to return.
struct GTCacheWaiter {
   uint32_t gtIndex;
   SparseGTLoadedFn fn;
   void *data;
   GTCacheWaiter *next;
};

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* One flush write carries at most this many sectors. */
constexpr uint64_t kFlushSectors = 128;

// Bit 37 is bit 5 of word 1. The index is not checked against the vector's size.
bool TestBit(const BitVector *v, uint64_t k)
{
   return ((v->words[k / 32] >> (k % 32)) & 1u) != 0;
}

void SetBit(BitVector *v, uint64_t k, bool value)
{
   BitVector_SetRangeCounted(v, k, 1, value);
}

// Whole sectors one table takes on disk: 2048 bytes give 4, and 100 bytes still give 1.
uint64_t GTSectors(const GrainMetadata *md)
{
   return (md->gtBytes + kSector - 1) / kSector;
}

const char *NameOf(const SparseExtent *sparse)
{
   return sparse->fileName != nullptr ? sparse->fileName : "";
}

} // namespace

extern "C" {

/* ---- The table cache ---------------------------------------------------------------- */

GTCache *GTCache_Init(uint64_t numGTs, uint32_t gtBytes)
{
   const uint32_t sizeKB = RuveDodLibSettings.gtCacheSizeKB;
   // A setting of 256 KB with tables of 2048 bytes gives 128 entries. A very small setting, or
   // zero, still gives 4.
   const uint32_t maxEntries =
      std::max<uint64_t>(4, static_cast<uint64_t>(sizeKB) * 1024 / gtBytes);
   GTCache *gtCache = static_cast<GTCache *>(Mem_CallocOrPanic(1, sizeof *gtCache));
   gtCache->cache = GCache_Init(maxEntries, gtBytes);
   gtCache->numGTs = numGTs;
   // At least one bit is allocated, so an extent without tables gets a valid vector too.
   gtCache->loaded = BitVector_AllocOrPanic(std::max<uint64_t>(numGTs, 1));
   Log_Level(SPARSE_LOG_CHANNEL,
             "RUVEDOD-GTCACHE :  GT cache : numEntries %I64u, gtEntrySize %I64u, gtCacheSizeKB "
             "%u, gtCacheSize %u.\n",
             numGTs, static_cast<uint64_t>(gtBytes), sizeKB, maxEntries);
   return gtCache;
}

void GTCache_Exit(GTCache *gtCache)
{
   if (gtCache == nullptr) {
      return;
   }
   // Waiters still queued are freed without being called.
   while (gtCache->waiters != nullptr) {
      GTCacheWaiter *w = gtCache->waiters;
      gtCache->waiters = w->next;
      Mem_Free(w);
   }
   GCache_Exit(gtCache->cache);
   Mem_Free(gtCache->loaded);
   Mem_Free(gtCache);
}

// The table must be in the cache, and the call makes it the most recently used. The pointer is
// good only while the table stays there.
uint32_t *GTCache_Entries(GTCache *gtCache, uint32_t k)
{
   return reinterpret_cast<uint32_t *>(GCache_Lookup(gtCache->cache, k));
}

// Tells a finished load from one under way, but says nothing about presence: eviction leaves the
// bit set. Ask GCache_Contains first, as SparseGrainLookup does.
bool GTCache_IsLoaded(const GTCache *gtCache, uint32_t k)
{
   return TestBit(gtCache->loaded, k);
}

void GTCache_SetLoaded(GTCache *gtCache, uint32_t k, bool loaded)
{
   SetBit(gtCache->loaded, k, loaded);
}

// Releases the loader's reference and drops the table. The release may already have evicted it,
// hence the check for presence, and a table that others still reference is left in place.
void GTCache_Forget(GTCache *gtCache, uint32_t k)
{
   GCache_Unref(gtCache->cache, k);
   if (GCache_Contains(gtCache->cache, k) && GCache_RefCount(gtCache->cache, k) == 0) {
      GCache_Remove(gtCache->cache, k);
   }
}

// Puts the waiter at the front, so the list runs from newest to oldest.
void GTCache_AddWaiter(GTCache *gtCache, uint32_t k, SparseGTLoadedFn fn, void *data)
{
   GTCacheWaiter *w = static_cast<GTCacheWaiter *>(Mem_CallocOrPanic(1, sizeof *w));
   *w = {k, fn, data, gtCache->waiters};
   gtCache->waiters = w;
}

bool GTCache_HasWaiters(const GTCache *gtCache, uint32_t k)
{
   for (const GTCacheWaiter *w = gtCache->waiters; w != nullptr; w = w->next) {
      if (w->gtIndex == k) {
         return true;
      }
   }
   return false;
}

void GTCache_FireWaiters(GTCache *gtCache, uint32_t k, RuveDodError error)
{
   // The list is searched afresh for each call, because a callback may add waiters or start other
   // loads and so change the links. With C, B and A queued for one table, A being the first to
   // come, the calls go A, B, C.
   for (;;) {
      /* The oldest waiter of k is the last one of the list. */
      GTCacheWaiter **oldest = nullptr;
      for (GTCacheWaiter **p = &gtCache->waiters; *p != nullptr; p = &(*p)->next) {
         if ((*p)->gtIndex == k) {
            oldest = p;
         }
      }
      if (oldest == nullptr) {
         return;
      }
      // The waiter is unlinked and freed before its function runs, so the callback finds the list
      // in a consistent state.
      GTCacheWaiter *w = *oldest;
      *oldest = w->next;
      SparseGTLoadedFn fn = w->fn;
      void *data = w->data;
      Mem_Free(w);
      fn(data, error);
   }
}

/* ---- Grain lookup -------------------------------------------------------------------- */

uint32_t SparseGrainLookup(GrainMetadata *md, uint64_t sector, uint32_t *state)
{
   // With 128-sector grains and 512 entries a table covers 65536 sectors. Sector 200000 then lies
   // in table 3, and 200000 / 128 = 1562 leaves entry 26 of that table.
   const uint64_t k = sector / (md->grainSize * md->numGTEsPerGT);
   GTCache *gtCache = md->gtCache;
   // Presence is tested before the loaded bit, since the bit may be left over from an evicted
   // copy. state is written only when GTCACHE_LOADED is returned.
   if (!GCache_Contains(gtCache->cache, static_cast<uint32_t>(k))) {
      return GTCACHE_ABSENT;
   }
   if (!GTCache_IsLoaded(gtCache, static_cast<uint32_t>(k))) {
      return GTCACHE_LOADING;
   }
   const uint32_t i = static_cast<uint32_t>((sector / md->grainSize) % md->numGTEsPerGT);
   // Two entry values are special: 0 means no grain and SPARSE_MAGIC_GTE a grain of zeroes. Other
   // values count as allocated.
   const uint32_t gte = GTCache_Entries(gtCache, static_cast<uint32_t>(k))[i];
   *state = gte == 0 ? SPARSE_GRAIN_UNALLOCATED
                     : gte == SPARSE_MAGIC_GTE ? SPARSE_GRAIN_ZERO : SPARSE_GRAIN_ALLOCATED;
   return GTCACHE_LOADED;
}

// Expects a loaded table: an absent one fails the cache's VERIFY, and one still loading is not
// noticed.
uint32_t SparseGetGTE(GrainMetadata *md, uint32_t k, uint32_t i)
{
   return GTCache_Entries(md->gtCache, k)[i];
}

// Changes memory only. The caller has to mark the table dirty or write it, or the change is lost
// when the table is evicted.
void SparseSetGTE(GrainMetadata *md, uint32_t k, uint32_t i, uint32_t value)
{
   GTCache_Entries(md->gtCache, k)[i] = value;
}

// The copy lies as far behind the redundant directory as the table lies behind the primary one:
// with directories at 100 and 20, a table at 110 has its copy at 30. Needs a header, so it does
// not work for legacy extents.
uint64_t SparseExtentRGTSector(const SparseExtent *sparse, uint32_t k)
{
   const GrainMetadata *md = sparse->grainMD;
   return md->gd[k] - sparse->header->gdOffset + sparse->header->rgdOffset;
}

RuveDodError SparseExtentClosedHandleError(void)
{
   uint32_t os = Platform_GetLastError();
   // The last system error may be 0 here, so a fixed code takes its place and the result still
   // carries a failure.
   return RuveDod_MakeErrorFromObjLib(ObjLib_MakeError(OBJLIB_OS, os == 0 ? 1117 : os));
}

/* ---- Synchronous table I/O ----------------------------------------------------------- */

RuveDodError SparseExtentSyncIO(SparseExtent *sparse, bool read, uint64_t byteOffset,
                                void *buffer, uint64_t length)
{
   if (sparse->handle == 0) {
      return RUVEDOD_INVAL;
   }
   // Tests the address and the length but not byteOffset, which the callers here compute as a
   // whole number of sectors.
   const bool aligned =
      reinterpret_cast<uintptr_t>(buffer) % kSector == 0 && length % kSector == 0;
   ObjLibError result;
   if (aligned) {
      result = read ? ObjLib_Read(sparse->handle, buffer, length, byteOffset)
                    : ObjLib_Write(sparse->handle, buffer, length, byteOffset);
   } else {
      /* The range widened to whole sectors; a write keeps the bytes behind its end. */
      const uint64_t widened = (length + kSector - 1) / kSector * kSector;
      uint8_t *bounce = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, widened));
      if (read) {
         result = ObjLib_Read(sparse->handle, bounce, widened, byteOffset);
         if (result == OBJLIB_SUCCESS) {
            // Only the requested bytes are copied, since the caller's buffer may be shorter than
            // the widened range.
            std::memcpy(buffer, bounce, length);
         }
      } else {
         // The last sector is read first so that bytes behind the requested range go back
         // unchanged: writing 100 bytes rewrites 512, the other 412 as they were. If that read
         // fails, nothing is written.
         result = ObjLib_Read(sparse->handle, bounce, widened, byteOffset);
         if (ObjLib_ErrorKind(result) == OBJLIB_READEOF) {
            /* Nothing lies beyond the file's end that needs keeping. */
            result = OBJLIB_SUCCESS;
         }
         if (result == OBJLIB_SUCCESS) {
            std::memcpy(bounce, buffer, length);
            result = ObjLib_Write(sparse->handle, bounce, widened, byteOffset);
         }
      }
      Aligned_Free(bounce);
   }
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(result);
}

RuveDodError SparseExtentRWGD(SparseExtent *sparse, bool read, bool redundant, uint32_t *gd)
{
   const GrainMetadata *md = sparse->grainMD;
   // The primary location comes from md, which is also filled for legacy extents; the redundant
   // one needs a header.
   const uint64_t sector = redundant ? sparse->header->rgdOffset : md->gdSector;
   // The length is the exact size of the entries, so it often goes through the bounce buffer: 10
   // tables are 40 bytes, carried in one sector.
   return SparseExtentSyncIO(sparse, read, sector * kSector, gd,
                             static_cast<uint64_t>(md->numGTs) * 4);
}

// Moves n tables that lie back to back, starting at the given sector, without touching the cache.
RuveDodError SparseExtentRWGTs(SparseExtent *sparse, bool read, uint64_t sector, uint32_t n,
                               void *buffer)
{
   const uint64_t gtBytes = static_cast<uint64_t>(SparseExtentGTEsPerGT(sparse)) * 4;
   return SparseExtentSyncIO(sparse, read, sector * kSector, buffer, gtBytes * n);
}

/* ---- The grain directory ------------------------------------------------------------- */

namespace {

/* Whether [at, at + sectors) overlaps a header, the descriptor area or a directory. */
bool OverlapsMetadata(const SparseExtent *sparse, const GrainMetadata *md, uint64_t at,
                      uint64_t sectors)
{
   // Both ranges are half open, so one ending at sector 14 and one starting there do not overlap.
   // An area of length 0 overlaps nothing, which covers an extent without a descriptor.
   auto overlaps = [&](uint64_t start, uint64_t length) {
      return length != 0 && at < start + length && start < at + sectors;
   };
   const uint64_t gdSectors = (static_cast<uint64_t>(md->numGTs) * 4 + kSector - 1) / kSector;
   if (overlaps(md->gdSector, gdSectors)) {
      return true;
   }
   if (sparse->header == nullptr) {
      return overlaps(0, LEGACY_HEADER_SECTORS);
   }
   const SparseExtentHeader *h = sparse->header;
   return overlaps(0, 1) || overlaps(h->descriptorOffset, h->descriptorSize) ||
          (h->rgdOffset != 0 && overlaps(h->rgdOffset, gdSectors));
}

// Extents with embedded sector numbers are left out even when the redundancy flag is set, and
// legacy extents have no flags at all.
bool UsesRedundantTables(const SparseExtent *sparse)
{
   return sparse->header != nullptr && (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0 &&
          (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0;
}

RuveDodError BadTable(const SparseExtent *sparse, const char *what, uint32_t k, uint64_t at)
{
   Warning("RUVEDOD-SPARSE: \"%s\" : %s of GT #%u at sector %I64u lies outside the tables "
           "area.\n",
           NameOf(sparse), what, k, at);
   return RUVEDOD_NEEDSREPAIR;
}

} // namespace

// Stricter than the check for tables: a grain must also lie at or behind headSectors, a bound that
// SparseExtentLoadGD does not apply to tables.
bool SparseGrainOverlapsMetadata(const SparseExtent *sparse, uint64_t at, uint64_t sectors)
{
   const GrainMetadata *md = sparse->grainMD;
   return at < md->headSectors || OverlapsMetadata(sparse, md, at, sectors);
}

RuveDodError SparseExtentLoadGD(SparseExtent *sparse)
{
   GrainMetadata *md = sparse->grainMD;
   VERIFY(sparse->header != nullptr || sparse->legacyHeader != nullptr);
   uint64_t fileBytes = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &fileBytes);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(sized);
   }
   const uint64_t gdBytes = static_cast<uint64_t>(md->numGTs) * 4;
   const uint64_t fileSectors = fileBytes / kSector;
   // The position is tested before the subtraction, which would wrap otherwise. In a file of 1000
   // sectors, a directory at 998 has 1024 bytes of room, so 300 entries of 4 bytes are refused.
   if (md->gdSector == 0 || md->gdSector > fileSectors ||
       gdBytes > (fileSectors - md->gdSector) * kSector) {
      Warning("RUVEDOD-SPARSE: \"%s\" : grain directory at sector %I64u (%u entries) does not "
              "fit the file.\n",
              NameOf(sparse), md->gdSector, md->numGTs);
      return RUVEDOD_NEEDSREPAIR;
   }
   const uint64_t allocBytes = std::max<uint64_t>(gdBytes, kSector);
   // Owned by md from here on, so the error returns below leave it for SparseExtentFreeGrainMD to
   // free.
   md->gd = static_cast<uint32_t *>(
      Mem_AlignedCallocOrPanic(1, (allocBytes + kSector - 1) / kSector * kSector));
   md->gdEntries = md->numGTs;
   RuveDodError error = SparseExtentRWGD(sparse, true, false, md->gd);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-GTCACHE : \"%s\" : GD loaded offset %I64d (%d GDEs).\n",
             NameOf(sparse), static_cast<int64_t>(md->gdSector), md->numGTs);

   const uint64_t gtSectors = GTSectors(md);
   const bool redundant = UsesRedundantTables(sparse);
   if (redundant && sparse->header->rgdOffset == 0) {
      Warning("RUVEDOD-SPARSE: \"%s\" : redundant metadata without a redundant directory.\n",
              NameOf(sparse));
      return RUVEDOD_NEEDSREPAIR;
   }
   for (uint32_t k = 0; k < md->numGTs; k++) {
      // Widened to 64 bits so that adding the table's length cannot wrap. An entry of 0 means the
      // table does not exist.
      const uint64_t at = md->gd[k];
      if (at == 0) {
         continue;
      }
      if (OverlapsMetadata(sparse, md, at, gtSectors) || at + gtSectors > fileSectors) {
         return BadTable(sparse, "table", k, at);
      }
      if (redundant) {
         const SparseExtentHeader *h = sparse->header;
         // A table in front of the primary directory would make the subtraction for its copy wrap.
         if (at < h->gdOffset) {
            return BadTable(sparse, "table", k, at);
         }
         const uint64_t copy = at - h->gdOffset + h->rgdOffset;
         if (OverlapsMetadata(sparse, md, copy, gtSectors) || copy + gtSectors > fileSectors) {
            return BadTable(sparse, "redundant copy", k, copy);
         }
      }
   }
   return RUVEDOD_SUCCESS;
}

/* ---- Table loads --------------------------------------------------------------------- */

namespace {

// Holds the request and its vector on the heap until GTLoadDone frees it.
struct GTLoad {
   SparseExtent *sparse;
   uint32_t k;
   SparseGTLoadedFn done;
   void *data;
   struct iovec vec;
};

// Finishes a load. The cache is brought up to date first, then the caller who started the load is
// told, then those who queued for it meanwhile, in order of arrival and with the same error.
void GTLoadDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   GTLoad *load = static_cast<GTLoad *>(clientData);
   SparseExtent *sparse = load->sparse;
   GrainMetadata *md = sparse->grainMD;
   const uint32_t k = load->k;
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   // A short read counts as a failure, since the rest of the table would pass for unallocated
   // grains.
   if (RuveDod_IsSuccess(error) && bytes != md->gtBytes) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_READEOF);
   }
   GTCache *gtCache = md->gtCache;
   if (RuveDod_IsSuccess(error)) {
      GTCache_SetLoaded(gtCache, k, true);
      // Gives back the reference GCache_Add made, which kept the table in memory during the read.
      GCache_Unref(gtCache->cache, k);
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : GT loaded (%I64u bytes)\n",
                NameOf(sparse), bytes);
   } else {
      Log("RUVEDOD-SPARSE: \"%s\" : failed to load GT cache entry %d.\n", NameOf(sparse), k);
      /* Nothing of the table arrived for sure: the next look finds it absent and reloads. */
      GTCache_Forget(gtCache, k);
   }
   SparseGTLoadedFn done = load->done;
   void *data = load->data;
   // Freed before the callbacks, hence the copies of done and data.
   Mem_Free(load);
   done(data, error);
   GTCache_FireWaiters(gtCache, k, error);
}

} // namespace

void SparseExtentLoadGT(SparseExtent *sparse, uint32_t k, SparseGTLoadedFn done, void *data)
{
   GrainMetadata *md = sparse->grainMD;
   // done is called before the function returns here, and no cache entry has been made.
   if (sparse->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n", "SparseExtentLoadGT");
      done(data, SparseExtentClosedHandleError());
      return;
   }
   GTCache *gtCache = md->gtCache;
   // The entry is added before the read starts, so lookups in the meantime see the table as
   // loading and can wait for it. Calling this for a table already present is a caller's error.
   uint8_t *buffer = GCache_Add(gtCache->cache, k);
   VERIFY(buffer != nullptr);
   // An earlier copy that was evicted may have left the bit set.
   GTCache_SetLoaded(gtCache, k, false);
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : loading GT #%d located at offset %d\n",
             NameOf(sparse), k, md->gd[k]);
   GTLoad *load = static_cast<GTLoad *>(Mem_CallocOrPanic(1, sizeof *load));
   *load = {sparse, k, done, data, {buffer, md->gtBytes}};
   /* Tables are never encrypted: plain object I/O. */
   RuveDodCryptoRWv(nullptr, sparse->handle, true, &load->vec, 1,
                    static_cast<uint64_t>(md->gd[k]) * kSector, md->gtBytes, 0, GTLoadDone, load);
}

/* ---- Dirty lists and flushes --------------------------------------------------------- */

bool SparseExtentMarkGTDirty(SparseExtent *sparse, bool redundant, uint32_t k, bool dirty)
{
   GrainMetadata *md = sparse->grainMD;
   SparseDirtyList *list = redundant ? &md->dirtyRGTs : &md->dirtyGTs;
   const bool old = TestBit(list->bits, k);
   // A repeated mark changes nothing, so each set bit stands for exactly one cache reference and
   // one in count. The primary and the redundant list each hold their own.
   if (old == dirty) {
      return old;
   }
   SetBit(list->bits, k, dirty);
   if (dirty) {
      list->count++;
      // lowest is a lower bound, not an exact value: clearing a bit does not raise it, and it is
      // reset only when the list is empty. A search starting there misses nothing.
      list->lowest = std::min(list->lowest, k);
      GCache_Ref(md->gtCache->cache, k);
   } else {
      list->count--;
      if (list->count == 0) {
         list->lowest = md->numGTs - 1;
      }
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: UpdateDirtyGT: %d dirty: %d:%d --> %d\n",
             list->count, k, old ? 1 : 0, dirty ? 1 : 0);
   // Released last, since the table may be evicted by it once no other reference is left.
   if (!dirty) {
      GCache_Unref(md->gtCache->cache, k);
   }
   return old;
}

namespace {

// Owns both arrays, and lives until TableWriteDone.
struct TableWrite {
   SparseExtent *sparse;
   bool redundant;
   uint32_t count;
   uint64_t bytes;
   RuveDodIOCompletion *completion;
   uint32_t *indices;
   struct iovec *vecs;
};

// Ends one table write, whether it ran or failed before it was queued. The tables share one
// result, so a failure marks the whole batch dirty again.
void TableWriteDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   TableWrite *w = static_cast<TableWrite *>(clientData);
   SparseExtent *sparse = w->sparse;
   GrainMetadata *md = sparse->grainMD;
   const char *r = w->redundant ? "R" : "";
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   // A short write fails as a whole, because it is not worked out which tables reached the disk.
   if (RuveDod_IsSuccess(error) && bytes != w->bytes) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_WRITEEOF);
   }
   for (uint32_t j = 0; j < w->count; j++) {
      const uint32_t k = w->indices[j];
      if (RuveDod_IsSuccess(error)) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %sGT #%d %s.\n", r, k,
                   "written to disk");
      } else {
         Log("RUVEDOD-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %I64u bytes, returned "
             "%I64u byte(s). %s (%I64x).\n",
             NameOf(sparse), r, k, w->bytes, bytes, RuveDod_Err2String(error),
             static_cast<uint64_t>(error));
         /* Kept dirty: the table stays in memory and the next flush writes it again. */
         SparseExtentMarkGTDirty(sparse, w->redundant, k, true);
      }
      // Comes after the mark above, whose reference then keeps a failed table in memory without a
      // gap.
      GCache_Unref(md->gtCache->cache, k);
   }
   // Kept for a flush to return, as a write without a completion has no other way to report.
   if (!RuveDod_IsSuccess(error)) {
      md->tableWriteError = error;
   }
   if (w->completion != nullptr) {
      // The byte count is the requested one even after a failure; the error tells the outcome.
      DiskLinkIOCompletionDone(w->completion, w->bytes, error);
   }
   Mem_Free(w->indices);
   Mem_Free(w->vecs);
   Mem_Free(w);
}

uint64_t TableSector(const SparseExtent *sparse, bool redundant, uint32_t k)
{
   return redundant ? SparseExtentRGTSector(sparse, k) : sparse->grainMD->gd[k];
}

} // namespace

/*
 * Queues one write of tables that lie back to back from the first one's location; each holds
 * a reference until its write completes. The completion (optional) is given the bytes.
 */
void SparseExtentWriteTables(SparseExtent *sparse, bool redundant, const uint32_t *indices,
                             uint32_t count, RuveDodIOCompletion *completion)
{
   GrainMetadata *md = sparse->grainMD;
   TableWrite *w = static_cast<TableWrite *>(Mem_CallocOrPanic(1, sizeof *w));
   w->sparse = sparse;
   w->redundant = redundant;
   w->count = count;
   w->bytes = static_cast<uint64_t>(md->gtBytes) * count;
   w->completion = completion;
   // Copied because the caller may reuse its array while the write is under way, as FlushDirtyGTs
   // does.
   w->indices = static_cast<uint32_t *>(Mem_MallocOrPanic(count * sizeof(uint32_t)));
   w->vecs = static_cast<struct iovec *>(Mem_MallocOrPanic(count * sizeof(struct iovec)));
   for (uint32_t j = 0; j < count; j++) {
      w->indices[j] = indices[j];
      // Referenced before its address goes into the vector, so the buffer cannot be evicted during
      // the write.
      GCache_Ref(md->gtCache->cache, indices[j]);
      w->vecs[j] = {GCache_Lookup(md->gtCache->cache, indices[j]), md->gtBytes};
   }
   // A closed handle takes the same way out as a failed write, so references, arrays, dirty marks
   // and the completion are dealt with in one place.
   if (sparse->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n", "SparseExtentWriteGT");
      const uint32_t os = Platform_GetLastError();
      TableWriteDone(w, 0, 0, ObjLib_MakeError(OBJLIB_OS, os == 0 ? 1117 : os));
      return;
   }
   RuveDodCryptoRWv(nullptr, sparse->handle, false, w->vecs, count,
                    TableSector(sparse, redundant, indices[0]) * kSector, w->bytes, 0,
                    TableWriteDone, w);
}

namespace {

// Breaks lines at 70 characters and indents the following ones by the title's width, so the
// numbers stay in a column.
void LogDirtyList(const char *title, const SparseDirtyList *list, uint32_t numGTs)
{
   std::string line = title;
   for (uint64_t k = 0; k < numGTs; k++) {
      if (!TestBit(list->bits, k)) {
         continue;
      }
      const std::string item = std::to_string(k) + " ";
      if (line.size() + item.size() > 70) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %s\n", line.c_str());
         line = std::string(std::strlen(title), ' ');
      }
      line += item;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %s\n", line.c_str());
}

/* Writes one list in batches of up to `batch` tables that lie back to back in the file. */
RuveDodError FlushDirtyGTs(SparseExtent *sparse, bool redundant, uint32_t batch)
{
   static const char fn[] = "SparseExtentFlushDirtyGTs";
   GrainMetadata *md = sparse->grainMD;
   SparseDirtyList *list = redundant ? &md->dirtyRGTs : &md->dirtyGTs;
   // Tested before the handle, so an empty list is a success even on a closed extent.
   if (list->count == 0) {
      return RUVEDOD_SUCCESS;
   }
   if (sparse->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n", fn);
      return SparseExtentClosedHandleError();
   }
   // Must come before the first write, so that a crash part way leaves the extent marked as
   // unclean.
   RuveDodError error = SparseUtil_MarkUnclean(sparse);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   const uint64_t gtSectors = GTSectors(md);
   // A table that does not fill its last sector leaves a gap before the next one, so such tables
   // are written one by one.
   const bool contiguousTables = md->gtBytes % kSector == 0;
   uint32_t *indices = static_cast<uint32_t *>(Mem_MallocOrPanic(batch * sizeof(uint32_t)));
   uint64_t from = list->lowest;
   while (list->count > 0) {
      uint64_t k;
      // from only moves forward, so a table whose write fails at once and is marked again behind
      // it waits for the next flush. That also lets the loop end while count is still above zero.
      if (!BitVector_FindNext(list->bits, from, true, &k) || k >= md->numGTs) {
         break;
      }
      uint32_t n = 0;
      indices[n++] = static_cast<uint32_t>(k);
      uint64_t next = k + 1;
      uint64_t nextSector = TableSector(sparse, redundant, static_cast<uint32_t>(k)) + gtSectors;
      // Extends the run while the next table is dirty and starts where the last one ended. With
      // tables of 4 sectors, numbers 4, 5 and 6 at sectors 100, 104 and 112 give one write of 4
      // and 5, then another for 6.
      while (contiguousTables && n < batch && next < md->numGTs && TestBit(list->bits, next) &&
             TableSector(sparse, redundant, static_cast<uint32_t>(next)) == nextSector) {
         indices[n++] = static_cast<uint32_t>(next);
         next++;
         nextSector += gtSectors;
      }
      from = next;
      /* The write takes its own references before the marks' are dropped. */
      for (uint32_t j = 0; j < n; j++) {
         GCache_Ref(md->gtCache->cache, indices[j]);
         // Cleared before the write is queued, so a change made while it is under way marks the
         // table again instead of being wiped out on completion.
         SparseExtentMarkGTDirty(sparse, redundant, indices[j], false);
      }
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:%s: %s: write %d Dirty%sGTs, %d remaining\n",
                fn, NameOf(sparse), n, redundant ? "R" : "", list->count);
      if (n > 1) {
         Log_Level(SPARSE_LOG_CHANNEL,
                   "RUVEDOD-SPARSE: Flushing multiple grains at once. %d bytes starting at "
                   "grain %d.\n",
                   n * md->gtBytes, indices[0]);
      }
      // No completion is passed, so the outcome comes back through tableWriteError.
      SparseExtentWriteTables(sparse, redundant, indices, n, nullptr);
      for (uint32_t j = 0; j < n; j++) {
         // Drops the reference that bridged the time between the mark's and the write's.
         GCache_Unref(md->gtCache->cache, indices[j]);
      }
   }
   Mem_Free(indices);
   return RUVEDOD_SUCCESS;
}

} // namespace

RuveDodError SparseExtentFlushTableChanges(SparseExtent *sparse, bool wait)
{
   static const char fn[] = "SparseExtentFlushTableChanges";
   GrainMetadata *md = sparse->grainMD;
   // With no metadata or no open file this does nothing and reports success.
   if (md == nullptr || sparse->handle == 0) {
      return RUVEDOD_SUCCESS;
   }
   const uint32_t m = std::max(md->dirtyGTs.count, md->dirtyRGTs.count);
   if (m == 0) {
      /* A write-through table write that failed earlier is still the flush's answer. */
      RuveDodError pending = md->tableWriteError;
      md->tableWriteError = RUVEDOD_SUCCESS;
      return pending;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:%s: %s: %d DirtyGTs, %d DirtyRGTs, %swait.\n",
             fn, NameOf(sparse), md->dirtyGTs.count, md->dirtyRGTs.count, wait ? "" : "no ");
   if (Log_IsChannelOn(SPARSE_LOG_CHANNEL)) {
      LogDirtyList("DirtyGTList:  ", &md->dirtyGTs, md->numGTs);
      LogDirtyList("DirtyRGTList: ", &md->dirtyRGTs, md->numGTs);
   }
   // With tables of 4 sectors up to 32 go into one write, or fewer if fewer are dirty: 5 dirty
   // tables give a batch of 5. Tables above 128 sectors would give 0, so 1 is the least.
   const uint32_t batch =
      static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(m, kFlushSectors / GTSectors(md))));
   // An error from before can be dropped, because its tables were marked dirty again and are part
   // of this flush.
   md->tableWriteError = RUVEDOD_SUCCESS;
   // If the redundant tables cannot be queued, the primary ones are not started, so they keep
   // their marks for a later flush.
   RuveDodError error = FlushDirtyGTs(sparse, true, batch);
   if (RuveDod_IsSuccess(error)) {
      error = FlushDirtyGTs(sparse, false, batch);
   }
   // Without the wait, only writes that have already completed can show their error below. Later
   // ones leave it in tableWriteError for the next flush.
   if (wait) {
      ObjLib_Wait(sparse->handle, 0, 0);
   }
   if (RuveDod_IsSuccess(error) && !RuveDod_IsSuccess(md->tableWriteError)) {
      error = md->tableWriteError;
   }
   md->tableWriteError = RUVEDOD_SUCCESS;
   return error;
}

/* ---- Set-up at open, and the redundancy toggle --------------------------------------- */

namespace {

/* Zeroes every redundant table (enable false), or copies every table to its copy. */
RuveDodError ToggleRedundant(SparseExtent *sparse, bool enable)
{
   GrainMetadata *md = sparse->grainMD;
   Log("RUVEDOD-SPARSE: \"%s\" : %s redundant metadata\n", NameOf(sparse),
       enable ? "Enabling" : "Disabling");
   RuveDodError error = SparseUtil_MarkUnclean(sparse);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   // Starts out zeroed, and when redundancy is turned off it is never filled, so the loop writes
   // zeroes over each copy.
   uint8_t *table = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, GTSectors(md) * kSector));
   const SparseExtentHeader *h = sparse->header;
   for (uint32_t k = 0; k < md->numGTs && RuveDod_IsSuccess(error); k++) {
      if (md->gd[k] == 0) {
         continue;
      }
      // The same sum as SparseExtentRGTSector. Directory entries of 0 have no table and were
      // skipped above.
      const uint64_t copy = md->gd[k] - h->gdOffset + h->rgdOffset;
      if (enable) {
         error = SparseExtentRWGTs(sparse, true, md->gd[k], 1, table);
         if (!RuveDod_IsSuccess(error)) {
            Log("RUVEDOD-SPARSE: \"%s\" : toggle grain MD failed to read GT #%d (%d)\n",
                NameOf(sparse), k, error);
            break;
         }
      }
      error = SparseExtentRWGTs(sparse, false, copy, 1, table);
      if (!RuveDod_IsSuccess(error)) {
         Log("RUVEDOD-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%d (%d)\n",
             NameOf(sparse), k, error);
      }
   }
   Aligned_Free(table);
   // The flag changes only after the whole loop has succeeded, so the header does not announce
   // redundant tables while some copies are still missing.
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   if (enable) {
      sparse->header->flags |= SPARSEFLAG_USE_REDUNDANT;
   } else {
      sparse->header->flags &= ~SPARSEFLAG_USE_REDUNDANT;
   }
   sparse->headerDirty = 1;
   error = SparseUtil_WriteHeader(sparse);
   if (!RuveDod_IsSuccess(error)) {
      Log("RUVEDOD-SPARSE: \"%s\" : ToggleRedundant failed to write header\n", NameOf(sparse));
   }
   return error;
}

// An empty list has lowest at the last table, so the first mark can only lower it. With no tables
// it is 0, as the subtraction would wrap.
SparseDirtyList NewDirtyList(uint32_t numGTs)
{
   return {BitVector_AllocOrPanic(std::max<uint32_t>(numGTs, 1)), 0,
           numGTs == 0 ? 0 : numGTs - 1};
}

} // namespace

RuveDodError SparseExtentInitGrainMD(SparseExtent *sparse)
{
   GrainMetadata *md = static_cast<GrainMetadata *>(Mem_CallocOrPanic(1, sizeof *md));
   // Attached before anything is read, because the directory code finds md through the extent. On
   // failure it is freed and the pointer is null again.
   sparse->grainMD = md;
   md->numGTEsPerGT = SparseExtentGTEsPerGT(sparse);
   md->grainSize = SparseExtentGrainSize(sparse);
   md->gtBytes = md->numGTEsPerGT * 4;
   md->numGTs = static_cast<uint32_t>(SparseExtentNumGTs(sparse));
   md->gdSector = sparse->header != nullptr ? sparse->header->gdOffset
                                            : sparse->legacyHeader->rootOffset;
   md->dirtyGTs = NewDirtyList(md->numGTs);
   md->dirtyRGTs = NewDirtyList(md->numGTs);
   md->gtWritePolicy = RuveDodLibSettings.gtWritePolicy;
   md->rgtWritePolicy = RuveDodLibSettings.rgtWritePolicy;
   md->headSectors = sparse->header != nullptr ? sparse->header->overhead : LEGACY_HEADER_SECTORS;

   const char *reason = nullptr;
   RuveDodError error = SparseExtentLoadGD(sparse);
   if (!RuveDod_IsSuccess(error)) {
      reason = "Failed to initialize GD cache.";
   } else {
      // Created only once the directory has been accepted; until then gtCache is null, which
      // GTCache_Exit allows for.
      md->gtCache = GTCache_Init(md->numGTs, md->gtBytes);
      const SparseExtentHeader *h = sparse->header;
      // The toggle writes to the file, so read-only extents are passed over, as are legacy ones
      // and those with embedded sector numbers.
      if (!SparseExtentIsReadOnly(sparse) && h != nullptr &&
          (h->flags & SPARSEFLAG_EMBEDDED_LBA) == 0) {
         const bool has = (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
         const bool want = RuveDodLibSettings.redundantMetadata != 0;
         // The setting at open decides, not the file: an extent whose flag differs is converted
         // before use. A missing redundant directory is no error, and the extent opens without
         // copies.
         if (has != want) {
            if (want && h->rgdOffset == 0) {
               /* No redundant directory to place copies by: they would land on the header. */
               Log("RUVEDOD-SPARSE: \"%s\" : no redundant directory; redundant metadata stays "
                   "off.\n",
                   NameOf(sparse));
            } else {
               error = ToggleRedundant(sparse, want);
               reason = "";
            }
         }
      }
   }
   if (!RuveDod_IsSuccess(error)) {
      Log("RUVEDOD-SPARSE: \"%s\" : Grain MD init failed : %s\n", NameOf(sparse),
          reason != nullptr ? reason : "");
      SparseExtentFreeGrainMD(sparse);
   }
   return error;
}

// Dirty tables are dropped and not written, so a waiting flush has to come first. Calling it twice
// does no harm, since the pointer is cleared.
void SparseExtentFreeGrainMD(SparseExtent *sparse)
{
   GrainMetadata *md = sparse->grainMD;
   if (md == nullptr) {
      return;
   }
   Mem_Free(md->dirtyGTs.bits);
   Mem_Free(md->dirtyRGTs.bits);
   Aligned_Free(md->gd);
   GTCache_Exit(md->gtCache);
   Mem_Free(md);
   sparse->grainMD = nullptr;
}

/* ---- The WaitForIO, SetPerformanceHint and Poll slots -------------------------------- */

uint8_t SparseExtentWaitForIO(Extent *extent)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   uint8_t async = 0;
   // Returns 0 for a closed handle, a failed query or a synchronous handle, and in those cases
   // flushes nothing.
   if (sparse->handle == 0 || ObjLib_IsHandleAsync(sparse->handle, &async) != OBJLIB_SUCCESS ||
       !async) {
      return 0;
   }
   GrainMetadata *md = sparse->grainMD;
   // Deferred table changes are queued first, so that the wait below covers them as well. The
   // flush itself need not wait.
   if (md != nullptr && (md->gtWritePolicy != 0 || md->rgtWritePolicy != 0)) {
      SparseExtentFlushTableChanges(sparse, false);
   }
   return ObjLib_Wait(sparse->handle, 0, 0);
}

RuveDodError SparseExtentSetPerformanceHint(Extent *extent, uint32_t hint)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (sparse->handle == 0) {
      return RUVEDOD_INVAL;
   }
   // Queues what was put off under the old policy before another one takes over.
   SparseExtentFlushTableChanges(sparse, false);
   GrainMetadata *md = sparse->grainMD;
   // Hint 0 restores the configured write policies, 1 selects the alternative pair, and 2 and 3
   // switch the handle to synchronous mode. Other values succeed with no effect beyond the flush.
   switch (hint) {
   case 0:
   case 1:
      if (md != nullptr) {
         md->gtWritePolicy = hint == 0 ? RuveDodLibSettings.gtWritePolicy
                                       : RuveDodLibSettings.gtWritePolicyHint1;
         md->rgtWritePolicy = hint == 0 ? RuveDodLibSettings.rgtWritePolicy
                                        : RuveDodLibSettings.rgtWritePolicyHint1;
      }
      break;
   case 2:
   case 3:
      ObjLib_ForceSyncMode(sparse->handle, 1);
      break;
   default:
      break;
   }
   return RUVEDOD_SUCCESS;
}

void SparseExtentPoll(Extent *extent)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   GrainMetadata *md = sparse->grainMD;
   // One list with this policy is enough, and the flush then writes both. It does not wait, so a
   // poll returns without the writes being finished.
   if (md != nullptr && (md->gtWritePolicy == SPARSE_GT_DEFER_UNTIL_POLL ||
                         md->rgtWritePolicy == SPARSE_GT_DEFER_UNTIL_POLL)) {
      SparseExtentFlushTableChanges(sparse, false);
   }
}

} // extern "C"
