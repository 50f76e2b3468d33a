/*
 * The small maintenance operations of a link, each fanned out to the link's extents in order:
 * reclaimable sectors, performance hints, grain invalidation, and the pass-through operations
 * that only the first extent answers.
 */
#include "ruvedod/link.h"

#include "ruvedod/extent.h"
#include "ruvedod/ruveDod.h"

namespace {

// Carries out link operations by calling optional slots in the ops tables of the extents, so they
// differ mainly in what an empty slot means. The sum, the hint and the callback pass over such an
// extent, invalidation stops with NOTSUPPORTED, and the first-extent calls answer
// UNSUPPORTEDFEATURE. Nothing is kept here between calls.
bool NoIOOrReadOnly(const DiskLink *link)
{
   return (link->openFlags & (RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY)) != 0;
}

// Null stands for a link without extents, which both callers turn into INVAL.
Extent *FirstExtent(const DiskLink *link)
{
   return link->extents != nullptr ? link->extents->extent : nullptr;
}

} // namespace

extern "C" {

uint8_t DiskLinkGetReclaimableSectors(uint32_t purpose, DiskLink *link, uint64_t startSector,
                                      uint64_t numSectors, uint64_t *reclaimable)
{
   // Purpose 0 alone is refused on a no-I/O or read-only link. This return leaves *reclaimable
   // unwritten, so a caller must test the result before using the sum.
   if (purpose == 0 && NoIOOrReadOnly(link)) {
      return 0;
   }
   uint64_t sum = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      // Reset for each extent, so one without the slot adds nothing: 100, no slot and 50 give 150.
      uint64_t part = 0;
      if (extent->ops->GetReclaimableSectors != nullptr) {
         (void)extent->ops->GetReclaimableSectors(purpose, extent, startSector, numSectors, &part);
      }
      sum += part;
   }
   *reclaimable = sum;
   return 1;
}

RuveDodError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint)
{
   RuveDodError err = RUVEDOD_SUCCESS;
   // The first error ends the walk and is returned; extents before it have already been given the
   // hint.
   for (ExtentListNode *node = link->extents; node != nullptr && err == RUVEDOD_SUCCESS;
        node = node->next) {
      if (node->extent->ops->SetPerformanceHint != nullptr) {
         err = node->extent->ops->SetPerformanceHint(node->extent, hint);
      }
   }
   return err;
}

RuveDodError DiskLinkInvalidateGrains(DiskLink *link, uint64_t grainSectors,
                                      RuveDodProgressRecord *progress, BitVector *grains)
{
   if (NoIOOrReadOnly(link)) {
      return RUVEDOD_INVAL;
   }
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      // Checked extent by extent during the walk, so earlier extents may already have been
      // invalidated when this returns.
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

RuveDodError DiskLinkGetExtentInfo39(DiskLink *link, void *record32)
{
   Extent *extent = FirstExtent(link);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   return extent->ops->GetInfo39 != nullptr ? extent->ops->GetInfo39(extent, record32)
                                            : RUVEDOD_UNSUPPORTEDFEATURE;
}

RuveDodError DiskLinkExtentOp41(DiskLink *link, void *arg)
{
   Extent *extent = FirstExtent(link);
   if (extent == nullptr) {
      return RUVEDOD_INVAL;
   }
   return extent->ops->Op41 != nullptr ? extent->ops->Op41(extent, arg)
                                       : RUVEDOD_UNSUPPORTEDFEATURE;
}

RuveDodError DiskLinkSetCallback(DiskLink *link, uint32_t arg1, uint64_t arg2)
{
   // Unlike the hint walk, this one goes on to the end of the list whatever an extent returns.
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      if (node->extent->ops->SetCallback != nullptr) {
         (void)node->extent->ops->SetCallback(node->extent, arg1, arg2);
      }
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
