/*
 * The "encobj" back-end's slots beyond data I/O (removal, ext params, pass-through operations,
 * URI and accessors), for its operations table.
 */
#pragma once

#include "objlib/objLibEncObjBE.h"

extern "C" {
/* Declares the functions that fill the encobj operations table, with C linkage. Those taking a URI
   work without an open object and find the lower object from the path inside it. Those taking an
   ObjLibObject expect an open object of this back-end and act on the lower object whose id it
   holds. Changing that id with EncObjSetBackingHandle therefore redirects the later calls on the
   object. */
ObjLibError EncObjBEUnlink(const char *uri, uint32_t flags, const char *baseDir);
ObjLibError EncObjCreateExtParams(const char *uri, const DDB *backendParams,
                                  ObjLibExtParams *extParams);
ObjLibError EncObjGetExtParams(const char *uri, const char *baseDir, ObjLibExtParams *extParams);
ObjLibError EncObjSetExtParams(const char *uri, uint32_t selector, ObjLibExtParams *extParams,
                               void *backendArg, ObjLibExtParamsCompletion *completion,
                               MsgList *msgs);
ObjLibError EncObjIoctl(ObjLibObject *object, ObjLibIoctlRequest *request);
/* Returns nonzero when the wait succeeded and 0 when it failed, unlike the other functions here. */
ObjLibError EncObjWait(ObjLibObject *object, uint32_t arg1, uint64_t arg2);
ObjLibError EncObjIsHandleAsync(ObjLibObject *object, uint8_t *async);
ObjLibError EncObjSync(ObjLibObject *object);
ObjLibError EncObjForceSyncMode(ObjLibObject *object, uint8_t force);
ObjLibError EncObjPrepareSnapshot(ObjLibObject *object, ObjLibSnapshotRequest *request);
ObjLibError EncObjSnapshot(ObjLibObject *object, ObjLibSnapshotRequest *request);
/* Returns OBJLIB_INVALID when other is null; other must belong to this back-end too. */
ObjLibError EncObjRevertSnapshot(ObjLibObject *object, ObjLibObject *other, void *arg);
ObjLibError EncObjGetAllocatedBitmap(ObjLibObject *object, uint64_t offset, uint64_t length,
                                     uint64_t chunkSize, BitVector *bits, void *reserved);
ObjLibError EncObjClone(ObjLibObject *object, ObjLibCloneRequest *request);
ObjLibError EncObjGetBlockSizes(ObjLibObject *object, ObjLibBlockSizes *sizes);
ObjLibError EncObjSetOpenFlags(ObjLibObject *object, uint32_t flags, uint8_t arg);
/* The caller owns the string stored in *uri. */
ObjLibError EncObjGenerateURI(void *arg, const char *path, char **uri);
ObjLibError EncObjSetBackingHandle(ObjLibObject *object, uint32_t handleId);
ObjLibError EncObjGetBackingHandle(ObjLibObject *object, uint32_t *handleId);
/* The data key's own bytes and its cipher's name; 9 without object, 20 without data key. */
ObjLibError EncObjGetKeyInfo(ObjLibObject *object, const uint8_t **keyBytes, size_t *keyLength,
                             const char **cipherName);
/* Returns OBJLIB_INVALID without an object. */
ObjLibError EncObjGetDataOffset(ObjLibObject *object, uint64_t *offset);
}
