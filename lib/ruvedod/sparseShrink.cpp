/*
 * Defragment, shrink and grain invalidation of hosted sparse extents. Until they are built,
 * none of them is offered and no sector is reported reclaimable.
 */
#include "ruvedod/sparse.h"

extern "C" {

RuveDodError SparseExtentDefragment(Extent *, RuveDodIOCompletion *, RuveDodProgressRecord *,
                                    const char *)
{
   return RUVEDOD_NOTSUPPORTED;
}

RuveDodError SparseExtentShrink(Extent *, RuveDodIOCompletion *, RuveDodProgressRecord *,
                                uint8_t, uint32_t, const char *)
{
   return RUVEDOD_NOTSUPPORTED;
}

uint8_t SparseExtentGetReclaimableSectors(uint32_t, Extent *, uint64_t, uint64_t,
                                          uint64_t *reclaimable)
{
   if (reclaimable != nullptr) {
      *reclaimable = 0;
   }
   return 0;
}

RuveDodError SparseExtentInvalidateGrains(Extent *, uint64_t, RuveDodProgressRecord *,
                                          BitVector *)
{
   return RUVEDOD_NOTSUPPORTED;
}

} // extern "C"
