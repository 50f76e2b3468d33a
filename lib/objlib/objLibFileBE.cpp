/*
 * The "file" back-end: plain files named by their path, driven through an I/O manager ("Simple"
 * unless the open names another). An object opened with OBJ_OPEN_NO_IO has no manager handle;
 * its I/O, size and sync calls meet the facade's answer for a missing handle (14, here 11).
 */
#include "objlib/objLibFileBE.h"

#include "aiomgr/aioMgr.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "misc/container/bufferPool.h"
#include "objlib/objLibBackends.h"
#include "platform/platformError.h"
#include "user/preference.h"

#include <cstring>

namespace {

// The null entry ends the list, because objLibFileBackend hands over the bare array without a
// count.
const char *const kCapabilities[] = {"namespaceFileNeeded", "SMPFTCapable", nullptr};

const uint64_t kTwoTiB = 1ull << 41;
// 2199023255552 - 512 = 2199023255040. FileBEMaxObjectSize uses it as a ceiling for file limits up
// to 2 TiB and as a floor for larger ones.
const uint64_t kLargestSmallObject = kTwoTiB - 512;

// The head has to stay the first member, since Of gets from an ObjLibObject pointer to this type
// by a plain cast. The library's handle record lies directly behind the object in the same
// allocation; the path is allocated separately.
struct FileBEObject {
   ObjLibObject head;
   uint64_t openFlags;
   AIOMgrHandle *aioHandle; /* NULL for a no-I/O object */
   char *path;
   bool completesInline;    /* the manager runs a request's callback before Queue returns */
};

/* The caller's completion of a queued request, carried through the manager's callback. */
struct FileBECompletion {
   ObjLibIOCallback callback;
   void *clientData;
};

/* Every queued request with a callback carries one: they are kept for reuse, as many as were
 * ever in flight at once. */
constinit BufferPool completions = BufferPool_Empty(sizeof(FileBECompletion));

// Heap-allocated, not pooled. FileBESetAllocComplete frees it after a queued request,
// FileBESetAllocSize in the other cases.
struct FileBESetAllocCompletion {
   ObjLibSetAllocCallback callback;
   void *clientData;
};

FileBEObject *Of(ObjLibObject *object) {
   return reinterpret_cast<FileBEObject *>(object);
}

bool IsQueued(AIOMgrError result) {
   return AIOMgr_ErrorType(result) == AIOMGR_ERROR_ASYNC;
}

ObjLibError FromWin32(uint32_t error) {
   return ObjLib_MakeError(OBJLIB_OS, error);
}

/* The manager's result as the object library's; a success, the common answer, without a call. */
ObjLibError FromManager(AIOMgrError result) {
   return result == AIOMGR_ERROR_SUCCESS ? ObjLibError{OBJLIB_SUCCESS} : ObjLib_ErrorFromAIOMgr(result);
}

// The record is copied and given back before the caller's callback runs, because that callback may
// queue another request and be handed the same record. Reading completion after BufferPool_Put
// could yield that other request's values.
void FileBEIOComplete(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result) {
   FileBECompletion *completion = static_cast<FileBECompletion *>(data);
   const FileBECompletion copy = *completion;
   BufferPool_Put(completion);
   if (copy.callback != nullptr) {
      copy.callback(copy.clientData, tag, bytes, FromManager(result));
   }
}

// There is no null test because this function is registered only when the caller gave a callback.
// The tag and byte count are dropped, as the caller's callback does not take them.
void FileBESetAllocComplete(void *data, uint32_t, uint64_t, AIOMgrError result) {
   FileBESetAllocCompletion *completion = static_cast<FileBESetAllocCompletion *>(data);
   const FileBESetAllocCompletion copy = *completion;
   Mem_Free(completion);
   copy.callback(copy.clientData, ObjLib_ErrorFromAIOMgr(result));
}

/*
 * The manager's callback of a request on a manager that completes it in the queueing call: the
 * caller's request record is still alive then and carries the callback itself.
 */
void FileBEIOCompleteInline(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result) {
   // Needs a non-null request->callback and a handle with completesInline set, which FileBEQueue
   // checks before choosing this function. With a later completion the request could already be
   // gone.
   const ObjLibIORequest *request = static_cast<const ObjLibIORequest *>(data);
   request->callback(request->clientData, tag, bytes, FromManager(result));
}

// A null callback yields no record, and the queueing functions then give the manager no callback
// either.
FileBECompletion *CompletionFor(ObjLibIOCallback callback, void *clientData) {
   if (callback == nullptr) {
      return nullptr;
   }
   FileBECompletion *completion = static_cast<FileBECompletion *>(BufferPool_Get(&completions));
   *completion = {callback, clientData};
   return completion;
}

/*
 * What a queueing call of the manager answered: 0x10001 when its completion will run (or has
 * run), else the converted result with the completion record freed and a failure logged.
 */
ObjLibError QueuedResult(AIOMgrError result, FileBECompletion *completion, const char *fmt,
                         const char *function, const char *path) {
   // From here on the record belongs to FileBEIOComplete, which may already have run and put it
   // back in the pool. Releasing it here as well could free a record that another request is
   // using.
   if (IsQueued(result)) {
      return OBJLIB_QUEUED;
   }
   // The manager's callback will not come for any other answer, so the caller learns the outcome
   // from the return value alone.
   BufferPool_Put(completion);
   if (result == AIOMGR_ERROR_SUCCESS) {
      return OBJLIB_SUCCESS;
   }
   Log(fmt, function, path, AIOMgr_ErrorMessage(result), result);
   return ObjLib_ErrorFromAIOMgr(result);
}

ObjLibError FileBECreate(ObjLibCreateParams *params) {
   // Extended parameters with text are turned down before the disk is touched; a null extParams or
   // a null text goes on to plain creation.
   if (params->extParams != nullptr && params->extParams->text != nullptr) {
      return OBJLIB_UNSUPP;
   }
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   /* The caller's mode decides who may read the new file (0: 0666 less the umask). */
   FileIOResult result =
      FileIO_OpenWithMode(&fd, params->objID, params->access,
                          static_cast<FileIOAction>(params->action), static_cast<int>(params->mode));
   if (result != FILEIO_SUCCESS) {
      Log("OBJLIB-FILEBE : Error creating file '%s': %d (%s).\n", params->objID, result,
          FileIO_MsgError(result));
      return ObjLib_FileIOResultToError(result);
   }
   // Creation leaves no descriptor open, so I/O needs a separate FileBEOpen. A failed close is
   // returned as the result even though the file exists by then.
   result = FileIO_Close(&fd);
   if (result != FILEIO_SUCCESS) {
      Log("OBJLIB-FILEBE : Failed to close the file '%s' (%d)", params->objID, result);
   }
   return ObjLib_FileIOResultToError(result);
}

// Gets the manager handle first, unless OBJ_OPEN_NO_IO is set, and allocates the object only
// afterwards, so a manager failure leaves no object to free and *object unwritten. handleSize must
// cover the ObjLibHandleRecord placed behind the object.
ObjLibError FileBEOpen(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) {
   static const char kFunction[] = "FileBEOpen";
   AIOMgrHandle *aioHandle = nullptr;
   uint32_t openFlags = params->flags;
   if ((params->flags & OBJ_OPEN_NO_IO) == 0) {
      const uint32_t retries = params->lockRetries > 0 ? params->lockRetries : 0;
      AIOMgrError result = AIOMgr_OpenWithRetry(&aioHandle, params->path, params->flags,
                                                static_cast<int32_t>(params->action),
                                                params->ioMgrName, retries);
      if (AIOMgr_ErrorType(result) != AIOMGR_ERROR_SUCCESS) {
         const ObjLibError error = ObjLib_ErrorFromAIOMgr(result);
         Log("OBJLIB-FILEBE : %s: can't open '%s' : %s (%I64u).\n", kFunction, params->path,
             ObjLib_ErrorMessage(error), error);
         return error;
      }
      uint32_t effective = 0;
      result = AIOMgr_GetOpenFlags(aioHandle, &effective);
      if (AIOMgr_ErrorType(result) != AIOMGR_ERROR_SUCCESS) {
         const ObjLibError error = ObjLib_ErrorFromAIOMgr(result);
         Log("OBJLIB-FILEBE : %s: can't get the open flags '%s' : %s (%I64u).\n", kFunction,
             params->path, ObjLib_ErrorMessage(error), error);
         // No object owns the handle yet, so it would stay open if it were not closed here.
         AIOMgr_Close(aioHandle);
         return error;
      }
      // The manager's flags may differ from the requested ones and then replace them for
      // FileBEGetOpenFlags. Zero counts as no answer and keeps the requested flags.
      if (effective != 0) {
         openFlags = effective;
      }
   }
   FileBEObject *made =
      static_cast<FileBEObject *>(Mem_CallocOrPanic(1, sizeof(FileBEObject) + handleSize));
   made->head.backend = &objLibFileBackend;
   // made + 1 is the first byte after the object, where the handleSize extra bytes begin. Object
   // and handle record point at each other, which lets the per-handle operations reach the
   // back-end through record->object->backend.
   made->head.handle = reinterpret_cast<ObjLibHandleRecord *>(made + 1);
   made->head.handle->object = &made->head;
   made->openFlags = openFlags;
   made->aioHandle = aioHandle;
   made->path = Mem_StrdupOrPanic(params->path);
   // Settled once at open, because FileBEQueue consults it for each request. A no-I/O object gets
   // false without the manager being asked.
   made->completesInline = aioHandle != nullptr && !AIOMgr_IsHandleAsync(aioHandle);
   *object = &made->head;
   return OBJLIB_SUCCESS;
}

// The object, its handle record and the path are freed even when the manager's close fails, so a
// failed close cannot be repeated and the object must not be used afterwards, whatever the result.
// A no-I/O object has nothing to close and answers success.
ObjLibError FileBEClose(ObjLibObject *object) {
   FileBEObject *file = Of(object);
   ObjLibError error = OBJLIB_SUCCESS;
   if (file->aioHandle != nullptr) {
      const AIOMgrError result = AIOMgr_Close(file->aioHandle);
      error = ObjLib_ErrorFromAIOMgr(result);
      if (error != OBJLIB_SUCCESS) {
         Log("OBJLIB-FILEBE : %s: could not close handle: %I64u\n", "FileBEClose", error);
      }
   }
   Mem_Free(file->path);
   Mem_Free(file);
   return error;
}

uint32_t FileBEGetOpenFlags(ObjLibObject *object) {
   return static_cast<uint32_t>(Of(object)->openFlags);
}

ObjLibError FileBEGetPath(const char *path, char **filePath) {
   *filePath = File_FullPath(path);
   // The last error is read at once, before another call can replace it.
   if (*filePath == nullptr) {
      return FromWin32(Platform_GetLastError());
   }
   return OBJLIB_SUCCESS;
}

ObjLibError FileBEUnlink(const char *path, uint32_t, const char *) {
   /* How long to keep trying; the file layer's remove makes its one attempt here. */
   (void)Preference_GetInt(2000, "file.WaitMilliSec");
   if (File_Remove(path) == -1) {
      const uint32_t error = Platform_GetLastError();
      Log("OBJLIB-FILEBE :%s : Failed to unlink the file '%s' : %u\n", "FileBEUnlink", path,
          error);
      return FromWin32(error);
   }
   return OBJLIB_SUCCESS;
}

/*
 * A request on a manager that completes it in the call needs no completion record of its own,
 * so only an asynchronous manager's requests take one from the pool.
 */
ObjLibError FileBEQueue(ObjLibObject *object, ObjLibIORequest *request) {
   FileBEObject *file = Of(object);
   // Three cases follow. With a callback and an inline manager, the request itself is the callback
   // data and no record is taken. With a callback and an asynchronous manager, a pooled record
   // holds callback and clientData, so the completion does not read the request. Without a
   // callback, the manager gets null for both function and data.
   const bool inlined = file->completesInline && request->callback != nullptr;
   FileBECompletion *completion =
      inlined ? nullptr : CompletionFor(request->callback, request->clientData);
   AIOMgrCallback callback = inlined ? FileBEIOCompleteInline
                             : completion != nullptr ? FileBEIOComplete
                                                     : nullptr;
   void *callbackData = inlined ? static_cast<void *>(request) : completion;
   static_assert(sizeof(ObjLibIOVec) == sizeof(struct iovec), "vectors are passed on as they are");
   const AIOMgrError result = AIOMgr_Queue(
      file->aioHandle, reinterpret_cast<const struct iovec *>(request->iov), request->iovCount,
      request->write != 0, request->offset, request->bytes, request->tag, callback, callbackData);
   return QueuedResult(result, completion,
                       "OBJLIB-FILEBE : %s: could not queue the operation on '%s' : %s (%I64u)\n",
                       "FileBEQueue", file->path);
}

ObjLibError FileBEIoctl(ObjLibObject *object, ObjLibIoctlRequest *request) {
   FileBEObject *file = Of(object);
   // Unlike FileBEQueue, this takes a pooled record on an inline manager too. If the ioctl
   // completes within the call, FileBEIOComplete has already returned the record, and QueuedResult
   // leaves it alone.
   FileBECompletion *completion = CompletionFor(request->callback, request->clientData);
   const AIOMgrError result = AIOMgr_IoctlAsync(
      file->aioHandle, request->code, request->input, request->inputSize, request->output,
      request->outputSize, request->bytesReturned, request->tag,
      completion != nullptr ? FileBEIOComplete : nullptr, completion);
   return QueuedResult(result, completion,
                       "OBJLIB-FILEBE : %s: ioctl operation failed on '%s' : %s (%I64u)\n",
                       "FileBEIoctl", file->path);
}

ObjLibError FileBEWait(ObjLibObject *object, uint32_t arg1, uint64_t arg2) {
   return AIOMgr_Wait(Of(object)->aioHandle, arg1, static_cast<int64_t>(arg2)) ? 1 : 0;
}

ObjLibError FileBETruncate(ObjLibObject *object, uint64_t size, uint64_t) {
   FileBEObject *file = Of(object);
   const AIOMgrError result = AIOMgr_Truncate(file->aioHandle, size);
   if (result != AIOMGR_ERROR_SUCCESS) {
      Log("OBJLIB-FILEBE : %s: could not truncate the file '%s' : (%I64u)\n", "FileBETruncate",
          file->path, result);
   }
   return ObjLib_ErrorFromAIOMgr(result);
}

ObjLibError FileBEGetAllocSize(ObjLibObject *object, uint32_t, ObjLibSizeInfo *size) {
   FileBEObject *file = Of(object);
   const AIOMgrError result =
      AIOMgr_GetAllocSize(file->aioHandle, &size->logicalSize, &size->allocatedSize);
   if (result != AIOMGR_ERROR_SUCCESS) {
      Log("OBJLIB-FILEBE : %s: could not get size for '%s' : (%I64u)\n", "FileBEGetAllocSize",
          file->path, result);
   }
   // The manager is given only logicalSize and allocatedSize to fill. These three are cleared on
   // failure too, so they hold no leftovers.
   size->value3 = size->value4 = size->value6 = 0;
   return ObjLib_ErrorFromAIOMgr(result);
}

ObjLibError FileBEGetAllocSizeByPath(const char *path, uint32_t, ObjLibSizeInfo *size) {
   const FileIOResult result =
      FileIO_GetSizesByName(path, &size->logicalSize, &size->allocatedSize);
   if (result != FILEIO_SUCCESS) {
      Log("OBJLIB-FILEBE : %s: could not get size for '%s' : %d\n", "FileBEGetAllocSizeByPath",
          path, result);
   }
   size->value3 = size->value4 = size->value6 = 0;
   return ObjLib_FileIOResultToError(result);
}

ObjLibError FileBESetAllocSize(ObjLibObject *object, uint64_t size,
                               ObjLibSetAllocCallback callback, void *clientData) {
   FileBESetAllocCompletion *completion = nullptr;
   if (callback != nullptr) {
      completion = static_cast<FileBESetAllocCompletion *>(
         Mem_MallocOrPanic(sizeof(FileBESetAllocCompletion)));
      *completion = {callback, clientData};
   }
   const AIOMgrError result =
      AIOMgr_SetAllocSize(Of(object)->aioHandle, size,
                          completion != nullptr ? FileBESetAllocComplete : nullptr, completion);
   // A queued record is the callback's to free and may already be gone. In the other cases,
   // success included, the callback will not run, so the record is freed below and the caller has
   // to act on the returned value.
   if (IsQueued(result)) {
      return OBJLIB_QUEUED;
   }
   if (result != AIOMGR_ERROR_SUCCESS) {
      Log("OBJLIB-FILEBE : %s: could not set alloc size (%I64u)\n", "FileBESetAllocSize",
          result);
   }
   Mem_Free(completion);
   return ObjLib_ErrorFromAIOMgr(result);
}

ObjLibError FileBEIsHandleAsync(ObjLibObject *object, uint8_t *async) {
   *async = AIOMgr_IsHandleAsync(Of(object)->aioHandle) ? 1 : 0;
   return OBJLIB_SUCCESS;
}

ObjLibError FileBESync(ObjLibObject *object) {
   FileBEObject *file = Of(object);
   const ObjLibError error = ObjLib_ErrorFromAIOMgr(AIOMgr_Sync(file->aioHandle));
   if (error != OBJLIB_SUCCESS) {
      Log("OBJLIB-FILEBE :Failed to sync '%s': %s (%I64u).\n", file->path,
          ObjLib_ErrorMessage(error), error);
   }
   return error;
}

ObjLibError FileBEForceSyncMode(ObjLibObject *object, uint8_t force) {
   AIOMgr_ForceSyncMode(Of(object)->aioHandle, force);
   return OBJLIB_SUCCESS;
}

bool FileBEExists(const char *path) {
   return File_Exists(path);
}

ObjLibError FileBESetExtParams(const char *, uint32_t selector, ObjLibExtParams *, void *,
                               ObjLibExtParamsCompletion *, MsgList *) {
   // Selector 1 is accepted without doing anything. No parameter is stored and the completion
   // argument is not called, so the return value is the whole answer.
   return selector == 1 ? OBJLIB_SUCCESS : OBJLIB_UNSUPP;
}

ObjLibError FileBECopyObjectId(const char *path, uint32_t, char **copy) {
   *copy = Mem_StrdupOrPanic(path);
   return OBJLIB_SUCCESS;
}

ObjLibError FileBEUnusedSuccess(void) {
   return OBJLIB_SUCCESS;
}

// Leaves the sizes unwritten. Because the slot is filled, ObjLib_GetBlockSizes logs this refusal,
// whereas it would answer an empty slot without a log line.
ObjLibError FileBEGetBlockSizes(ObjLibObject *, ObjLibBlockSizes *) {
   return OBJLIB_UNSUPP;
}

ObjLibError FileBEGetMaxObjectSize(const char *path, uint64_t *maxFileSize,
                                   uint64_t *maxObjectSize) {
   uint64_t limit = 0;
   // Both outputs stay untouched when the limit cannot be found.
   if (!File_GetMaxFileSize(path, &limit)) {
      return OBJLIB_UNKNOWNERR;
   }
   *maxFileSize = limit;
   *maxObjectSize = FileBEMaxObjectSize(limit);
   return OBJLIB_SUCCESS;
}

[[noreturn]] void FileBEUnusedStop(void) {
   NOT_IMPLEMENTED();
}

// Slots left out here, such as Clone and SetOpenFlags, are null, and the per-handle operations
// answer OBJLIB_UNSUPP for those two. The designated initialisers have to follow the order in
// which ObjLibBackendOps declares its members.
const ObjLibBackendOps kOps = {
   .Create = FileBECreate,
   .Open = FileBEOpen,
   .Close = FileBEClose,
   .GetOpenFlags = FileBEGetOpenFlags,
   .GetPath = FileBEGetPath,
   .Unlink = FileBEUnlink,
   .Queue = FileBEQueue,
   .Ioctl = FileBEIoctl,
   .Wait = FileBEWait,
   .Truncate = FileBETruncate,
   .GetSize = FileBEGetAllocSize,
   .GetAllocSizeByPath = FileBEGetAllocSizeByPath,
   .SetAllocSize = FileBESetAllocSize,
   .SupportsSize = FileBESupportsSize,
   .IsHandleAsync = FileBEIsHandleAsync,
   .Sync = FileBESync,
   .ForceSyncMode = FileBEForceSyncMode,
   .Exists = FileBEExists,
   .SetExtParams = FileBESetExtParams,
   .CopyPath = FileBECopyObjectId,
   .UnusedSuccess = FileBEUnusedSuccess,
   .GetBlockSizes = FileBEGetBlockSizes,
   .GetMaxObjectSize = FileBEGetMaxObjectSize,
   .UnusedStop = FileBEUnusedStop,
};

} // namespace

extern "C" {

uint64_t FileBEMaxObjectSize(uint64_t maxFileSize) {
   if (maxFileSize > kTwoTiB) {
      /* 100 times a limit near 2^63 does not fit in 64 bits; the quotient does. */
      const uint64_t share =
         static_cast<uint64_t>(static_cast<unsigned __int128>(maxFileSize) * 100 / 101);
      // The share passes the floor only somewhat above 2 TiB. For a limit of 2199023255553 it is
      // 2177250748072, so the floor 2199023255040 is returned; for 4 TiB, 4398046511104, it is
      // 4354501496142 and wins. Without the floor the result would drop as the limit crosses 2
      // TiB.
      return share > kLargestSmallObject ? share : kLargestSmallObject;
   }
   // A limit of exactly 2 TiB lands here and gives 2199023255040; a smaller one such as 4294967295
   // comes back unchanged.
   return maxFileSize < kLargestSmallObject ? maxFileSize : kLargestSmallObject;
}

ObjLibError FileBESupportsSize(const char *path, uint64_t size) {
   return File_SupportsFileSize(path, size) ? OBJLIB_SUCCESS : OBJLIB_UNSUPP;
}

} // extern "C"

const ObjLibBackendDesc objLibFileBackend = {
   .name = "file",
   .ops = &kOps,
   .capabilities = kCapabilities,
};
