/*
 * Digest disks. They are not built yet: no digest opens, so no handle carries one.
 */
#include "ruvedod/digestLib.h"

extern "C" {

RuveDodError DigestLib_FileOpen(const char *path, DiskHandle disk, uint32_t openFlags,
                                uint32_t createType, uint32_t hashBlockSectors,
                                DigestHandle **out) {
   (void)path;
   (void)disk;
   (void)openFlags;
   (void)createType;
   (void)hashBlockSectors;
   if (out != nullptr) {
      *out = nullptr;
   }
   return RUVEDOD_NOTSUPPORTED;
}

RuveDodError DigestLib_FileClose(DigestHandle *digest) {
   return digest == nullptr ? RUVEDOD_SUCCESS : RUVEDOD_DIGEST;
}

DiskHandle DigestLib_FileGetDiskHandle(DigestHandle *) {
   return nullptr;
}

} // extern "C"
