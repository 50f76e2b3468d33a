/*
 * Compressed grains of hosted sparse extents read through the disk handle: records found by
 * the grain tables, each a disk sector, a compressed size and a zlib stream, read whole or
 * from the middle of their grain, in files with the directory in the header or in a footer
 * behind the records (stream-optimised). With the input's write flag the extent is opened
 * writable and its first step rewrites grains, which a compressed file only takes at its end.
 * The image and the steps come from the input (fuzzDiskRoad.h); every step must end with a
 * code, never a crash.
 */
#include <cstdint>
#include <string>

#include "fuzzDiskRoad.h"
#include "ruvedod/base/ruveDodState.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzDiskRoad::Start();
   RuveDodLibSettings.checkFileSizeLimit = 0;
   const FuzzDiskRoad::Plan plan = FuzzDiskRoad::Parse(data, size);
   FuzzDiskRoad::PutImage("image", plan);
   const bool writable = (plan.flags & FuzzDiskRoad::kWriteFlag) != 0;
   const std::string line = std::string(writable ? "RW" : "RDONLY") + " 0 SPARSE \"image\"";
   FuzzDiskRoad::OpenReadClose(
      FuzzDiskRoad::Descriptor(line, (plan.flags & FuzzDiskRoad::kParentFlag) != 0), plan,
      writable ? 0 : RUVEDOD_OPEN_RDONLY);
   FuzzMemFiles::Reset();
   return 0;
}
