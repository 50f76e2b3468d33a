/*
 * Release of a link's information record.
 */
#include "ruvedod/linkInfo.h"

#include "base/utilMem.h"
#include "objlib/objLib.h"

extern "C" void DiskLinkInfoFree(DiskLinkInfo *info) {
   if (info == nullptr) {
      return;
   }
   Mem_Free(info->descFileName);
   Mem_Free(info->changeTrackFileName);
   Mem_Free(info->parentFileNameHint);
   ObjLib_FreeExtParams(&info->objParams);
   Mem_Free(info->nativeParentHint);
   Mem_Free(info->digestFilename);
   Mem_Free(info->digestType);
   Mem_Free(info);
}
