/*
 * Release of a legacy disk information record.
 */
#include "ruvedod/base/legacyDiskInfo.h"

#include "base/utilMem.h"

extern "C" void RuveDodFreeLegacyDiskInfo(LegacyDiskInfo *info) {
   if (info == nullptr) {
      return;
   }
   if (info->hasParent) {
      Mem_Free(info->parent.parentFileName);
   }
   Mem_Free(info);
}
