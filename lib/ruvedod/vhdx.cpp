/*
 * VHDX extents.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("vhdx"),
                                          ExtentSlotList({1, 2, 3, 4, 11, 12, 20, 22, 29, 30}));
   t.GetInfo39 = nullptr;
   return t;
}

} // namespace

const ExtentInterface VhdxExtentInterface = Table();

/* No file is taken for VHDX until the format can be read. */
extern "C" bool VhdxExtentIsVhdxExtent(uint32_t)
{
   return false;
}
