/*
 * I/O filters: without a filter framework nothing is ever attached.
 */
#include "ruvedod/ruveDodIOFilter.h"

extern "C" {

RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo) {
   (void)handle;
   (void)chainInfo;
   return RUVEDOD_SUCCESS;
}

void RuveDodVDFMShutdown(DiskHandle handle) {
   (void)handle;
}

bool RuveDodVDFMFiltersAttached(DiskHandle handle) {
   (void)handle;
   return false;
}

/* No filter is ever attached on this platform: there is nothing to detach or attach. */
RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently) {
   (void)permanently;
   return handle != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

RuveDodError RuveDod_VDFMFilterAttachAll(DiskHandle handle, RuveDodInfo *info) {
   (void)info;
   return handle != nullptr ? RUVEDOD_SUCCESS : RUVEDOD_INVAL;
}

} // extern "C"
