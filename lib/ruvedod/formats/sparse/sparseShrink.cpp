/*
 * Defragment, shrink and grain invalidation of hosted sparse extents: the entry points of the
 * table, the in-place shrink, the grain invalidation and the reclaimable-sector count. The copy
 * that defragment and the copy shrink share is in sparseCopy.cpp.
 *
 * The in-place shrink and the invalidation turn grains into holes (all-zero ones, or the ones
 * the caller marks), fill the holes with grains moved down from the end of the file, and cut
 * the file behind the last grain kept. A process killed at any point leaves tables that name
 * only whole data: every table change is written and waited for at once, whatever the write
 * policy; a hole's entry is 0 on disk before data are moved into it; a moved grain's new entry
 * is written after its data; and every table is flushed and the file synced before the cut.
 * What a killed run leaves behind is a grain no table names, which the checker of the next
 * open finds and gives back.
 */
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "objlib/objLib.h"
#include "objlib/objLibError.h"
#include "public/memaligned.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodProgress.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
constexpr uint32_t kModeInPlace = 1;

/* ---- The allocated-grain list --------------------------------------------------------- */

struct LookupRecord {
   uint32_t gtIndex;
   uint32_t entryIndex;
   uint32_t fileSector;          /* the GTE */
};

struct LookupInfo {
   std::vector<LookupRecord> records; /* by file sector, ascending */
   uint32_t lowestSector;
};

void CollectGrain(SparseExtent *, uint32_t k, uint32_t i, const uint32_t *entries, void *data)
{
   if (entries[i] > SPARSE_MAGIC_GTE) {
      static_cast<LookupInfo *>(data)->records.push_back({k, i, entries[i]});
   }
}

const char *NameOf(const SparseExtent *sparse)
{
   return sparse->fileName != nullptr ? sparse->fileName : "";
}

} // namespace

/* Every allocated grain, by file sector; the tables land in the cache on the way. */
static RuveDodError SparseExtentLookupInfoInit(SparseExtent *sparse, LookupInfo *info)
{
   info->records.clear();
   RuveDodError result = SparseExtentWalkGTEs(sparse, true, 0, 0, CollectGrain, info);
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-SPARSE: %s: could not iterate GTEs\n", "SparseExtentLookupInfoInit");
      return result;
   }
   std::sort(info->records.begin(), info->records.end(),
             [](const LookupRecord &a, const LookupRecord &b) {
                return a.fileSector < b.fileSector;
             });
   info->lowestSector = info->records.empty() ? 0 : info->records.front().fileSector;
   if (Log_IsChannelOn(SPARSE_LOG_CHANNEL)) {
      Log("RUVEDOD-SPARSE: -----Contents of LookupInfo-----\n\n");
      Log("RUVEDOD-SPARSE: Number of present grains:  %d\n\n",
          static_cast<int>(info->records.size()));
      Log("RUVEDOD-SPARSE: Grains in host order: (gdIndex, gtIndex, Offset)\n\n");
      for (const LookupRecord &r : info->records) {
         Log("RUVEDOD-SPARSE:    (%d, %d, %d)\n", static_cast<int>(r.gtIndex),
             static_cast<int>(r.entryIndex), static_cast<int>(r.fileSector));
      }
   }
   return RUVEDOD_SUCCESS;
}

namespace {

/* ---- Synchronous table edits ---------------------------------------------------------- */

struct SyncLoad {
   bool done;
   RuveDodError error;
};

void SyncLoadDone(void *data, RuveDodError error)
{
   SyncLoad *load = static_cast<SyncLoad *>(data);
   load->error = error;
   load->done = true;
}

/* Table k in the cache with its contents; a table already there is not read again. */
RuveDodError SparseExtentLoadGTSync(SparseExtent *sparse, uint32_t k)
{
   GrainMetadata *md = sparse->grainMD;
   GTCache *gtCache = md->gtCache;
   if (GCache_Contains(gtCache->cache, k) && GTCache_IsLoaded(gtCache, k)) {
      return RUVEDOD_SUCCESS;
   }
   SyncLoad load = {false, RUVEDOD_SUCCESS};
   if (GCache_Contains(gtCache->cache, k)) {
      GTCache_AddWaiter(gtCache, k, SyncLoadDone, &load);
   } else {
      SparseExtentLoadGT(sparse, k, SyncLoadDone, &load);
   }
   while (!load.done) {
      ObjLib_Wait(sparse->handle, 0, 0);
   }
   if (!RuveDod_IsSuccess(load.error)) {
      Log("RUVEDOD-SPARSE: SparseExtentLoadGTSync failed for GT %u, error 0x%d\n", k,
          static_cast<int>(load.error));
   }
   return load.error;
}

/*
 * Sets entry i of table k and puts the table on disk now, with its pending deferred changes.
 * The two copies never name two different grains at once, which the checker could not tell
 * apart: a new grain is named with the redundant entry cleared first (GT new, RGT 0 resolves
 * to the GT), and an entry is cleared in the redundant copy first.
 */
RuveDodError SetGTENow(SparseExtent *sparse, uint32_t k, uint32_t i, uint32_t value)
{
   GrainMetadata *md = sparse->grainMD;
   RuveDodError result = SparseExtentLoadGTSync(sparse, k);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   result = SparseUtil_MarkUnclean(sparse);
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   GCache_Ref(md->gtCache->cache, k);
   uint32_t *entries = GTCache_Entries(md->gtCache, k);
   const bool redundant = sparse->header != nullptr &&
                          (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0 &&
                          (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0;
   auto writeTable = [&](bool copy) {
      if (result == RUVEDOD_SUCCESS) {
         result = SparseExtentRWGTs(sparse, false,
                                    copy ? SparseExtentRGTSector(sparse, k) : md->gd[k], 1,
                                    entries);
      }
   };
   if (redundant) {
      SparseSetGTE(md, k, i, 0);
      writeTable(true);
   }
   SparseSetGTE(md, k, i, value);
   writeTable(false);
   if (redundant && value != 0) {
      writeTable(true);
   }
   /* On failure the tables stay dirty and the next flush writes them again. */
   const bool written = result == RUVEDOD_SUCCESS;
   SparseExtentMarkGTDirty(sparse, false, k, !written);
   if (redundant) {
      SparseExtentMarkGTDirty(sparse, true, k, !written);
   }
   GCache_Unref(md->gtCache->cache, k);
   return result;
}

/* ---- The two cursors ------------------------------------------------------------------ */

enum Cursor { CURSOR_LEFT, CURSOR_RIGHT, CURSOR_BOUNDARY };

struct Pass {
   SparseExtent *sparse;
   const char *fn;
   RuveDodProgressRecord *progress;
   LookupInfo info;
   uint8_t *grain;               /* one grain */
   /* Invalidation: the caller's bitmap; NULL for the in-place shrink. */
   const BitVector *marks;
   uint64_t firstChunk;
   uint64_t chunkSectors;
   uint64_t bitmapGrains;
   /* Decides whether record j is given up (it then becomes a hole). */
   RuveDodError (*dropped)(Pass *pass, size_t j, Cursor cursor, bool *hole);
};

uint64_t GrainIndex(const Pass *pass, const LookupRecord &r)
{
   return uint64_t{r.gtIndex} * pass->sparse->grainMD->numGTEsPerGT + r.entryIndex;
}

uint64_t GrainBytes(const Pass *pass)
{
   return pass->sparse->grainMD->grainSize * kSector;
}

/* Reads or writes the grain buffer at a file sector, through the sector cipher. */
RuveDodError GrainIO(Pass *pass, bool read, uint32_t fileSector, uint64_t diskSector)
{
   SparseExtent *sparse = pass->sparse;
   struct iovec vec = {pass->grain, GrainBytes(pass)};
   ObjLibError result = RuveDodCryptoRWv(sparse->keyedData, sparse->handle, read, &vec, 1,
                                         uint64_t{fileSector} * kSector, GrainBytes(pass),
                                         diskSector, nullptr, nullptr);
   if (result != OBJLIB_SUCCESS) {
      Log(read ? "RUVEDOD-SPARSE: %s: Could not read grain %d in \"%s\": %s (%d).\n"
               : "RUVEDOD-SPARSE: %s: Could not write grain %d in \"%s\": %s (%d).\n",
          pass->fn,
          static_cast<int>((diskSector - sparse->head.params.startSector) /
                           sparse->grainMD->grainSize),
          NameOf(sparse), ObjLib_ErrorMessage(result),
          static_cast<int>(result));
      return RuveDod_MakeErrorFromObjLib(result);
   }
   return RUVEDOD_SUCCESS;
}

uint64_t DiskSectorOf(const Pass *pass, const LookupRecord &r)
{
   return pass->sparse->head.params.startSector +
          GrainIndex(pass, r) * pass->sparse->grainMD->grainSize;
}

/* In-place shrink: a grain is given up when all its bytes are zero. */
RuveDodError DroppedWhenZero(Pass *pass, size_t j, Cursor, bool *hole)
{
   const LookupRecord &r = pass->info.records[j];
   RuveDodError result = GrainIO(pass, true, r.fileSector, DiskSectorOf(pass, r));
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   const uint64_t bytes = GrainBytes(pass);
   *hole = pass->grain[0] == 0 && memcmp(pass->grain, pass->grain + 1, bytes - 1) == 0;
   return RUVEDOD_SUCCESS;
}

/* Invalidation: a grain is given up when the bit of its first chunk is set. */
RuveDodError DroppedWhenMarked(Pass *pass, size_t j, Cursor cursor, bool *hole)
{
   static const char *const kSide[] = {"left", "right", "boundary"};
   const uint64_t g = GrainIndex(pass, pass->info.records[j]);
   if (g >= pass->bitmapGrains) {
      Log("RUVEDOD-SPARSE: Corrupted sparse metadata in disk \"%s\": %s grain index %u >= "
          "%I64u\n",
          NameOf(pass->sparse), kSide[cursor], static_cast<unsigned>(g), pass->bitmapGrains);
      return RUVEDOD_NEEDSREPAIR;
   }
   const uint64_t bit =
      pass->firstChunk + g * pass->sparse->grainMD->grainSize / pass->chunkSectors;
   *hole = ((pass->marks->words[bit / 32] >> (bit % 32)) & 1u) != 0;
   return RUVEDOD_SUCCESS;
}

/* Examines record j; a grain given up gets entry 0 on disk at once. */
RuveDodError Examine(Pass *pass, size_t j, Cursor cursor, bool *hole)
{
   RuveDodError result = pass->dropped(pass, j, cursor, hole);
   RuveDodProgressRecordUpdate(pass->progress, GrainBytes(pass));
   if (result == RUVEDOD_SUCCESS && *hole) {
      const LookupRecord &r = pass->info.records[j];
      result = SetGTENow(pass->sparse, r.gtIndex, r.entryIndex, 0);
   }
   return result;
}

/* Moves the data of record `from` into the hole at record `to`, then names it there. */
RuveDodError Move(Pass *pass, size_t from, size_t to)
{
   const LookupRecord &source = pass->info.records[from];
   const uint32_t hole = pass->info.records[to].fileSector;
   /* The cipher position is the grain's disk sector, which the move does not change. */
   const uint64_t diskSector = DiskSectorOf(pass, source);
   /* The in-place shrink has just read the grain to examine it; the invalidation reads now. */
   RuveDodError result = pass->marks != nullptr
                            ? GrainIO(pass, true, source.fileSector, diskSector)
                            : RUVEDOD_SUCCESS;
   if (result == RUVEDOD_SUCCESS) {
      result = GrainIO(pass, false, hole, diskSector);
   }
   if (result == RUVEDOD_SUCCESS) {
      result = SetGTENow(pass->sparse, source.gtIndex, source.entryIndex, hole);
   }
   return result;
}

bool IsCancelled(const Pass *pass)
{
   return pass->progress != nullptr && pass->progress->cancel != 0;
}

/* The first sector behind every table, directory and header: the cut never goes below it. */
uint64_t MetadataEnd(const SparseExtent *sparse)
{
   const GrainMetadata *md = sparse->grainMD;
   const uint64_t gtSectors = (md->gtBytes + kSector - 1) / kSector;
   uint64_t end = sparse->header != nullptr ? sparse->header->overhead : 0;
   for (uint32_t k = 0; k < md->numGTs; k++) {
      if (md->gd[k] != 0) {
         end = std::max<uint64_t>(end, md->gd[k] + gtSectors);
         if (sparse->header != nullptr &&
             (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0) {
            end = std::max<uint64_t>(end, SparseExtentRGTSector(sparse, k) + gtSectors);
         }
      }
   }
   return end;
}

/* Flushes every table, syncs the file, and cuts it at `cut` sectors. */
RuveDodError Cut(Pass *pass, uint64_t cut)
{
   SparseExtent *sparse = pass->sparse;
   RuveDodError result = SparseExtentFlushTableChanges(sparse, true);
   if (result == RUVEDOD_SUCCESS) {
      ObjLibError synced = ObjLib_Sync(sparse->handle);
      if (synced != OBJLIB_SUCCESS) {
         result = RuveDod_MakeErrorFromObjLib(synced);
      }
   }
   if (result != RUVEDOD_SUCCESS) {
      return result;
   }
   cut = std::max(cut, MetadataEnd(sparse));
   ObjLibError truncated = ObjLib_Truncate(sparse->handle, cut * kSector, 0);
   if (truncated != OBJLIB_SUCCESS) {
      result = RuveDod_MakeErrorFromObjLib(truncated);
      Log("RUVEDOD-SPARSE: %s: Could not truncate extent \"%s\": %s (%I64x).\n", pass->fn,
          NameOf(sparse), RuveDod_Err2String(result), static_cast<uint64_t>(result));
      return result;
   }
   sparse->endSector = cut;
   return RUVEDOD_SUCCESS;
}

/*
 * The cursors: the left one looks upward for a grain that becomes a hole, the right one
 * downward, dropping grains given up, for one that holds data, which then fills the hole.
 */
RuveDodError RunCursors(Pass *pass)
{
   std::vector<LookupRecord> &records = pass->info.records;
   if (records.empty()) {
      return RUVEDOD_SUCCESS;
   }
   const uint64_t grain = pass->sparse->grainMD->grainSize;
   size_t lo = 0;
   size_t hi = records.size() - 1;
   uint64_t cut = 0;
   bool decided = false;
   bool stopped = false;
   bool hole = false;
   RuveDodError result = RUVEDOD_SUCCESS;
   while (lo < hi && !decided) {
      if ((stopped = IsCancelled(pass))) {
         break;
      }
      result = Examine(pass, lo, CURSOR_LEFT, &hole);
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      if (!hole) {
         lo++;
         continue;
      }
      /* Record lo is a hole now: find the highest grain that holds data. */
      bool data = false;
      while (hi > lo && !data) {
         if ((stopped = IsCancelled(pass))) {
            break;
         }
         result = Examine(pass, hi, CURSOR_RIGHT, &hole);
         if (result != RUVEDOD_SUCCESS) {
            return result;
         }
         data = !hole;
         hi -= hole ? 1 : 0;
      }
      if (stopped) {
         break;
      }
      if (!data) {
         /* Nothing above the hole holds data: the file ends where the hole starts. */
         cut = records[lo].fileSector;
         decided = true;
      } else if ((result = Move(pass, hi, lo)) != RUVEDOD_SUCCESS) {
         return result;
      } else if (lo + 1 == hi) {
         /* The cursors crossed: the filled hole holds the last grain kept. */
         cut = records[lo].fileSector + grain;
         decided = true;
      } else {
         lo++;
         hi--;
      }
   }
   if (stopped) {
      /* Everything above the right cursor has moved or is given up; its grain still counts. */
      result = Cut(pass, records[hi].fileSector + grain);
      return result == RUVEDOD_SUCCESS ? RUVEDOD_CANCELLED : result;
   }
   if (!decided) {
      /* The cursors met on one grain. */
      result = Examine(pass, lo, CURSOR_BOUNDARY, &hole);
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      cut = records[lo].fileSector + (hole ? 0 : grain);
   }
   size_t kept = 0;
   for (const LookupRecord &r : records) {
      kept += r.fileSector < cut ? 1 : 0;
   }
   Log("RUVEDOD-SPARSE: %d grains left in disk.\n", static_cast<int>(kept));
   result = Cut(pass, cut);
   return result == RUVEDOD_SUCCESS && IsCancelled(pass) ? RUVEDOD_CANCELLED : result;
}

/* The checks and set-up both passes share. */
RuveDodError StartPass(SparseExtent *sparse, Pass *pass, const char *fn,
                       RuveDodProgressRecord *progress)
{
   pass->sparse = sparse;
   pass->fn = fn;
   pass->progress = progress;
   if (sparse->handle == 0 || sparse->grainMD == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (sparse->compression != nullptr) {
      /* Compressed grains are records of their own length: no hole fits another grain. */
      Log("RUVEDOD-SPARSE: %s: \"%s\" : not supported for compressed disks.\n", fn,
          NameOf(sparse));
      return RUVEDOD_NOTSUPPORTED;
   }
   /* What is pending goes to disk first, so that the tables read are the ones on disk. */
   RuveDodError result = SparseExtentFlushTableChanges(sparse, true);
   if (result == RUVEDOD_SUCCESS) {
      result = SparseExtentLookupInfoInit(sparse, &pass->info);
   }
   return result;
}

RuveDodError RunPass(Pass *pass)
{
   pass->grain = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, GrainBytes(pass)));
   RuveDodError result = RunCursors(pass);
   Aligned_Free(pass->grain);
   pass->grain = nullptr;
   return result;
}

} // namespace

static RuveDodError SparseExtentInPlaceShrink(SparseExtent *sparse,
                                              RuveDodIOCompletion *completion,
                                              RuveDodProgressRecord *progress)
{
   Pass pass = {};
   RuveDodError result = StartPass(sparse, &pass, "SparseExtentInPlaceShrink", progress);
   if (result == RUVEDOD_SUCCESS) {
      pass.dropped = DroppedWhenZero;
      result = RunPass(&pass);
   }
   DiskLinkIOCompletionDone(completion, SparseExtentCapacity(sparse) * kSector, result);
   return RUVEDOD_ASYNC;
}

extern "C" {

RuveDodError SparseExtentDefragment(Extent *extent, RuveDodIOCompletion *completion,
                                    RuveDodProgressRecord *progress, const char *tmpDir)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (sparse->legacyBig) {
      return RUVEDOD_NOTSUPPORTED;
   }
   return SparseExtentCopy(sparse, completion, progress, SPARSE_COPY_DEFRAGMENT, false, tmpDir);
}

RuveDodError SparseExtentShrink(Extent *extent, RuveDodIOCompletion *completion,
                                RuveDodProgressRecord *progress, uint8_t hasParent,
                                uint32_t mode, const char *tmpDir)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (sparse->legacyBig) {
      return RUVEDOD_NOTSUPPORTED;
   }
   if (mode > 2) {
      Log("RUVEDOD-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", NameOf(sparse));
      return RUVEDOD_INVAL;
   }
   if (mode == kModeInPlace && hasParent) {
      Log("RUVEDOD-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links, "
          "falling back to SHRINK_COPY.\n",
          NameOf(sparse));
   } else if (mode == kModeInPlace) {
      if (sparse->header == nullptr) {
         Log("RUVEDOD-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
             NameOf(sparse));
         return RUVEDOD_INVAL;
      }
      return SparseExtentInPlaceShrink(sparse, completion, progress);
   }
   return SparseExtentCopy(sparse, completion, progress, SPARSE_COPY_SHRINK, hasParent != 0,
                           tmpDir);
}

uint8_t SparseExtentGetReclaimableSectors(uint32_t, Extent *extent, uint64_t, uint64_t,
                                          uint64_t *reclaimable)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   uint64_t bytes = 0;
   if (sparse->handle == 0 || ObjLib_GetSize(sparse->handle, &bytes) != OBJLIB_SUCCESS) {
      return 0;
   }
   const uint64_t fileSectors = bytes / kSector;
   uint64_t used = 0;
   if (sparse->compression != nullptr) {
      if (sparse->grainMD == nullptr) {
         return 0;
      }
      LookupInfo info;
      if (SparseExtentWalkGTEs(sparse, true, 0, 0, CollectGrain, &info) != RUVEDOD_SUCCESS) {
         return 0;
      }
      *reclaimable = info.records.size() * SparseExtentGrainSize(sparse);
      return 1;
   }
   if (sparse->header != nullptr) {
      used = sparse->header->overhead;
   } else {
      const LegacySparseHeader *legacy = sparse->legacyHeader;
      const uint64_t gtSectors = SparseUtil_GTSectors(SparseExtentGTEsPerGT(sparse));
      uint64_t tables = 0;
      if (sparse->grainMD != nullptr) {
         for (uint32_t k = 0; k < sparse->grainMD->numGTs; k++) {
            tables += sparse->grainMD->gd[k] != 0 ? 1 : 0;
         }
      }
      used = SparseUtil_GDSectors(SparseExtentNumGTs(sparse)) + legacy->rootOffset +
             gtSectors * tables;
   }
   *reclaimable = fileSectors > used ? fileSectors - used : 0;
   return 1;
}

RuveDodError SparseExtentInvalidateGrains(Extent *extent, uint64_t chunkSectors,
                                          RuveDodProgressRecord *progress, BitVector *grains)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (chunkSectors == 0 || grains == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (sparse->header == nullptr) {
      Log("RUVEDOD-SPARSE: %s: \"%s\" : not supported for legacy disks.\n",
          "SparseExtentInvalidateGrains", NameOf(sparse));
      return RUVEDOD_INVAL;
   }
   Pass pass = {};
   RuveDodError result = StartPass(sparse, &pass, "SparseExtentInvalidateGrains", progress);
   if (result != RUVEDOD_SUCCESS || pass.info.records.empty()) {
      return result;
   }
   const uint64_t grainSize = sparse->grainMD->grainSize;
   pass.marks = grains;
   pass.chunkSectors = chunkSectors;
   pass.firstChunk = sparse->head.params.startSector / chunkSectors;
   /* The grains whose first chunk the bitmap holds. */
   const uint64_t bits = grains->numBits > pass.firstChunk ? grains->numBits - pass.firstChunk : 0;
   pass.bitmapGrains = (bits * chunkSectors + grainSize - 1) / grainSize;
   pass.dropped = DroppedWhenMarked;
   return RunPass(&pass);
}

} // extern "C"
