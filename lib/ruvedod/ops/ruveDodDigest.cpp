/*
 * The digest entries of a disk.
 */
#include "ruvedod/ops/ruveDodDigest.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace {
// Set on the parameters only after ObjLibIsClassSupported accepts it for the final type; otherwise
// they keep the class that RuveDod_CreateObjExtParams left there.
constexpr uint32_t kDigestObjClass = 7;
}

extern "C" {

// Only null is tested, so a non-null handle must still be open: its digest field is read directly.
bool RuveDod_HasOpenDigest(DiskHandle handle) {
   return handle != nullptr && handle->digest != nullptr;
}

DiskHandle RuveDod_GetDigestDiskHandle(DiskHandle handle) {
   // The validity test has to come first, because the second test already reads a field of the
   // handle.
   if (!RuveDod_IsValidHandle(handle) || handle->digest == nullptr) {
      return nullptr;
   }
   return DigestLib_FileGetDiskHandle(static_cast<DigestHandle *>(handle->digest));
}

RuveDodError RuveDod_CreateDigestObjExtParams(const char *path, uint32_t flags,
                                              ObjLibObjType objType, uint32_t createType,
                                              const char *policy, ObjLibExtParams **out) {
   static const char fn[] = "RuveDod_CreateDigestObjExtParams";
   (void)flags;
   if (path == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   ObjLibObjType type = objType;
   // A valid type from the caller skips the lookup, so the path is examined only when the caller
   // leaves the choice open.
   if (!ObjLib_IsValidObjType(type)) {
      Log(RUVEDOD_DIGEST_LOG_PREFIX "%s: Figuring out the most suitable backing type for digest disk '%s'\n",
          fn, path);
      uint32_t found = 0;
      const ObjLibError result = ObjLib_GetObjTypeByPath(path, &found);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         const RuveDodError err = RuveDod_MakeErrorFromObjLib(result);
         Log("RUVEDOD-LIB_DIGEST   :%s : failed to determine digest object type : %s (%d)",
             fn, RuveDod_Err2String(err), err);
         return err;
      }
      type = static_cast<ObjLibObjType>(found);
   }
   // A path found to be OBJLIB_TYPE_NEBB, for example, continues as OBJLIB_TYPE_FILE; the class
   // test below therefore sees either DREEN or FILE.
   type = type == OBJLIB_TYPE_DREEN ? OBJLIB_TYPE_DREEN : OBJLIB_TYPE_FILE;
   const RuveDodError err = RuveDod_CreateObjExtParams(path, createType, type, policy, nullptr, out);
   // The class can be set only now, since the call above produces the parameters it is stored in.
   if (RuveDod_IsSuccess(err) && *out != nullptr && ObjLibIsClassSupported(kDigestObjClass, type)) {
      (*out)->objClass = kDigestObjClass;
   }
   return err;
}

RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param) {
   if (handle == nullptr || newHandle == nullptr || param == nullptr) {
      return RUVEDOD_INVAL;
   }
   // Nothing to record is a success: newHandle stays untouched and param's file name is not asked
   // for.
   if (!RuveDod_HasOpenDigest(handle) || (param->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) != 0) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME;
   RuveDodError err = RuveDodCreateParamGetOrSet(param, &request);
   // A request that succeeds without giving a name becomes INVAL; a real error is passed on
   // unchanged.
   if (err != RUVEDOD_SUCCESS || request.fileName == nullptr) {
      return err != RUVEDOD_SUCCESS ? err : RUVEDOD_INVAL;
   }
   // The entry is built from the last path component, so "/a/b/disk.x" contributes "disk.x" and no
   // directory gets into the database.
   const char *slash = strrchr(request.fileName, '/');
   char *name = RuveDodMakeExtentFileName(slash != nullptr ? slash + 1 : request.fileName,
                                          RUVEDOD_EXTENT_NO_INDEX, "digest");
   err = RuveDod_DBSet(newHandle, "digestFilename", name);
   // The type is written only once the name is stored, and the first error is the one returned.
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDod_DBSet(newHandle, "digestType", "file");
   }
   Mem_Free(name);
   return err;
}

} // extern "C"
