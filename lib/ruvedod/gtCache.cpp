/*
 * Grain metadata of hosted sparse extents. Until the table cache comes, an open extent keeps
 * no grain metadata and has no table changes to write.
 */
#include "ruvedod/gtCache.h"

#include "ruvedod/sparse.h"

extern "C" {

RuveDodError SparseExtentInitGrainMD(SparseExtent *sparse)
{
   sparse->grainMD = nullptr;
   return RUVEDOD_SUCCESS;
}

void SparseExtentFreeGrainMD(SparseExtent *sparse)
{
   sparse->grainMD = nullptr;
}

RuveDodError SparseExtentFlushTableChanges(SparseExtent *, bool)
{
   return RUVEDOD_SUCCESS;
}

uint8_t SparseExtentWaitForIO(Extent *)
{
   return 0;
}

RuveDodError SparseExtentSetPerformanceHint(Extent *extent, uint32_t)
{
   return SparseExtentOf(extent)->handle != 0 ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

void SparseExtentPoll(Extent *)
{
}

} // extern "C"
