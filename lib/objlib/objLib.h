/*
 * The object library's operations: open objects by handle id, I/O, sizes, ext params,
 * snapshots, clones, capability queries and batch hints.
 *
 * Every operation answers 13 while the library is not initialised (the exceptions say so). A
 * per-handle operation holds a reference on the handle for the length of the back-end call; a
 * per-path operation takes the back-end from the path's type. An empty slot, or a type with no
 * back-end, answers 11. Failures are logged with the cut form of their text.
 *
 * Completion: ObjLib_Queue and ObjLib_Ioctl call a given callback exactly once when they answer
 * 0x10001 (queued) and never otherwise; the reference of a queued call is dropped on the thread
 * that completes it. ObjLib_SetExtParams and ObjLib_PrepareSnapshot hand every result that is
 * neither queued nor of kind 15 to a given callback and then answer 15.
 */
#pragma once

#include <cstdint>

#include "misc/container/ddb.h"
#include "misc/text/msgfmtList.h"
#include "objlib/objLibError.h"
#include "objlib/objLibRegistry.h"
#include "objlib/objLibTypes.h"

/* The holder of per-object batch results: its first field is the heap array of results. */
struct ObjLibBatchResults {
   uint64_t *results;
};

extern "C" {
ObjLibError ObjLib_Open(ObjLibOpenParams *params, uint32_t *handleId);
ObjLibError ObjLib_Close(uint32_t *handleId);
ObjLibError ObjLib_Queue(uint32_t handleId, ObjLibIORequest *request);
/*
 * The queue slot of an open handle and its back-end object, found once, for a caller that
 * queues many requests on a handle it keeps open (an extent's file): ObjLib_QueueOn then skips
 * the per-request lookup under the registry lock. 13 when not initialised, 9 for an unknown
 * id, 11 when the back-end has no queue slot; *target is then empty. The target is valid until
 * the handle's last close, which its holder must not race with its own requests anyway.
 */
ObjLibError ObjLib_GetIOTarget(uint32_t handleId, ObjLibIOTarget *target);
ObjLibError ObjLib_Read(uint32_t handleId, void *buffer, uint64_t length, uint64_t offset);
ObjLibError ObjLib_Write(uint32_t handleId, const void *buffer, uint64_t length,
                         uint64_t offset);
ObjLibError ObjLib_Ioctl(uint32_t handleId, ObjLibIoctlRequest *request);
uint8_t ObjLib_Wait(uint32_t handleId, uint32_t arg1, uint64_t arg2);
/* Slot 4 on a back-end object, logging a failure; 11 when the slot is empty. */
ObjLibError ObjLibCloseObject(ObjLibObject *object, const void *shownAs);

/* arg: the address of an ObjLibProgressHook, or 0. */
ObjLibError ObjLib_Truncate(uint32_t handleId, uint64_t size, uint64_t arg);
ObjLibError ObjLib_GetAllocSize(uint32_t handleId, uint32_t selector, ObjLibSizeInfo *size);
ObjLibError ObjLib_GetSize(uint32_t handleId, uint64_t *size);
ObjLibError ObjLib_IsHandleAsync(uint32_t handleId, uint8_t *async);
ObjLibError ObjLib_Sync(uint32_t handleId);
ObjLibError ObjLib_ForceSyncMode(uint32_t handleId, uint8_t force);
ObjLibError ObjLib_GetBlockSizes(uint32_t handleId, ObjLibBlockSizes *sizes);
ObjLibError ObjLib_SetOpenFlags(uint32_t handleId, uint32_t flags, uint8_t arg);
/* The bitmap slots' arguments, handed on unchanged (objLibTypes.h). */
ObjLibError ObjLib_GetAllocatedBitmap(uint32_t handleId, uint64_t offset, uint64_t length,
                                      uint64_t chunkSize, BitVector *bits, void *reserved);
ObjLibError ObjLib_GetObjTypeFromHandle(uint32_t handleId, uint32_t *type);
ObjLibError ObjLib_GetObjTypeByPath(const char *path, uint32_t *type);
bool ObjLib_IsFileBackend(const char *path);
bool ObjLib_IsDreenBackend(const char *path);
/* The kind of storage that holds a path: always 1 (an ordinary file system) here. */
ObjLibError ObjLib_GetPathStorageKind(const char *path, uint32_t *kind);
/* Tests: the storage kind every path answers from now on (0 puts the platform's answer back). */
void ObjLib_SetTestStorageKind(uint32_t kind);

ObjLibError ObjLib_PrepareSnapshot(uint32_t handleId, ObjLibSnapshotRequest *request);
ObjLibError ObjLib_Snapshot(uint32_t handleId, ObjLibSnapshotRequest *request);
ObjLibError ObjLib_Clone(uint32_t handleId, ObjLibCloneRequest *request);
ObjLibError ObjLib_RevertSnapshot(uint32_t handleId, uint32_t otherId, void *arg);
/* otherId 0: no second object. */
ObjLibError ObjLib_DiffAllocatedBitmap(uint32_t handleId, uint32_t otherId, uint64_t offset,
                                       uint64_t length, uint64_t chunkSize, BitVector *bits);

ObjLibError ObjLib_Unlink(const char *path, uint32_t flags, const char *baseDir);
bool ObjLib_Exists(const char *path);
ObjLibError ObjLib_GetAllocSizeByPath(const char *path, uint32_t selector, ObjLibSizeInfo *size);
ObjLibError ObjLib_FinalizeCreate(const char *objID, ObjLibExtParams *extParams);
ObjLibError ObjLib_IsLegacyURI(const char *uri, bool *legacy);
ObjLibError ObjLib_UpgradeLegacyURI(const char *descriptorPath, const char *uri, char **newURI);
ObjLibError ObjLib_SupportsSize(const char *path, uint64_t size);
/* arg: as ObjLib_Truncate's. */
ObjLibError ObjLib_TruncateByObjID(const char *path, uint64_t size, uint32_t objClass,
                                   uint64_t arg);
ObjLibError ObjLib_IsCapabilitySupportedByObjID(const char *path, ObjLibExtParams *extParams,
                                                const char *capability, bool *supported);
ObjLibError ObjLib_Create(ObjLibCreateParams *params);
/* A hint of 0 is refused as a missing argument (9); progress is handed on unchanged. */
ObjLibError ObjLib_ZindleHintBegin(const char **objIDs, uint32_t count, uint64_t hint,
                                   void *progress, ObjLibBatchResults *results);
ObjLibError ObjLib_ZindleHintComplete(const char **objIDs, uint32_t count,
                                      ObjLibBatchResults *results);
bool ObjLib_IsBatchResultSuccess(uint64_t overall, const uint64_t *accepted,
                                 uint32_t acceptedCount, const char *const *names,
                                 uint32_t resultCount, ObjLibBatchResults *holder,
                                 const char *operation);

ObjLibError ObjLib_CreateExtParams(const char *path, ObjLibObjType type, uint32_t objClass,
                                   uint32_t allocType, const char *policy,
                                   const DDB *backendParams, ObjLibExtParams **extParams);
ObjLibError ObjLib_NewExtParams(const char *path, const char *baseDir,
                                ObjLibExtParams **extParams);
ObjLibError ObjLibGetExtParamsInt(const char *path, const char *baseDir,
                                  ObjLibExtParams *extParams);
ObjLibError ObjLib_CopyExtParams(const ObjLibExtParams *source, ObjLibExtParams **copy);
ObjLibError ObjLib_CloneExtParams(const ObjLibExtParams *source, const char *sourcePath,
                                  const char *targetPath, ObjLibObjType type,
                                  uint32_t objClass, const char *policy,
                                  const DDB *backendParams, uint32_t flags,
                                  ObjLibExtParams **clone);
void ObjLib_FreeExtParams(ObjLibExtParams **extParams);
ObjLibError ObjLib_SetExtParams(const char *path, uint32_t selector, ObjLibExtParams *extParams,
                                void *backendArg, ObjLibExtParamsCompletion *completion,
                                MsgList *msgs);
ObjLibError ObjLib_UpdateVmId(const char *srcObjID, const char *dstObjID);
}

/*
 * A request on a target from ObjLib_GetIOTarget: answered, and called back, as ObjLib_Queue
 * answers it, without the lookup and without a reference (the caller holds the handle open).
 */
inline ObjLibError ObjLib_QueueOn(const ObjLibIOTarget *target, ObjLibIORequest *request) {
   return target->queue(target->object, request);
}
