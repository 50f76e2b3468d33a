/*
 * Release of the information records that extents hand out.
 */
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/extent.h"

extern "C" void ExtentFreeInfo(ExtentInfo *info)
{
   if (info == nullptr) {
      return;
   }
   Mem_Free(info->fileName);
   Mem_Free(info->extraText1);
   Mem_Free(info->extraText2);
   Mem_Free(info->descriptorFileName);
   ObjLib_FreeExtParams(&info->objParams);
   Mem_Free(info);
}
