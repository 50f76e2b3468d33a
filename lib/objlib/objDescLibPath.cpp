/*
 * Descriptor paths: the class a name stands for, whether a path is a descriptor at all, and
 * the lock file beside the descriptors of the swap-like classes.
 *
 * The lock file is held by an open that denies reading and writing to every other opener,
 * which the file layer honours between processes (share modes); a second holder's open fails
 * once the layer's retry time is spent. The platform has no mandatory locks, and the lock-file
 * lock of the file layer would live in "<file>.lck", the lock file's own name.
 */
#include "objlib/objDescLibInt.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"

namespace {

const uint32_t kLockHoldAccess =
   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE;

bool EndsWith(const char *text, size_t length, const char *suffix) {
   const size_t suffixLength = strlen(suffix);
   return length >= suffixLength && memcmp(text + length - suffixLength, suffix, suffixLength) == 0;
}

/* The last ".vswp" followed by "." and only digits up to the end: a numbered swap file. */
bool IsNumberedSwap(const char *path) {
   const char *last = nullptr;
   for (const char *at = strstr(path, ".vswp"); at != nullptr; at = strstr(at + 1, ".vswp")) {
      last = at;
   }
   if (last == nullptr) {
      return false;
   }
   const char *rest = last + strlen(".vswp");
   return rest[0] == '.' && rest[1 + strspn(rest + 1, "0123456789")] == '\0';
}

} // namespace

extern "C" {

uint32_t ObjDescLib_GetPathClass(const char *path) {
   if (path == nullptr) {
      return OBJLIB_CLASS_OTHER;
   }
   const size_t length = strlen(path);
   if (EndsWith(path, length, ".vswp")) {
      return OBJLIB_CLASS_SWAP;
   }
   if (EndsWith(path, length, ".vmem")) {
      return OBJLIB_CLASS_MEMORY;
   }
   if (EndsWith(path, length, ".vmfd")) {
      return OBJLIB_CLASS_VMFD;
   }
   if (EndsWith(path, length, ".psf")) {
      return OBJLIB_CLASS_PSF;
   }
   return IsNumberedSwap(path) ? OBJLIB_CLASS_SWAP : OBJLIB_CLASS_OTHER;
}

uint32_t ObjDescLib_ObjTypeForClass(uint32_t objClass) {
   return objClass == OBJLIB_CLASS_PSF ? OBJLIB_TYPE_ENCFILE : OBJLIB_TYPE_NEBB;
}

bool ObjDescLib_IsObjectDescriptor(const char *path) {
   if (path == nullptr) {
      return false;
   }
   char *dir = ObjDescLibBaseDir(path);
   uint32_t kind = 0;
   const ObjLibError result = ObjLib_GetPathStorageKind(dir, &kind);
   Mem_Free(dir);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Failed to determine object type, '%s': %s (%I64x)\n", path,
          ObjLib_ErrorMessage(result), result);
      return false;
   }
   switch (ObjDescLib_GetPathClass(path)) {
   case OBJLIB_CLASS_SWAP:
   case OBJLIB_CLASS_MEMORY:
   case OBJLIB_CLASS_PSF:
      return kind == 3 || kind == 2;
   case OBJLIB_CLASS_VMFD:
      return kind == 2;
   default:
      return false;
   }
}

bool ObjDescLibIsSwapLike(uint32_t objClass) {
   return objClass == OBJLIB_CLASS_SWAP || objClass == OBJLIB_CLASS_PSF;
}

char *ObjDescLibLockPath(const char *path) {
   const size_t length = strlen(path);
   char *lockPath = static_cast<char *>(Mem_MallocOrPanic(length + sizeof ".lck"));
   memcpy(lockPath, path, length);
   memcpy(lockPath + length, ".lck", sizeof ".lck");
   return lockPath;
}

char *ObjDescLibBaseDir(const char *path) {
   char *dir = nullptr;
   File_SplitDirAndName(path, &dir, nullptr);
   if (dir[0] == '\0') {
      Mem_Free(dir);
      return Mem_StrdupOrPanic(path[0] == '/' ? "/" : ".");
   }
   return dir;
}

ObjLibError ObjDescLibCreateLockFile(const char *lockPath, bool *made) {
   *made = false;
   FileIODescriptor fd;
   const FileIOResult opened = FileIO_Open(&fd, lockPath, 0, FILEIO_ACTION_CREATE_NEW);
   if (opened == FILEIO_EXISTS) {
      return ObjLib_FileIOResultToError(opened);
   }
   if (opened != FILEIO_SUCCESS) {
      const ObjLibError result = ObjLib_FileIOResultToError(opened);
      Log("OBJDESC-LIB :  Error creating lock file '%s': %d (%s).\n", lockPath,
          static_cast<int>(opened), FileIO_MsgError(opened));
      return result;
   }
   *made = true;
   return ObjLib_FileIOResultToError(FileIO_Close(&fd));
}

ObjLibError ObjDescLibHoldLockFile(const char *lockPath, FileIODescriptor *lock) {
   if (FileIO_Open(lock, lockPath, kLockHoldAccess, FILEIO_ACTION_OPEN) != FILEIO_SUCCESS) {
      return OBJDESC_LOCK_BUSY;
   }
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLibTakeLockFile(const char *lockPath, FileIODescriptor *lock, bool *made) {
   FileIO_Invalidate(lock);
   const ObjLibError created = ObjDescLibCreateLockFile(lockPath, made);
   if (created != OBJLIB_SUCCESS && created != ObjLib_FileIOResultToError(FILEIO_EXISTS)) {
      return created;
   }
   return ObjDescLibHoldLockFile(lockPath, lock);
}

} // extern "C"
