/*
 * Finding the plug-in that claims a path. No plug-in registers yet, so none claims one.
 */
#include "ruvedod/ruveDodPlugin.h"

extern "C" {

RuveDodPluginHandle *RuveDodPluginFind(const char *path)
{
   (void)path;
   return nullptr;
}

void RuveDodPluginRelease(RuveDodPluginHandle *handle)
{
   (void)handle;
}

} // extern "C"
