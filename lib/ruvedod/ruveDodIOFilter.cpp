/*
 * I/O filters: without a filter framework nothing is ever attached.
 */
#include "ruvedod/ruveDodIOFilter.h"

#include "ruvedod/ruveDodState.h"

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

RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently) {
   (void)handle;
   (void)permanently;
   return RuveDod_IsInitialized() ? RUVEDOD_INVAL : RUVEDOD_NOINIT;
}

} // extern "C"
