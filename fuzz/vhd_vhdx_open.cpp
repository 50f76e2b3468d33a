/*
 * VHD (fixed, dynamic, differencing) and VHDX extents opened from arbitrary file bytes. The
 * input is the whole image; it is opened by each of the three formats, and an open extent
 * answers its reports and serves a few reads (and, for VHD, a write that may grow the file)
 * through a link that serves every run itself. Each must end with a code, never a crash or an
 * unbounded allocation. The image is a file in memory.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "fuzzMemFiles.h"
#include "fuzzQuietLog.h"
#include "misc/container/iovector.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/formats/vhd/vpcFlat.h"
#include "ruvedod/formats/vhd/vpcSparse.h"
#include "ruvedod/formats/vhdx/vhdx.h"

namespace {

RuveDodError
ServeRun(DiskLink *, DiskChain *chain, Extent *extent, IOVector *iov,
         RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *, uint32_t rwFlags)
{
   RuveDodError result = RUVEDOD_ASYNC;
   if (mode == LINK_RUN_IN_EXTENT || iov->read == 0) {
      result = extent->ops->DoRWv(extent, chain, iov, completion, rwFlags);
   } else {
      IOV_ZeroFill(iov);
      DiskLinkIOCompletionDone(completion, iov->numBytes, RUVEDOD_SUCCESS);
   }
   IOV_Free(iov);
   return result;
}

const DiskLinkInterface kLinkOps = {.typeName = "link", .ParentRWv = ServeRun};

void
Done(void *, RuveDodError)
{
}

void
Transfer(Extent *extent, uint64_t sector, bool read)
{
   DiskLink link = {};
   link.ops = &kLinkOps;
   std::vector<uint8_t> buffer(8 * 512, 0x5A);
   IOVector iov;
   struct iovec entry;
   IOV_InitSingle(&iov, &entry, sector, 8, 512, buffer.data(), read ? 1 : 0);
   RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, Done, nullptr, 0, 0, 0};
   if (extent->ops->RWv(extent, &link, nullptr, IOV_Clone(&iov), &completion, nullptr, 0) ==
       RUVEDOD_ASYNC) {
      extent->ops->WaitForIO(extent);
   }
}

void
Exercise(Extent *extent, bool writable)
{
   ExtentInfo *info = nullptr;
   if (extent->ops->GetInfo(extent, &info) == RUVEDOD_SUCCESS) {
      ExtentFreeInfo(info);
   }
   LegacyDiskInfo legacy = {};
   if (extent->ops->GetLegacyInfo(extent, &legacy) == RUVEDOD_SUCCESS && legacy.hasParent) {
      Mem_Free(legacy.parent.parentFileName);
   }
   ExtentSizeInfo size = {};
   extent->ops->GetSizeInfo(extent, &size);
   const uint64_t sectors = extent->params.numSectors;
   if (sectors >= 8) {
      for (uint64_t sector : {uint64_t{0}, sectors / 2 & ~uint64_t{7}, sectors - 8}) {
         Transfer(extent, sector, true);
      }
      if (writable) {
         Transfer(extent, sectors / 3 & ~uint64_t{7}, false);
         Transfer(extent, sectors / 3 & ~uint64_t{7}, true);
      }
   }
}

/* The I/O managers and the object library, started once for the process. */
void StartOnce()
{
   static const bool started = (FuzzMemFiles::Install(), AIOMgr_Init(), ObjLib_Init(), FuzzQuietLog(), true);
   (void)started;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   StartOnce();
   const std::string path = FuzzMemFiles::Path("image");
   const std::string line = "\"" + path + "\"";
   struct Format {
      const ExtentInterface *table;
      uint32_t openFlags;
      bool writable;
   };
   const Format formats[] = {
      {&VpcFlatExtentInterface, 0, true},
      {&VpcSparseExtentInterface, 0, true},
      {&VpcSparseExtentInterface, RUVEDOD_OPEN_NOIO, false},
      {&VhdxExtentInterface, RUVEDOD_OPEN_RDONLY, false},
   };
   for (const Format &format : formats) {
      FuzzMemFiles::Put("image", data, size);
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = 1;
      params.ioMgrName = "Simple";
      uint32_t handle = 0;
      if (ObjLib_Open(&params, &handle) == OBJLIB_SUCCESS) {
         VpcFlatExtentIsVpcFlat(handle);
         VpcSparseExtentIsVpcSparse(handle);
         VhdxExtentIsVhdxExtent(handle);
         ObjLib_Close(&handle);
      }
      ExtentOpenParams open = {format.openFlags, EXTENT_ACCESS_RW, 0, 0, 0};
      Extent *extent = nullptr;
      if (format.table->Open(&open, line.c_str(), "", 0, nullptr, &extent) == RUVEDOD_SUCCESS) {
         if ((format.openFlags & RUVEDOD_OPEN_NOIO) == 0) {
            Exercise(extent, format.writable);
         }
         extent->ops->Close(extent);
      }
   }
   FuzzMemFiles::Reset();
   return 0;
}
