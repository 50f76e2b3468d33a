/*
 * I/O filters of a disk. This platform has no I/O filter framework.
 */
#pragma once

#include "ruvedod/ruveDod.h"

struct DiskChainInfo;
struct RuveDodInfo;

extern "C" {
RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo);
void RuveDodVDFMShutdown(DiskHandle handle);
bool RuveDodVDFMFiltersAttached(DiskHandle handle);
/* Detaches every filter of the handle, for a while unless permanently. */
RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently);
/* Attaches the filters the disk names again; info may be NULL. */
RuveDodError RuveDod_VDFMFilterAttachAll(DiskHandle handle, RuveDodInfo *info);
}
