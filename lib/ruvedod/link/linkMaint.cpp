/*
 * The small maintenance operations of a link, each fanned out to the link's extents in order:
 * reclaimable sectors, performance hints, grain invalidation, and the pass-through operations
 * that only the first extent answers.
 */
#include "ruvedod/link/link.h"

#include <algorithm>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruveDod.h"

extern "C" {

// Builds the record behind one asynchronous link operation: the caller's done function, optional
// progress, and a completion expecting `bytes` in total. The completion sits inside the record and
// ends in DiskLinkAsyncOpDone, which frees both, so the caller of this function doesn't free the
// record itself.
DiskLinkAsyncOp *DiskLinkAsyncOpNew(uint64_t bytes, uint64_t work, DiskLinkProgressFn progressFn,
                                    void *progressData, DiskLinkDoneFn doneFn, void *doneData)
{
   DiskLinkAsyncOp *op = static_cast<DiskLinkAsyncOp *>(Mem_CallocOrPanic(1, sizeof *op));
   op->doneFn = doneFn;
   op->doneData = doneData;
   if (progressFn != nullptr) {
      op->progress =
         static_cast<RuveDodProgressRecord *>(Mem_CallocOrPanic(1, sizeof *op->progress));
      // At least 1, because `work` is 0 when nothing is reclaimable.
      op->progress->max = std::max<uint64_t>(work, 1);
      // A thousandth of the maximum: 50000 units give a step of 50, while 300 would divide down to
      // 0 and is raised to 1.
      op->progress->step = std::max<uint64_t>(op->progress->max / 1000, 1);
      op->progress->progressFn = progressFn;
      op->progress->progressData = progressData;
   }
   op->completion = {bytes, RUVEDOD_SUCCESS, DiskLinkAsyncOpDone, op, 0, 0, 0};
   return op;
}

// Ends an operation made by DiskLinkAsyncOpNew. The caller's function runs first, then the
// progress record and the operation go, along with the completion embedded in it; no pointer to
// any of them may be used afterwards.
void DiskLinkAsyncOpDone(void *record, RuveDodError error)
{
   DiskLinkAsyncOp *op = static_cast<DiskLinkAsyncOp *>(record);
   op->doneFn(op->doneData, error);
   Mem_Free(op->progress);
   Mem_Free(op);
}

// Splits a link-wide sector range over the extents it crosses. ASYNC means doneFn hears the
// result, possibly before this function returns; RDONLY and INVAL are returned directly and doneFn
// is not called for them. The completion expects numSectors * 512 bytes, so each part of the range
// has to be reported exactly once, by the extent or by this walk.
RuveDodError DiskLinkUnmap(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                           DiskLinkProgressFn progressFn, void *progressData,
                           DiskLinkDoneFn doneFn, void *doneData)
{
   if (DiskLinkIsNoIOOrReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   // An empty range succeeds even when startSector lies beyond the capacity, since this test comes
   // before the range check.
   if (numSectors == 0) {
      doneFn(doneData, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   /* Compared without a sum, which a huge count would wrap. */
   if (startSector >= link->capacity || numSectors > link->capacity - startSector) {
      Log("RUVEDOD-LINK  : Cannot unmap beyond disk size\n");
      return RUVEDOD_INVAL;
   }
   // Only sizes the progress scale; without a progress function the extents are not asked.
   uint64_t work = 0;
   if (progressFn != nullptr) {
      (void)DiskLinkGetReclaimableSectors(4, link, startSector, numSectors, &work);
   }
   DiskLinkAsyncOp *op =
      DiskLinkAsyncOpNew(numSectors * 512, work, progressFn, progressData, doneFn, doneData);
   /* Reports may finish the operation: nothing of it is touched after the last one. */
   RuveDodIOCompletion *completion = &op->completion;
   RuveDodProgressRecord *progress = op->progress;
   uint64_t extentStart = 0;
   uint64_t current = startSector;
   uint64_t left = numSectors;
   for (ExtentListNode *node = link->extents; node != nullptr && left != 0; node = node->next) {
      Extent *extent = node->extent;
      const uint64_t extentEnd = extentStart + extent->params.numSectors;
      // The extent ends before the range begins, so only the running start moves on.
      if (current >= extentEnd) {
         extentStart = extentEnd;
         continue;
      }
      // With extents of 100 and 200 sectors, a range of 50 from sector 80 gives the first extent
      // 20 sectors at its offset 80, then the second 30 at its offset 0.
      const uint64_t n = std::min(left, extentEnd - current);
      left -= n;
      const RuveDodError err =
         extent->ops->Unmap != nullptr
            ? extent->ops->Unmap(extent, current - extentStart, n, progress, completion)
            : RUVEDOD_NOTSUPPORTED;
      // Any answer but ASYNC, success included, means the extent will not report by itself, so its
      // bytes are counted here. An error does not stop the walk; the later extents are still
      // asked.
      if (err != RUVEDOD_ASYNC) {
         DiskLinkIOCompletionDone(completion, n * 512, err);
      }
      current += n;
      extentStart = extentEnd;
   }
   // Without this report the completion would stay short of its total and doneFn would not be
   // called.
   if (left != 0) {
      /* Extents shorter than the link's capacity: the rest cannot be unmapped. */
      DiskLinkIOCompletionDone(completion, left * 512, RUVEDOD_INVAL);
   }
   return RUVEDOD_ASYNC;
}

// Adds up what the extents report. It returns 0, leaving *reclaimable unwritten, only for purpose
// 0 on a link that is read-only or not open for IO; otherwise it returns 1.
uint8_t DiskLinkGetReclaimableSectors(uint32_t purpose, DiskLink *link, uint64_t startSector,
                                      uint64_t numSectors, uint64_t *reclaimable)
{
   if (purpose == 0 && DiskLinkIsNoIOOrReadOnly(link)) {
      return 0;
   }
   uint64_t sum = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      // Reset for each extent, so one without the operation adds nothing to the sum.
      uint64_t part = 0;
      if (extent->ops->GetReclaimableSectors != nullptr) {
         (void)extent->ops->GetReclaimableSectors(purpose, extent, startSector, numSectors, &part);
      }
      sum += part;
   }
   *reclaimable = sum;
   return 1;
}

// Stops at the first extent that fails and returns its error; extents before it have already taken
// the hint. An extent without the operation is skipped and does not count as a failure.
RuveDodError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint)
{
   RuveDodError err = RUVEDOD_SUCCESS;
   for (ExtentListNode *node = link->extents; node != nullptr && err == RUVEDOD_SUCCESS;
        node = node->next) {
      if (node->extent->ops->SetPerformanceHint != nullptr) {
         err = node->extent->ops->SetPerformanceHint(node->extent, hint);
      }
   }
   return err;
}

// Unlike the performance hint, a missing operation is an error here. The walk ends at the first
// failure, with the extents before it already invalidated, and the same progress record and grain
// vector are handed to each extent.
RuveDodError DiskLinkInvalidateGrains(DiskLink *link, uint64_t grainSectors,
                                      RuveDodProgressRecord *progress, BitVector *grains)
{
   if (DiskLinkIsNoIOOrReadOnly(link)) {
      return RUVEDOD_INVAL;
   }
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->InvalidateGrains == nullptr) {
         return RUVEDOD_NOTSUPPORTED;
      }
      RuveDodError err = extent->ops->InvalidateGrains(extent, grainSectors, progress, grains);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

// INVAL means the link has no extent; UNSUPPORTEDFEATURE means its first extent lacks the
// operation.
RuveDodError DiskLinkGetExtentOpaqueInfo(DiskLink *link, ExtentOpaqueInfo *info)
{
   Extent *extent = DiskLinkFirstExtent(link);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   return extent->ops->GetOpaqueInfo != nullptr ? extent->ops->GetOpaqueInfo(extent, info)
                                                : RUVEDOD_UNSUPPORTEDFEATURE;
}

RuveDodError DiskLinkExtentPrivateOp(DiskLink *link, void *arg)
{
   Extent *extent = DiskLinkFirstExtent(link);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   return extent->ops->PrivateOp != nullptr ? extent->ops->PrivateOp(extent, arg)
                                            : RUVEDOD_UNSUPPORTEDFEATURE;
}

// Best effort: extents without the operation are passed over, the answers of the others are
// dropped, and the result is SUCCESS in every case.
RuveDodError DiskLinkSetCallback(DiskLink *link, uint32_t arg1, uint64_t arg2)
{
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      if (node->extent->ops->SetCallback != nullptr) {
         (void)node->extent->ops->SetCallback(node->extent, arg1, arg2);
      }
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
