/*
 * I/O filters of a disk. This platform has no I/O filter framework.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct DiskChainInfo;

extern "C" {
RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo);
void RuveDodVDFMShutdown(DiskHandle handle);
bool RuveDodVDFMFiltersAttached(DiskHandle handle);
/* Detaches every filter; a handle without a filter context (every handle here) gives INVAL. */
RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently);
}
