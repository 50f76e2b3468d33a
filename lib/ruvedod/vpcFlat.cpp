/*
 * VHD fixed extents.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("vpcFlat"),
                                          ExtentSlotList({1, 2, 3, 4, 11, 12, 20, 22, 28, 29, 30}));
   return t;
}

} // namespace

const ExtentInterface VpcFlatExtentInterface = Table();

/* No file is taken for a fixed VHD until the format can be read. */
extern "C" bool VpcFlatExtentIsVpcFlat(uint32_t)
{
   return false;
}
