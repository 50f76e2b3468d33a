/*
 * Opening and closing objects, I/O and device control, and the type queries of handles and
 * paths.
 */
#include "objlib/objLib.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bufferPool.h"

#include <atomic>

namespace {

// Opens an object through the back-end its path selects, gives it a numeric handle, and passes
// I/O, device control and waits on that handle to the back-end's ops table. A call on a handle
// takes a reference on its record, runs the slot and drops the reference; a request that stays
// queued with a callback leaves that drop to the completion wrapper. Reads and writes become
// requests without a callback and take the same path. The library must be initialized before a
// handle can be opened or used.
const uint32_t kHandleRecordSize = sizeof(ObjLibHandleRecord);

/* The storage kind tests have every path answer; 0 for none. */
std::atomic<uint32_t> testStorageKind{0};

// Checks nothing for null, so the record must come from a successful lookup or open.
const ObjLibBackendOps *OpsOf(const ObjLibHandleRecord *record) {
   return record->object->backend->ops;
}

/* The record a queued request's completion goes through. */
struct IOWrapper {
   ObjLibIOCallback callback;
   // Carries the reference taken when the request was queued.
   ObjLibHandleRecord *record;
   void *clientData;
};

/* Every queued request with a callback takes a wrapper: they are kept for reuse, as many as
 * were ever in flight at once. */
constinit BufferPool wrappers = BufferPool_Empty(sizeof(IOWrapper));

// Stands in for the caller's callback while a request is in flight, with the wrapper as its client
// data.
void ObjLibIOCompletionWrapper(void *clientData, uint32_t tag, uint64_t bytes,
                               ObjLibError result) {
   IOWrapper *wrapper = static_cast<IOWrapper *>(clientData);
   // Copied first, because the wrapper may be taken by another request as soon as it is back in
   // the pool.
   const IOWrapper copy = *wrapper;
   ObjLibReleaseHandleRef(copy.record);
   BufferPool_Put(wrapper);
   // Runs last and from the copy, so the callback can queue a new request that reuses the same
   // wrapper.
   copy.callback(copy.clientData, tag, bytes, result);
}

/*
 * The common path of ObjLib_Queue and ObjLib_Ioctl: `callback`, `clientData` and `tag` are the
 * request's fields, which a wrapper replaces while the slot runs.
 */
template <typename Request, typename Slot>
ObjLibError QueueThrough(uint32_t handleId, Request *request, Slot slotOf) {
   ObjLibError result = OBJLIB_SUCCESS;
   ObjLibHandleRecord *record = nullptr;
   // The order matters: a reference is taken only once the library is up and the request is not
   // null, so the missing slot is the one failure that has a reference to give back.
   if (!ObjLib_IsInitialized()) {
      result = OBJLIB_UNINIT;
   } else if (request == nullptr || (record = ObjLibGetHandleRef(handleId)) == nullptr) {
      result = OBJLIB_INVALID;
   } else if (slotOf(OpsOf(record)) == nullptr) {
      ObjLibReleaseHandleRef(record);
      result = OBJLIB_UNSUPP;
   }
   if (result != OBJLIB_SUCCESS) {
      // With a callback, an early failure is delivered through it and the caller is told
      // OBJLIB_QUEUED. An unknown handle, for example, gives callback(clientData, tag, 0,
      // OBJLIB_INVALID), so such a caller handles errors in one place.
      if (request != nullptr && request->callback != nullptr) {
         request->callback(request->clientData, request->tag, 0, result);
         return OBJLIB_QUEUED;
      }
      return result;
   }

   IOWrapper *wrapper = nullptr;
   // Without a callback no wrapper is needed: the reference is dropped below as soon as the slot
   // returns.
   if (request->callback != nullptr) {
      wrapper = static_cast<IOWrapper *>(BufferPool_Get(&wrappers));
      *wrapper = {request->callback, record, request->clientData};
      request->callback = ObjLibIOCompletionWrapper;
      request->clientData = wrapper;
   }
   result = slotOf(OpsOf(record))(record->object, request);
   if (wrapper != nullptr) {
      // The completion may already have run on another thread, so neither the wrapper nor the
      // request may be touched after this result.
      if (result == OBJLIB_QUEUED) {
         return result; /* the wrapper drops the reference */
      }
      // The request finished or failed at once, so its own fields are put back and the result is
      // returned directly, without calling the callback. They must be read before the wrapper
      // returns to the pool.
      request->callback = wrapper->callback;
      request->clientData = wrapper->clientData;
      BufferPool_Put(wrapper);
   }
   ObjLibReleaseHandleRef(record);
   return result;
}

// The request and its single vector live on this stack frame, so the slot must not keep pointers
// to them after it returns.
ObjLibError ReadWrite(uint32_t handleId, void *buffer, uint64_t length, uint64_t offset,
                      uint32_t write) {
   ObjLibIOVec vec = {buffer, length};
   // Zeroing leaves the callback null, which makes ObjLib_Queue hand the result back directly.
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.write = write;
   request.offset = offset;
   request.bytes = length;
   return ObjLib_Queue(handleId, &request);
}

} // namespace

extern "C" {

// `shownAs` is only printed as an address and never read, so it may point at memory that the close
// has released.
ObjLibError ObjLibCloseObject(ObjLibObject *object, const void *shownAs) {
   const ObjLibBackendOps *ops = object->backend->ops;
   if (ops->Close == nullptr) {
      return OBJLIB_UNSUPP;
   }
   const ObjLibError result = ops->Close(object);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log("OBJLIB-LIB: Failed to close object %p : %s (%I64u).\n", shownAs,
          ObjLib_ErrorMessage(result), result);
   }
   return result;
}

// Picks the type, checks the flags, lets the back-end open the object, then fills the record and
// publishes it. `handleId` is written only on success.
ObjLibError ObjLib_Open(ObjLibOpenParams *params, uint32_t *handleId) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (params == nullptr || params->path == nullptr || handleId == nullptr) {
      return OBJLIB_INVALID;
   }
   ObjLibObjType type = ObjLibTypeFromPath(params->path);
   // A plain file opened with a key ring goes to the encfile back-end; other types keep the type
   // their path gave.
   if (params->userRing != nullptr && type == OBJLIB_TYPE_FILE) {
      type = OBJLIB_TYPE_ENCFILE;
   }
   const char *name = ObjLib_GetBackendName(type);
   if ((params->flags & OBJ_OPEN_NO_LOCK) != 0 && type != OBJLIB_TYPE_DREEN) {
      Log("OBJLIB-LIB: OBJ_OPEN_NO_LOCK is not supported for type '%s'\n", name);
      return OBJLIB_UNSUPP;
   }
   // Together with the check above, this means the two lock flags can't be combined: dreen passes
   // the first and fails here, while nebb already fails the first.
   if ((params->flags & OBJ_OPEN_SESSION_LOCK) != 0 && type != OBJLIB_TYPE_NEBB) {
      Log("OBJLIB-LIB: OBJ_OPEN_SESSION_LOCK is not supported for type '%s'\n", name);
      return OBJLIB_UNSUPP;
   }
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->Open == nullptr) {
      return OBJLIB_UNSUPP;
   }
   ObjLibObject *object = nullptr;
   // The back-end is told the record's size and must leave object->handle pointing at room for
   // one, since the record is filled in there without an allocation here.
   const ObjLibError result = ops->Open(params, kHandleRecordSize, &object);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      return result;
   }
   ObjLibHandleRecord *record = object->handle;
   record->object = object;
   record->openFlags = ops->GetOpenFlags != nullptr ? ops->GetOpenFlags(object) : 0;
   record->refCount = 0;
   /* Counted before the id is visible, so no other thread sees a record without its open. */
   record->openCount = 1;
   const uint32_t id = ObjLibAddHandle(record);
   if (id == 0) {
      Log("OBJLIB-LIB: Failed to add handle %p to the list: %s (%I64u).\n",
          static_cast<void *>(object), ObjLib_ErrorMessage(OBJLIB_INVALID),
          static_cast<uint64_t>(OBJLIB_INVALID));
      // No id was published, so the object is closed directly. The result of that close is logged
      // on failure but not returned.
      ObjLibCloseObject(object, object);
      return OBJLIB_INVALID;
   }
   *handleId = id;
   return OBJLIB_SUCCESS;
}

// Drops one open. The back-end's Close runs only for the last one, after the id has left the table
// and the registry lock is released.
ObjLibError ObjLib_Close(uint32_t *handleId) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (handleId == nullptr) {
      return OBJLIB_INVALID;
   }
   ObjLibHandleRecord *closing = nullptr;
   if (!ObjLibReleaseOpen(handleId, &closing)) {
      return OBJLIB_INVALID;
   }
   // Other opens remain, so the object stays open and the caller's id is left unchanged.
   if (closing == nullptr) {
      return OBJLIB_SUCCESS;
   }
   return ObjLibCloseObject(closing->object, closing);
}

ObjLibError ObjLib_Queue(uint32_t handleId, ObjLibIORequest *request) {
   return QueueThrough(handleId, request, [](const ObjLibBackendOps *ops) { return ops->Queue; });
}

// Hands out the object and its Queue slot for direct calls. The target is cleared first, so a
// failure leaves it empty; it must not be null.
ObjLibError ObjLib_GetIOTarget(uint32_t handleId, ObjLibIOTarget *target) {
   *target = {};
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      return OBJLIB_INVALID;
   }
   const auto queue = OpsOf(record)->Queue;
   if (queue != nullptr) {
      *target = {record->object, queue};
   }
   // The target holds no reference of its own, so the caller must keep the handle open while using
   // it.
   ObjLibReleaseHandleRef(record);
   return queue != nullptr ? OBJLIB_SUCCESS : OBJLIB_UNSUPP;
}

ObjLibError ObjLib_Ioctl(uint32_t handleId, ObjLibIoctlRequest *request) {
   return QueueThrough(handleId, request, [](const ObjLibBackendOps *ops) { return ops->Ioctl; });
}

ObjLibError ObjLib_Read(uint32_t handleId, void *buffer, uint64_t length, uint64_t offset) {
   return ReadWrite(handleId, buffer, length, offset, 0);
}

ObjLibError ObjLib_Write(uint32_t handleId, const void *buffer, uint64_t length,
                         uint64_t offset) {
   return ReadWrite(handleId, const_cast<void *>(buffer), length, offset, 1);
}

// Zero also stands for an uninitialized library, an unknown handle and a back-end without a Wait
// slot.
uint8_t ObjLib_Wait(uint32_t handleId, uint32_t arg1, uint64_t arg2) {
   if (!ObjLib_IsInitialized()) {
      Log("OBJLIB-LIB: %s : Objlib not initialized.\n", "ObjLib_Wait");
      return 0;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      Log("OBJLIB-LIB: %s: Not a valid handleID : %d\n", "ObjLib_Wait", handleId);
      return 0;
   }
   uint8_t answer = 0;
   if (OpsOf(record)->Wait != nullptr) {
      answer = static_cast<uint8_t>(OpsOf(record)->Wait(record->object, arg1, arg2));
   }
   ObjLibReleaseHandleRef(record);
   return answer;
}

// The type is found by looking up the back-end's name in the registry, not stored in the record.
ObjLibError ObjLib_GetObjTypeFromHandle(uint32_t handleId, uint32_t *type) {
   static const char kFunction[] = "ObjLib_GetObjTypeFromHandle";
   if (type == nullptr) {
      return OBJLIB_INVALID;
   }
   if (!ObjLib_IsInitialized()) {
      Log("OBJLIB-LIB: %s : Objlib not initialized.\n", kFunction);
      return OBJLIB_UNINIT;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      Log("OBJLIB-LIB: %s Not a valid handleID : %d\n", kFunction, handleId);
      return OBJLIB_INVALID;
   }
   *type = static_cast<uint32_t>(ObjLibTypeFromName(record->object->backend->name));
   ObjLibReleaseHandleRef(record);
   return OBJLIB_SUCCESS;
}

ObjLibError ObjLib_GetObjTypeByPath(const char *path, uint32_t *type) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr || type == nullptr) {
      return OBJLIB_INVALID;
   }
   *type = static_cast<uint32_t>(ObjLibTypeFromPath(path));
   return OBJLIB_SUCCESS;
}

// Also true for a null path and for one without a known prefix, since both resolve to the file
// type.
bool ObjLib_IsFileBackend(const char *path) {
   return ObjLibTypeFromPath(path) == OBJLIB_TYPE_FILE;
}

bool ObjLib_IsDreenBackend(const char *path) {
   return ObjLibTypeFromPath(path) == OBJLIB_TYPE_DREEN;
}

void ObjLib_SetTestStorageKind(uint32_t kind) {
   testStorageKind.store(kind);
}

// The path is only checked for null: its text has no effect on the answer, which is 1 unless a
// test kind is set.
ObjLibError ObjLib_GetPathStorageKind(const char *path, uint32_t *kind) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (path == nullptr || kind == nullptr) {
      return OBJLIB_INVALID;
   }
   // Loaded once, so the value tested and the value stored agree even if a test changes it
   // meanwhile.
   const uint32_t test = testStorageKind.load();
   *kind = test != 0 ? test : 1;
   return OBJLIB_SUCCESS;
}

} // extern "C"
