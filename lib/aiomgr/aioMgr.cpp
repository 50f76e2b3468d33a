/*
 * The I/O manager registry and the calls that forward to a handle's manager.
 */
#include "aiomgr/aioMgr.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "pendrix/mxuser.h"
#include "pendrix/sleep.h"

#include <atomic>
#include <strings.h>

namespace {

// Keeps the registered managers in a circular doubly linked list and routes each handle's calls
// through its manager's function table. Registration appends a record; an open finds one by name,
// takes a reference and builds a handle carrying the record and its table; a close gives that
// reference back. The other calls check for a null handle or an empty slot, then forward without
// the registry lock. That works because the handle's own reference keeps its manager alive until
// the close. Once a record is linked, its links and count change only under the lock.
std::atomic<MXUserExclLock *> registryLockStorage;
AIOMgrManager *registryHead;

// Asks for the singleton on each call, so no start-up step has to create the lock before the first
// registration.
MXUserExclLock *RegistryLock() {
   return MXUser_CreateSingletonExclLockInt(&registryLockStorage, "aioMgrLock", RANK_LEAF);
}

/* Under the registry lock: the first usable manager of that name with one more reference. */
AIOMgrManager *FindManager(const char *name) {
   AIOMgrManager *found = nullptr;
   MXUserExclLock *lock = RegistryLock();
   MXUser_AcquireExclLock(lock);
   AIOMgrManager *manager = registryHead;
   if (manager != nullptr) {
      // The ring ends where it starts, so the test against the head comes after the step; testing
      // first would stop before looking at a single manager.
      do {
         if (manager->initialized && !manager->disabled &&
             strcasecmp(manager->name, name) == 0) {
            // Taken before the lock is dropped: otherwise a last release on another thread could
            // free the record between this lookup and the open.
            manager->refCount++;
            found = manager;
            break;
         }
         manager = manager->next;
      } while (manager != registryHead);
   }
   MXUser_ReleaseExclLock(lock);
   return found;
}

// The manager pointer lives in the handle, so the release comes before the free. This may be the
// last reference, in which case the manager's Exit runs inside this call.
void FreeHandle(AIOMgrHandle *handle) {
   AIOMgr_Release(handle->manager);
   Mem_Free(handle);
}

} // namespace

extern "C" {

// The record keeps pointers to the table and its name, not copies, so both must outlive the
// manager. The caller gives up the returned reference with AIOMgr_Release.
AIOMgrManager *AIOMgr_Register(const AIOMgrOps *ops) {
   AIOMgrManager *manager =
      static_cast<AIOMgrManager *>(Mem_CallocOrPanic(1, sizeof(AIOMgrManager)));
   manager->name = ops->name;
   manager->ops = ops;
   // Without this slot both sizes stay 0 from the zeroed allocation: no manager area, and handles
   // that are a bare header.
   if (ops->GetPrivateSizes != nullptr) {
      ops->GetPrivateSizes(&manager->privateSize, &manager->handlePrivateSize);
   }
   if (manager->privateSize != 0) {
      manager->privateData = Mem_CallocOrPanic(1, manager->privateSize);
   }
   // Runs before the record is linked, so no open can find a manager halfway through its set-up.
   // An empty Init slot counts as a failed Init.
   manager->initialized = ops->Init != nullptr && ops->Init();
   manager->refCount = 1;

   MXUserExclLock *lock = RegistryLock();
   MXUser_AcquireExclLock(lock);
   if (registryHead == nullptr) {
      // A lone record points at itself both ways, which is also how AIOMgr_Release recognises the
      // last one in the ring.
      manager->next = manager->prev = manager;
      registryHead = manager;
   } else {
      /* At the tail: the walk of an open meets managers in registration order. */
      manager->next = registryHead;
      // With A as head and B as tail, adding C sets C's prev to B, B's next to C and A's prev to
      // C. The old tail is reached through the head's prev, so that link is overwritten last.
      manager->prev = registryHead->prev;
      registryHead->prev->next = manager;
      registryHead->prev = manager;
   }
   MXUser_ReleaseExclLock(lock);
   return manager;
}

void AIOMgr_Release(AIOMgrManager *manager) {
   MXUserExclLock *lock = RegistryLock();
   // A caller may already hold the lock, and its owner cannot acquire an exclusive lock twice; it
   // is then left for that caller to release.
   const bool held = MXUser_IsCurThreadHoldingExclLock(lock);
   if (!held) {
      MXUser_AcquireExclLock(lock);
   }
   VERIFY(manager->refCount > 0);
   const bool last = --manager->refCount == 0;
   if (last) {
      if (manager->next == manager) {
         registryHead = nullptr;
      } else {
         manager->prev->next = manager->next;
         manager->next->prev = manager->prev;
         // The ring survives the removal of its head; the next oldest registration takes its
         // place.
         if (registryHead == manager) {
            registryHead = manager->next;
         }
      }
      manager->next = manager->prev = nullptr;
   }
   if (!held) {
      MXUser_ReleaseExclLock(lock);
   }
   // The count reached 0 and the record was unlinked under the lock, so no other thread can find
   // it now. Exit comes before the frees because it may read the private area, as SimpleExit does.
   if (last) {
      if (manager->ops->Exit != nullptr) {
         manager->ops->Exit(manager);
      }
      Mem_Free(manager->privateData);
      Mem_Free(manager);
   }
}

// Writes *handle only on success; after a failure the caller's variable is as it was.
AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32_t flags, int32_t mode,
                        const char *managerName) {
   VERIFY_BUG(path != nullptr, 0);
   const char *name = managerName != nullptr ? managerName : "Simple";
   AIOMgrManager *manager = FindManager(name);
   if (manager == nullptr) {
      Log("AIOMGR: Failed to open \"%s\": aiomgr \"%s\" not found.\n", path, name);
      return AIOMGR_ERROR_INVALID;
   }
   // Header and private area share one zeroed block. With 8-byte pointers the header is 40 bytes,
   // so a Simple handle, with 48 private bytes, takes 88.
   const uint64_t size = sizeof(AIOMgrHandle) + manager->handlePrivateSize;
   AIOMgrHandle *made = static_cast<AIOMgrHandle *>(Mem_CallocOrPanic(1, size));
   made->allocationSize = size;
   made->refCount = 1;
   made->privateData = made + 1;
   made->manager = manager;
   made->ops = manager->ops;
   const AIOMgrError result = manager->ops->Open == nullptr
                                 ? static_cast<AIOMgrError>(AIOMGR_ERROR_UNSUPPORTED)
                                 : manager->ops->Open(manager, made, path, flags, mode);
   // A failed Open is not followed by the manager's Close, so Open must undo its own partial work.
   // Freeing the handle also returns the reference FindManager took.
   if (AIOMgr_ErrorType(result) != AIOMGR_ERROR_SUCCESS) {
      FreeHandle(made);
      return result;
   }
   *handle = made;
   return result;
}

AIOMgrError AIOMgr_OpenWithRetry(AIOMgrHandle **handle, const char *path, uint32_t flags,
                                 int32_t mode, const char *managerName, uint32_t retries) {
   AIOMgrError result = AIOMgr_Open(handle, path, flags, mode, managerName);
   // Any result but the locked one, success included, ends the loop. With retries at 2 there are
   // at most three opens and 0.6 seconds of sleep; each try looks the manager up again and builds
   // a new handle.
   for (uint32_t tries = 0; result == AIOMGR_FILE_LOCKED && tries < retries; tries++) {
      Log("AIOMGR: %s: Descriptor file '%s' locked (try %u)\n", "AIOMgr_OpenWithRetry", path,
          tries);
      Pendrix::System::UncheckedSleep(AIOMGR_LOCK_RETRY_USEC);
      result = AIOMgr_Open(handle, path, flags, mode, managerName);
   }
   return result;
}

AIOMgrError AIOMgr_Close(AIOMgrHandle *handle) {
   if (handle == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   // A missing Close counts as success, unlike most empty slots, which answer 14. The result is
   // saved first because the handle is gone after FreeHandle.
   const AIOMgrError result = handle->ops->Close == nullptr
                                 ? static_cast<AIOMgrError>(AIOMGR_ERROR_SUCCESS)
                                 : handle->ops->Close(handle);
   FreeHandle(handle);
   return result;
}

AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t iovCount,
                         uint32_t write, uint64_t offset, uint64_t bytes, uint32_t callbackArg,
                         AIOMgrCallback callback, void *callbackData) {
   if (handle == nullptr || handle->ops->Queue == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->Queue(handle, iov, iovCount, write, offset, bytes, callbackArg, callback,
                             callbackData);
}

AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, uint32_t code, void *input, uint32_t inputSize,
                         void *output, uint32_t outputSize, uint32_t *bytesReturned) {
   // With no callback the manager has to return the final result itself rather than 1.
   return AIOMgr_IoctlAsync(handle, code, input, inputSize, output, outputSize, bytesReturned,
                            0, nullptr, nullptr);
}

AIOMgrError AIOMgr_IoctlAsync(AIOMgrHandle *handle, uint32_t code, void *input,
                              uint32_t inputSize, void *output, uint32_t outputSize,
                              uint32_t *bytesReturned, uint32_t callbackArg,
                              AIOMgrCallback callback, void *callbackData) {
   if (handle == nullptr || handle->ops->Ioctl == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->Ioctl(handle, code, input, inputSize, output, outputSize, bytesReturned,
                             callbackArg, callback, callbackData);
}

bool AIOMgr_Wait(AIOMgrHandle *handle, uint32_t arg1, int64_t arg2) {
   if (handle == nullptr) {
      Warning("%s: Unsupported since handle is NULL.\n", "AIOMgr_Wait");
      return false;
   }
   // False stands for an empty slot as well as for the manager's own answer.
   return handle->ops->Wait != nullptr && handle->ops->Wait(handle, arg1, arg2);
}

AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size) {
   if (handle == nullptr || handle->ops->GetSize == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->GetSize(handle, size);
}

AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64_t size) {
   if (handle == nullptr || handle->ops->Truncate == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->Truncate(handle, size);
}

AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle) {
   if (handle == nullptr || handle->ops->Sync == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->Sync(handle);
}

bool AIOMgr_IsHandleAsync(AIOMgrHandle *handle) {
   if (handle == nullptr) {
      Warning("%s: Unsupported since handle is NULL.\n", "AIOMgr_IsHandleAsync");
      return false;
   }
   // An empty slot reads as synchronous.
   return handle->ops->IsAsync != nullptr && handle->ops->IsAsync(handle);
}

void AIOMgr_ForceSyncMode(AIOMgrHandle *handle, uint8_t on) {
   if (handle == nullptr) {
      Log("AIOMGR: %s: AIOHandle should not be NULL\n", "AIOMgr_ForceSyncMode");
      return;
   }
   if (handle->ops->ForceSyncMode != nullptr) {
      handle->ops->ForceSyncMode(handle, on);
   }
}

bool AIOMgr_SupportsFileSize(AIOMgrHandle *handle, uint64_t size) {
   return handle != nullptr && handle->ops->SupportsFileSize != nullptr &&
          handle->ops->SupportsFileSize(handle, size);
}

AIOMgrError AIOMgr_GetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocatedSize) {
   if (handle == nullptr || handle->ops->GetAllocSize == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->GetAllocSize(handle, size, allocatedSize);
}

AIOMgrError AIOMgr_SetAllocSize(AIOMgrHandle *handle, uint64_t size, AIOMgrCallback callback,
                                void *callbackData) {
   if (handle == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   if (handle->ops->SetAllocSize == nullptr) {
      // This call has no callback argument parameter, so the callback gets 0 for it. A null handle
      // is answered by return value alone, even when a callback was given.
      if (callback != nullptr) {
         callback(callbackData, 0, 0, AIOMGR_ERROR_UNSUPPORTED);
         return AIOMGR_ERROR_ASYNC;
      }
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->SetAllocSize(handle, size, callback, callbackData);
}

AIOMgrError AIOMgr_GetOpenFlags(AIOMgrHandle *handle, uint32_t *flags) {
   if (handle == nullptr || handle->ops->GetOpenFlags == nullptr) {
      return AIOMGR_ERROR_UNSUPPORTED;
   }
   return handle->ops->GetOpenFlags(handle, flags);
}

} // extern "C"
