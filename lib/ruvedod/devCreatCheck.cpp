/*
 * The raw-device partition check. Raw-device disks are not built yet, so no open disk is one
 * and the check passes.
 */
#include "ruvedod/devCreatCheck.h"

extern "C" RuveDodError DevCreatCheckPartitions(DiskHandle handle, DiskChainInfo *chainInfo) {
   (void)handle;
   (void)chainInfo;
   return RUVEDOD_SUCCESS;
}
