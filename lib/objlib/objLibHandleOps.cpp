/*
 * Per-handle operations: sizes, sync, flags and bitmaps, and the snapshot, clone and two-handle
 * operations.
 */
#include "objlib/objLib.h"

#include "base/log.h"
#include "base/utilMem.h"

namespace {

/* What a call of WithHandle answers for an empty slot: 11, not logged as a failure. */
const ObjLibError kNoSlot = ~static_cast<ObjLibError>(0);

const ObjLibBackendOps *OpsOf(const ObjLibHandleRecord *record) {
   return record->object->backend->ops;
}

/*
 * Runs `call` (record -> result, 11 for an empty slot) with a reference on the handle; logs a
 * failure with `fmt` (operation, handle id, text, value) when it is given.
 */
template <typename Call>
ObjLibError WithHandle(const char *operation, uint32_t handleId, const char *fmt, Call call) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      return OBJLIB_INVALID;
   }
   // The reference covers the call alone, so the record must not be used once it has been released
   // below.
   const ObjLibError result = call(record);
   ObjLibReleaseHandleRef(record);
   // The marker separates an empty slot from a back-end's own refusal. The file back-end's
   // GetBlockSizes returns OBJLIB_UNSUPP itself, which is logged below; its empty SetOpenFlags
   // slot gives kNoSlot, and the caller gets the same OBJLIB_UNSUPP without a log line.
   if (result == kNoSlot) {
      return OBJLIB_UNSUPP;
   }
   if (fmt != nullptr && ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Log(fmt, operation, handleId, ObjLib_ErrorMessage(result), result);
   }
   return result;
}

ObjLibObjType TypeOf(const ObjLibHandleRecord *record) {
   return ObjLibTypeFromName(record->object->backend->name);
}

bool IsQueued(ObjLibError result) {
   // Only the low byte of the detail is compared, so higher bits in it do not hide a queued
   // result.
   return ObjLib_ErrorKind(result) == OBJLIB_AIOMGR && (ObjLib_ErrorDetail(result) & 0xFF) == 1;
}

/* The record a snapshot preparation's completion goes through. */
struct SnapshotWrapper {
   void (*callback)(ObjLibSnapshotRequest *request);
   void *clientData;
   // The reference taken by SnapshotHandle, handed over to the completion, which releases it.
   ObjLibHandleRecord *record;
};

// Stands in for the caller's callback during a preparation. It restores the request's callback and
// clientData, drops the reference and frees the wrapper before calling out, so the callback sees
// the request as it was submitted and may reuse it. Nothing may be read from the request after the
// callback.
void ObjLibSnapshotCompletionWrapper(ObjLibSnapshotRequest *request) {
   SnapshotWrapper *wrapper = static_cast<SnapshotWrapper *>(request->clientData);
   const SnapshotWrapper copy = *wrapper;
   request->callback = copy.callback;
   request->clientData = copy.clientData;
   ObjLibReleaseHandleRef(copy.record);
   Mem_Free(wrapper);
   copy.callback(request);
}

/* The checks of both snapshot operations; the handle's record with a reference, or NULL. */
ObjLibError SnapshotHandle(uint32_t handleId, ObjLibSnapshotRequest *request,
                           ObjLibHandleRecord **out) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (request == nullptr) {
      return OBJLIB_INVALID;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      return OBJLIB_INVALID;
   }
   // The request has to name the type of the handle's own back-end. On a mismatch the reference
   // just taken is dropped here, since callers release one only after success.
   if (request->extParams == nullptr ||
       static_cast<ObjLibObjType>(request->extParams->type) != TypeOf(record)) {
      ObjLibReleaseHandleRef(record);
      return OBJLIB_INVALID;
   }
   *out = record;
   return OBJLIB_SUCCESS;
}

/* Two handles of one back-end: both with a reference, or an error and none. */
ObjLibError TwoHandles(uint32_t handleId, uint32_t otherId, bool otherOptional,
                       ObjLibHandleRecord **first, ObjLibHandleRecord **second) {
   *first = *second = nullptr;
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   *first = ObjLibGetHandleRef(handleId);
   if (*first == nullptr) {
      return OBJLIB_INVALID;
   }
   // The one success that leaves *second null: ids 7 and 0 with otherOptional give the first
   // record alone. Without otherOptional, 0 is looked up like other ids.
   if (otherOptional && otherId == 0) {
      return OBJLIB_SUCCESS;
   }
   *second = ObjLibGetHandleRef(otherId);
   // Both handles must share an ops table, because one slot of that table is later given both
   // objects. On failure the references taken so far are dropped. The same id twice passes and
   // holds two references, which ReleaseBoth drops again.
   if (*second == nullptr || OpsOf(*first) != OpsOf(*second)) {
      ObjLibReleaseHandleRef(*first);
      if (*second != nullptr) {
         ObjLibReleaseHandleRef(*second);
      }
      *first = *second = nullptr;
      return OBJLIB_INVALID;
   }
   return OBJLIB_SUCCESS;
}

void ReleaseBoth(ObjLibHandleRecord *first, ObjLibHandleRecord *second) {
   ObjLibReleaseHandleRef(first);
   if (second != nullptr) {
      ObjLibReleaseHandleRef(second);
   }
}

} // namespace

extern "C" {

ObjLibError ObjLib_Truncate(uint32_t handleId, uint64_t size, uint64_t arg) {
   return WithHandle("ObjLib_Truncate", handleId,
                     "OBJLIB-LIB: %s: Failed to truncate handle %d: %s (0x%I64x).\n",
                     [&](ObjLibHandleRecord *r) {
                        // A back-end may leave slots empty, so the pointer is tested before the
                        // call; kNoSlot lets WithHandle choose the answer.
                        auto slot = OpsOf(r)->Truncate;
                        return slot == nullptr ? kNoSlot : slot(r->object, size, arg);
                     });
}

ObjLibError ObjLib_GetAllocSize(uint32_t handleId, uint32_t selector, ObjLibSizeInfo *size) {
   return WithHandle("ObjLib_GetAllocSize", handleId,
                     "OBJLIB-LIB: %s: Failed to get size of backend object %d : %s(%I64u).\n",
                     [&](ObjLibHandleRecord *r) {
                        auto slot = OpsOf(r)->GetSize;
                        return slot == nullptr ? kNoSlot : slot(r->object, selector, size);
                     });
}

ObjLibError ObjLib_GetSize(uint32_t handleId, uint64_t *size) {
   // A null size is refused here only once the library is initialised. Before that the call goes
   // on to WithHandle, which answers OBJLIB_UNINIT without running the lambda, so that answer
   // takes precedence over a bad argument.
   if (ObjLib_IsInitialized() && size == nullptr) {
      return OBJLIB_INVALID;
   }
   return WithHandle(
      "ObjLib_GetSize", handleId,
      "OBJLIB-LIB: %s :Failed to get logical size of backend object %d : %s(%I64u).\n",
      [&](ObjLibHandleRecord *r) {
         auto slot = OpsOf(r)->GetSize;
         if (slot == nullptr) {
            return kNoSlot;
         }
         // The slot fills a zeroed local, so the caller's *size is written only on success and
         // keeps its old value after a failure.
         ObjLibSizeInfo info = {};
         const ObjLibError result = slot(r->object, 1, &info);
         if (ObjLib_ErrorKind(result) == OBJLIB_SUCCESS) {
            *size = info.logicalSize;
         }
         return result;
      });
}

ObjLibError ObjLib_IsHandleAsync(uint32_t handleId, uint8_t *async) {
   if (async == nullptr) {
      return OBJLIB_UNINIT;
   }
   return WithHandle(
      "ObjLib_IsHandleAsync", handleId,
      "OBJLIB-LIB: %s: Failed to determine if handle '%d' is asynchronous: %s(%I64u).\n",
      [&](ObjLibHandleRecord *r) {
         auto slot = OpsOf(r)->IsHandleAsync;
         return slot == nullptr ? kNoSlot : slot(r->object, async);
      });
}

ObjLibError ObjLib_Sync(uint32_t handleId) {
   // WithHandle gets no format because it would pass the handle id as an argument, and the message
   // below has no place for one. The lambda logs the failure itself; an empty slot leaves before
   // that and stays unlogged.
   return WithHandle("ObjLib_Sync", handleId, nullptr, [&](ObjLibHandleRecord *r) {
      auto slot = OpsOf(r)->Sync;
      if (slot == nullptr) {
         return kNoSlot;
      }
      const ObjLibError result = slot(r->object);
      if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
         Log("OBJLIB-LIB: %s: Failed to sync object disk state with memory state: %s(%I64u).\n",
             "ObjLib_Sync", ObjLib_ErrorMessage(result), result);
      }
      return result;
   });
}

ObjLibError ObjLib_ForceSyncMode(uint32_t handleId, uint8_t force) {
   return WithHandle("ObjLib_ForceSyncMode", handleId,
                     "OBJLIB-LIB: %s: Failed to set sync mode on handle %d: %s (%I64u).\n",
                     [&](ObjLibHandleRecord *r) {
                        auto slot = OpsOf(r)->ForceSyncMode;
                        return slot == nullptr ? kNoSlot : slot(r->object, force);
                     });
}

ObjLibError ObjLib_GetBlockSizes(uint32_t handleId, ObjLibBlockSizes *sizes) {
   // Same precedence as in ObjLib_GetSize: OBJLIB_UNINIT comes before the null check.
   if (ObjLib_IsInitialized() && sizes == nullptr) {
      return OBJLIB_INVALID;
   }
   return WithHandle("ObjLib_GetBlockSizes", handleId,
                     "OBJLIB-LIB: %s: Failed to get block sizes for handle %d: %s (%I64u).\n",
                     [&](ObjLibHandleRecord *r) {
                        auto slot = OpsOf(r)->GetBlockSizes;
                        return slot == nullptr ? kNoSlot : slot(r->object, sizes);
                     });
}

ObjLibError ObjLib_SetOpenFlags(uint32_t handleId, uint32_t flags, uint8_t arg) {
   return WithHandle("ObjLib_SetOpenFlags", handleId,
                     "OBJLIB-LIB: %s: Failed to set open flags handle %d: %s (%I64u).\n",
                     [&](ObjLibHandleRecord *r) {
                        auto slot = OpsOf(r)->SetOpenFlags;
                        return slot == nullptr ? kNoSlot : slot(r->object, flags, arg);
                     });
}

ObjLibError ObjLib_GetAllocatedBitmap(uint32_t handleId, uint64_t offset, uint64_t length,
                                      uint64_t chunkSize, BitVector *bits, void *reserved) {
   // With a null format a failure is not logged here and shows only in the return value.
   return WithHandle("ObjLib_GetAllocatedBitmap", handleId, nullptr, [&](ObjLibHandleRecord *r) {
      auto slot = OpsOf(r)->GetAllocatedBitmap;
      return slot == nullptr ? kNoSlot : slot(r->object, offset, length, chunkSize, bits, reserved);
   });
}

// With a callback, the request is routed through ObjLibSnapshotCompletionWrapper, and the callback
// is run from here if the slot is missing or finishes at once. Without one, the slot's result is
// returned directly. Errors from SnapshotHandle come back before the request is changed, and the
// callback does not run for them.
ObjLibError ObjLib_PrepareSnapshot(uint32_t handleId, ObjLibSnapshotRequest *request) {
   ObjLibHandleRecord *record = nullptr;
   const ObjLibError checked = SnapshotHandle(handleId, request, &record);
   if (checked != OBJLIB_SUCCESS) {
      return checked;
   }
   SnapshotWrapper *wrapper = nullptr;
   if (request->callback != nullptr) {
      // The wrapper has to be in place before the slot runs, since the slot may complete the
      // request before it returns.
      wrapper = static_cast<SnapshotWrapper *>(Mem_MallocOrPanic(sizeof *wrapper));
      *wrapper = {request->callback, request->clientData, record};
      request->callback = ObjLibSnapshotCompletionWrapper;
      request->clientData = wrapper;
   }
   ObjLibError result;
   if (OpsOf(record)->PrepareSnapshot == nullptr) {
      result = OBJLIB_UNSUPP;
      // The callback receives only the request, so the refusal has to stand in its status too.
      request->status = OBJLIB_UNSUPP;
   } else {
      result = OpsOf(record)->PrepareSnapshot(record->object, request);
   }
   // With a wrapper in place, the completion drops the reference and frees the wrapper, and it may
   // already have run, so neither is touched here.
   if (ObjLib_ErrorKind(result) == OBJLIB_CALLBACK || IsQueued(result)) {
      return result;
   }
   if (wrapper != nullptr) {
      // The slot finished without completing the request, so the callback is run from here.
      // OBJLIB_CALLBACK replaces the slot's own result and tells the caller that the outcome went
      // through the callback.
      ObjLibSnapshotCompletionWrapper(request); /* drops the reference */
      return OBJLIB_CALLBACK;
   }
   ObjLibReleaseHandleRef(record);
   return result;
}

ObjLibError ObjLib_Snapshot(uint32_t handleId, ObjLibSnapshotRequest *request) {
   ObjLibHandleRecord *record = nullptr;
   const ObjLibError checked = SnapshotHandle(handleId, request, &record);
   if (checked != OBJLIB_SUCCESS) {
      return checked;
   }
   auto slot = OpsOf(record)->Snapshot;
   // Unlike in the preparation, the request keeps the callback its caller set, and the reference
   // is held only until the slot returns.
   const ObjLibError result = slot == nullptr ? kNoSlot : slot(record->object, request);
   ObjLibReleaseHandleRef(record);
   return result;
}

ObjLibError ObjLib_Clone(uint32_t handleId, ObjLibCloneRequest *request) {
   if (!ObjLib_IsInitialized()) {
      return OBJLIB_UNINIT;
   }
   if (request == nullptr || request->extParams == nullptr) {
      return OBJLIB_INVALID;
   }
   const ObjLibObjType type = static_cast<ObjLibObjType>(request->extParams->type);
   // The table comes from the type in the request, not from the handle, so a missing Clone slot
   // gives OBJLIB_UNSUPP even when the handle is bad as well.
   const ObjLibBackendOps *ops = ObjLib_GetBackendOps(type);
   if (ops == nullptr || ops->Clone == nullptr) {
      return OBJLIB_UNSUPP;
   }
   ObjLibHandleRecord *record = ObjLibGetHandleRef(handleId);
   if (record == nullptr) {
      return OBJLIB_INVALID;
   }
   ObjLibError result = OBJLIB_INVALID;
   // Clone was taken from the table for the requested type, so the object must belong to that
   // back-end. For another type the result stays OBJLIB_INVALID, and the reference is still
   // released below.
   if (TypeOf(record) == type) {
      result = ops->Clone(record->object, request);
   }
   ObjLibReleaseHandleRef(record);
   return result;
}

ObjLibError ObjLib_RevertSnapshot(uint32_t handleId, uint32_t otherId, void *arg) {
   ObjLibHandleRecord *first, *second;
   // Both handles are required here, so second is not null once the check has passed.
   const ObjLibError checked = TwoHandles(handleId, otherId, false, &first, &second);
   if (checked != OBJLIB_SUCCESS) {
      return checked;
   }
   auto slot = OpsOf(first)->RevertSnapshot;
   const ObjLibError result =
      slot == nullptr ? kNoSlot : slot(first->object, second->object, arg);
   ReleaseBoth(first, second);
   return result;
}

ObjLibError ObjLib_DiffAllocatedBitmap(uint32_t handleId, uint32_t otherId, uint64_t offset,
                                       uint64_t length, uint64_t chunkSize, BitVector *bits) {
   ObjLibHandleRecord *first, *second;
   // The other handle is optional: with otherId 0 the slot receives a null second object, while a
   // non-zero id must resolve to a handle of the same back-end.
   const ObjLibError checked = TwoHandles(handleId, otherId, true, &first, &second);
   if (checked != OBJLIB_SUCCESS) {
      return checked;
   }
   auto slot = OpsOf(first)->DiffAllocatedBitmap;
   const ObjLibError result =
      slot == nullptr ? ObjLibError{OBJLIB_UNSUPP}
                      : slot(first->object, second != nullptr ? second->object : nullptr, offset,
                             length, chunkSize, bits);
   ReleaseBoth(first, second);
   return result;
}

} // extern "C"
