/*
 * Disk plug-ins: libraries loaded by name that serve disks of their own kinds.
 */
#pragma once

#include "ruvedod/ruveDodError.h"

struct RuveDodPluginHandle;

extern "C" {
/*
 * Loads the plug-ins of a path: a path that is not a directory is one plug-in and its result
 * is returned; every entry of a directory is loaded in listing order and their failures are
 * not reported. INVAL for NULL; a directory that cannot be listed loads nothing.
 */
RuveDodError RuveDodLoadPlugins(const char *path);
/* Loads one plug-in library. */
RuveDodError RuveDodLoadPluginLibrary(const char *path);
/*
 * The plug-in that claims a "<scheme>://" path, holding a reference until
 * RuveDodPluginRelease; NULL when no plug-in claims it.
 */
RuveDodPluginHandle *RuveDodPluginFind(const char *path);
void RuveDodPluginRelease(RuveDodPluginHandle *handle);
}
