/*
 * Block tracking. Change tracking is not built yet: no tracker is ever attached.
 */
#include "ruvedod/ruveDodBlockTrack.h"

extern "C" {

RuveDodError RuveDodBlockTrackResume(DiskHandle handle, const char *path, uint32_t flags,
                                     DiskChainInfo *chainInfo) {
   (void)handle;
   (void)path;
   (void)flags;
   (void)chainInfo;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodBlockTrackStop(DiskHandle handle, uint32_t mode) {
   (void)handle;
   (void)mode;
   return RUVEDOD_SUCCESS;
}

} // extern "C"
