/*
 * The "encfile" back-end: a file in the encrypted-file container as a storage object, with the
 * key from entry 0 of the caller's user key ring. URIs are "encfile://" and the path; a plain
 * path names the same file. All I/O is synchronous: a request is done when its slot returns,
 * and requests with a completion callback or more than one buffer are refused (9).
 *
 * An object opened with OBJ_OPEN_NO_IO has no file: its I/O, size, sync and device-control
 * slots answer 11.
 *
 * The container's own results (12 to 18) travel as (code << 16) | 3, with their texts from
 * slot 51; FileIO results as the object library converts them; a failed file call's Win32
 * error as an OS-kind error, ERROR_IO_DEVICE when the call left none.
 */
#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "encFile/encFile.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keyLocator/keySafe.h"
#include "misc/text/err.h"
#include "objlib/objLibBackends.h"
#include "objlib/objLibFileBE.h"
#include "objlib/objLibRegistry.h"
#include "platform/platformDeviceControl.h"
#include "platform/platformError.h"

#include <cstring>
#include <strings.h>

namespace {

// The closing NULL ends the list, so a new capability goes before it.
const char *const kCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

// Create turns this parameter into ENCFILE_FLAG_COMPRESSED when its text is "true";
// CreateExtParams copies it from the caller's dictionary.
const char kCompressedParam[] = "encfile.compressed";
// Treated like the parameter above, but it leads to ENCFILE_FLAG_NOMAC.
const char kNoShaParam[] = "encfile.nosha";
// Shared by the queue and device-control slots; its one argument is the function name.
const char kAsyncLine[] =
   "OBJLIB-ENCFILEBE : %s: EncFile backend does not support asynchronous operations\n";
const char kParseLine[] = "OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n";
const char kCommitLine[] =
   "OBJLIB-ENCFILEBE : %s: could not commit changes to encrypted file '%s' : (%u)\n";

// The allocation made by Open is larger than this struct: the caller's handle record lies directly
// behind it, so both are freed together. The head must stay the first member because Of() casts
// between the two pointers.
struct EncFileBEObject {
   ObjLibObject head;
   uint32_t openFlags;
   EncFile *file; /* NULL for a no-I/O object */
   // A heap copy owned by the object and freed in Close, so the caller's string need not outlive
   // Open. It serves the log lines.
   char *path;    /* without the URI prefix */
};

// Valid only for objects made by EncFileBEOpen, which hands out the address of the head member.
EncFileBEObject *Of(ObjLibObject *object) {
   return reinterpret_cast<EncFileBEObject *>(object);
}

// Splits one number range in two: values from ENCFILE_ERROR_BADMAGIC up are the container's own,
// lower ones are FileIO results. Code 12 becomes 0xC0003, with the code in the upper bits and the
// kind in the low byte. Success goes through the FileIO conversion.
ObjLibError FromEncFile(EncFileResult result) {
   if (result >= ENCFILE_ERROR_BADMAGIC) {
      return (static_cast<ObjLibError>(result) << 16) | OBJLIB_ENCFILE_ERROR_KIND;
   }
   return ObjLib_FileIOResultToError(result);
}

/* The error of a failed file call from the Win32 error it left; a failure is never success. */
ObjLibError FromLastError(void) {
   const uint32_t error = Platform_GetLastError();
   return ObjLib_MakeError(OBJLIB_OS, error != ERROR_SUCCESS ? error : ERROR_IO_DEVICE);
}

/* The key error of a ring that cannot give one: the container's crypto failure, 0x110003. */
constexpr ObjLibError kNoKey =
   (static_cast<ObjLibError>(ENCFILE_ERROR_CRYPTO) << 16) | OBJLIB_ENCFILE_ERROR_KIND;

/* The path of a URI with the prefix, or NULL. */
const char *PathOfURI(const char *uri) {
   // The scheme is taken from the descriptor, so the registered name and the accepted prefix
   // cannot drift apart.
   const char *name = objLibEncFileBackend.name;
   const size_t length = strlen(name);
   if (strncmp(uri, name, length) == 0 && strncmp(uri + length, "://", 3) == 0) {
      return uri + length + 3;
   }
   return nullptr;
}

/* The path with the URI prefix removed when it has one. */
const char *StripURI(const char *uri) {
   const char *path = PathOfURI(uri);
   return path != nullptr ? path : uri;
}

/* Entry 0 of the ring (a clone for the caller to free); a missing ring fails as an empty one. */
bool GetKey(const KeySafeUserRing *ring, const char *fmt, const char *function, CryptoKey **key) {
   *key = nullptr;
   // A missing ring is mapped to a parameter error here, so both callers need just one failure
   // path and the log still gets a key message.
   const KeySafeError error = ring != nullptr ? KeySafeUserRing_GetKey(ring, 0, key)
                                              : KEYSAFE_ERROR_PARAMETER;
   if (error != KEYSAFE_SUCCESS) {
      // The caller's format must take the function name, the message and the numeric code, in that
      // order.
      Log(fmt, function, KeySafe_ErrorMessage(error), error);
      return false;
   }
   return true;
}

// A missing parameter counts as false, and so does a text such as "1" or "yes"; "TRUE" and "true"
// both count as set. DDB_Get hands over a string that has to be freed here.
bool IsTrue(const DDB *params, const char *name) {
   char *value = DDB_Get(params, name);
   const bool set = value != nullptr && strcasecmp(value, "true") == 0;
   Mem_Free(value);
   return set;
}

// Creates the container by opening it with the requested action and closing it again, so no handle
// stays behind. On success params->objID is replaced by the full URI; each failure return comes
// before that, leaving the caller's string as it was.
ObjLibError EncFileBECreate(ObjLibCreateParams *params) {
   static const char kFunction[] = "EncFileBECreate";
   ObjLibExtParams *ext = params->extParams;
   if (ext != nullptr && ext->text != nullptr) {
      return OBJLIB_UNSUPP;
   }
   uint32_t flags = 0;
   if (ext != nullptr && IsTrue(ext->backendParams, kCompressedParam)) {
      flags |= ENCFILE_FLAG_COMPRESSED;
   }
   if (ext != nullptr && IsTrue(ext->backendParams, kNoShaParam)) {
      flags |= ENCFILE_FLAG_NOMAC;
   }
   CryptoKey *key = nullptr;
   // Without extended parameters there is no ring and so no key, which makes creation fail before
   // a file is touched.
   if (!GetKey(ext != nullptr ? ext->userRing : nullptr,
               "OBJLIB-ENCFILEBE : %s: Failed to get key: %s (%d).\n", kFunction, &key)) {
      return kNoKey;
   }
   EncFile *file = nullptr;
   const EncFileResult result =
      EncFile_OpenEx(&file, params->objID, params->access,
                     static_cast<FileIOAction>(params->action), flags, key);
   // The clone from GetKey is released before the result is looked at, so the success and failure
   // paths both free it.
   CryptoKey_Free(key);
   if (result != FILEIO_SUCCESS) {
      return FromEncFile(result);
   }
   if (EncFile_Close(file) != 0) {
      return FromLastError();
   }
   char *prefix = ObjLibBEMakeURI(objLibEncFileBackend.name);
   const size_t prefixLength = strlen(prefix);
   const size_t pathLength = strlen(params->objID);
   char *uri = static_cast<char *>(Mem_MallocOrPanic(prefixLength + pathLength + 1));
   memcpy(uri, prefix, prefixLength);
   memcpy(uri + prefixLength, params->objID, pathLength + 1);
   Mem_Free(prefix);
   // The old string is freed only after it has been copied into the URI. It must therefore come
   // from the Mem allocator, and the caller then owns the new one.
   Mem_Free(params->objID);
   params->objID = uri;
   return OBJLIB_SUCCESS;
}

// Takes the URI or the plain path. The object is allocated only once the file is open, so a
// failure leaves nothing to undo and *object unset.
ObjLibError EncFileBEOpen(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) {
   static const char kFunction[] = "EncFileBEOpen";
   const char *path = StripURI(params->path);
   EncFile *file = nullptr;
   // A no-I/O open needs neither key nor ring and does not check that the file exists; the file
   // pointer stays NULL and the I/O slots test for that.
   if ((params->flags & OBJ_OPEN_NO_IO) == 0) {
      CryptoKey *key = nullptr;
      if (!GetKey(params->userRing, "OBJLIB-ENCFILEBE :%s: Failed to get key: %s (%d).\n",
                  kFunction, &key)) {
         return kNoKey;
      }
      const EncFileResult result = EncFile_Open(&file, path, params->flags,
                                                static_cast<FileIOAction>(params->action), key);
      CryptoKey_Free(key);
      if (result != FILEIO_SUCCESS) {
         const ObjLibError error = FromEncFile(result);
         Log("OBJLIB-ENCFILEBE : %s: can't open '%s' : %s (%I64u).\n", kFunction, path,
             ObjLib_ErrorMessage(error), error);
         return error;
      }
   }
   // One zeroed block holds the object and, behind it, the caller's handle record of handleSize
   // bytes. Close can therefore release both with a single free.
   EncFileBEObject *made =
      static_cast<EncFileBEObject *>(Mem_CallocOrPanic(1, sizeof(EncFileBEObject) + handleSize));
   made->head.backend = &objLibEncFileBackend;
   made->head.handle = reinterpret_cast<ObjLibHandleRecord *>(made + 1);
   // The record points back to the object.
   made->head.handle->object = &made->head;
   made->openFlags = params->flags;
   made->file = file;
   made->path = Mem_StrdupOrPanic(path);
   *object = &made->head;
   return OBJLIB_SUCCESS;
}

// Commits, closes and frees, in that order. The object is gone whatever the answer, so the caller
// must not use it or retry after an error.
ObjLibError EncFileBEClose(ObjLibObject *object) {
   static const char kFunction[] = "EncFileBEClose";
   EncFileBEObject *obj = Of(object);
   ObjLibError error = OBJLIB_SUCCESS;
   if (obj->file != nullptr) {
      // A failed commit is remembered but does not stop the close, since the handle would
      // otherwise leak.
      const EncFileResult result = EncFile_Commit(obj->file);
      if (result != FILEIO_SUCCESS) {
         Log(kCommitLine, kFunction, obj->path, result);
         error = FromEncFile(result);
      }
      if (EncFile_Close(obj->file) != 0) {
         // When both steps fail, the close error replaces the commit error in the return value;
         // the commit error is still in the log.
         error = FromLastError();
         Log("OBJLIB-ENCFILEBE : %s: could not close handle: %I64u\n", kFunction, error);
      }
   }
   Mem_Free(obj->path);
   Mem_Free(obj);
   return error;
}

uint32_t EncFileBEGetOpenFlags(ObjLibObject *object) {
   return Of(object)->openFlags;
}

// The caller gets a heap copy to free, also when the input was already a plain path.
ObjLibError EncFileBEGetPath(const char *uri, char **path) {
   *path = Mem_StrdupOrPanic(StripURI(uri));
   return OBJLIB_SUCCESS;
}

// Needs the URI form: a path without the prefix is refused before the file system is touched. No
// key is needed to remove the file.
ObjLibError EncFileBEUnlink(const char *uri, uint32_t, const char *) {
   const char *path = PathOfURI(uri);
   if (path == nullptr) {
      Log(kParseLine, "EncFileBEUnlink", uri);
      return OBJLIB_INVALID;
   }
   if (File_Remove(path) != 0) {
      const ObjLibError error = FromLastError();
      Log("OBJLIB-ENCFILEBE :%s : Failed to unlink the file '%s' : %I64u\n", "EncFileBEUnlink",
          path, error);
      return error;
   }
   return OBJLIB_SUCCESS;
}

// Seeks, then transfers, so the file position is shared state of the object and is moved by each
// request.
ObjLibError EncFileBEQueue(ObjLibObject *object, ObjLibIORequest *request) {
   static const char kFunction[] = "EncFileBEQueue";
   EncFileBEObject *obj = Of(object);
   // One buffer whose length equals the request's byte count is required; the code below relies on
   // it when it passes iov[0].base together with request->bytes.
   if (request->callback != nullptr || request->iovCount != 1 ||
       request->iov[0].length != request->bytes) {
      Log(kAsyncLine, kFunction);
      return OBJLIB_INVALID;
   }
   if (obj->file == nullptr) {
      return OBJLIB_UNSUPP;
   }
   // Cleared first, because a seek may end at the wrong position without setting an error. A stale
   // code from an earlier call would then be reported as the cause.
   Platform_SetLastError(ERROR_SUCCESS);
   if (EncFile_Seek(obj->file, static_cast<int64_t>(request->offset), 0) !=
       static_cast<int64_t>(request->offset)) {
      const uint32_t code = Platform_GetLastError();
      Log("OBJLIB-ENCFILEBE : %s: Could not seek to %I64u in the file '%s' : %s/%d)\n", kFunction,
          request->offset, obj->path, Err_ErrorString(code), code);
      return FromLastError();
   }
   size_t done = 0;
   if (request->write != 0) {
      const EncFileResult result =
         EncFile_Write(obj->file, request->iov[0].base, request->bytes, &done);
      if (result != FILEIO_SUCCESS) {
         const ObjLibError error = FromEncFile(result);
         Log("OBJLIB-ENCFILEBE : %s: Could not write %I64u bytes to file '%s': %s (%I64u).\n",
             kFunction, request->bytes, obj->path, ObjLib_ErrorMessage(error), error);
         return error;
      }
      // A short write that the container calls a success still has to fail here, as the caller
      // gets no byte count from which to notice it.
      if (done != request->bytes) {
         Log("OBJLIB-ENCFILEBE : %s: Could not write all bytes to file '%s': expected %I64u, "
             "wrote %zd.\n",
             kFunction, obj->path, request->bytes, done);
         return ObjLib_MakeError(OBJLIB_OS, ERROR_IO_DEVICE);
      }
      return OBJLIB_SUCCESS;
   }
   const EncFileResult result = EncFile_Read(obj->file, request->iov[0].base, request->bytes, &done);
   if (result != FILEIO_SUCCESS) {
      const ObjLibError error = FromEncFile(result);
      Log("OBJLIB-ENCFILEBE : %s: Could not read %I64u bytes from file '%s': %s (%I64u).\n",
          kFunction, request->bytes, obj->path, ObjLib_ErrorMessage(error), error);
      return error;
   }
   // A short read is reported as end of file. The bytes that were read are already in the caller's
   // buffer, but their number is not passed on.
   return done == request->bytes ? OBJLIB_SUCCESS : OBJLIB_READEOF;
}

// The control code goes to the handle of the underlying file, so it acts on the stored container
// and not on the decrypted contents.
ObjLibError EncFileBEIoctl(ObjLibObject *object, ObjLibIoctlRequest *request) {
   static const char kFunction[] = "EncFileBEIoctl";
   EncFileBEObject *obj = Of(object);
   if (request->callback != nullptr) {
      Log(kAsyncLine, kFunction);
      return OBJLIB_INVALID;
   }
   if (obj->file == nullptr) {
      return OBJLIB_UNSUPP;
   }
   if (!Platform_DeviceControl(obj->file->fd.handle, request->code, request->input,
                               request->inputSize, request->output, request->outputSize,
                               request->bytesReturned)) {
      const uint32_t code = Platform_GetLastError();
      Log("OBJLIB-ENCFILEBE : %s: ioctl operation failed on '%s' : %s/%d)\n", kFunction,
          obj->path, Err_ErrorString(code), code);
      return FromLastError();
   }
   return OBJLIB_SUCCESS;
}

// Queue finishes its work before it returns, so there is never a pending request to wait for.
ObjLibError EncFileBEWait(ObjLibObject *, uint32_t, uint64_t) {
   return OBJLIB_UNSUPP;
}

// The size goes to the container layer, not straight to the file handle. The last argument is
// ignored.
ObjLibError EncFileBETruncate(ObjLibObject *object, uint64_t size, uint64_t) {
   EncFileBEObject *obj = Of(object);
   if (obj->file == nullptr) {
      return OBJLIB_UNSUPP;
   }
   // Cleared so that a failure which sets no error of its own is not reported with an older one.
   Platform_SetLastError(ERROR_SUCCESS);
   if (!EncFile_Truncate(obj->file, size)) {
      Log("OBJLIB-ENCFILEBE : %s: could not truncate the file '%s'.\n", "EncFileBETruncate",
          obj->path);
      return FromLastError();
   }
   return OBJLIB_SUCCESS;
}

// Combines two sources: the allocated size comes from the file system, the logical size from the
// container.
ObjLibError EncFileBEGetAllocSize(ObjLibObject *object, uint32_t, ObjLibSizeInfo *size) {
   EncFileBEObject *obj = Of(object);
   if (obj->file == nullptr) {
      return OBJLIB_UNSUPP;
   }
   uint64_t logical = 0;
   uint64_t allocated = 0;
   // The file's own length is fetched because the call returns both values, but it is not used: it
   // describes the stored container.
   const FileIOResult result = FileIO_GetSizes(&obj->file->fd, &logical, &allocated);
   if (result != FILEIO_SUCCESS) {
      Log("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : (%u)\n", "EncFileBEGetAllocSize",
          obj->path, result);
      return ObjLib_FileIOResultToError(result);
   }
   *size = {};
   size->logicalSize = static_cast<uint64_t>(EncFile_GetSize(obj->file));
   size->allocatedSize = allocated;
   return OBJLIB_SUCCESS;
}

// Works from the name without a key and without opening the container, so EncFile_GetSize cannot
// be asked. Both fields receive the allocated size.
ObjLibError EncFileBEGetAllocSizeByPath(const char *uri, uint32_t, ObjLibSizeInfo *size) {
   static const char kFunction[] = "EncFileBEGetAllocSizeByPath";
   const char *path = PathOfURI(uri);
   if (path == nullptr) {
      Log(kParseLine, kFunction, uri);
      return OBJLIB_INVALID;
   }
   uint64_t logical = 0;
   uint64_t allocated = 0;
   const FileIOResult result = FileIO_GetSizesByName(path, &logical, &allocated);
   if (result != FILEIO_SUCCESS) {
      Log("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : %d\n", kFunction, path, result);
      return ObjLib_FileIOResultToError(result);
   }
   *size = {};
   size->logicalSize = allocated;
   size->allocatedSize = allocated;
   return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESetAllocSize(ObjLibObject *, uint64_t, ObjLibSetAllocCallback, void *) {
   return OBJLIB_UNSUPP;
}

// Matches Queue and Ioctl, which refuse requests with a completion callback.
ObjLibError EncFileBEIsHandleAsync(ObjLibObject *, uint8_t *async) {
   *async = 0;
   return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESync(ObjLibObject *object) {
   EncFileBEObject *obj = Of(object);
   if (obj->file == nullptr) {
      return OBJLIB_UNSUPP;
   }
   // The commit comes first so that what the container writes is covered by the sync below. If it
   // fails, the sync is skipped.
   const EncFileResult committed = EncFile_Commit(obj->file);
   if (committed != FILEIO_SUCCESS) {
      Log(kCommitLine, "EncFileBESync", obj->path, committed);
      return FromEncFile(committed);
   }
   const FileIOResult synced = FileIO_Sync(&obj->file->fd);
   if (synced != FILEIO_SUCCESS) {
      const ObjLibError error = ObjLib_FileIOResultToError(synced);
      Log("OBJLIB-ENCFILEBE :Failed to sync '%s': %s (%I64u).\n", obj->path,
          ObjLib_ErrorMessage(error), error);
      return error;
   }
   return OBJLIB_SUCCESS;
}

// Nothing is switched here: a request to force the mode is accepted, and a request to turn it off
// is refused.
ObjLibError EncFileBEForceSyncMode(ObjLibObject *, uint8_t force) {
   return force ? OBJLIB_SUCCESS : OBJLIB_INVALID;
}

// A URI that cannot be parsed answers false, just like a missing file; the log line tells them
// apart.
bool EncFileBEExists(const char *uri) {
   const char *path = PathOfURI(uri);
   if (path == nullptr) {
      Log(kParseLine, "EncFileBEExists", uri);
      return false;
   }
   return File_Exists(path);
}

// Carries the two known parameters over as text and drops others silently. Their values are not
// checked here; Create judges them through IsTrue.
ObjLibError EncFileBECreateExtParams(const char *, const DDB *backendParams,
                                     ObjLibExtParams *extParams) {
   if (extParams == nullptr) {
      return OBJLIB_INVALID;
   }
   if (backendParams == nullptr) {
      return OBJLIB_SUCCESS;
   }
   for (const char *name : {kCompressedParam, kNoShaParam}) {
      char *value = DDB_Get(backendParams, name);
      if (value == nullptr) {
         continue;
      }
      // The dictionary is made on the first hit, so it stays NULL when neither parameter is given
      // and none existed before.
      if (extParams->backendParams == nullptr) {
         extParams->backendParams = DDB_Create();
      }
      // The value goes through "%s" because DDB_Set takes a format: a percent sign in the text
      // must not be read as a directive.
      DDB_Set(extParams->backendParams, name, "%s", value);
      Mem_Free(value);
   }
   return OBJLIB_SUCCESS;
}

// Only selector 1 with no policy or an empty one succeeds, as there is nothing to apply. Missing
// parameters count as no policy. The completion is not called in either case.
ObjLibError EncFileBESetExtParams(const char *, uint32_t selector, ObjLibExtParams *extParams,
                                  void *, ObjLibExtParamsCompletion *, MsgList *) {
   const char *policy = extParams != nullptr ? extParams->policy : nullptr;
   if (selector == 1 && (policy == nullptr || policy[0] == '\0')) {
      return OBJLIB_SUCCESS;
   }
   return OBJLIB_UNSUPP;
}

const char *EncFileBEErrorMessage(uint32_t code) {
   return EncFile_ErrorMessageWithId(code);
}

// Slots not named here are null. SupportsSize is borrowed from the plain file back-end.
const ObjLibBackendOps kOps = {
   .Create = EncFileBECreate,
   .Open = EncFileBEOpen,
   .Close = EncFileBEClose,
   .GetOpenFlags = EncFileBEGetOpenFlags,
   .GetPath = EncFileBEGetPath,
   .Unlink = EncFileBEUnlink,
   .Queue = EncFileBEQueue,
   .Ioctl = EncFileBEIoctl,
   .Wait = EncFileBEWait,
   .Truncate = EncFileBETruncate,
   .GetSize = EncFileBEGetAllocSize,
   .GetAllocSizeByPath = EncFileBEGetAllocSizeByPath,
   .SetAllocSize = EncFileBESetAllocSize,
   .SupportsSize = FileBESupportsSize,
   .IsHandleAsync = EncFileBEIsHandleAsync,
   .Sync = EncFileBESync,
   .ForceSyncMode = EncFileBEForceSyncMode,
   .Exists = EncFileBEExists,
   .CreateExtParams = EncFileBECreateExtParams,
   .SetExtParams = EncFileBESetExtParams,
   .ErrorMessage = EncFileBEErrorMessage,
};

} // namespace

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this file. Open stores its address in each object.
const ObjLibBackendDesc objLibEncFileBackend = {
   .name = "encfile",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
