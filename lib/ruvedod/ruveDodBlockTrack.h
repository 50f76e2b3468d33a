/*
 * Block tracking: the change tracker that an open disk carries.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct DiskChainInfo;

enum RuveDodBlockTrackStopMode : uint32_t {
   RUVEDOD_BLOCKTRACK_SUSPEND = 1, /* the tracker is closed, its file kept */
};

extern "C" {
/* Attaches the disk's tracker; nothing with one attached, OPEN_NOIO or OPEN_NOCHANGETRACK. */
RuveDodError RuveDodBlockTrackResume(DiskHandle handle, const char *path, uint32_t flags,
                                     DiskChainInfo *chainInfo);
RuveDodError RuveDodBlockTrackStop(DiskHandle handle, uint32_t mode);
}
