/*
 * Grain I/O of hosted sparse extents: the runs of a request, reads and writes of allocated
 * grains, new grains and new grain tables appended at the end of the file, the parent's
 * sectors around a partial write into a new grain, and the waits of requests that meet grains
 * being allocated or tables being loaded.
 *
 * Every request is cut into pieces, each with a completion record of its own that owns the
 * piece's vector and reports the piece's bytes into the caller's record when it is done; a
 * piece that waits (for a table load or a busy range) is re-driven later from that record.
 *
 * Order on disk, so that a killed process never leaves a table naming data that is not there:
 * a new grain's data are written first, and only when they are complete do the grain's table
 * entries change (in memory, then on disk under the write policy); the request is reported
 * done once its write-through table writes are done too. A new table is written (zeros,
 * plain) before the directory entry that names it. A failed append therefore changes no
 * entry at all. The grains being appended stay busy until then, so overlapping writes wait and
 * are replayed on the allocated grains.
 *
 * The object library may complete on the submitting thread, inside the call that queued the
 * I/O (the Simple manager always does): every step here is written so that its completion may
 * already have run when the queuing call returns.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/compression.h"
#include "ruvedod/formats/sparse/gCache.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/interface/linkInterface.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCrypto.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

constexpr uint64_t kSector = SPARSE_SECTOR_SIZE;
/* Padding taken from the shared zero buffer is at most this long per side. */
constexpr uint64_t kZeroPadLimit = RUVEDOD_ZERO_BUFFER_SIZE;
/* More dirty tables than this in either list are flushed at once. */
constexpr uint32_t kDirtyFlushThreshold = 100;
/* The 4096-entry legacy variant extends its file by whole multiples of this. */
constexpr uint64_t kLegacyBigGrowSectors = 32768;

DiskChain *const kInternalCopy = SparseInternalCopyChain();

const char *NameOf(const SparseExtent *sparse)
{
   return sparse->fileName != nullptr ? sparse->fileName : "";
}

uint64_t Coverage(const GrainMetadata *md)
{
   return md->grainSize * md->numGTEsPerGT;
}

bool Compressed(const SparseExtent *sparse)
{
   return sparse->compression != nullptr;
}

bool Markers(const SparseExtent *sparse)
{
   return sparse->header != nullptr && (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) != 0;
}

/* ---- Pieces -------------------------------------------------------------------------- */

enum PieceKind : uint8_t { PIECE_RWV, PIECE_DORWV };

/* A part of a request: its own vector and completion, reporting into the caller's record. */
struct Piece {
   RuveDodIOCompletion completion;
   RuveDodIOCompletion *parent;
   IOVector *iov;
   uint64_t bytes;
   SparseExtent *sparse;
   DiskLink *link;
   DiskChain *chain;
   ChainIOHook *hook;
   uint32_t rwFlags;
   PieceKind kind;
};

void PieceDone(void *clientData, RuveDodError error)
{
   Piece *piece = static_cast<Piece *>(clientData);
   DiskLinkIOCompletionDone(piece->parent, piece->bytes, error);
   IOV_Free(piece->iov);
   /* The record itself is freed by the completion (freeWhenDone). */
}

Piece *NewPiece(RuveDodIOCompletion *parent, IOVector *iov, SparseExtent *sparse, DiskLink *link,
                DiskChain *chain, ChainIOHook *hook, uint32_t rwFlags, PieceKind kind)
{
   Piece *piece = static_cast<Piece *>(Mem_CallocOrPanic(1, sizeof *piece));
   piece->completion.bytesRemaining = iov->numBytes;
   piece->completion.error = RUVEDOD_SUCCESS;
   piece->completion.callback = PieceDone;
   piece->completion.clientData = piece;
   piece->completion.freeWhenDone = 1;
   piece->parent = parent;
   piece->iov = iov;
   piece->bytes = iov->numBytes;
   piece->sparse = sparse;
   piece->link = link;
   piece->chain = chain;
   piece->hook = hook;
   piece->rwFlags = rwFlags;
   piece->kind = kind;
   return piece;
}

/* Reports the whole piece with one result (nothing of it was reported yet). */
void FinishPiece(Piece *piece, RuveDodError error)
{
   DiskLinkIOCompletionDone(&piece->completion, piece->completion.bytesRemaining, error);
}

/* A lower layer's answer: ASYNC means it reports itself, anything else is the whole result. */
void Settle(RuveDodIOCompletion *completion, uint64_t bytes, RuveDodError result)
{
   if (result != RUVEDOD_ASYNC) {
      DiskLinkIOCompletionDone(completion, bytes, result);
   }
}

void Redrive(Piece *piece);

void RedriveAfterLoad(void *data, RuveDodError error)
{
   Piece *piece = static_cast<Piece *>(data);
   if (!RuveDod_IsSuccess(error)) {
      FinishPiece(piece, error);
      return;
   }
   Redrive(piece);
}

/* ---- Run classification -------------------------------------------------------------- */

uint32_t StateOfGTE(uint32_t gte)
{
   return gte == 0 ? SPARSE_GRAIN_UNALLOCATED
                   : gte == SPARSE_MAGIC_GTE ? SPARSE_GRAIN_ZERO : SPARSE_GRAIN_ALLOCATED;
}

/*
 * The run rule: how many of the n sectors at s form one run, and its state. Table k of s
 * is loaded.
 */
uint64_t RunLength(SparseExtent *sparse, RuveDodIOCompletion *completion, uint64_t s,
                   uint64_t n, bool coalesce, uint32_t *state)
{
   GrainMetadata *md = sparse->grainMD;
   const uint64_t grain = md->grainSize;
   const uint32_t k = static_cast<uint32_t>(s / Coverage(md));
   const uint32_t *entries = GTCache_Entries(md->gtCache, k);
   uint32_t i = static_cast<uint32_t>((s / grain) % md->numGTEsPerGT);
   *state = StateOfGTE(entries[i]);
   uint64_t run = std::min(n, grain - s % grain);
   if (!coalesce) {
      return run;
   }
   /* Read as an atomic: a copy may force the setting to 1 while other extents run I/O. */
   const uint32_t maxGrains = std::max<uint32_t>(
      1, std::atomic_ref<uint32_t>(RuveDodLibSettings.maxCoalescedGrains)
            .load(std::memory_order_relaxed));
   uint32_t grains = 1;
   while (run < n && i + 1 < md->numGTEsPerGT && grains < maxGrains) {
      const uint32_t next = entries[i + 1];
      if (StateOfGTE(next) != *state) {
         break;
      }
      if (*state == SPARSE_GRAIN_ALLOCATED && next != entries[i] + grain) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: Split %I64u:%d to %I64u:%d\n", s,
                   static_cast<int>(run), s + run, static_cast<int>(n - run));
         if (completion != nullptr) {
            completion->split = 1;
         }
         break;
      }
      i++;
      grains++;
      run += std::min(n - run, grain);
   }
   if (*state == SPARSE_GRAIN_ALLOCATED && grains > 1 && run == n && completion != nullptr) {
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: Merged %I64u:%d to %I64u:%d\n", s,
                static_cast<int>(grain - s % grain), s, static_cast<int>(run));
      completion->merged = 1;
   }
   return run;
}

uint64_t CapRun(uint64_t run)
{
   const uint64_t max = RuveDodLibSettings.maxRunSectors;
   return max != 0 ? std::min(run, max) : run;
}

uint64_t ToGTEnd(const GrainMetadata *md, uint64_t s, uint64_t n)
{
   return std::min(n, Coverage(md) - s % Coverage(md));
}

/*
 * Hands a run to the link, which serves it by its mode. An internal copy has no link: its runs
 * go straight to the redirect it sent along.
 */
RuveDodError HandRun(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                     RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                     uint32_t rwFlags)
{
   if (link == nullptr) {
      VERIFY(hook != nullptr);
      return hook->handler(chain, nullptr, extent, iov, completion, mode, hook, rwFlags);
   }
   return link->ops->ParentRWv(link, chain, extent, iov, completion, mode, hook, rwFlags);
}

} // namespace

extern "C" RuveDodError SparseExtentRWv(Extent *extent, DiskLink *link, DiskChain *chain,
                                        IOVector *iov, RuveDodIOCompletion *completion,
                                        ChainIOHook *hook, uint32_t rwFlags)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   GrainMetadata *md = sparse->grainMD;
   /* The vector is this extent's from here on, as every extent's RWv takes its piece. */
   if (md == nullptr) {
      IOV_Free(iov);
      return RUVEDOD_NOIO;
   }
   if (iov->numSectors == 0) {
      IOV_Free(iov);
      DiskLinkIOCompletionDone(completion, 0, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   /* The common case, a request that is one run: it goes on whole, with the caller's record. */
   {
      const uint64_t s = iov->startSector;
      const uint32_t k = static_cast<uint32_t>(s / Coverage(md));
      uint32_t state = SPARSE_GRAIN_UNALLOCATED;
      uint64_t run = 0;
      if (k < md->numGTs && md->gd[k] == 0) {
         run = ToGTEnd(md, s, iov->numSectors);
      } else if (k < md->numGTs && SparseGrainLookup(md, s, &state) == GTCACHE_LOADED) {
         run = RunLength(sparse, completion, s, iov->numSectors, true, &state);
      }
      if (run != 0 && CapRun(run) == iov->numSectors) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : processing %I64u sectors.\n",
                   NameOf(sparse), run);
         const uint32_t mode = state == SPARSE_GRAIN_ALLOCATED ? LINK_RUN_IN_EXTENT
                               : state == SPARSE_GRAIN_ZERO    ? LINK_RUN_ZEROS
                                                               : LINK_RUN_FROM_PARENT;
         return HandRun(link, chain, extent, iov, completion, mode, hook, rwFlags);
      }
   }
   IOVector *rest = iov;
   while (rest->numSectors > 0) {
      const uint64_t s = rest->startSector;
      const uint32_t k = static_cast<uint32_t>(s / Coverage(md));
      uint64_t run;
      uint32_t state = SPARSE_GRAIN_UNALLOCATED;
      if (k >= md->numGTs) {
         /* Past the last table: nothing of this extent lies there. */
         run = rest->numSectors;
      } else if (md->gd[k] == 0) {
         run = ToGTEnd(md, s, rest->numSectors);
      } else {
         uint32_t ignored;
         const uint32_t status = SparseGrainLookup(md, s, &ignored);
         if (status != GTCACHE_LOADED) {
            const uint64_t wait = status == GTCACHE_ABSENT
                                     ? ToGTEnd(md, s, rest->numSectors)
                                     : CapRun(ToGTEnd(md, s, rest->numSectors));
            Piece *piece = NewPiece(completion, IOV_SplitFront(rest, wait, kSector), sparse, link,
                                    chain, hook, rwFlags, PIECE_RWV);
            if (status == GTCACHE_ABSENT) {
               SparseExtentLoadGT(sparse, k, RedriveAfterLoad, piece);
            } else {
               GTCache_AddWaiter(md->gtCache, k, RedriveAfterLoad, piece);
            }
            continue;
         }
         run = RunLength(sparse, completion, s, rest->numSectors, true, &state);
      }
      run = CapRun(run);
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : processing %I64u sectors.\n",
                NameOf(sparse), run);
      Piece *piece = NewPiece(completion, IOV_SplitFront(rest, run, kSector), sparse, link, chain,
                              hook, rwFlags, PIECE_RWV);
      const uint32_t mode = state == SPARSE_GRAIN_ALLOCATED ? LINK_RUN_IN_EXTENT
                            : state == SPARSE_GRAIN_ZERO    ? LINK_RUN_ZEROS
                                                            : LINK_RUN_FROM_PARENT;
      /* The run's vector goes to the chain, which frees it once the run is served. */
      IOVector *handed = piece->iov;
      piece->iov = nullptr;
      /* Taken first: a parent read that completes in the call frees the piece. */
      const uint64_t bytes = piece->bytes;
      const RuveDodError result =
         HandRun(link, chain, extent, handed, &piece->completion, mode, hook, rwFlags);
      Settle(&piece->completion, bytes, result);
   }
   IOV_Free(rest);
   return RUVEDOD_ASYNC;
}

namespace {

/* ---- Busy ranges --------------------------------------------------------------------- */

struct BusyWaiter {
   Piece *piece;
   BusyWaiter *next;
};

} // namespace

struct SparseBusyRange {
   uint64_t first;
   uint64_t count;
   BusyWaiter *waiters;      /* oldest first */
   SparseBusyRange *next;
};

namespace {

SparseBusyRange *FindBusy(GrainMetadata *md, uint64_t first, uint64_t count)
{
   for (SparseBusyRange *b = md->busy; b != nullptr; b = b->next) {
      if (first < b->first + b->count && b->first < first + count) {
         return b;
      }
   }
   return nullptr;
}

void SetBusy(GrainMetadata *md, uint64_t first, uint64_t count)
{
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:### setting grains busy at: %I64u %I64u\n",
             first, count);
   SparseBusyRange *b = static_cast<SparseBusyRange *>(Mem_CallocOrPanic(1, sizeof *b));
   *b = {first, count, nullptr, md->busy};
   md->busy = b;
}

void Park(SparseBusyRange *b, Piece *piece)
{
   Log_Level(SPARSE_LOG_CHANNEL,
             "RUVEDOD-SPARSE:### adding a waiter for grains at: %I64u %I64u\n", b->first,
             b->count);
   BusyWaiter *w = static_cast<BusyWaiter *>(Mem_CallocOrPanic(1, sizeof *w));
   w->piece = piece;
   BusyWaiter **tail = &b->waiters;
   while (*tail != nullptr) tail = &(*tail)->next;
   *tail = w;
}

void Cool(SparseExtent *sparse, uint64_t first, uint64_t count)
{
   GrainMetadata *md = sparse->grainMD;
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:### setting grains cool at: %I64u %I64u\n",
             first, count);
   for (SparseBusyRange **p = &md->busy; *p != nullptr; p = &(*p)->next) {
      SparseBusyRange *b = *p;
      if (b->first == first && b->count == count) {
         *p = b->next;
         BusyWaiter *w = b->waiters;
         Mem_Free(b);
         while (w != nullptr) {
            BusyWaiter *next = w->next;
            Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:### firing waiter :\n");
            Piece *piece = w->piece;
            Mem_Free(w);
            Redrive(piece);
            w = next;
         }
         return;
      }
   }
   VERIFY(false);
}

/* ---- The grain-table write policy ---------------------------------------------------- */

/*
 * Writes table k as its policies say, redundant copy first; write-through writes report into
 * `completion` (optional), which is given their bytes in advance by the caller.
 */
RuveDodError WriteGTByPolicy(SparseExtent *sparse, uint32_t k, RuveDodIOCompletion *completion,
                             uint32_t *queuedWrites)
{
   GrainMetadata *md = sparse->grainMD;
   RuveDodError error = SparseUtil_MarkUnclean(sparse);
   if (!RuveDod_IsSuccess(error)) {
      return error;
   }
   if (md->dirtyGTs.count > kDirtyFlushThreshold || md->dirtyRGTs.count > kDirtyFlushThreshold) {
      SparseExtentFlushTableChanges(sparse, false);
   }
   const bool redundant = sparse->header != nullptr &&
                          (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0 &&
                          (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0;
   for (int pass = redundant ? 0 : 1; pass < 2; pass++) {
      const bool isCopy = pass == 0;
      const uint32_t policy = isCopy ? md->rgtWritePolicy : md->gtWritePolicy;
      const bool through = policy == SPARSE_GT_WRITE_THROUGH;
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:GTPolicy %d: %sGT %d: write %d\n", policy,
                isCopy ? "R" : "", k, through ? 1 : 0);
      if (through) {
         (*queuedWrites)++;
         SparseExtentWriteTables(sparse, isCopy, &k, 1, completion);
         SparseExtentMarkGTDirty(sparse, isCopy, k, false);
      } else {
         SparseExtentMarkGTDirty(sparse, isCopy, k, true);
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %sGT #%d %s.\n", isCopy ? "R" : "", k,
                   "deferred");
      }
   }
   return RUVEDOD_SUCCESS;
}

/* How many write-through table writes a change of one table makes. */
uint64_t ThroughBytes(const SparseExtent *sparse)
{
   const GrainMetadata *md = sparse->grainMD;
   uint64_t n = md->gtWritePolicy == SPARSE_GT_WRITE_THROUGH ? 1 : 0;
   if (sparse->header != nullptr && (sparse->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0 &&
       (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0 &&
       md->rgtWritePolicy == SPARSE_GT_WRITE_THROUGH) {
      n++;
   }
   return n * md->gtBytes;
}

/* ---- Allocating grains --------------------------------------------------------------- */

struct Allocation {
   /* Table writes and the data append report here; its callback ends the allocation. */
   RuveDodIOCompletion tables;
   Piece *piece;             /* the run; reported whole at the end */
   SparseExtent *sparse;
   uint64_t g;               /* first sector, grain-aligned */
   uint64_t grains;
   uint64_t position;        /* where the data went */
   uint64_t sectors;         /* sectors appended */
   bool rewrite;             /* a compressed grain rewritten in place */
   bool busy;                /* the range is busy and must be cooled */
   struct iovec *entries;
   uint32_t numEntries;
   uint8_t *ownedBuffers[3]; /* pads and merge buffers taken from the heap */
   CompressionRecord *record;
   RuveDodError dataError;
};

/* Frees what the allocation owns; the record itself too unless its completion frees it. */
void FreeAllocation(Allocation *a, bool record)
{
   for (uint8_t *b : a->ownedBuffers) Aligned_Free(b);
   Mem_Free(a->entries);
   if (record) {
      Mem_Free(a);
   }
}

/* Runs when the table writes of a finished append are done (or when there were none). */
void AllocationTablesDone(void *clientData, RuveDodError error)
{
   Allocation *a = static_cast<Allocation *>(clientData);
   SparseExtent *sparse = a->sparse;
   Piece *piece = a->piece;
   const RuveDodError result = !RuveDod_IsSuccess(a->dataError) ? a->dataError : error;
   GCache_Unref(sparse->grainMD->gtCache->cache,
                static_cast<uint32_t>(a->g / Coverage(sparse->grainMD)));
   const bool busy = a->busy;
   const uint64_t first = a->g;
   const uint64_t count = a->grains * sparse->grainMD->grainSize;
   FreeAllocation(a, false);
   FinishPiece(piece, result);
   if (busy) {
      Cool(sparse, first, count);
   }
}

/*
 * Points the allocation's entries at first, first + step, ... and writes their table under
 * the write policy, its write-through writes reporting into a->tables. When the table cannot
 * be marked for writing (the unclean mark failed), the entries get their old values back and
 * the request fails: no table changes under a clean header.
 */
void NameGrains(Allocation *a, uint32_t first, uint32_t step)
{
   SparseExtent *sparse = a->sparse;
   GrainMetadata *md = sparse->grainMD;
   const uint32_t k = static_cast<uint32_t>(a->g / Coverage(md));
   const uint32_t i0 = static_cast<uint32_t>((a->g / md->grainSize) % md->numGTEsPerGT);
   uint32_t *entries = GTCache_Entries(md->gtCache, k) + i0;
   std::vector<uint32_t> old(entries, entries + a->grains);
   for (uint64_t j = 0; j < a->grains; j++) {
      const uint32_t value = first + static_cast<uint32_t>(j) * step;
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: fixing up GT %d %I64u %I64u %u\n", k, a->g,
                j, value);
      entries[j] = value;
   }
   uint32_t queued = 0;
   RuveDodError policy = WriteGTByPolicy(sparse, k, &a->tables, &queued);
   if (!RuveDod_IsSuccess(policy)) {
      std::copy(old.begin(), old.end(), entries);
      a->dataError = policy;
      DiskLinkIOCompletionDone(&a->tables, a->tables.bytesRemaining - 1, RUVEDOD_SUCCESS);
   }
}

/* The data are complete (or failed): now the table entries name them. */
void AllocationDataDone(Allocation *a, uint64_t bytes, RuveDodError error)
{
   SparseExtent *sparse = a->sparse;
   GrainMetadata *md = sparse->grainMD;
   if (RuveDod_IsSuccess(error) && bytes != a->sectors * kSector && !a->rewrite &&
       !Compressed(sparse)) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_WRITEEOF);
   }
   if (RuveDod_IsSuccess(error) && Compressed(sparse) && bytes != md->grainSize * kSector) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_WRITEEOF);
   }
   a->dataError = error;
   uint64_t tableBytes = 0;
   if (RuveDod_IsSuccess(error)) {
      tableBytes = ThroughBytes(sparse);
   } else {
      Log("RUVEDOD-SPARSE: \"%s\" : failed to grow disk: %s (%I64x).\n", NameOf(sparse),
          RuveDod_Err2String(error), static_cast<uint64_t>(error));
      ObjLib_Wait(sparse->handle, 0, 0);
   }
   a->tables.bytesRemaining = tableBytes + 1;
   a->tables.error = RUVEDOD_SUCCESS;
   a->tables.callback = AllocationTablesDone;
   a->tables.clientData = a;
   a->tables.freeWhenDone = 1;
   if (RuveDod_IsSuccess(error)) {
      NameGrains(a, static_cast<uint32_t>(a->position), static_cast<uint32_t>(md->grainSize));
   }
   DiskLinkIOCompletionDone(&a->tables, 1, RUVEDOD_SUCCESS);
}

void AllocationWriteDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   AllocationDataDone(static_cast<Allocation *>(clientData), bytes,
                      RuveDod_MakeErrorFromObjLib(result));
}

void AllocationRecordDone(void *clientData, uint64_t bytes, RuveDodError error)
{
   AllocationDataDone(static_cast<Allocation *>(clientData), bytes, error);
}

bool AllZero(const uint8_t *p, uint64_t n)
{
   if (p == nullptr || n == 0) {
      return true;
   }
   if (p >= RuveDodZeroBuffer && p + n <= RuveDodZeroBuffer + RUVEDOD_ZERO_BUFFER_SIZE) {
      return true;
   }
   for (uint64_t i = 0; i < n; i++) {
      if (p[i] != 0) return false;
   }
   return true;
}

bool DataIsSharedZeros(const IOVector *data)
{
   if (data == nullptr || data->numEntries == 0) {
      return false;
   }
   for (uint32_t j = 0; j < data->numEntries; j++) {
      const uint8_t *p = static_cast<const uint8_t *>(data->entries[j].iov_base);
      if (RuveDodZeroBuffer == nullptr || p < RuveDodZeroBuffer ||
          p + data->entries[j].iov_len > RuveDodZeroBuffer + RUVEDOD_ZERO_BUFFER_SIZE) {
         return false;
      }
   }
   return true;
}

/* A pad of n bytes: the shared zero buffer when it is long enough, else zeroed heap. */
uint8_t *ZeroPad(Allocation *a, int slot, uint64_t n)
{
   if (n <= kZeroPadLimit && RuveDodZeroBuffer != nullptr) {
      return const_cast<uint8_t *>(RuveDodZeroBuffer);
   }
   a->ownedBuffers[slot] = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, n));
   return a->ownedBuffers[slot];
}

/*
 * Takes m sectors for an append: at the end sector, or in the 4096-entry legacy variant at
 * freeSector, whose file is first extended in steps of 16 MiB when it is too short.
 */
RuveDodError TakeSectors(SparseExtent *sparse, uint64_t m, uint64_t *position)
{
   GrainMetadata *md = sparse->grainMD;
   if (!sparse->legacyBig) {
      *position = sparse->endSector;
      sparse->endSector += m;
      md->sectorsAllocated += m;
      return RUVEDOD_SUCCESS;
   }
   const uint64_t free = sparse->legacyHeader->freeSector;
   if (free + m > SPARSE_MAX_SECTORS) {
      return RUVEDOD_NOSPACE;
   }
   if (sparse->endSector < free + m) {
      const uint64_t step = kLegacyBigGrowSectors;
      const uint64_t grow = (free + m - sparse->endSector + step - 1) / step * step;
      ObjLibError extended =
         ObjLib_Truncate(sparse->handle, (sparse->endSector + grow) * kSector, 0);
      if (extended != OBJLIB_SUCCESS) {
         return RuveDod_MakeErrorFromObjLib(extended);
      }
      sparse->endSector += grow;
      md->sectorsAllocated += grow;
   }
   *position = free;
   sparse->legacyHeader->freeSector = static_cast<uint32_t>(free + m);
   sparse->headerDirty = 1;
   return RUVEDOD_SUCCESS;
}

/*
 * Appends whole grains [g, g + grains·grainSize) made of the head pad, the data and the tail
 * pad, and then names them in their table. The allocation owns its buffers from here on.
 */
void AllocateGrains(Allocation *a, const uint8_t *head, uint64_t headBytes, const IOVector *data,
                    const uint8_t *tail, uint64_t tailBytes)
{
   SparseExtent *sparse = a->sparse;
   GrainMetadata *md = sparse->grainMD;
   const uint32_t k = static_cast<uint32_t>(a->g / Coverage(md));
   const uint32_t i0 = static_cast<uint32_t>((a->g / md->grainSize) % md->numGTEsPerGT);
   GCache_Ref(md->gtCache->cache, k);
   if (!a->rewrite) {
      VERIFY(StateOfGTE(SparseGetGTE(md, k, i0)) != SPARSE_GRAIN_ALLOCATED);
   }
   /* Zeros into an extent that may mark grains as zero: nothing is appended. */
   if (!a->rewrite && sparse->header != nullptr &&
       (sparse->header->flags & SPARSEFLAG_MAGIC_GTE) != 0 && DataIsSharedZeros(data) &&
       AllZero(head, headBytes) && AllZero(tail, tailBytes)) {
      a->tables.bytesRemaining = ThroughBytes(sparse) + 1;
      a->tables.callback = AllocationTablesDone;
      a->tables.clientData = a;
      a->tables.freeWhenDone = 1;
      NameGrains(a, SPARSE_MAGIC_GTE, 0);
      DiskLinkIOCompletionDone(&a->tables, 1, RUVEDOD_SUCCESS);
      return;
   }

   const uint64_t grainBytes = md->grainSize * kSector;
   const uint64_t total = a->grains * grainBytes;
   const uint32_t dataEntries = data != nullptr ? data->numEntries : 0;
   a->entries = static_cast<struct iovec *>(
      Mem_CallocOrPanic(dataEntries + 3, sizeof(struct iovec)));
   uint64_t have = 0;
   auto add = [&](const void *p, uint64_t n) {
      if (n != 0 && have < total) {
         n = std::min(n, total - have);
         a->entries[a->numEntries++] = {const_cast<void *>(p), n};
         have += n;
      }
   };
   add(head, headBytes);
   for (uint32_t j = 0; j < dataEntries; j++) {
      add(data->entries[j].iov_base, data->entries[j].iov_len);
   }
   add(tail, tailBytes);
   if (have < total) {
      add(ZeroPad(a, 2, total - have), total - have);
   }

   if (sparse->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n", "SparseExtentGrowDisk");
      AllocationDataDone(a, 0, SparseExtentClosedHandleError());
      return;
   }
   const uint64_t lba = sparse->head.params.startSector + a->g;
   uint64_t sectors = a->grains * md->grainSize;
   if (Compressed(sparse)) {
      RuveDodError built = Compression_BuildRecord(sparse->compression, sparse->keyedData, lba,
                                                   a->entries, a->numEntries, md->grainSize,
                                                   Markers(sparse), &sectors, &a->record);
      if (!RuveDod_IsSuccess(built)) {
         /* Nothing is appended: the write fails, the extent stays as it was. */
         AllocationDataDone(a, 0, built);
         return;
      }
   } else if (sparse->header != nullptr && sparse->endSector % md->grainSize != 0) {
      uint64_t size = 0;
      ObjLib_GetSize(sparse->handle, &size);
      Log("RUVEDOD-SPARSE: Last sector has become invalid: %I64u vs. %I64u\n", sparse->endSector,
          size);
      /* A torn append left a tail that no table names: new grains start behind it. */
      sparse->endSector = (sparse->endSector + md->grainSize - 1) / md->grainSize * md->grainSize;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : Growing disk by %I64u sectors.\n",
             NameOf(sparse), sectors);
   RuveDodError taken = TakeSectors(sparse, sectors, &a->position);
   if (!RuveDod_IsSuccess(taken)) {
      AllocationDataDone(a, 0, taken);
      return;
   }
   a->sectors = sectors;
   if (Markers(sparse)) {
      sparse->eosMarkerDue = 1;
   }
   if (Compressed(sparse)) {
      CompressionRecord *record = a->record;
      a->record = nullptr;
      Compression_WriteRecord(record, sparse->handle, a->position, AllocationRecordDone, a);
      return;
   }
   RuveDodCryptoRWv(sparse->keyedData, sparse->handle, false, a->entries, a->numEntries,
                    a->position * kSector, total, lba, AllocationWriteDone, a);
}

Allocation *NewAllocation(Piece *piece, uint64_t g, uint64_t grains)
{
   Allocation *a = static_cast<Allocation *>(Mem_CallocOrPanic(1, sizeof *a));
   a->piece = piece;
   a->sparse = piece->sparse;
   a->g = g;
   a->grains = grains;
   a->busy = true;
   return a;
}

/* ---- Reading from the parent --------------------------------------------------------- */

struct ParentRead {
   RuveDodIOCompletion completion;
   Allocation *a;
   IOVector *data;           /* the run's own vector (the piece's) */
   uint64_t s, e, g0, g1;
   bool merged;
   uint8_t *head;
   uint8_t *tail;
   uint8_t *whole;
   IOVector *reads[2];
   struct iovec readEntries[2];
};

void ParentReadDone(void *clientData, RuveDodError error)
{
   ParentRead *r = static_cast<ParentRead *>(clientData);
   Allocation *a = r->a;
   SparseExtent *sparse = a->sparse;
   Log_Level(SPARSE_LOG_CHANNEL,
             "RUVEDOD-SPARSE: %s: ReadFromParentDone %I64u:%I64u %I64u:%I64u: error %d.\n",
             NameOf(sparse), r->g0, r->s - r->g0, r->e, r->g1 - r->e, error);
   GCache_Unref(sparse->grainMD->gtCache->cache,
                static_cast<uint32_t>(a->g / Coverage(sparse->grainMD)));
   for (IOVector *v : r->reads) IOV_Free(v);
   if (!RuveDod_IsSuccess(error)) {
      Log("RUVEDOD-SPARSE: Failed to read grain from parent: %s (%d)\n",
          RuveDod_Err2String(error), error);
      Aligned_Free(r->head);
      Aligned_Free(r->tail);
      Aligned_Free(r->whole);
      Piece *piece = a->piece;
      const uint64_t first = a->g;
      const uint64_t count = a->grains * sparse->grainMD->grainSize;
      FreeAllocation(a, true);
      FinishPiece(piece, error);
      Cool(sparse, first, count);
      return;
   }
   a->ownedBuffers[0] = r->head;
   a->ownedBuffers[1] = r->tail;
   if (r->merged) {
      IOV_GatherToBuffer(r->data->entries, r->data->numEntries,
                         r->whole + (r->s - r->g0) * kSector, r->data->numBytes);
      a->ownedBuffers[2] = r->whole;
      AllocateGrains(a, a->ownedBuffers[2], a->grains * sparse->grainMD->grainSize * kSector,
                     nullptr, nullptr, 0);
      return;
   }
   const IOVector *data = r->data;
   const uint64_t headBytes = (r->s - r->g0) * kSector;
   const uint64_t tailBytes = (r->g1 - r->e) * kSector;
   AllocateGrains(a, a->ownedBuffers[0], headBytes, data, a->ownedBuffers[1], tailBytes);
}

uint64_t DiskCapacity(SparseExtent *sparse, DiskChain *chain)
{
   if (sparse->diskCapacity == 0 && chain != nullptr && chain->ops->GetInfo != nullptr) {
      DiskChainInfo *info = nullptr;
      if (RuveDod_IsSuccess(chain->ops->GetInfo(chain, &info)) && info != nullptr) {
         if (info->numLinks > 0 && info->linkInfo[0] != nullptr) {
            sparse->diskCapacity = info->linkInfo[0]->capacity;
         }
         chain->ops->FreeInfo(info);
      }
   }
   return sparse->diskCapacity != 0 ? sparse->diskCapacity : UINT64_MAX;
}

IOVector *ReadVector(uint64_t diskSector, uint64_t sectors, uint8_t *buffer)
{
   IOVector *v = IOV_Alloc(1);
   v->startSector = diskSector;
   v->numSectors = sectors;
   v->numBytes = sectors * kSector;
   v->read = 1;
   v->entries[0] = {buffer, sectors * kSector};
   return v;
}

/* A write of [s, s + n) into unallocated grains: fill the grains' other sectors from the parent. */
void WriteWithParent(Piece *piece, Allocation *a, DiskChain *chain)
{
   SparseExtent *sparse = piece->sparse;
   GrainMetadata *md = sparse->grainMD;
   const uint64_t s = piece->iov->startSector;
   const uint64_t n = piece->iov->numSectors;
   const uint64_t e = s + n;
   const uint64_t g0 = a->g;
   const uint64_t start = sparse->head.params.startSector;
   const uint64_t capacity = DiskCapacity(sparse, chain);
   uint64_t g1 = g0 + a->grains * md->grainSize;
   if (capacity != UINT64_MAX) {
      g1 = std::max(e, std::min(g1, capacity > start ? capacity - start : 0));
   }
   if (s == g0 && e == g1) {
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: %s: ReadFromParent W(%I64u:%I64u): no RFP.\n",
                NameOf(sparse), s, n);
      AllocateGrains(a, nullptr, 0, piece->iov, nullptr, 0);
      return;
   }
   ParentRead *r = static_cast<ParentRead *>(Mem_CallocOrPanic(1, sizeof *r));
   r->a = a;
   r->data = piece->iov;
   r->s = s;
   r->e = e;
   r->g0 = g0;
   r->g1 = g1;
   const uint64_t split = RuveDodLibSettings.parentReadSplitSectors;
   r->merged = !(n >= split || s == g0 || e == g1);
   uint64_t bytes = 0;
   int reads = 0;
   if (r->merged) {
      r->whole = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, a->grains * md->grainSize * kSector));
      r->reads[reads++] = ReadVector(start + g0, g1 - g0, r->whole);
      bytes += (g1 - g0) * kSector;
   } else {
      if (s > g0) {
         r->head = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, (s - g0) * kSector));
         r->reads[reads++] = ReadVector(start + g0, s - g0, r->head);
         bytes += (s - g0) * kSector;
      }
      if (g1 > e) {
         r->tail = static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, (g1 - e) * kSector));
         r->reads[reads++] = ReadVector(start + e, g1 - e, r->tail);
         bytes += (g1 - e) * kSector;
      }
   }
   Log_Level(SPARSE_LOG_CHANNEL,
             "RUVEDOD-SPARSE: %s: ReadFromParent W(%I64u:%I64u) --> RFP(%I64u:%I64u),(%I64u:%I64u)\n",
             NameOf(sparse), s, n, g0, r->merged ? g1 - g0 : s - g0, e, r->merged ? 0 : g1 - e);
   GCache_Ref(md->gtCache->cache, static_cast<uint32_t>(g0 / Coverage(md)));
   r->completion.bytesRemaining = bytes;
   r->completion.error = RUVEDOD_SUCCESS;
   r->completion.callback = ParentReadDone;
   r->completion.clientData = r;
   r->completion.freeWhenDone = 1;
   IOVector *queued[2] = {r->reads[0], r->reads[1]};
   /* The length is taken before the call: a read that completes in it frees its vector. */
   for (int j = 0; j < reads; j++) {
      const uint64_t length = queued[j]->numBytes;
      const RuveDodError result = chain->ops->RWv(chain, queued[j], &r->completion, piece->rwFlags);
      Settle(&r->completion, length, result);
   }
}

/* ---- Reads and writes of allocated grains -------------------------------------------- */

void ObjLibPieceDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   Piece *piece = static_cast<Piece *>(clientData);
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   if (RuveDod_IsSuccess(error) && bytes != piece->bytes) {
      error = RuveDod_MakeErrorFromObjLib(piece->iov->read ? OBJLIB_READEOF : OBJLIB_WRITEEOF);
   }
   FinishPiece(piece, error);
}

void CompressedPieceDone(void *clientData, uint64_t, RuveDodError error)
{
   FinishPiece(static_cast<Piece *>(clientData), error);
}

struct Rewrite {
   Piece *piece;
   uint8_t *grain;
   uint64_t recordSectors;
   uint64_t recordSector;
};

void RewriteReadDone(void *clientData, uint64_t, RuveDodError error)
{
   Rewrite *w = static_cast<Rewrite *>(clientData);
   Piece *piece = w->piece;
   SparseExtent *sparse = piece->sparse;
   GrainMetadata *md = sparse->grainMD;
   if (RuveDod_IsSuccess(error) && w->recordSector + w->recordSectors != sparse->endSector) {
      Log("RUVEDOD-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n",
          NameOf(sparse));
      error = RUVEDOD_RDONLY;
   }
   if (!RuveDod_IsSuccess(error)) {
      Aligned_Free(w->grain);
      Mem_Free(w);
      FinishPiece(piece, error);
      return;
   }
   const uint64_t s = piece->iov->startSector;
   const uint64_t g = s / md->grainSize * md->grainSize;
   IOV_GatherToBuffer(piece->iov->entries, piece->iov->numEntries,
                      w->grain + (s - g) * kSector, piece->iov->numBytes);
   sparse->endSector = w->recordSector;
   Allocation *a = NewAllocation(piece, g, 1);
   a->rewrite = true;
   a->busy = false;
   a->ownedBuffers[0] = w->grain;
   Mem_Free(w);
   AllocateGrains(a, a->ownedBuffers[0], md->grainSize * kSector, nullptr, nullptr, 0);
}

/*
 * Whether the whole grains of a run of sectors [s, s + sectors), the first grain at file
 * sector `gte`, overlap the extent's own records. A compressed grain's length is not known
 * before its record is read: its first sector stands for it.
 */
bool GrainsOnMetadata(const SparseExtent *sparse, uint64_t s, uint64_t sectors, uint64_t gte)
{
   const uint64_t grain = sparse->grainMD->grainSize;
   const uint64_t span = Compressed(sparse) ? 1 : (s % grain + sectors + grain - 1) / grain * grain;
   return SparseGrainOverlapsMetadata(sparse, gte, span);
}

/* The same, logged: the table entry is damaged whatever the header's clean mark says. */
bool GrainOnMetadata(const SparseExtent *sparse, uint64_t s, uint64_t sectors, uint32_t gte)
{
   if (!GrainsOnMetadata(sparse, s, sectors, gte)) {
      return false;
   }
   Log("RUVEDOD-SPARSE: \"%s\" : grain of sector %I64u at file sector %u lies on the extent's "
       "metadata.\n",
       NameOf(sparse), s, gte);
   return true;
}

void GrainIO(Piece *piece, uint32_t gte)
{
   SparseExtent *sparse = piece->sparse;
   GrainMetadata *md = sparse->grainMD;
   IOVector *iov = piece->iov;
   const uint64_t s = iov->startSector;
   if (sparse->handle == 0) {
      FinishPiece(piece, SparseExtentClosedHandleError());
      return;
   }
   if (GrainOnMetadata(sparse, s, iov->numSectors, gte)) {
      FinishPiece(piece, RUVEDOD_NEEDSREPAIR);
      return;
   }
   const uint64_t inGrain = s % md->grainSize;
   if (!Compressed(sparse)) {
      RuveDodCryptoRWv(sparse->keyedData, sparse->handle, iov->read != 0, iov->entries,
                       iov->numEntries, (gte + inGrain) * kSector, iov->numBytes,
                       sparse->head.params.startSector + s, ObjLibPieceDone, piece);
      return;
   }
   const uint64_t g = s - inGrain;
   if (iov->read) {
      Compression_ReadGrain(sparse->compression, sparse->keyedData, sparse->handle, iov->entries,
                            iov->numEntries, gte, md->grainSize, sparse->endSector, nullptr,
                            inGrain * kSector, iov->numBytes, CompressedPieceDone, piece,
                            sparse->head.params.startSector + g, Markers(sparse));
      return;
   }
   uint8_t async = 0;
   ObjLib_IsHandleAsync(sparse->handle, &async);
   if (async) {
      Log("RUVEDOD-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n",
          NameOf(sparse));
      FinishPiece(piece, RUVEDOD_RDONLY);
      return;
   }
   Rewrite *w = static_cast<Rewrite *>(Mem_CallocOrPanic(1, sizeof *w));
   w->piece = piece;
   w->recordSector = gte;
   w->grain = static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(md->grainSize * kSector));
   struct iovec whole = {w->grain, md->grainSize * kSector};
   Compression_ReadGrain(sparse->compression, sparse->keyedData, sparse->handle, &whole, 1, gte,
                         md->grainSize, sparse->endSector, &w->recordSectors, 0,
                         md->grainSize * kSector, RewriteReadDone, w,
                         sparse->head.params.startSector + g, Markers(sparse));
}

/* ---- New grain tables ---------------------------------------------------------------- */

struct NewGT {
   Piece *piece;
   uint32_t k;
   uint64_t position;
   struct iovec vec;
};

void NewGTWritten(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   NewGT *n = static_cast<NewGT *>(clientData);
   Piece *piece = n->piece;
   SparseExtent *sparse = piece->sparse;
   GrainMetadata *md = sparse->grainMD;
   const uint32_t k = n->k;
   const uint64_t position = n->position;
   Mem_Free(n);
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   if (RuveDod_IsSuccess(error) && bytes != md->gtBytes) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_WRITEEOF);
   }
   if (RuveDod_IsSuccess(error)) {
      Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : GT #%d created\n", NameOf(sparse), k);
      error = SparseUtil_MarkUnclean(sparse);
   } else {
      Log("RUVEDOD-SPARSE: \"%s\" : failed to create GT #%d.\n", NameOf(sparse), k);
   }
   if (RuveDod_IsSuccess(error)) {
      md->gd[k] = static_cast<uint32_t>(position);
      error = SparseExtentRWGD(sparse, false, false, md->gd);
      if (RuveDod_IsSuccess(error)) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: GD written to disk. (%I64u bytesProcessed)\n",
                   static_cast<uint64_t>(md->numGTs) * 4);
      } else {
         Log("RUVEDOD-SPARSE: \"%s\" : failed to write GD to disk. %I64u byte(s) processed. %s "
             "(%I64x).\n",
             NameOf(sparse), static_cast<uint64_t>(0), RuveDod_Err2String(error),
             static_cast<uint64_t>(error));
         md->gd[k] = 0;
      }
   }
   GTCache *gtCache = md->gtCache;
   if (RuveDod_IsSuccess(error)) {
      GTCache_SetLoaded(gtCache, k, true);
      GCache_Unref(gtCache->cache, k);
      Redrive(piece);
   } else {
      GTCache_Forget(gtCache, k);
      FinishPiece(piece, error);
   }
   GTCache_FireWaiters(gtCache, k, error);
}

/*
 * Appends a zeroed table for k, then points the directory at it. The table is written plain,
 * like every other table I/O. Until both are on disk the table counts as being loaded, so
 * other requests for it wait.
 */
void CreateGT(Piece *piece, uint32_t k)
{
   SparseExtent *sparse = piece->sparse;
   GrainMetadata *md = sparse->grainMD;
   if (sparse->handle == 0) {
      Log("RUVEDOD-SPARSE: Obj handle closed unexpectedly at %s\n", "SparseExtentGrowDisk");
      FinishPiece(piece, SparseExtentClosedHandleError());
      return;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: Creating GT #%d.\n", k);
   uint8_t *buffer = GCache_Add(md->gtCache->cache, k);
   GTCache_SetLoaded(md->gtCache, k, false);
   const uint64_t gtSectors = (md->gtBytes + kSector - 1) / kSector;
   uint64_t position = 0;
   RuveDodError taken = TakeSectors(sparse, gtSectors, &position);
   if (!RuveDod_IsSuccess(taken)) {
      GTCache_Forget(md->gtCache, k);
      FinishPiece(piece, taken);
      GTCache_FireWaiters(md->gtCache, k, taken);
      return;
   }
   Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE: \"%s\" : Growing disk by %I64u sectors.\n",
             NameOf(sparse), gtSectors);
   NewGT *n = static_cast<NewGT *>(Mem_CallocOrPanic(1, sizeof *n));
   *n = {piece, k, position, {buffer, md->gtBytes}};
   RuveDodCryptoRWv(nullptr, sparse->handle, false, &n->vec, 1, position * kSector,
                    md->gtBytes, 0, NewGTWritten, n);
}

/* ---- DoRWv --------------------------------------------------------------------------- */

/* Zeros into a read of grains that are not this extent's (a caller that did not ask RWv). */
void ZeroRead(Piece *piece)
{
   IOV_ZeroFill(piece->iov);
   FinishPiece(piece, RUVEDOD_SUCCESS);
}


void GrainIODone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   DiskLinkIOChild *child = static_cast<DiskLinkIOChild *>(clientData);
   RuveDodIOCompletion *parent = child->parent;
   const uint64_t wanted = child->bytes;
   DiskLinkIOCompletionFreeChild(child);
   RuveDodError error = RuveDod_MakeErrorFromObjLib(result);
   if (RuveDod_IsSuccess(error) && bytes != wanted) {
      error = RuveDod_MakeErrorFromObjLib(OBJLIB_READEOF);
   }
   DiskLinkIOCompletionDone(parent, wanted, error);
}

/*
 * The common case of an uncompressed extent: the whole request lies in allocated grains back
 * to back in the file, none of them busy. It goes to the file as it is; true when it went.
 */
bool DirectGrainIO(SparseExtent *sparse, IOVector *iov, RuveDodIOCompletion *completion)
{
   GrainMetadata *md = sparse->grainMD;
   const uint64_t s = iov->startSector;
   const uint32_t k = static_cast<uint32_t>(s / Coverage(md));
   uint32_t state;
   if (Compressed(sparse) || sparse->handle == 0 || k >= md->numGTs || md->gd[k] == 0 ||
       SparseGrainLookup(md, s, &state) != GTCACHE_LOADED || state != SPARSE_GRAIN_ALLOCATED) {
      return false;
   }
   const bool coalesce = RuveDodLibSettings.coalesceGrains != 0;
   if (RunLength(sparse, completion, s, iov->numSectors, coalesce, &state) != iov->numSectors) {
      return false;
   }
   const uint64_t g = s / md->grainSize * md->grainSize;
   const uint64_t gEnd =
      (s + iov->numSectors + md->grainSize - 1) / md->grainSize * md->grainSize;
   if (md->busy != nullptr && FindBusy(md, g, gEnd - g) != nullptr) {
      return false;
   }
   const uint32_t gte =
      SparseGetGTE(md, k, static_cast<uint32_t>((s / md->grainSize) % md->numGTEsPerGT));
   if (GrainsOnMetadata(sparse, s, iov->numSectors, gte)) {
      return false;  /* the piece path refuses it */
   }
   DiskLinkIOChild *child = DiskLinkIOCompletionNew(completion, iov->numBytes);
   RuveDodCryptoRWv(sparse->keyedData, sparse->handle, iov->read != 0, iov->entries,
                    iov->numEntries, (gte + s % md->grainSize) * kSector, iov->numBytes,
                    sparse->head.params.startSector + s, GrainIODone, child);
   return true;
}

void DoRWvInto(SparseExtent *sparse, DiskChain *chain, IOVector *iov,
               RuveDodIOCompletion *completion, uint32_t rwFlags)
{
   GrainMetadata *md = sparse->grainMD;
   if (DirectGrainIO(sparse, iov, completion)) {
      return;
   }
   IOVector *rest = IOV_Clone(iov);
   bool coalesce = RuveDodLibSettings.coalesceGrains != 0 && !Compressed(sparse);
   while (rest->numSectors > 0) {
      const uint64_t s = rest->startSector;
      const uint32_t k = static_cast<uint32_t>(s / Coverage(md));
      if (k >= md->numGTs) {
         Piece *piece = NewPiece(completion, IOV_SplitFront(rest, rest->numSectors, kSector), sparse,
                                 nullptr, chain, nullptr, rwFlags, PIECE_DORWV);
         if (piece->iov->read) {
            ZeroRead(piece);
         } else {
            FinishPiece(piece, RUVEDOD_OUTOFRANGE);
         }
         continue;
      }
      uint32_t status = GTCACHE_ABSENT;
      const bool unallocated = md->gd[k] == 0 && !GCache_Contains(md->gtCache->cache, k);
      if (!unallocated) {
         uint32_t ignored;
         status = SparseGrainLookup(md, s, &ignored);
      }
      if (unallocated || status != GTCACHE_LOADED) {
         /* The piece to the table's end creates the table, loads it or waits for it. */
         Piece *piece = NewPiece(completion,
                                 IOV_SplitFront(rest, ToGTEnd(md, s, rest->numSectors), kSector),
                                 sparse, nullptr, chain, nullptr, rwFlags, PIECE_DORWV);
         if (unallocated) {
            if (piece->iov->read) {
               ZeroRead(piece);
            } else {
               CreateGT(piece, k);
            }
         } else if (status == GTCACHE_ABSENT) {
            SparseExtentLoadGT(sparse, k, RedriveAfterLoad, piece);
         } else {
            GTCache_AddWaiter(md->gtCache, k, RedriveAfterLoad, piece);
         }
         continue;
      }
      uint32_t state;
      uint64_t run = RunLength(sparse, completion, s, rest->numSectors, coalesce, &state);
      const uint64_t g = s / md->grainSize * md->grainSize;
      const uint64_t gEnd = (s + run + md->grainSize - 1) / md->grainSize * md->grainSize;
      SparseBusyRange *busy = FindBusy(md, g, gEnd - g);
      if (busy != nullptr) {
         Log_Level(SPARSE_LOG_CHANNEL, "RUVEDOD-SPARSE:### busy grains: %I64u %I64u\n", g, gEnd - g);
         if (coalesce) {
            coalesce = false;
            continue;
         }
         Park(busy, NewPiece(completion, IOV_SplitFront(rest, run, kSector), sparse, nullptr, chain,
                             nullptr, rwFlags, PIECE_DORWV));
         continue;
      }
      Piece *piece = NewPiece(completion, IOV_SplitFront(rest, run, kSector), sparse, nullptr,
                              chain, nullptr, rwFlags, PIECE_DORWV);
      if (state == SPARSE_GRAIN_ALLOCATED) {
         GrainIO(piece, SparseGetGTE(md, k, static_cast<uint32_t>((s / md->grainSize) %
                                                                  md->numGTEsPerGT)));
         continue;
      }
      if (piece->iov->read) {
         ZeroRead(piece);
         continue;
      }
      const uint64_t grains = (gEnd - g) / md->grainSize;
      SetBusy(md, g, gEnd - g);
      Allocation *a = NewAllocation(piece, g, grains);
      if (state == SPARSE_GRAIN_ZERO || chain == nullptr) {
         const uint64_t headBytes = (s - g) * kSector;
         const uint64_t tailBytes = (gEnd - s - run) * kSector;
         AllocateGrains(a, ZeroPad(a, 0, headBytes), headBytes, piece->iov, ZeroPad(a, 1, tailBytes),
                        tailBytes);
      } else if (chain == kInternalCopy) {
         AllocateGrains(a, nullptr, 0, piece->iov, nullptr, 0);
      } else {
         WriteWithParent(piece, a, chain);
      }
   }
   IOV_Free(rest);
}

void Redrive(Piece *piece)
{
   SparseExtent *sparse = piece->sparse;
   /* The piece's bytes are reported by the new pieces; its own record just forwards them. */
   if (piece->kind == PIECE_RWV) {
      /* Taken first: a request that completes in the call frees the piece. The vector goes
       * with the request, as every RWv takes it. */
      const uint64_t bytes = piece->bytes;
      IOVector *iov = piece->iov;
      piece->iov = nullptr;
      const RuveDodError result = SparseExtentRWv(&sparse->head, piece->link, piece->chain, iov,
                                                  &piece->completion, piece->hook,
                                                  piece->rwFlags);
      Settle(&piece->completion, bytes, result);
   } else {
      DoRWvInto(sparse, piece->chain, piece->iov, &piece->completion, piece->rwFlags);
   }
}

} // namespace

extern "C" RuveDodError SparseExtentDoRWv(Extent *extent, DiskChain *chain, IOVector *iov,
                                          RuveDodIOCompletion *completion, uint32_t rwFlags)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   if (sparse->grainMD == nullptr) {
      return RUVEDOD_NOIO;
   }
   if (sparse->handle == 0) {
      return SparseExtentClosedHandleError();
   }
   if (iov->numSectors == 0) {
      DiskLinkIOCompletionDone(completion, 0, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   DoRWvInto(sparse, chain, iov, completion, rwFlags);
   return RUVEDOD_ASYNC;
}
