/*
 * VHD and VHDX images read through the disk handle, so that the extents hand their runs to
 * the real link and chain completions: the input's flags choose the extent type (bits 1-2:
 * VPCFLAT, VPCSPARSE, VHDX) and whether the disk has a parent, whose runs a differencing or
 * partially present block hands on. The image file and the reads come from the input (see
 * fuzzDiskRoad.h). Every read must end with a code, every byte reported once.
 */
#include <cstdint>
#include <string>

#include "fuzzDiskRoad.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzDiskRoad::Start();
   const FuzzDiskRoad::Plan plan = FuzzDiskRoad::Parse(data, size);
   static const char *const kTypes[] = {"VPCFLAT", "VPCSPARSE", "VHDX", "VHDX"};
   const char *type = kTypes[plan.flags >> 1 & 3];
   FuzzDiskRoad::PutImage("image", plan);
   const std::string line = std::string("RDONLY 0 ") + type + " \"image\"";
   FuzzDiskRoad::OpenReadClose(
      FuzzDiskRoad::Descriptor(line, (plan.flags & FuzzDiskRoad::kParentFlag) != 0), plan,
      RUVEDOD_OPEN_RDONLY);
   FuzzMemFiles::Reset();
   return 0;
}
