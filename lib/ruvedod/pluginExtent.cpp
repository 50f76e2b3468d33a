/*
 * The extent of disks served by a transport plug-in; made by the plug-in opener, never by type.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("plugin"),
                                          ExtentSlotList({2, 4, 11, 22, 30}));
   t.Open = ExtentDefaultOpen;
   return t;
}

} // namespace

const ExtentInterface PluginExtentInterface = Table();

/* No plug-in claims a path until plug-in disks can be opened. */
extern "C" bool RuveDodPluginClaims(Descriptor *)
{
   return false;
}
