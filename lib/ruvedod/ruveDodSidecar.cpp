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

} // extern "C"
