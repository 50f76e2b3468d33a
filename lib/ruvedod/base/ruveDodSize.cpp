/*
 * Size limits of file systems: whether a file of a size fits, and the piece size of split
 * disks. The object library answers for the file system that holds a path.
 */
#include <cstring>

#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/base/ruveDodSize.h"

// Works out the piece size of a split disk and asks the object library whether the file system can
// hold it. RuveDodGetMaxExtentSize computes the size and passes it to RuveDodIsSizeSupported,
// which uses this function to reduce a file path to its directory.
extern "C" char *RuveDodFileDirectory(const char *path)
{
   const char *slash = strrchr(path, '/');
   if (slash == nullptr || slash == path) {
      return Mem_StrdupOrPanic(path[0] == '/' ? "/" : ".");
   }
   return Mem_StrndupOrPanic(path, static_cast<size_t>(slash - path));
}

extern "C" bool RuveDodIsSizeSupported(const char *path, uint64_t sizeBytes, uint8_t pathIsFile)
{
   if (path == nullptr) {
      return false;
   }
   if (!pathIsFile) {
      return ObjLib_SupportsSize(path, sizeBytes) == OBJLIB_SUCCESS;
   }
   char *directory = RuveDodFileDirectory(path);
   bool supported = ObjLib_SupportsSize(directory, sizeBytes) == OBJLIB_SUCCESS;
   Mem_Free(directory);
   return supported;
}

extern "C" RuveDodError RuveDodGetMaxExtentSize(const char *path, uint64_t capacitySectors,
                                                uint64_t *extentSectors)
{
   if (path == nullptr || extentSectors == nullptr) {
      return RUVEDOD_INVAL;
   }
   const uint64_t alignment = 65536;
   uint64_t pieceSectors;
   if (capacitySectors >= RUVEDOD_MAX_EXTENT_SECTORS) {
      pieceSectors = RUVEDOD_MAX_EXTENT_SECTORS;
   } else {
      // A 32nd of the capacity, rounded up, then up to the alignment: 300000000 sectors give
      // 9375000, then 144 * 65536 = 9437184. Small disks are raised to the minimum limit.
      pieceSectors = (capacitySectors + 31) / 32;
      pieceSectors = (pieceSectors + alignment - 1) / alignment * alignment;
      if (pieceSectors < RUVEDOD_MIN_EXTENT_LIMIT_SECTORS) {
         pieceSectors = RUVEDOD_MIN_EXTENT_LIMIT_SECTORS;
      }
   }
   if (!RuveDodIsSizeSupported(path, pieceSectors * 512, 1)) {
      return RUVEDOD_TOOBIGFORFS;
   }
   *extentSectors = pieceSectors;
   return RUVEDOD_SUCCESS;
}
