/*
 * The checker of legacy sparse extents. Until it is built it finds nothing, so no repair
 * state is ever handed out.
 */
#include "ruvedod/sparse.h"
#include "ruvedod/sparseChecker.h"

extern "C" {

RuveDodError LegacyChecker_Check(SparseExtent *sparse, RuveDodCheckSummary *, void **state)
{
   *state = nullptr;
   return sparse->handle != 0 ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError LegacyChecker_Repair(SparseExtent *, void *)
{
   return RUVEDOD_SUCCESS;
}

void LegacyChecker_FreeState(void *)
{
}

} // extern "C"
