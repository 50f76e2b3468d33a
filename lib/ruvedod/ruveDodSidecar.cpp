/*
 * Sidecars. They are not built yet: a disk opens with no sidecar context.
 */
#include "ruvedod/ruveDodSidecar.h"

extern "C" {

RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force) {
   (void)handle;
   (void)force;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodSidecarExit(DiskHandle handle) {
   (void)handle;
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force) {
   const RuveDodError err = RuveDodSidecarExit(handle);
   return err != RUVEDOD_SUCCESS ? err : RuveDodSidecarInit(handle, force);
}

/* A disk has no sidecars yet, so a clone has none to copy. */
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent) {
   (void)progressFn;
   (void)progressData;
   (void)independent;
   return source != nullptr && destination != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

} // extern "C"
