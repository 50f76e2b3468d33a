/*
 * Grain I/O of hosted sparse extents. Until it comes, an open extent refuses reads and writes.
 */
#include "ruvedod/sparse.h"

extern "C" {

RuveDodError SparseExtentRWv(Extent *, DiskLink *, DiskChain *, IOVector *,
                             RuveDodIOCompletion *, ChainIOHook *, uint32_t)
{
   return RUVEDOD_NOTSUPPORTED;
}

RuveDodError SparseExtentDoRWv(Extent *, DiskChain *, IOVector *, RuveDodIOCompletion *,
                               uint32_t)
{
   return RUVEDOD_NOTSUPPORTED;
}

} // extern "C"
