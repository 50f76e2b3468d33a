/*
 * Loading of one disk plug-in library. The plug-in interface is not built yet: nothing is
 * loaded and every library is refused as not supported.
 */
#include "ruvedod/ruveDodPlugin.h"

#include "base/log.h"
#include "ruvedod/ruveDodState.h"

extern "C" RuveDodError RuveDodLoadPluginLibrary(const char *path) {
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : Not loading plugin '%s'.\n", path);
   return RUVEDOD_NOTSUPPORTED;
}
