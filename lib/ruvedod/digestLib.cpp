/*
 * Digest disks. They are not built yet: no digest opens, so no handle carries one.
 */
#include "ruvedod/digestLib.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodInt.h"
#include "ruvedod/ruveDodMisc.h"

extern "C" {

// Answers for digest disks while none can be opened: the open refuses and clears the caller's
// pointer, so the other calls meet only null digests. The digest name stored in a disk's database
// is still looked up, and a digest file can still be deleted by its path.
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

// Closing nothing succeeds; a non-null digest cannot have come from DigestLib_FileOpen and is
// answered with an error.
RuveDodError DigestLib_FileClose(DigestHandle *digest) {
   return digest == nullptr ? RUVEDOD_SUCCESS : RUVEDOD_DIGEST;
}

DiskHandle DigestLib_FileGetDiskHandle(DigestHandle *) {
   return nullptr;
}

RuveDodError RuveDod_HasDigestAndOpened(DiskHandle handle, uint8_t *hasDigest) {
   if (handle == nullptr || hasDigest == nullptr) {
      return RUVEDOD_INVAL;
   }
   *hasDigest = 0;
   char *name = nullptr;
   const RuveDodError err = RuveDodDBGet(handle, "digestFilename", 0, &name);
   // A disk that names no digest returns the lookup's own result, with *hasDigest already 0.
   if (!RuveDod_IsSuccess(err) || name == nullptr) {
      return err;
   }
   RuveDodError result = RUVEDOD_SUCCESS;
   if (handle->digest != nullptr) {
      *hasDigest = 1;
   } else {
      Log("RUVEDOD-LIB_DIGEST   : %s: could not open digest %s for disk  ...exiting.\n",
          "RuveDod_HasDigestAndOpened", name);
      result = RUVEDOD_INVAL;
   }
   // The name is the caller's copy and is freed whether or not the digest is open.
   Mem_Free(name);
   return result;
}

RuveDodError DigestLib_FileUnlink(const char *path) {
   const RuveDodError err = RuveDod_Unlink(path, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log("DIGESTLIB-FILE : %s: could not unlink digest disk '%s': %s (%d).\n",
          "DigestLib_FileUnlink", path != nullptr ? path : "(null)", RuveDod_Err2String(err),
          err);
   }
   return err;
}

} // extern "C"
