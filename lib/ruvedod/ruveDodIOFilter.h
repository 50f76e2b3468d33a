/*
 * I/O filters of a disk. This platform has no I/O filter framework.
 */
#pragma once

#include "ruvedod/ruveDod.h"

struct DiskChainInfo;

extern "C" {
RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo);
void RuveDodVDFMShutdown(DiskHandle handle);
bool RuveDodVDFMFiltersAttached(DiskHandle handle);
}
