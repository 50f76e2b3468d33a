/*
 * The digest entries of a disk.
 */
#include "ruvedod/ruveDodDigest.h"

#include <cstring>

#include "base/utilMem.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodInt.h"
#include "ruvedod/ruveDodMisc.h"

extern "C" {

bool RuveDod_HasOpenDigest(DiskHandle handle) {
   return handle != nullptr && handle->digest != nullptr;
}

RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param) {
   if (handle == nullptr || newHandle == nullptr || param == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (!RuveDod_HasOpenDigest(handle) || (param->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) != 0) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME;
   RuveDodError err = RuveDodCreateParamGetOrSet(param, &request);
   if (err != RUVEDOD_SUCCESS || request.fileName == nullptr) {
      return err != RUVEDOD_SUCCESS ? err : RUVEDOD_INVAL;
   }
   const char *slash = strrchr(request.fileName, '/');
   char *name = RuveDodMakeExtentFileName(slash != nullptr ? slash + 1 : request.fileName,
                                          RUVEDOD_EXTENT_NO_INDEX, "digest");
   err = RuveDod_DBSet(newHandle, "digestFilename", name);
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDod_DBSet(newHandle, "digestType", "file");
   }
   Mem_Free(name);
   return err;
}

} // extern "C"
