/*
 * Marking writes and stamping them into the file.
 *
 * A flush walks the epochs whose number is at least the epoch on disk (older ones are in the
 * file already) and stamps every block they hold with the next epoch number, in slices of
 * 16,384 blocks read, modified and written only when they hold a change. Then the header takes
 * the next epoch number as its epoch, and a non-final flush always takes the newest epoch out
 * and pushes a fresh one under the next number, even when nothing changed: otherwise the
 * newest epoch would fall below the epoch on disk and its writes would never be stamped.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/tracking/changeBitmap.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

/* What GetEpochNumber stamps into one slice. */
struct StampContext {
   uint32_t firstBlock;
   uint32_t *stamps;
   uint32_t nextEpoch;
   uint32_t epochNumber;
   uint32_t changed;
};

bool GetEpochNumber(void *context, uint32_t first, uint32_t last) {
   StampContext *c = static_cast<StampContext *>(context);
   Log_Level(RUVEDOD_LOG_VERBOSE, CTK_LOG_PREFIX "%s(epoch=%u, start=%I64u, end=%I64u)\n",
             "GetEpochNumber", c->epochNumber, static_cast<uint64_t>(first),
             static_cast<uint64_t>(last));
   /* Branch-free, so that the compiler can vectorise a fully marked slice. */
   uint32_t *stamps = c->stamps + (first - c->firstBlock);
   const uint32_t n = last - first + 1;
   const uint32_t next = c->nextEpoch;
   uint32_t changed = 0;
   for (uint32_t i = 0; i < n; i++) {
      const bool below = stamps[i] < next;
      changed += below ? 1 : 0;
      stamps[i] = below ? next : stamps[i];
   }
   c->changed += changed;
   return true;
}

uint32_t MergeInto(ChangeTrackerEpoch *target, const ChangeTrackerEpoch *source) {
   if (HierBitmap_Merge(target->bitmap, source->bitmap) != HIERBITMAP_OK) {
      Log(CTK_LOG_PREFIX "Failed to merge two bitmaps.\n");
      return CTK_INVALID;
   }
   target->count = target->bitmap->setCount;
   return CTK_OK;
}

} // namespace

extern "C" {

uint32_t ChangeTracker_SetChanged(ChangeTracker *tracker, uint64_t firstSector,
                                  uint64_t numSectors) {
   if (tracker == nullptr || tracker->epochs == nullptr || numSectors == 0 ||
       tracker->blockSize == 0) {
      return CTK_OK;
   }
   const uint64_t firstBlock = firstSector / tracker->blockSize;
   const uint64_t lastBlock = (firstSector + numSectors - 1) / tracker->blockSize;
   if (firstBlock >= HIERBITMAP_TOTAL_BITS) {
      return CTK_OK;  /* beyond every block a file can hold */
   }
   ChangeTrackerEpoch *epoch = tracker->epochs;
   const uint32_t last = lastBlock >= HIERBITMAP_TOTAL_BITS ? HIERBITMAP_TOTAL_BITS - 1
                                                            : static_cast<uint32_t>(lastBlock);
   if (HierBitmap_SetRange(epoch->bitmap, static_cast<uint32_t>(firstBlock), last) !=
       HIERBITMAP_OK) {
      Warning(CTK_LOG_PREFIX "Failed to set bits in the bitmap.\n");
   }
   epoch->count = epoch->bitmap->setCount;
   return CTK_OK;
}

uint32_t ChangeTrackerUpdateOnDisk(ChangeTracker *tracker, uint32_t firstBlock,
                                   uint32_t numBlocks, uint32_t *body, uint32_t *stamps,
                                   uint32_t *changed) {
   StampContext context = {firstBlock, stamps, tracker->nextEpoch, 0, 0};
   for (ChangeTrackerEpoch *e = tracker->epochs; e != nullptr && e->number >= tracker->epochOnDisk;
        e = e->older) {
      context.epochNumber = e->number;
      if (HierBitmap_ForEachSet(e->bitmap, firstBlock, firstBlock + numBlocks - 1,
                                GetEpochNumber, &context) != HIERBITMAP_OK) {
         Warning(CTK_LOG_PREFIX "Failed to traverse the extents of the bitmap.\n");
         return CTK_INVALID;
      }
   }
   *changed = context.changed;
   if (context.changed == 0) {
      return CTK_OK;
   }
   const uint64_t offset = CTK_HEADER_SIZE + 4 * static_cast<uint64_t>(firstBlock);
   uint32_t err = ChangeTrackerRead(tracker, body, 4 * numBlocks, offset);
   if (err != CTK_OK) {
      return err;
   }
   /* Some entry has a stamp, since a block was changed. The stamps are cleared on the way,
    * so the buffer is zero again for the next slice. */
   for (uint32_t i = 0; i < numBlocks; i++) {
      body[i] = stamps[i] != 0 ? stamps[i] : body[i];
      stamps[i] = 0;
   }
   return ChangeTrackerWrite(tracker, body, 4 * numBlocks, offset);
}

uint32_t ChangeTrackerFlush(ChangeTracker *tracker, bool final) {
   uint32_t *body = static_cast<uint32_t *>(Mem_MallocOrPanic(4 * CTK_SLICE_BLOCKS));
   uint32_t *stamps = static_cast<uint32_t *>(Mem_CallocOrPanic(CTK_SLICE_BLOCKS, 4));
   uint32_t changed = 0;
   uint32_t err = CTK_OK;
   for (uint32_t first = 0; first < tracker->numBlocks && err == CTK_OK;
        first += CTK_SLICE_BLOCKS) {
      const uint32_t n = tracker->numBlocks - first < CTK_SLICE_BLOCKS
                            ? tracker->numBlocks - first
                            : CTK_SLICE_BLOCKS;
      uint32_t sliceChanged = 0;
      err = ChangeTrackerUpdateOnDisk(tracker, first, n, body, stamps, &sliceChanged);
      changed += sliceChanged;
   }
   Mem_Free(body);
   Mem_Free(stamps);
   if (err != CTK_OK) {
      return err;
   }
   const uint32_t oldEpochOnDisk = tracker->epochOnDisk;
   const uint32_t oldLastChange = tracker->lastChangeEpoch;
   tracker->epochOnDisk = tracker->nextEpoch;
   if (changed != 0) {
      tracker->lastChangeEpoch = tracker->nextEpoch;
   }
   err = ChangeTrackerWriteHeader(tracker, final);
   if (err != CTK_OK) {
      tracker->epochOnDisk = oldEpochOnDisk;
      tracker->lastChangeEpoch = oldLastChange;
      return err;
   }
   if (!final && tracker->epochs != nullptr) {
      ChangeTrackerEpoch *taken = nullptr;
      (void)ChangeTrackerTakeChangesSince(tracker, tracker->changeUuid, tracker->epochs->number,
                                          &taken);
      ChangeTrackerFreeEpoch(taken);
   }
   return CTK_OK;
}

uint32_t ChangeTrackerFoldEpoch(ChangeTracker *tracker, ChangeTrackerEpoch *epoch) {
   ChangeTrackerEpoch *newer = nullptr;
   for (ChangeTrackerEpoch *e = tracker->epochs; e != epoch; e = e->older) {
      newer = e;
   }
   const uint32_t after = newer != nullptr ? newer->number : tracker->nextEpoch;
   uint32_t sum = epoch->count;
   if (after > tracker->epochOnDisk && epoch->older != nullptr) {
      const uint32_t err = MergeInto(epoch->older, epoch);
      if (err != CTK_OK) {
         return err;
      }
      sum += epoch->older->count;
   }
   epoch->foldedCount = sum;
   epoch->takenAtEpoch = tracker->nextEpoch;
   return CTK_OK;
}

uint32_t ChangeTrackerTakeChangesSince(ChangeTracker *tracker, const char *uuidText,
                                       uint32_t epochNumber, ChangeTrackerEpoch **out) {
   *out = nullptr;
   if (uuidText == nullptr ||
       strncmp(uuidText, tracker->changeUuid, CTK_UUID_TEXT_SIZE) != 0) {
      return CTK_INVALIDUUID;
   }
   ChangeTrackerEpoch **link = &tracker->epochs;
   while (*link != nullptr && (*link)->number != epochNumber) {
      link = &(*link)->older;
   }
   ChangeTrackerEpoch *epoch = *link;
   if (epoch == nullptr) {
      return CTK_INVALIDEPOCH;
   }
   uint32_t err = ChangeTrackerFoldEpoch(tracker, epoch);
   for (ChangeTrackerEpoch *e = tracker->epochs; e != epoch && err == CTK_OK; e = e->older) {
      err = MergeInto(epoch, e);
   }
   if (err != CTK_OK) {
      return err;
   }
   *link = epoch->older;
   epoch->older = nullptr;
   if (ChangeTrackerPushEpoch(tracker) != CTK_OK) {
      ChangeTrackerFreeEpoch(epoch);
      return CTK_NOMEM;
   }
   *out = epoch;
   return CTK_OK;
}

uint32_t ChangeTracker_Tick(ChangeTracker *tracker, bool force) {
   if (tracker == nullptr || tracker->readOnly || tracker->path == nullptr ||
       !FileIO_IsValid(&tracker->fd)) {
      return CTK_OK;
   }
   if (force) {
      Log(CTK_LOG_PREFIX "Forcing flush of change info for \"%s\".\n", tracker->path);
   } else {
      if (--tracker->flushCountdown != 0) {
         return CTK_OK;
      }
      Log(CTK_LOG_PREFIX "Periodic flush was triggered for \"%s\".\n", tracker->path);
   }
   tracker->flushCountdown = CTK_FLUSH_INTERVAL;
   return ChangeTrackerFlush(tracker, false);
}

} // extern "C"
