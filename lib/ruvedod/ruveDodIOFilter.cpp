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

} // extern "C"
