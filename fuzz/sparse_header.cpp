/*
 * Hosted sparse extents opened from arbitrary header, footer and directory bytes. The input is
 * the whole extent file; it is opened read-only and writable, and every report an open extent
 * gives is asked for. The extent is a file in memory. Each must end with a code, never a crash or an unbounded allocation.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "fuzzMemFiles.h"
#include "fuzzQuietLog.h"
#include "objlib/objLib.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

void
Report(Extent *extent)
{
   ExtentInfo *info = nullptr;
   if (SparseExtentGetInfo(extent, &info) == RUVEDOD_SUCCESS) {
      ExtentFreeInfo(info);
   }
   ExtentSizeInfo size = {};
   SparseExtentGetSizeInfo(extent, &size);
   LegacyDiskInfo legacy = {};
   if (SparseExtentOf(extent)->legacyHeader != nullptr &&
       SparseExtentGetLegacyInfo(extent, &legacy) == RUVEDOD_SUCCESS && legacy.hasParent) {
      Mem_Free(legacy.parent.parentFileName);
   }
   uint32_t fragmented = 0;
   uint32_t total = 0;
   SparseExtentInterface.GetFragmentation(extent, &fragmented, &total);
   uint64_t offset = 0;
   uint64_t bytes = 0;
   SparseExtentGetDescriptorInfo(SparseExtentOf(extent)->handle, 0, &offset, &bytes, nullptr);
   SparseExtentIsLegacySparse(SparseExtentOf(extent)->handle, nullptr, nullptr);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const bool initialised = [] {
      FuzzMemFiles::Install();
      AIOMgr_Init();
      ObjLib_Init();
      FuzzQuietLog();
      RuveDodLibSettings.checkFileSizeLimit = 0;
      return true;
   }();
   (void)initialised;
   const std::string path = FuzzMemFiles::Path("extent.tvdk");
   const std::string line = "\"" + path + "\"";
   for (uint32_t flags : {uint32_t{SPARSE_OPEN_RDONLY}, 0u}) {
      FuzzMemFiles::Put("extent.tvdk", data, size);
      ExtentOpenParams params = {flags, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_SPARSE};
      Extent *extent = nullptr;
      if (SparseExtentOpen(&params, line.c_str(), "", 0, nullptr, &extent) == RUVEDOD_SUCCESS) {
         Report(extent);
         SparseExtentClose(extent);
      } else if (extent != nullptr) {
         abort();
      }
   }
   FuzzMemFiles::Reset();
   return 0;
}
