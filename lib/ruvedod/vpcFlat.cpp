/*
 * VHD fixed extents.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("vpcFlat"),
                                          ExtentSlotList({1, 2, 3, 4, 11, 12, 20, 22, 28, 29, 30}));
   return t;
}

} // namespace

const ExtentInterface VpcFlatExtentInterface = Table();
