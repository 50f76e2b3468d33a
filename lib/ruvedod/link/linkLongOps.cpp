/*
 * The long maintenance operations of a link, fanned out to its extents with one completion
 * that calls the caller's done function once: defragment, shrink and the extent operation
 * start; and the file copy between the extents of two links.
 *
 * Defragment and shrink count their completion in the extents' own sizes (GetInfo), which are
 * what each extent reports when it finishes; an extent that answers at once instead has its
 * bytes reported here with its answer. Every refusal goes to the done function too.
 */
#include "ruvedod/link/link.h"

#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruveDod.h"

namespace {

constexpr uint64_t kSector = 512;

bool HasParent(const DiskLink *link)
{
   return link->desc != nullptr && link->desc->parentCID != 0xFFFFFFFFu;
}

/* The size of an extent in sectors as its GetInfo gives it. */
RuveDodError ExtentSectors(Extent *extent, uint64_t *sectors)
{
   ExtentInfo *info = nullptr;
   RuveDodError result = extent->ops->GetInfo != nullptr ? extent->ops->GetInfo(extent, &info)
                                                         : RUVEDOD_NOTSUPPORTED;
   if (result == RUVEDOD_SUCCESS) {
      *sectors = info->numSectors;
   }
   ExtentFreeInfo(info);
   return result;
}

/* Every extent's size; the first failure is the result. */
RuveDodError Sizes(DiskLink *link, std::vector<uint64_t> *sizes, uint64_t *total)
{
   *total = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      uint64_t sectors = 0;
      RuveDodError result = ExtentSectors(node->extent, &sectors);
      if (result != RUVEDOD_SUCCESS) {
         return result;
      }
      sizes->push_back(sectors);
      *total += sectors;
   }
   return RUVEDOD_SUCCESS;
}

/*
 * Starts `start` on every extent with the completion. An extent that answers at once has its
 * bytes reported with its answer; when its size cannot be read, the bytes of it and of every
 * extent not started are reported and the walk stops.
 */
template <typename Start>
void FanOut(DiskLink *link, RuveDodIOCompletion *completion, const std::vector<uint64_t> &sizes,
            const char *sizeFailure, Start start)
{
   size_t j = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next, j++) {
      Extent *extent = node->extent;
      const RuveDodError answer = start(extent);
      if (answer == RUVEDOD_ASYNC) {
         continue;
      }
      uint64_t sectors = 0;
      const RuveDodError sized = ExtentSectors(extent, &sectors);
      if (sized == RUVEDOD_SUCCESS) {
         DiskLinkIOCompletionDone(completion, sectors * kSector, answer);
         continue;
      }
      Log("%s", sizeFailure);
      uint64_t rest = 0;
      for (size_t k = j; k < sizes.size(); k++) {
         rest += sizes[k];
      }
      /* Reported last: it may end the operation. */
      DiskLinkIOCompletionDone(completion, rest * kSector,
                               RuveDod_IsSuccess(answer) ? sized : answer);
      return;
   }
}

/* The extent operation start: every extent is one unit of the caller's completion. */
void StartOpUnitDone(void *clientData, RuveDodError error)
{
   DiskLinkIOCompletionDone(static_cast<RuveDodIOCompletion *>(clientData), 1, error);
}

} // namespace

extern "C" {

RuveDodError DiskLinkDefragment(DiskLink *link, RuveDodProgressRecord *progress,
                                DiskLinkDoneFn doneFn, void *doneData, const char *tmpDir)
{
   if (DiskLinkIsNoIOOrReadOnly(link)) {
      doneFn(doneData, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   std::vector<uint64_t> sizes;
   uint64_t total = 0;
   RuveDodError result = Sizes(link, &sizes, &total);
   if (result != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  :Failed to get extent info.\n");
      doneFn(doneData, result);
      return RUVEDOD_ASYNC;
   }
   if (total == 0) {
      doneFn(doneData, RUVEDOD_SUCCESS);
      return RUVEDOD_ASYNC;
   }
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *completion));
   *completion = {total * kSector, RUVEDOD_SUCCESS, doneFn, doneData, 1, 0, 0};
   FanOut(link, completion, sizes, "RUVEDOD-LINK  :Failed to get extent info.\n",
          [&](Extent *extent) {
             return extent->ops->Defragment != nullptr
                       ? extent->ops->Defragment(extent, completion, progress, tmpDir)
                       : RUVEDOD_NOTSUPPORTED;
          });
   return RUVEDOD_ASYNC;
}

RuveDodError DiskLinkShrink(DiskLink *link, DiskLinkProgressFn progressFn, void *progressData,
                            DiskLinkDoneFn doneFn, void *doneData, uint32_t mode,
                            const char *tmpDir)
{
   RuveDodError refusal = RUVEDOD_ASYNC;
   if (HasParent(link) && link->desc->kind == DESCRIPTOR_KIND_BIGCOW) {
      refusal = RUVEDOD_CANTSHRINK;
   } else if (DiskLinkIsNoIOOrReadOnly(link)) {
      refusal = RUVEDOD_RDONLY;
   } else if (link->capacity == 0) {
      refusal = RUVEDOD_SUCCESS;
   }
   std::vector<uint64_t> sizes;
   uint64_t total = 0;
   if (refusal == RUVEDOD_ASYNC) {
      const RuveDodError sized = Sizes(link, &sizes, &total);
      if (sized != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-LINK  :Failed to get info.\n");
         refusal = sized;
      } else if (total == 0) {
         refusal = RUVEDOD_SUCCESS;
      }
   }
   if (refusal != RUVEDOD_ASYNC) {
      doneFn(doneData, refusal);
      return RUVEDOD_ASYNC;
   }
   uint64_t work = 0;
   if (progressFn != nullptr) {
      (void)DiskLinkGetReclaimableSectors(1, link, 0, link->capacity, &work);
   }
   DiskLinkAsyncOp *op =
      DiskLinkAsyncOpNew(total * kSector, work, progressFn, progressData, doneFn, doneData);
   /* Reports may finish the operation: nothing of it is touched after the last one. */
   RuveDodIOCompletion *completion = &op->completion;
   RuveDodProgressRecord *progress = op->progress;
   const uint8_t hasParent = HasParent(link) ? 1 : 0;
   FanOut(link, completion, sizes, "RUVEDOD-LINK  :Failed to get info.\n",
          [&](Extent *extent) {
             return extent->ops->Shrink != nullptr
                       ? extent->ops->Shrink(extent, completion, progress, hasParent, mode,
                                             tmpDir)
                       : RUVEDOD_NOTSUPPORTED;
          });
   return RUVEDOD_ASYNC;
}

RuveDodError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, void *arg)
{
   static const char fn[] = "DiskLinkCloneFileCopy";
   if (((source->openFlags | destination->openFlags) & RUVEDOD_OPEN_NOIO) != 0) {
      Log("RUVEDOD-LINK  :%s: Link is not opened for IO\n", fn);
      return RUVEDOD_NOIO;
   }
   if ((destination->openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      Log("RUVEDOD-LINK  :%s: Destination link is opened in read-only mode\n", fn);
      return RUVEDOD_RDONLY;
   }
   const DiskLinkCloneFileCopyArgs none = {};
   const DiskLinkCloneFileCopyArgs *args =
      arg != nullptr ? static_cast<const DiskLinkCloneFileCopyArgs *>(arg) : &none;
   RuveDodError result = RUVEDOD_SUCCESS;
   for (ExtentListNode *s = source->extents, *d = destination->extents;
        s != nullptr && d != nullptr && result == RUVEDOD_SUCCESS; s = s->next, d = d->next) {
      Extent *extent = s->extent;
      /* The default of the tables stops the process: no format of this system copies. */
      const bool implemented = extent->ops->CloneFileCopy != nullptr &&
                               extent->ops->CloneFileCopy != ExtentDefaultNotImplemented;
      result = implemented
                  ? extent->ops->CloneFileCopy(extent, d->extent, 1, args->flag, args->value,
                                               args->first, args->second)
                  : RUVEDOD_NOTSUPPORTED;
   }
   return result;
}

/*
 * A multi-extent link counts one unit per extent, each extent reporting its own completion
 * record (with 0 bytes, as the extents' StartOp does) into one unit of the caller's; an extent
 * that refuses ends the walk with its answer, the units of the extents not started with it.
 */
RuveDodError DiskLinkStartExtentOp(DiskLink *link, DiskLinkDoneFn doneFn, void *doneData)
{
   uint64_t count = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      count++;
   }
   RuveDodIOCompletion *completion =
      static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *completion));
   *completion = {count + 1, RUVEDOD_SUCCESS, doneFn, doneData, 1, 0, 0};
   uint64_t left = count;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      RuveDodIOCompletion *unit =
         static_cast<RuveDodIOCompletion *>(Mem_CallocOrPanic(1, sizeof *unit));
      *unit = {0, RUVEDOD_SUCCESS, StartOpUnitDone, completion, 1, 0, 0};
      left--;
      const RuveDodError answer = extent->ops->StartOp != nullptr
                                     ? extent->ops->StartOp(extent, unit)
                                     : RUVEDOD_NOTSUPPORTED;
      if (answer == RUVEDOD_ASYNC) {
         continue;
      }
      DiskLinkIOCompletionDone(unit, 0, answer == RUVEDOD_SUCCESS ? RUVEDOD_SUCCESS : answer);
      if (answer != RUVEDOD_SUCCESS) {
         DiskLinkIOCompletionDone(completion, left, answer);
         left = 0;
         break;
      }
   }
   /* The guard unit: the callback runs after the walk, once every extent reported. */
   DiskLinkIOCompletionDone(completion, 1, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

} // extern "C"
