/*
 * The grain-table walk of hosted sparse extents and the reports built on it: fragmentation
 * and allocated chunks.
 *
 * The walk hands every entry of every table of a sector range to a callback. Tables come
 * from the cache when asked for (never for stream-optimised extents, whose tables are
 * rewritten as they are appended), else from one read of up to 32 tables that lie back to
 * back in the file; a table that the directory does not name reads as all zeros.
 */
#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "misc/container/bitvector.h"
#include "public/memaligned.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

// Sizes the walk's one buffer and caps a batch: at 2048 bytes a table, one read brings in at most
// 64 KB.
constexpr uint32_t kTablesPerRead = 32;

// Entry 0 names no grain and entry 1 is the zero-grain marker, so neither occupies space in the
// file; from 2 upwards an entry is a sector location.
bool Allocated(uint32_t gte)
{
   return gte > SPARSE_MAGIC_GTE;
}

/* Runs the callback over every entry of one table. */
void Visit(SparseExtent *sparse, uint32_t k, uint32_t numGTEs, const uint32_t *entries,
           SparseGTEWalkFn fn, void *data)
{
   // The callback gets the whole table and an index, not just a value, because CountFragments also
   // looks at the entry after i.
   for (uint32_t i = 0; i < numGTEs; i++) {
      fn(sparse, k, i, entries, data);
   }
}

/* Table k is in the cache with its contents. */
bool Cached(const GrainMetadata *md, uint32_t k)
{
   // Both tests are needed: a table can hold a cache slot while its contents are still being
   // loaded.
   return GCache_Contains(md->gtCache->cache, k) && GTCache_IsLoaded(md->gtCache, k);
}

/* The cache takes a copy of a table just read, loaded and unreferenced. */
void AddToCache(GrainMetadata *md, uint32_t k, const uint8_t *table)
{
   // The copy has to be complete before the table is marked loaded, and the reference is dropped
   // last, once the entry is no longer touched.
   uint8_t *entry = GCache_Add(md->gtCache->cache, k);
   memcpy(entry, table, md->gtBytes);
   GTCache_SetLoaded(md->gtCache, k, true);
   GCache_Unref(md->gtCache->cache, k);
}

} // namespace

extern "C" {

// Works in whole tables, so the callback also sees entries before firstSector and after the
// range's end; a callback that cares must filter, as SetChunks does. A numSectors of 0 means up to
// the last table. A failed read ends the walk, by which time the callback may have seen earlier
// tables.
RuveDodError SparseExtentWalkGTEs(SparseExtent *sparse, bool useCache, uint64_t firstSector,
                                  uint64_t numSectors, SparseGTEWalkFn fn, void *data)
{
   GrainMetadata *md = sparse->grainMD;
   if (md == nullptr || sparse->handle == 0) {
      return RUVEDOD_INVAL;
   }
   const uint32_t numGTEs = md->numGTEsPerGT;
   const uint64_t coverage = uint64_t{numGTEs} * md->grainSize;
   const uint64_t numGTs = md->numGTs;
   const uint64_t firstGT = std::min<uint64_t>(firstSector / coverage, numGTs);
   // Exclusive end, found from the last sector and not the one after it. With 512 entries of 128
   // sectors a table covers 65536 sectors, so 70000 sectors from 70000 end at 139999 and give
   // tables 1 and 2. The clamp keeps a range past the disk's end inside the directory.
   const uint64_t endGT =
      numSectors == 0 ? numGTs
                      : std::min<uint64_t>((firstSector + numSectors - 1) / coverage + 1, numGTs);
   const bool cache = useCache && sparse->header != nullptr &&
                      (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0;
   const uint64_t gtSectors = md->gtBytes / SPARSE_SECTOR_SIZE;
   uint8_t *tables =
      static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(kTablesPerRead, md->gtBytes));
   RuveDodError result = RUVEDOD_SUCCESS;
   // There is no step in the loop header: k moves by one for a zero or cached table and by n after
   // a batch.
   for (uint64_t k = firstGT; k < endGT && result == RUVEDOD_SUCCESS;) {
      const uint32_t gtIndex = static_cast<uint32_t>(k);
      const uint32_t location = md->gd[k];
      if (location == 0) {
         // The buffer is reused, so without clearing, a missing table would show the entries of
         // the previous read.
         memset(tables, 0, md->gtBytes);
         Visit(sparse, gtIndex, numGTEs, reinterpret_cast<uint32_t *>(tables), fn, data);
         k++;
         continue;
      }
      if (cache && Cached(md, gtIndex)) {
         Visit(sparse, gtIndex, numGTEs, GTCache_Entries(md->gtCache, gtIndex), fn, data);
         k++;
         continue;
      }
      /* A table being loaded is read here on its own, and not cached twice. */
      const bool loading = cache && GCache_Contains(md->gtCache->cache, gtIndex);
      const bool addToCache = cache && !loading;
      uint32_t n = 1;
      // The batch grows while the directory places the next table directly behind the last: with
      // location 100 and 4-sector tables, the following ones must be at 104, 108 and so on. A zero
      // entry breaks the run, and so does a table that already has a cache slot, which would
      // otherwise be added twice.
      while (!loading && n < kTablesPerRead && k + n < endGT &&
             md->gd[k + n] == location + n * gtSectors &&
             (!cache || !GCache_Contains(md->gtCache->cache, gtIndex + n))) {
         n++;
      }
      result = SparseExtentRWGTs(sparse, true, location, n, tables);
      if (result != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-SPUTIL:  failed to read %d GTs, starting from #%d\n", static_cast<int>(n),
             static_cast<int>(gtIndex));
         break;
      }
      for (uint32_t j = 0; j < n; j++) {
         const uint8_t *table = tables + uint64_t{j} * md->gtBytes;
         if (addToCache) {
            AddToCache(md, gtIndex + j, table);
         }
         Visit(sparse, gtIndex + j, numGTEs, reinterpret_cast<const uint32_t *>(table), fn,
               data);
      }
      k += n;
   }
   Aligned_Free(tables);
   return result;
}

} // extern "C"

namespace {

// State of one CountFragments pass: the caller fills in the first two fields and starts both
// counters at zero.
struct Fragments {
   uint64_t grainSize;
   uint32_t numGTEs;
   uint32_t allocated;
   uint32_t fragments;
};

// Counts a break when the next entry of the same table is allocated but not exactly grainSize
// further on. With 128-sector grains, 1000, 1128, 2000 has one break. Pairs split by an
// unallocated entry or by a table boundary are not compared.
void CountFragments(SparseExtent *, uint32_t, uint32_t i, const uint32_t *entries, void *data)
{
   Fragments *f = static_cast<Fragments *>(data);
   if (!Allocated(entries[i])) {
      return;
   }
   f->allocated++;
   if (i + 1 < f->numGTEs && Allocated(entries[i + 1]) &&
       entries[i + 1] != entries[i] + f->grainSize) {
      f->fragments++;
   }
}

// Grain range (endGrain exclusive) and target bitmap for SetChunks.
struct Chunks {
   uint64_t grainSize;
   uint32_t numGTEs;
   uint64_t firstGrain;
   uint64_t endGrain;
   uint64_t chunkSectors;
   BitVector *bits;
};

void SetChunks(SparseExtent *, uint32_t k, uint32_t i, const uint32_t *entries, void *data)
{
   static const char fn[] = "SparseExtentAllocatedGrainsCallback";
   const Chunks *c = static_cast<const Chunks *>(data);
   const uint64_t grain = uint64_t{k} * c->numGTEs + i;
   if (!Allocated(entries[i]) || grain < c->firstGrain || grain >= c->endGrain) {
      return;
   }
   Log_Level(SPARSE_LOG_CHANNEL,
             "RUVEDOD-SPARSE: %s: grain #%d, offset %I64u, length %I64u, grainSize %I64u.\n", fn,
             static_cast<int>(grain), grain * c->grainSize, c->grainSize, c->grainSize);
   // Bits count from the start of firstGrain. With 128-sector grains and firstGrain 1, grain 3
   // sets bits 4 and 5 for 64-sector chunks, but only bit 1 for 256-sector chunks, where the count
   // of 0 is raised to 1.
   const uint64_t first = (grain - c->firstGrain) * c->grainSize / c->chunkSectors;
   const uint64_t count = std::max<uint64_t>(1, c->grainSize / c->chunkSectors);
   for (uint64_t bit = first; bit < first + count && bit < c->bits->numBits; bit++) {
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %s: setting offset %u in bitmap.\n", fn,
                static_cast<unsigned>(bit));
      BitVector_SetRange(c->bits, bit, 1);
   }
}

} // namespace

extern "C" {

// The counters cover the whole extent. For a compressed extent the caller gets 0 fragments, since
// its grains do not lie grainSize apart, while the log line still shows the raw count.
RuveDodError SparseExtentGetFragmentation(Extent *extent, uint32_t *fragmented, uint32_t *total)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   *fragmented = 0;
   *total = 0;
   if (sparse->grainMD == nullptr) {
      return RUVEDOD_INVAL;
   }
   Fragments f = {SparseExtentGrainSize(sparse), SparseExtentGTEsPerGT(sparse), 0, 0};
   RuveDodError result = SparseExtentWalkGTEs(sparse, true, 0, 0, CountFragments, &f);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   Log("RUVEDOD-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
       f.allocated != 0 ? static_cast<int>(uint64_t{f.fragments} * 100 / f.allocated) : 0,
       static_cast<int>(sparse->grainMD->numGTs), static_cast<int>(f.fragments),
       static_cast<int>(f.allocated));
   *fragmented = sparse->compression != nullptr ? 0 : f.fragments;
   *total = f.allocated;
   return RUVEDOD_SUCCESS;
}

// Only sets bits and never clears one, so the state of the bitmap beforehand is up to the caller.
// Zero sectors are refused here because the walk would take them as the whole extent.
RuveDodError SparseExtentGetAllocatedSectorChunks(Extent *extent, uint64_t chunkSectors,
                                                  uint64_t startSector, uint64_t numSectors,
                                                  uint32_t, void *, BitVector *chunks)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (chunkSectors == 0 || chunks == nullptr || numSectors == 0) {
      return RUVEDOD_INVAL;
   }
   const uint64_t grainSize = SparseExtentGrainSize(sparse);
   // The end is rounded up so that a partly covered grain counts: sectors 100 to 199 with
   // 128-sector grains give grains 0 and 1.
   Chunks c = {grainSize,   SparseExtentGTEsPerGT(sparse),
               startSector / grainSize, (startSector + numSectors + grainSize - 1) / grainSize,
               chunkSectors, chunks};
   return SparseExtentWalkGTEs(sparse, false, startSector, numSectors, SetChunks, &c);
}

} // extern "C"
