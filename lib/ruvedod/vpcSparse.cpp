/*
 * VHD dynamic and differencing extents.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/vpcSparse.h"

#include <cstring>

#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptorRead.h"
#include "ruvedod/extentNotYet.h"

extern "C" RuveDodError VpcSparseExtentSetInfo(Extent *extent, const ExtentInfo *info)
{
   VpcExtentHead *vpc = reinterpret_cast<VpcExtentHead *>(extent);
   if (info->fileName != nullptr) {
      char *copy = Mem_StrdupOrPanic(info->fileName);
      Mem_Free(vpc->fileName);
      vpc->fileName = copy;
   }
   return RUVEDOD_SUCCESS;
}

extern "C" uint8_t VpcSparseExtentWaitForIO(Extent *extent)
{
   VpcExtentHead *vpc = reinterpret_cast<VpcExtentHead *>(extent);
   return vpc->handle != 0 ? ObjLib_Wait(vpc->handle, 0, 0) : 0;
}

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({1, 2, 3, 4, 11, 20, 23, 26, 29, 30});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("vpcSparse"), own);
   t.SetInfo = VpcSparseExtentSetInfo;
   t.WaitForIO = VpcSparseExtentWaitForIO;
   t.CloneFileCopy = nullptr;
   return t;
}

} // namespace

const ExtentInterface VpcSparseExtentInterface = Table();

/* No file is taken for a dynamic VHD until the format can be read. */
extern "C" bool VpcSparseExtentIsVpcSparse(uint32_t)
{
   return false;
}
