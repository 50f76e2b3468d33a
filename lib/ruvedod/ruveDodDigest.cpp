/*
 * The digest entries of a disk.
 */
#include "ruvedod/ruveDodDigest.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodInt.h"
#include "ruvedod/ruveDodMisc.h"

extern "C" {

// Ties a disk to its digest in two separate ways, both leaving the creation of the digest file to
// others. RuveDodDigestSetDDBEntries uses the open-digest test to decide whether a new disk's
// database should name a digest, and derives that name from the new disk's own.
// RuveDod_CreateDigestObjExtParams settles the object type first and then builds the parameters
// for it, so the class it may add fits the type finally chosen.
bool RuveDod_HasOpenDigest(DiskHandle handle) {
   return handle != nullptr && handle->digest != nullptr;
}

RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param) {
   if (handle == nullptr || newHandle == nullptr || param == nullptr) {
      return RUVEDOD_INVAL;
   }
   // No digest on the source, or none wanted, is a success that leaves the new disk's database
   // untouched.
   if (!RuveDod_HasOpenDigest(handle) || (param->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) != 0) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME;
   RuveDodError err = RuveDodCreateParamGetOrSet(param, &request);
   // A block that yields no file name without an error still counts as INVAL, since there is
   // nothing to derive the digest's name from.
   if (err != RUVEDOD_SUCCESS || request.fileName == nullptr) {
      return err != RUVEDOD_SUCCESS ? err : RUVEDOD_INVAL;
   }
   // The directory is dropped, so "/d/a/disk" passes on "disk" and the entry holds a bare name.
   const char *slash = strrchr(request.fileName, '/');
   char *name = RuveDodMakeExtentFileName(slash != nullptr ? slash + 1 : request.fileName,
                                          RUVEDOD_EXTENT_NO_INDEX, "digest");
   // The type is written after the name has been stored; if the first write fails, the second is
   // skipped. The name is freed either way.
   err = RuveDod_DBSet(newHandle, "digestFilename", name);
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDod_DBSet(newHandle, "digestType", "file");
   }
   Mem_Free(name);
   return err;
}

RuveDodError RuveDod_CreateDigestObjExtParams(const char *path, uint32_t createType,
                                              ObjLibObjType objType, const char *policy,
                                              ObjLibExtParams **out) {
   static const char fn[] = "RuveDod_CreateDigestObjExtParams";
   if (path == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   *out = nullptr;
   int32_t type = objType;
   if (!ObjLib_IsValidObjType(objType)) {
      Log("RUVEDOD-LIB_DIGEST   : %s: Figuring out the most suitable backing type for digest "
          "disk '%s'\n", fn, path);
      // The suggested type overwrites the invalid one and is then narrowed below like a type given
      // by the caller.
      const RuveDodError err = RuveDodGetDefaultObjectType(path, createType, &type);
      if (err != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-LIB_DIGEST   :%s : failed to determine digest object type : %s (%d)\n", fn,
             RuveDod_Err2String(err), err);
         return err;
      }
   }
   /* A digest lives beside its disk as a plain file unless the disk is a dreen object. */
   type = type == OBJLIB_TYPE_DREEN ? OBJLIB_TYPE_DREEN : OBJLIB_TYPE_FILE;
   const RuveDodError err =
      RuveDod_CreateObjExtParams(path, createType, type, policy, nullptr, out);
   // The class can be set once the parameters exist, so this follows the creation. An object type
   // that does not know the class keeps what RuveDod_CreateObjExtParams put there.
   if (err == RUVEDOD_SUCCESS && ObjLibIsClassSupported(RUVEDOD_DIGEST_OBJ_CLASS, type)) {
      (*out)->objClass = RUVEDOD_DIGEST_OBJ_CLASS;
   }
   return err;
}

} // extern "C"
