/*
 * NAS clone offload plug-ins. None is loaded yet, so no plug-in claims a path.
 */
#include "ruvedod/nasPlugin.h"

extern "C" char *RuveDodNasPluginDisplayName(const char *path) {
   (void)path;
   return nullptr;
}

extern "C" bool RuveDodNasPluginClaims(const char *path) {
   (void)path;
   return false;
}
