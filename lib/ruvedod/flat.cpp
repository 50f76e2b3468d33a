/*
 * Flat extents: a run of sectors stored contiguously in a file or on a host drive.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"
#include "ruvedod/flatCommon.h"

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({1, 2, 4, 5, 6, 8, 9, 11, 12, 22, 23, 28, 29, 30});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("flat"), own);
   t.Create = FlatCommonExtentCreate;
   return t;
}

} // namespace

const ExtentInterface FlatExtentInterface = Table();
