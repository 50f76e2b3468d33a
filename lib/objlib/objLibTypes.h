/*
 * Object library records and the back-end interface.
 *
 * A back-end is a static descriptor: a name, a table of operations and a NULL-ended list of
 * capability names. The library finds a back-end's operations through object ->
 * descriptor -> table; an empty slot means the back-end does not offer the operation, and the
 * library answers as each operation says (as a rule 11, unsupported).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/container/ddb.h"
#include "misc/text/msgfmtList.h"
#include "objlib/objLibError.h"

typedef int32_t ObjLibObjType;

enum {
   OBJLIB_TYPE_FILE = 1,
   OBJLIB_TYPE_DREEN = 2,
   OBJLIB_TYPE_NEBB = 3,
   OBJLIB_TYPE_ENCFILE = 4,
   OBJLIB_TYPE_VESK = 5,
   OBJLIB_TYPE_PMEM = 6,
   OBJLIB_TYPE_ENCOBJ = 7,
};

/* Object classes the system names. */
enum {
   OBJLIB_CLASS_SWAP = 4,   /* ".vswp" */
   OBJLIB_CLASS_OTHER = 5,  /* any other path; the class of new ext params */
   OBJLIB_CLASS_MEMORY = 6, /* ".vmem" */
   OBJLIB_CLASS_VMFD = 8,   /* ".vmfd" */
   OBJLIB_CLASS_PSF = 9,    /* ".psf" */
};

/* Open flags beyond the FileIO access flags. */
#define OBJ_OPEN_NO_IO 0x20000u        /* make the object without opening the file */
#define OBJ_OPEN_NO_LOCK 0x800000u
#define OBJ_OPEN_SESSION_LOCK 0x1000000u

struct BitVector;
struct KeySafeUserRing;
struct ObjLibBatchResults;
struct ObjLibBackendDesc;
struct ObjLibHandleRecord;

/* Ext params: made zero-filled by the library, freed by ObjLib_FreeExtParams. */
struct ObjLibExtParams {
   char *policy;                 /* owned; NULL for no policy */
   uint32_t type;
   uint32_t objClass;
   uint32_t allocType;
   DDB *backendParams;           /* owned */
   uint8_t flag;                 /* 0 when made */
   uint64_t value1;              /* all ones when made */
   uint64_t value2;              /* all ones when made */
   char *text;                   /* owned; a create carrying it is refused with 11 */
   uint32_t textValue;
   char *createPath;             /* owned */
   KeySafeUserRing *userRing;    /* not owned; a type-1 object with one is type 4 */
   uint8_t flag2;
   uint8_t flag3;
};

/*
 * Progress of a long object operation in bytes; an answer of false asks the back-end to stop.
 * ObjLib_Truncate and ObjLib_TruncateByObjID take its address in their last argument.
 */
struct ObjLibProgressHook {
   bool (*callback)(void *clientData, uint64_t done, uint64_t total);
   void *clientData;
};

struct ObjLibCreateParams {
   char *objID;        /* the path to create, or the id a generating back-end returns */
   uint64_t size;
   uint64_t unused;
   uint32_t action;    /* FileIO open action: 3 create new, 4 create or empty */
   uint32_t access;    /* FileIO access flags */
   uint32_t mode;      /* file mode, 0600 from every caller */
   ObjLibExtParams *extParams;
   uint32_t allocMode; /* for back-ends that reserve space: allocation mode 1-4, 0 none */
   const ObjLibProgressHook *progress; /* NULL for none */
};

struct ObjLibOpenParams {
   const char *path;           /* path or object URI */
   uint32_t flags;             /* FileIO access flags and OBJ_OPEN_* */
   uint32_t action;            /* FileIO open action */
   int32_t lockRetries;        /* tries when the file is found locked */
   const char *ioMgrName;      /* NULL: "Simple" */
   const char *baseDir;        /* the directory of the object descriptor */
   void *unused;
   KeySafeUserRing *userRing;  /* a type-1 path with one opens as type 4 */
   uint32_t objClass;
};

/* Completion of a queued request: (client data, tag, bytes transferred, result). */
typedef void (*ObjLibIOCallback)(void *clientData, uint32_t tag, uint64_t bytes,
                                 ObjLibError result);

struct ObjLibIOVec {
   void *base;
   uint64_t length;
};

struct ObjLibIORequest {
   ObjLibIOVec *iov;
   uint32_t iovCount;
   uint32_t write;         /* 0 read, else write */
   uint64_t offset;
   uint64_t bytes;
   uint32_t tag;           /* the callback's second argument */
   ObjLibIOCallback callback;
   void *clientData;
};

struct ObjLibIoctlRequest {
   uint64_t unused;
   uint32_t tag;
   ObjLibIOCallback callback;
   void *clientData;
   uint32_t code;
   void *input;
   uint32_t inputSize;
   void *output;
   uint32_t outputSize;
   uint32_t *bytesReturned;
};

/* Six values, zero-filled by the caller. */
struct ObjLibSizeInfo {
   uint64_t logicalSize;
   uint64_t allocatedSize;
   uint64_t value3;
   uint64_t value4;
   uint64_t value5;
   uint64_t value6;
};

struct ObjLibSnapshotRequest {
   ObjLibExtParams *extParams;   /* their type must equal the object's */
   void *backendFields[4];
   void (*callback)(ObjLibSnapshotRequest *request);
   void *clientData;
   uint32_t status;              /* 11 when the back-end has no snapshot preparation */
   /* What the disk library's native snapshots hand over, and what a prepare returns. */
   uint32_t mode;                /* 1 snapshot, 2 linked clone */
   void *progress;               /* the caller's progress record */
   uint64_t progressStep;        /* bytes */
   uint64_t progressTotal;       /* bytes */
   bool (*progressFn)(void *adapter);
   const char *baseDir;
   const char *descriptorPath;
   uint32_t flags;               /* 12 nested snapshot, not a linked clone; 16 force a lock file */
   char *newObjectName;          /* out, freed by the caller */
   uint8_t forcedLockFile;       /* out */
};

struct ObjLibCloneRequest {
   char *objID;                  /* out: made by the back-end, freed by the caller */
   uint32_t flags;
   ObjLibExtParams *extParams;   /* their type selects the back-end */
   uint8_t args[40];             /* copied unchanged */
};

struct ObjLibBlockSizes {
   uint64_t logical;
   uint64_t physical;
};

/*
 * The common head of every back-end object: made by the Open slot zero-filled with the handle
 * record's size added at its end, so that the record is freed with the object by Close.
 */
struct ObjLibObject {
   const ObjLibBackendDesc *backend;
   ObjLibHandleRecord *handle;
};

struct ObjLibHandleRecord {
   ObjLibObject *object;
   uint32_t openFlags;   /* the Open slot's effective flags at open time */
   uint32_t refCount;    /* calls in progress */
   uint32_t openCount;   /* opens not yet closed */
};

/* An open handle's back-end object and queue slot (ObjLib_GetIOTarget); empty: both NULL. */
struct ObjLibIOTarget {
   ObjLibObject *object;
   ObjLibError (*queue)(ObjLibObject *object, ObjLibIORequest *request);
};

typedef void (*ObjLibSetAllocCallback)(void *clientData, ObjLibError result);
/* Completion of ObjLib_SetExtParams: (client data, 0, 0, messages, result). */
struct ObjLibExtParamsCompletion {
   void *clientData;
   void (*callback)(void *clientData, uint32_t arg1, uint64_t arg2, MsgList msgs,
                    ObjLibError result);
};

/*
 * The operations of a back-end. Every slot defaults to empty, so a table names only the slots
 * it fills. The tables are static and built with this header, so no position is fixed from
 * outside: operations that no back-end offers and nothing calls have no slot.
 *
 * The allocated-bitmap slots set one bit of `bits` per chunk of `chunkSize` bytes in the
 * `length` bytes from `offset` (the diff against `other` when it is given).
 */
struct ObjLibBackendOps {
   ObjLibError (*Create)(ObjLibCreateParams *params) = nullptr;
   ObjLibError (*Open)(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) = nullptr;
   ObjLibError (*Close)(ObjLibObject *object) = nullptr;
   uint32_t (*GetOpenFlags)(ObjLibObject *object) = nullptr;
   ObjLibError (*GetPath)(const char *path, char **filePath) = nullptr;
   ObjLibError (*Unlink)(const char *path, uint32_t flags, const char *baseDir) = nullptr;
   ObjLibError (*Queue)(ObjLibObject *object, ObjLibIORequest *request) = nullptr;
   ObjLibError (*Ioctl)(ObjLibObject *object, ObjLibIoctlRequest *request) = nullptr;
   ObjLibError (*Wait)(ObjLibObject *object, uint32_t arg1, uint64_t arg2) = nullptr;
   ObjLibError (*Truncate)(ObjLibObject *object, uint64_t size, uint64_t arg) = nullptr;
   ObjLibError (*TruncateByObjID)(const char *path, uint64_t size, uint32_t objClass,
                                  uint64_t arg) = nullptr;
   ObjLibError (*GetSize)(ObjLibObject *object, uint32_t selector, ObjLibSizeInfo *size) = nullptr;
   ObjLibError (*GetAllocSizeByPath)(const char *path, uint32_t selector, ObjLibSizeInfo *size) = nullptr;
   ObjLibError (*SetAllocSize)(ObjLibObject *object, uint64_t size,
                               ObjLibSetAllocCallback callback, void *clientData) = nullptr;
   ObjLibError (*SupportsSize)(const char *path, uint64_t size) = nullptr;
   ObjLibError (*IsHandleAsync)(ObjLibObject *object, uint8_t *async) = nullptr;
   ObjLibError (*Sync)(ObjLibObject *object) = nullptr;
   ObjLibError (*ForceSyncMode)(ObjLibObject *object, uint8_t force) = nullptr;
   bool (*Exists)(const char *path) = nullptr;
   ObjLibError (*CreateExtParams)(const char *path, const DDB *backendParams,
                                  ObjLibExtParams *extParams) = nullptr;
   ObjLibError (*GetExtParams)(const char *path, const char *baseDir,
                               ObjLibExtParams *extParams) = nullptr;
   ObjLibError (*CopyExtParams)(const ObjLibExtParams *source, ObjLibExtParams *copy) = nullptr;
   ObjLibError (*CloneExtParams)(const ObjLibExtParams *source, const char *targetPath,
                                 const DDB *backendParams, uint32_t flags,
                                 ObjLibExtParams *clone) = nullptr;
   ObjLibError (*SetExtParams)(const char *path, uint32_t selector, ObjLibExtParams *extParams,
                               void *backendArg, ObjLibExtParamsCompletion *completion,
                               MsgList *msgs) = nullptr;
   void (*FreeExtParams)(ObjLibExtParams *extParams) = nullptr;
   ObjLibError (*PrepareSnapshot)(ObjLibObject *object, ObjLibSnapshotRequest *request) = nullptr;
   ObjLibError (*Snapshot)(ObjLibObject *object, ObjLibSnapshotRequest *request) = nullptr;
   ObjLibError (*RevertSnapshot)(ObjLibObject *object, ObjLibObject *other, void *arg) = nullptr;
   /* The last argument is handed on unchanged; no caller sets it. */
   ObjLibError (*GetAllocatedBitmap)(ObjLibObject *object, uint64_t offset, uint64_t length,
                                     uint64_t chunkSize, BitVector *bits,
                                     void *reserved) = nullptr;
   ObjLibError (*DiffAllocatedBitmap)(ObjLibObject *object, ObjLibObject *other, uint64_t offset,
                                      uint64_t length, uint64_t chunkSize,
                                      BitVector *bits) = nullptr;
   ObjLibError (*Clone)(ObjLibObject *object, ObjLibCloneRequest *request) = nullptr;
   ObjLibError (*CopyPath)(const char *path, uint32_t arg, char **copy) = nullptr;
   /* No caller: the file back-end fills it with an answer of success. */
   ObjLibError (*UnusedSuccess)(void) = nullptr;
   ObjLibError (*GetBlockSizes)(ObjLibObject *object, ObjLibBlockSizes *sizes) = nullptr;
   ObjLibError (*GetMaxObjectSize)(const char *path, uint64_t *maxFileSize,
                                   uint64_t *maxObjectSize) = nullptr;
   ObjLibError (*SetOpenFlags)(ObjLibObject *object, uint32_t flags, uint8_t arg) = nullptr;
   ObjLibError (*GenerateURI)(void *arg, const char *text, char **uri) = nullptr;
   /* progress: the caller's progress record, handed on unchanged. */
   ObjLibError (*ZindleHintBegin)(const char **objIDs, uint32_t count, uint64_t hint,
                                  void *progress, ObjLibBatchResults *results) = nullptr;
   ObjLibError (*ZindleHintComplete)(const char **objIDs, uint32_t count,
                                     ObjLibBatchResults *results) = nullptr;
   const char *(*ErrorMessage)(uint32_t detail) = nullptr;
   ObjLibError (*SetValue32)(ObjLibObject *object, uint32_t value) = nullptr;
   ObjLibError (*GetValue32)(ObjLibObject *object, uint32_t *value) = nullptr;
   ObjLibError (*IsCapabilitySupportedByObjID)(const char *path, ObjLibExtParams *extParams,
                                               const char *capability, bool *supported) = nullptr;
   ObjLibError (*GetKeyInfo)(ObjLibObject *object, const uint8_t **keyBytes, size_t *keyLength,
                             const char **cipherName) = nullptr;
   ObjLibError (*GetDataOffset)(ObjLibObject *object, uint64_t *offset) = nullptr;
   /* No caller: the file back-end fills it with a NOT_IMPLEMENTED stop. */
   void (*UnusedStop)(void) = nullptr;
   ObjLibError (*IsLegacyURI)(const char *uri, bool *legacy) = nullptr;
   ObjLibError (*UpgradeLegacyURI)(const char *descriptorPath, const char *uri, char **newURI) = nullptr;
};

struct ObjLibBackendDesc {
   const char *name;
   const ObjLibBackendOps *ops;
   const char *const *capabilities; /* NULL-ended */
};

struct ObjLibBackendRegistration {
   const ObjLibBackendDesc *desc;
   ObjLibObjType type;
};
