/*
 * Other vendors' backup images, read through their image libraries.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("v2i"),
                                          ExtentSlotList({1, 2, 4, 11, 30}));
   return t;
}

} // namespace

const ExtentInterface ThirdPartyExtentInterface = Table();
