/*
 * Hosted sparse extents (grain directories and tables in the extent file).
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/gtCache.h"
#include "ruvedod/sparse.h"

/* The first sector of a new extent's embedded descriptor area. */
uint64_t SparseExtentEmbeddedDescriptorSector(const ExtentCreateParam *param)
{
   return param->sparseLegacyType == RUVEDOD_SPARSE_NEW ? 1 : 5;
}

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("sparse"),
                                          ExtentSlots(1, 9) | ExtentSlots(11, 26) |
                                             ExtentSlots(28, 30));
   t.EmbeddedDescriptorSector = SparseExtentEmbeddedDescriptorSector;
   t.StartOp = ExtentDefaultNotSupported<Extent *, RuveDodIOCompletion *>;
   return t;
}

} // namespace

const ExtentInterface SparseExtentInterface = Table();

/* No file is taken for a hosted sparse extent until the format can be read. */
extern "C" bool SparseExtentIsLegacySparse(uint32_t, uint32_t *, uint32_t *)
{
   return false;
}

extern "C" bool SparseExtentGetDescriptorInfo(uint32_t, uint64_t, uint64_t *, uint64_t *,
                                              uint64_t *)
{
   return false;
}
