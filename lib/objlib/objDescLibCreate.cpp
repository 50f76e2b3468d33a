/*
 * Making descriptors: a new object with its descriptor, and a clone of a descriptor's object
 * with a descriptor of its own.
 *
 * The descriptor file is created empty first (failing when the name is taken), the object is
 * made, and only then is the text written. A descriptor whose object cannot be made is removed
 * again, and an object whose descriptor cannot be written is deleted again.
 */
#include "objlib/objDescLibInt.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"

namespace {

/* The mode of every object this library creates. */
const uint32_t kObjectMode = 0600;

/* Closes the descriptor handle of a new descriptor, logging a failure under `fn`. */
ObjLibError CloseDescriptor(const char *fn, const char *path, FileIODescriptor *descriptor) {
   // An invalid handle means nothing is open, which counts as a successful close.
   if (!FileIO_IsValid(descriptor)) {
      return OBJLIB_SUCCESS;
   }
   const FileIOResult io = FileIO_Close(descriptor);
   if (io == FILEIO_SUCCESS) {
      return OBJLIB_SUCCESS;
   }
   const ObjLibError result = ObjLib_FileIOResultToError(io);
   Log("OBJDESC-LIB :  %s: Failed to close '%s': %s (%d).\n", fn, path, FileIO_MsgError(io),
       static_cast<int>(io));
   return result;
}

// Only the kind decides, so a result that carries further detail is still judged by its kind.
bool Failed(ObjLibError result) {
   return ObjLib_ErrorKind(result) != OBJLIB_SUCCESS;
}

/* The object of a new descriptor: ext params for the storage kind, then the back-end's create. */
ObjLibError CreateObject(const char *path, const char *policy, uint32_t objClass,
                         uint32_t allocType, uint64_t size, KeySafeUserRing *userRing,
                         char **objID, ObjLibExtParams **extParams) {
   uint32_t kind = 0;
   ObjLibError result = ObjLib_GetPathStorageKind(path, &kind);
   if (Failed(result)) {
      Log("OBJDESC-LIB :  Failed to determine object type for %s (%s).\n", path,
          ObjLib_ErrorMessage(result));
      return result;
   }
   // Refused before any ext params are made; ObjDescLib_CreateEx then removes the empty descriptor
   // it had created.
   if (kind == OBJLIB_TYPE_FILE) {
      Log("OBJDESC-LIB :  File backend is not supported, '%s'.\n", path);
      return OBJLIB_UNSUPP;
   }
   result = ObjLib_CreateExtParams(path, static_cast<ObjLibObjType>(kind), objClass, allocType,
                                   policy, nullptr, extParams);
   // Whatever extParams holds by now is left to the caller, which frees it on success and failure
   // alike.
   if (Failed(result)) {
      Log("OBJDESC-LIB :  Failed to initialize object creation params: %s (%s).\n", path,
          ObjLib_ErrorMessage(result));
      return result;
   }
   (*extParams)->userRing = userRing;
   ObjLibCreateParams create = {};
   create.size = size;
   create.action = FILEIO_ACTION_CREATE_NEW;
   create.access = FILEIO_OPEN_ACCESS_WRITE;
   create.mode = kObjectMode;
   create.extParams = *extParams;
   result = ObjLib_Create(&create);
   if (Failed(result)) {
      Log("OBJDESC-LIB :  Cannot create the requested object : %s (%I64u)\n",
          ObjLib_ErrorMessage(result), result);
      // An id may have been set despite the failure. It is freed here and objID is left untouched,
      // so the caller's pointer stays NULL.
      Mem_Free(create.objID);
      return result;
   }
   // Success without an id is turned into a failure, since the descriptor would have no object to
   // name.
   if (create.objID == nullptr) {
      Log("OBJDESC-LIB :  Cannot create the requested object : %s (%I64u)\n",
          ObjLib_ErrorMessage(OBJLIB_INVALOBJID), OBJLIB_INVALOBJID);
      return OBJLIB_INVALOBJID;
   }
   *objID = create.objID;
   // Returns the plain constant because the caller compares with OBJLIB_SUCCESS, whereas Failed
   // looks at the kind alone.
   return OBJLIB_SUCCESS;
}

/* The object flags of a deletion for the class: 2 for the swap-like classes. */
uint32_t UnlinkFlagsOf(uint32_t objClass) {
   return ObjDescLibIsSwapLike(objClass) ? 2 : 0;
}

} // namespace

extern "C" {

ObjLibError ObjDescLibCreateDescriptor(const char *path, uint32_t objClass, DDB *params,
                                       ObjDescLibNewFile *file) {
   // Both handles are invalidated and the lock fields cleared first, so ObjDescLibReleaseNewFile
   // can be called from any failure below, whatever has been opened by then.
   FileIO_Invalidate(&file->descriptor);
   FileIO_Invalidate(&file->lock);
   file->lockPath = nullptr;
   file->lockMade = false;

   // The lock is taken before the descriptor exists, so it is already held when the name appears.
   // Its path goes into params here, and the later commit writes it into the descriptor text.
   if (ObjDescLibIsSwapLike(objClass)) {
      file->lockPath = ObjDescLibLockPath(path);
      const ObjLibError result =
         ObjDescLibTakeLockFile(file->lockPath, &file->lock, &file->lockMade);
      if (result != OBJLIB_SUCCESS) {
         ObjDescLibReleaseNewFile(file, true);
         return result;
      }
      DDB_Set(params, OBJDESC_LOCK_PARAM, "%s", file->lockPath);
   }

   // CREATE_NEW fails when the name is taken. The failure path therefore gives back the lock but
   // never removes path, which may be someone else's descriptor.
   const FileIOResult io =
      FileIO_Open(&file->descriptor, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_CREATE_NEW);
   if (io != FILEIO_SUCCESS) {
      const ObjLibError result = ObjLib_FileIOResultToError(io);
      Log("OBJDESC-LIB : %s: Error creating file '%s': %d (%s).\n",
          "ObjDescLibCreateDescriptor", path, static_cast<int>(io), FileIO_MsgError(io));
      ObjDescLibReleaseNewFile(file, true);
      return result;
   }
   return OBJLIB_SUCCESS;
}

// Closes what is still open and frees the lock path; the descriptor file itself is left alone. The
// lock file is removed only when removeLock is set and this creation made it, so a lock file that
// was already there survives a failure. Success passes false, because a swap-like descriptor keeps
// its lock file.
void ObjDescLibReleaseNewFile(ObjDescLibNewFile *file, bool removeLock) {
   if (FileIO_IsValid(&file->descriptor)) {
      FileIO_Close(&file->descriptor);
   }
   if (FileIO_IsValid(&file->lock)) {
      FileIO_Close(&file->lock);
   }
   if (removeLock && file->lockMade) {
      File_RemoveIfPresent(file->lockPath);
   }
   Mem_Free(file->lockPath);
   file->lockPath = nullptr;
   file->lockMade = false;
}

// Writes the text for an object that already exists, then lets the back-end finalize it. The
// descriptor stays open and the object is not deleted on failure: closing and undoing are up to
// the caller.
ObjLibError ObjDescLibCommitDescriptor(const char *path, uint32_t objClass, const DDB *params,
                                       FileIODescriptor *descriptor, const char *objID,
                                       ObjLibExtParams *extParams) {
   static const char kFn[] = "ObjDescLibCommitDescriptor";
   char *text = nullptr;
   size_t length = 0;
   ObjLibError result = ObjDescLibComposeDescriptor(objID, objClass, params, &text, &length);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB : %s: Error creating descriptor : %s (%s).\n", kFn, path,
          ObjLib_ErrorMessage(result));
      return result;
   }
   const FileIOResult io = FileIO_Write(descriptor, text, length, nullptr);
   // The text is freed before the result is examined, so both outcomes release it.
   Mem_Free(text);
   if (io != FILEIO_SUCCESS) {
      result = ObjLib_FileIOResultToError(io);
      Log("OBJDESC-LIB : %s: Error writing to file '%s': %d (%s).\n", kFn, path,
          static_cast<int>(io), FileIO_MsgError(io));
      return result;
   }
   result = ObjLib_FinalizeCreate(objID, extParams);
   // A back-end that has no finalizing step answers OBJLIB_UNSUPP, which counts as success here.
   if (ObjLib_ErrorKind(result) == OBJLIB_UNSUPP) {
      return OBJLIB_SUCCESS;
   }
   if (Failed(result)) {
      Log("OBJDESC-LIB : %s: Error finalizing creation of '%s': %s (%I64u).\n", kFn, path,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

// Creates the empty descriptor, then the object, then the text, and undoes the finished steps when
// a later one fails. The caller keeps ownership of the ring, which is only passed on through the
// ext params.
ObjLibError ObjDescLib_CreateEx(const char *path, const char *policy, uint32_t objClass,
                                uint32_t allocType, uint64_t size, KeySafeUserRing *userRing) {
   static const char kFn[] = "ObjDescLib_CreateEx";
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   DDB *params = DDB_Create();
   ObjDescLibNewFile file;
   ObjLibError result = ObjDescLibCreateDescriptor(path, objClass, params, &file);
   // Only params is left to free: ObjDescLibCreateDescriptor has already released its handles and
   // lock, and path must stay because it may not be ours.
   if (result != OBJLIB_SUCCESS) {
      DDB_Destroy(params);
      return result;
   }

   char *objID = nullptr;
   ObjLibExtParams *extParams = nullptr;
   result = CreateObject(path, policy, objClass, allocType, size, userRing, &objID, &extParams);
   if (result == OBJLIB_SUCCESS) {
      char *baseDir = ObjDescLibBaseDir(path);
      result = ObjDescLibCommitDescriptor(path, objClass, params, &file.descriptor, objID,
                                          extParams);
      // The handle is closed even after a failed commit, and a failed close fails the creation
      // too. The commit's error takes precedence when both fail.
      const ObjLibError closed = CloseDescriptor(kFn, path, &file.descriptor);
      if (result == OBJLIB_SUCCESS) {
         result = closed;
      }
      if (result != OBJLIB_SUCCESS) {
         // The result of this deletion is dropped, so the caller sees the error that caused it.
         ObjLib_Unlink(objID, UnlinkFlagsOf(objClass), baseDir);
      }
      Mem_Free(baseDir);
   }

   if (result == OBJLIB_SUCCESS) {
      /* The lock file stays beside the descriptor; only its handle goes. */
      ObjDescLibReleaseNewFile(&file, false);
   } else {
      CloseDescriptor(kFn, path, &file.descriptor);
      // The file can be removed here because ObjDescLibCreateDescriptor succeeded, which proves
      // this call made it. The lock is released only afterwards, so it is still held while the
      // descriptor disappears.
      File_RemoveIfPresent(path);
      ObjDescLibReleaseNewFile(&file, true);
   }
   // Reached on success and failure alike; both pointers start as NULL and may still be so when
   // the object was not made.
   ObjLib_FreeExtParams(&extParams);
   Mem_Free(objID);
   DDB_Destroy(params);
   return result;
}

ObjLibError ObjDescLib_Create(const char *path, const char *policy, uint32_t objClass,
                              uint32_t allocType, uint64_t size) {
   return ObjDescLib_CreateEx(path, policy, objClass, allocType, size, nullptr);
}

} // extern "C"
