/*
 * The I/O manager facade: a registry of named managers and the calls that open a path with one
 * of them and drive the handle through that manager's table.
 *
 * A manager is a static AIOMgrOps table; registering it makes a manager record with a zeroed
 * private area, runs its Init and links it into the registry with one reference. Every open
 * handle holds one more reference; the manager's Exit runs and the record is freed when the last
 * reference goes, so Exit never runs while a handle of the manager is open.
 *
 * Queued work: a manager given a completion callback calls it exactly once with the result and
 * returns 1 (AIOMGR_ERROR_ASYNC); without a callback it returns the result.
 *
 * The registry lock guards the list and the managers' reference counts; it is never held while
 * a manager's Open, Close or Exit runs. Handles are not locked here: each manager guards what
 * its handles share.
 */
#pragma once

#include <cstdint>

#include <sys/uio.h>

#include "aiomgr/aioMgrError.h"

struct AIOMgrManager;
struct AIOMgrHandle;

/* Completion: (callback data, callback argument, bytes transferred, result). */
typedef void (*AIOMgrCallback)(void *callbackData, uint32_t callbackArg, uint64_t bytes,
                               AIOMgrError result);

/*
 * A manager's operations. Slot 0 is the name; slots 5 to 20 take the handle first. Every slot
 * defaults to empty, an operation the manager does not offer (the facade answers 14 for it), so
 * a table names only the slots it fills.
 */
struct AIOMgrOps {
   const char *name = nullptr;
   void (*GetPrivateSizes)(uint64_t *managerPrivateSize, uint64_t *handlePrivateSize) = nullptr;
   bool (*Init)(void) = nullptr;
   void (*Exit)(AIOMgrManager *manager) = nullptr;
   AIOMgrError (*Open)(AIOMgrManager *manager, AIOMgrHandle *handle, const char *path,
                       uint32_t flags, int32_t mode) = nullptr;
   AIOMgrError (*Close)(AIOMgrHandle *handle) = nullptr;
   AIOMgrError (*Queue)(AIOMgrHandle *handle, const struct iovec *iov, uint32_t iovCount,
                        uint32_t write, uint64_t offset, uint64_t bytes, uint32_t callbackArg,
                        AIOMgrCallback callback, void *callbackData) = nullptr;
   AIOMgrError (*Ioctl)(AIOMgrHandle *handle, uint32_t code, void *input, uint32_t inputSize,
                        void *output, uint32_t outputSize, uint32_t *bytesReturned,
                        uint32_t callbackArg, AIOMgrCallback callback, void *callbackData) = nullptr;
   AIOMgrError (*Ioctl2)(AIOMgrHandle *handle, uint32_t code, void *input, uint32_t inputSize,
                         void *output, uint32_t outputSize, uint32_t *bytesReturned,
                         uint32_t callbackArg, AIOMgrCallback callback, void *callbackData) = nullptr;
   bool (*Wait)(AIOMgrHandle *handle, uint32_t arg1, int64_t arg2) = nullptr;
   AIOMgrError (*GetSize)(AIOMgrHandle *handle, uint64_t *size) = nullptr;
   AIOMgrError (*Truncate)(AIOMgrHandle *handle, uint64_t size) = nullptr;
   AIOMgrError (*Sync)(AIOMgrHandle *handle) = nullptr;
   /* False: every request's callback has run when its Queue or Ioctl call returns, so a
    * caller may keep what the callback needs in the call's frame. */
   bool (*IsAsync)(AIOMgrHandle *handle) = nullptr;
   void (*ForceSyncMode)(AIOMgrHandle *handle, uint8_t on) = nullptr;
   /* No caller: both managers fill it with a call that has no effect. */
   void (*UnusedNoOp)(AIOMgrHandle *handle) = nullptr;
   bool (*SupportsFileSize)(AIOMgrHandle *handle, uint64_t size) = nullptr;
   AIOMgrError (*GetAllocSize)(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocatedSize) = nullptr;
   AIOMgrError (*SetAllocSize)(AIOMgrHandle *handle, uint64_t size, AIOMgrCallback callback,
                               void *callbackData) = nullptr;
   AIOMgrError (*GetOpenFlags)(AIOMgrHandle *handle, uint32_t *flags) = nullptr;
   /* No caller: the Simple manager fills it with a NOT_IMPLEMENTED stop. */
   void (*UnusedStop)(AIOMgrHandle *handle) = nullptr;
};

/* One registered manager, owned by the registry. */
struct AIOMgrManager {
   const char *name;
   const AIOMgrOps *ops;
   void *privateData;         /* managerPrivateSize bytes, zeroed at registration */
   uint64_t privateSize;
   uint64_t handlePrivateSize;
   uint32_t refCount;         /* the registry's and one per open handle */
   uint8_t initialized;       /* Init returned true; only such managers open paths */
   uint8_t disabled;          /* nothing sets it yet; a disabled manager opens nothing */
   AIOMgrManager *next;
   AIOMgrManager *prev;
};

/* One open path: the header, then handlePrivateSize bytes of the manager's own. */
struct AIOMgrHandle {
   uint64_t allocationSize;
   uint32_t refCount;
   void *privateData;         /* the area after the header */
   AIOMgrManager *manager;
   const AIOMgrOps *ops;
};

/* The result of AIOMgr_OpenWithRetry's tries that a locked file gives. */
#define AIOMGR_FILE_LOCKED ((AIOMgrError)0x40003)
/* How long AIOMgr_OpenWithRetry waits between tries. */
#define AIOMGR_LOCK_RETRY_USEC 300000u

extern "C" {
/*
 * Makes a manager record for `ops`, runs its Init and links it into the registry with the
 * registry's reference. A manager whose Init fails stays in the registry but opens nothing.
 */
AIOMgrManager *AIOMgr_Register(const AIOMgrOps *ops);
/* Drops one reference; the last one unlinks the record, runs Exit and frees it. */
void AIOMgr_Release(AIOMgrManager *manager);

/*
 * Opens `path` with the first usable manager named `managerName` ignoring case ("Simple" when
 * NULL); 5 with a log line when there is none. A NULL path stops the process.
 */
AIOMgrError AIOMgr_Open(AIOMgrHandle **handle, const char *path, uint32_t flags, int32_t mode,
                        const char *managerName);
/* As AIOMgr_Open, trying up to `retries` more times, AIOMGR_LOCK_RETRY_USEC apart, while the
 * file is locked. */
AIOMgrError AIOMgr_OpenWithRetry(AIOMgrHandle **handle, const char *path, uint32_t flags,
                                 int32_t mode, const char *managerName, uint32_t retries);
/* The manager's Close; the handle is freed whatever it answers. */
AIOMgrError AIOMgr_Close(AIOMgrHandle *handle);

AIOMgrError AIOMgr_Queue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t iovCount,
                         uint32_t write, uint64_t offset, uint64_t bytes, uint32_t callbackArg,
                         AIOMgrCallback callback, void *callbackData);
AIOMgrError AIOMgr_Ioctl(AIOMgrHandle *handle, uint32_t code, void *input, uint32_t inputSize,
                         void *output, uint32_t outputSize, uint32_t *bytesReturned);
AIOMgrError AIOMgr_IoctlAsync(AIOMgrHandle *handle, uint32_t code, void *input,
                              uint32_t inputSize, void *output, uint32_t outputSize,
                              uint32_t *bytesReturned, uint32_t callbackArg,
                              AIOMgrCallback callback, void *callbackData);
bool AIOMgr_Wait(AIOMgrHandle *handle, uint32_t arg1, int64_t arg2);
AIOMgrError AIOMgr_GetSize(AIOMgrHandle *handle, uint64_t *size);
AIOMgrError AIOMgr_Truncate(AIOMgrHandle *handle, uint64_t size);
AIOMgrError AIOMgr_Sync(AIOMgrHandle *handle);
bool AIOMgr_IsHandleAsync(AIOMgrHandle *handle);
void AIOMgr_ForceSyncMode(AIOMgrHandle *handle, uint8_t on);
bool AIOMgr_SupportsFileSize(AIOMgrHandle *handle, uint64_t size);
AIOMgrError AIOMgr_GetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocatedSize);
/* 14 for a manager without the operation, through the callback (then 1) when one is given. */
AIOMgrError AIOMgr_SetAllocSize(AIOMgrHandle *handle, uint64_t size, AIOMgrCallback callback,
                                void *callbackData);
AIOMgrError AIOMgr_GetOpenFlags(AIOMgrHandle *handle, uint32_t *flags);
}
