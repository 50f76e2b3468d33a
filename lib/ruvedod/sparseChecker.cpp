/*
 * The checker of current-format sparse extents. Until it is built it finds nothing, so no
 * repair state is ever handed out.
 */
#include "ruvedod/sparseChecker.h"

#include "ruvedod/sparse.h"

extern "C" {

RuveDodError SparseChecker_Check(SparseExtent *sparse, bool, RuveDodCheckSummary *, void **state)
{
   *state = nullptr;
   return sparse->handle != 0 ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError SparseChecker_Repair(SparseExtent *, void *)
{
   return RUVEDOD_SUCCESS;
}

void SparseChecker_FreeState(void *)
{
}

} // extern "C"
