/*
 * The extent of a plug-in disk, made by the plug-in opener over an opened plug-in disk.
 */
#pragma once

#include <cstdint>

#include "ruvedod/interface/extent.h"
#include "ruvedod/plugins/ruveDodPlugin.h"

extern "C" {
/*
 * A new extent over the whole opened disk of the handle (type 24, read-write, from sector 0),
 * with extraSize spare bytes for the link. The handle stays its owner's.
 */
Extent *PluginExtentNew(RuveDodPluginHandle *handle, uint32_t openFlags, uint32_t extraSize);
/* The completion function handed to the plug-in's IO; data is the extent's request record. */
void PluginExtentIODone(void *completionData, uint32_t result);
}
