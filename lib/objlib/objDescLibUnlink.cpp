/*
 * Deleting a descriptor with its object. The object goes first; the descriptor goes when the
 * object did, when the deletion is forced, or when the object is gone already (kind 8) or its
 * id is not valid (kind 9). A swap-like descriptor's lock file is held for the whole removal,
 * so a party holding it keeps the descriptor in place, and it goes with the descriptor.
 */
#include "objlib/objDescLibInt.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/text/err.h"
#include "objlib/objLib.h"
#include "platform/platformError.h"

namespace {

/* Object deletion flags: the swap object, and a forced deletion. */
const uint32_t kUnlinkSwap = 2;
const uint32_t kUnlinkForce = 8;
/* ERROR_FILE_NOT_FOUND as an OS error. */
const ObjLibError kFileNotFound = (2u << 16) | OBJLIB_OS;

bool Failed(ObjLibError result) {
   return ObjLib_ErrorKind(result) != OBJLIB_SUCCESS;
}

/* The descriptor file itself; the Win32 last error of a failed removal. */
ObjLibError RemoveDescriptorFile(const char *path) {
   if (File_RemoveIfPresent(path) != 0) {
      return ObjLib_FileIOResultToError(FILEIO_GENERIC);
   }
   Log("OBJDESC-LIB :  Unlinked descriptor file: %s", path);
   return OBJLIB_SUCCESS;
}

ObjLibError LogUnlinkFailure(const char *path, ObjLibError result) {
   if (Failed(result)) {
      Log("OBJDESC-LIB :  Failed to unlink '%s': %s (%I64x)\n", path,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

} // namespace

extern "C" {

ObjLibError ObjDescLibUnlinkInt(const char *path, uint8_t force, uint32_t extraFlags,
                                DDB **params) {
   char *objID = nullptr;
   char *className = nullptr;
   DDB *read = nullptr;
   ObjLibError result = ObjDescLibReadDescriptor(path, &objID, &className, &read);
   if (result != OBJLIB_SUCCESS) {
      Mem_Free(objID);
      return result;
   }
   const uint32_t objClass = ObjLib_ClassIndex(className);
   Mem_Free(className);

   char *lockPath = nullptr;
   FileIODescriptor lock;
   FileIO_Invalidate(&lock);
   if (ObjDescLibIsSwapLike(objClass)) {
      lockPath = ObjDescLibLockPath(path);
      bool made = false;
      result = ObjDescLibTakeLockFile(lockPath, &lock, &made);
   }

   bool removed = false;
   if (result == OBJLIB_SUCCESS) {
      char *baseDir = ObjDescLibBaseDir(path);
      const uint32_t flags = (objClass == OBJLIB_CLASS_SWAP ? kUnlinkSwap : 0) | extraFlags |
                             (force ? kUnlinkForce : 0);
      result = ObjLib_Unlink(objID, flags, baseDir);
      Mem_Free(baseDir);
      const uint8_t kind = ObjLib_ErrorKind(result);
      const bool gone = kind == OBJLIB_INVALOBJID || kind == OBJLIB_INVALID;
      if (Failed(result) && (force || gone)) {
         Log("OBJDESC-LIB :  Failed to unlink object '%s': %s (%I64x)\n", objID,
             ObjLib_ErrorMessage(result), result);
      }
      if (!Failed(result) || force || gone) {
         result = RemoveDescriptorFile(path);
         removed = result == OBJLIB_SUCCESS;
      }
   }

   if (FileIO_IsValid(&lock)) {
      FileIO_Close(&lock);
      if (removed && File_Remove(lockPath) != 0) {
         const uint32_t error = Platform_GetLastError();
         Log("OBJDESC-LIB :  Failed to delete lock file '%s': %s (%d)\n", lockPath,
             Err_ErrorString(error), static_cast<int>(error));
      }
   }
   Mem_Free(lockPath);
   Mem_Free(objID);
   if (params != nullptr) {
      *params = read;
   } else {
      DDB_Destroy(read);
   }
   return result;
}

ObjLibError ObjDescLib_Unlink(const char *path, uint8_t force, DDB **params) {
   return LogUnlinkFailure(path, ObjDescLibUnlinkInt(path, force, 0, params));
}

ObjLibError ObjDescLib_UnlinkIgnoreMissing(const char *path, uint8_t force, DDB **params) {
   const ObjLibError result = ObjDescLib_Unlink(path, force, params);
   if (result == kFileNotFound) {
      return OBJLIB_SUCCESS;
   }
   return result;
}

} // extern "C"
