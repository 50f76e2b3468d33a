/*
 * Following a grown disk: a larger block size when the map would exceed its class's bound,
 * the body reblocked to it (each new entry the largest of the k old entries it covers), and
 * the header rewritten under a new epoch.
 *
 * After the header write the newest epoch (emptied by the flush that began the resize) is
 * replaced by one numbered with the new epoch on disk, so that the writes that follow are
 * stamped above the header's epoch.
 */
#include <cstring>

#include <smmintrin.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/tracking/changeBitmap.h"
#include "ruvedod/tracking/changeTrackerInt.h"

namespace {

uint32_t ScalarMax(const uint32_t *in, uint32_t k) {
   uint32_t m = 0;
   for (uint32_t j = 0; j < k; j++) {
      m = in[j] > m ? in[j] : m;
   }
   return m;
}

__attribute__((target("sse4.1"))) void VectorMaxGroups(const uint32_t *in, uint32_t *out,
                                                       uint32_t n, uint32_t k) {
   for (uint32_t i = 0; i < n; i++) {
      const uint32_t *group = in + static_cast<uint64_t>(i) * k;
      __m128i m = _mm_setzero_si128();
      uint32_t j = 0;
      for (; j + 4 <= k; j += 4) {
         m = _mm_max_epu32(m, _mm_loadu_si128(reinterpret_cast<const __m128i *>(group + j)));
      }
      m = _mm_max_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
      m = _mm_max_epu32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
      const uint32_t head = static_cast<uint32_t>(_mm_cvtsi128_si32(m));
      const uint32_t tail = ScalarMax(group + j, k - j);
      out[i] = head > tail ? head : tail;
   }
}

/* Re-marks an epoch's blocks under a block size k times larger. */
struct ReblockContext {
   HierBitmap *target;
   uint32_t k;
   int rc;
};

bool ReblockRun(void *context, uint32_t first, uint32_t last) {
   ReblockContext *c = static_cast<ReblockContext *>(context);
   c->rc = HierBitmap_SetRange(c->target, first / c->k, last / c->k);
   return c->rc == HIERBITMAP_OK;
}

/*
 * The bitmaps of a tracker without a file are its only record of the writes, so they follow
 * the new block size: a bit left under the old size would name another region of the disk.
 */
uint32_t ReblockEpochs(ChangeTracker *tracker, uint32_t k) {
   for (ChangeTrackerEpoch *e = tracker->epochs; e != nullptr; e = e->older) {
      HierBitmap *reblocked = nullptr;
      if (HierBitmap_Create(&reblocked, HIERBITMAP_FLAG_FULL_ON_NOMEM) != HIERBITMAP_OK) {
         return CTK_NOMEM;
      }
      ReblockContext context = {reblocked, k, HIERBITMAP_OK};
      const int rc = HierBitmap_ForEachSet(e->bitmap, 0, HIERBITMAP_TOTAL_BITS - 1, ReblockRun,
                                           &context);
      if (rc != HIERBITMAP_OK) {
         HierBitmap_Destroy(reblocked);
         return CTK_INVALID;
      }
      HierBitmap_Destroy(e->bitmap);
      e->bitmap = reblocked;
      e->count = reblocked->setCount;
   }
   return CTK_OK;
}

} // namespace

extern "C" {

void ChangeTrackerMaxGroups(const uint32_t *in, uint32_t *out, uint32_t n, uint32_t k,
                            bool allowVector) {
   if (allowVector && k >= 8 && __builtin_cpu_supports("sse4.1")) {
      VectorMaxGroups(in, out, n, k);
      return;
   }
   for (uint32_t i = 0; i < n; i++) {
      out[i] = ScalarMax(in + static_cast<uint64_t>(i) * k, k);
   }
}

uint32_t ChangeTrackerReblock(ChangeTracker *tracker, uint64_t newBlockSize) {
   const uint32_t k = static_cast<uint32_t>(newBlockSize / tracker->blockSize);
   const uint64_t groupEntries = static_cast<uint64_t>(k) * CTK_SLICE_BLOCKS;
   uint32_t *work = static_cast<uint32_t *>(Mem_MallocOrPanic(4 * groupEntries));
   uint32_t *out = static_cast<uint32_t *>(Mem_MallocOrPanic(4 * CTK_SLICE_BLOCKS));
   const uint64_t oldBlocks = tracker->numBlocks;
   uint64_t groups = 0;
   uint32_t err = CTK_OK;
   for (uint64_t first = 0; first < oldBlocks && err == CTK_OK; first += groupEntries) {
      const uint64_t present = oldBlocks - first < groupEntries ? oldBlocks - first : groupEntries;
      memset(work, 0, 4 * groupEntries);
      err = ChangeTrackerRead(tracker, work, static_cast<uint32_t>(4 * present),
                              CTK_HEADER_SIZE + 4 * first);
      if (err == CTK_OK) {
         ChangeTrackerMaxGroups(work, out, CTK_SLICE_BLOCKS, k, true);
         err = ChangeTrackerWrite(tracker, out, 4 * CTK_SLICE_BLOCKS,
                                  CTK_HEADER_SIZE + 4 * (first / k));
      }
      groups++;
   }
   memset(out, 0, 4 * CTK_SLICE_BLOCKS);
   for (uint64_t first = groups * CTK_SLICE_BLOCKS; first < oldBlocks && err == CTK_OK;
        first += CTK_SLICE_BLOCKS) {
      const uint64_t n = oldBlocks - first < CTK_SLICE_BLOCKS ? oldBlocks - first
                                                              : CTK_SLICE_BLOCKS;
      err = ChangeTrackerWrite(tracker, out, static_cast<uint32_t>(4 * n),
                               CTK_HEADER_SIZE + 4 * first);
   }
   Mem_Free(work);
   Mem_Free(out);
   return err;
}

uint32_t ChangeTracker_Resize(ChangeTracker *tracker, uint64_t newCapacity) {
   if (tracker == nullptr) {
      return CTK_NOTRACKING;
   }
   const bool hasFile = tracker->path != nullptr && FileIO_IsValid(&tracker->fd);
   if (hasFile && tracker->readOnly) {
      return CTK_NEEDRESIZE;  /* a read-only file is never rewritten */
   }
   uint32_t err = CTK_OK;
   if (hasFile) {
      err = ChangeTrackerFlush(tracker, false);
      if (err != CTK_OK) {
         return err;
      }
   }
   uint64_t blockSize = tracker->blockSize;
   while (!ChangeTrackerBlockSizeFits(newCapacity, blockSize, tracker->mapClass)) {
      blockSize *= 2;
   }
   const uint64_t newBlocks = newCapacity / blockSize + (newCapacity % blockSize != 0 ? 1 : 0);
   if (newBlocks > CTK_MAX_BLOCKS) {
      return CTK_MAPTOOBIG;
   }
   if (!hasFile) {
      if (blockSize > tracker->blockSize) {
         err = ReblockEpochs(tracker, static_cast<uint32_t>(blockSize / tracker->blockSize));
         if (err != CTK_OK) {
            return err;
         }
      }
      tracker->blockSize = blockSize;
      tracker->capacity = newCapacity;
      tracker->numBlocks = static_cast<uint32_t>(newBlocks);
      return CTK_OK;
   }
   if (blockSize > tracker->blockSize) {
      err = ChangeTrackerReblock(tracker, blockSize);
      if (err != CTK_OK) {
         Warning(CTK_LOG_PREFIX "Reblocking change info failed: %s.\n",
                 ChangeTracker_ErrorText(err));
         return err;
      }
      Log(CTK_LOG_PREFIX "Resized change tracking block size from %I64d to %I64d\n",
          tracker->blockSize, blockSize);
   }
   tracker->nextEpoch++;
   tracker->epochOnDisk = tracker->nextEpoch;
   tracker->lastChangeEpoch = tracker->nextEpoch;
   tracker->blockSize = blockSize;
   tracker->capacity = newCapacity;
   tracker->numBlocks = static_cast<uint32_t>(newBlocks);
   if (!FileIO_Truncate(&tracker->fd, CTK_HEADER_SIZE + 4 * newBlocks)) {
      Warning(CTK_LOG_PREFIX "%s: Could not extend tracking info to %d; invalidating.\n",
              "ChangeTracker_Resize", static_cast<int>(newBlocks));
      return CTK_IO;
   }
   err = ChangeTrackerWriteHeader(tracker, false);
   if (err != CTK_OK) {
      return err;
   }
   /* The newest epoch is empty after the flush above: renumber it by replacing it. */
   ChangeTrackerEpoch *stale = tracker->epochs;
   if (stale != nullptr) {
      tracker->epochs = stale->older;
      ChangeTrackerFreeEpoch(stale);
   }
   return ChangeTrackerPushEpoch(tracker);
}

} // extern "C"
