/*
 * The zero extent: reads as zeros, holds nothing.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("Zero"),
                                          ExtentSlotList({1, 2, 4, 8, 11, 30}));
   return t;
}

} // namespace

const ExtentInterface ZeroExtentInterface = Table();
