/*
 * VHD dynamic and differencing extents.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({1, 2, 3, 4, 11, 12, 20, 22, 23, 26, 29, 30});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("vpcSparse"), own);
   t.CloneFileCopy = nullptr;
   return t;
}

} // namespace

const ExtentInterface VpcSparseExtentInterface = Table();

/* No file is taken for a dynamic VHD until the format can be read. */
extern "C" bool VpcSparseExtentIsVpcSparse(uint32_t)
{
   return false;
}
