/*
 * The interface that every NFC file back-end serves: one table of 27 operations per kind of
 * file, the per-file handle that the file server keeps, the open, create and information
 * records, the conversion flags and the packed error detail.
 *
 * Every slot that takes an errDetail out-parameter accepts NULL; when given, it receives 0 on
 * success or the packed detail of the failure (see the NfcFile_Pack* helpers), which
 * Nfc_ErrToRuveDodErr turns back into the library error.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcProgress.h"

struct BitVector;
struct NfcSession;

/* Conversion flags of NfcFileOpenParams.convFlags; the back-ends ignore every other bit. */
#define NFC_CONV_WINDOWS_EOL 0x2u
#define NFC_CONV_KRAVO 0x8u
#define NFC_CONV_OVERWRITE 0x10u
#define NFC_CONV_UNIQUE_NAME 0x20u
#define NFC_CONV_FLAT 0x40u
#define NFC_CONV_THIN 0x80u
#define NFC_CONV_ADAPTER_LSILOGIC 0x100u
#define NFC_CONV_KEEP_HWVERSION 0x200u
#define NFC_CONV_MONOLITHIC 0x400u
#define NFC_CONV_STREAM_OPTIMIZED 0x800u
#define NFC_CONV_SCRUBBED 0x1000u
#define NFC_CONV_ADAPTER_IDE 0x2000u
#define NFC_CONV_SESPARSE 0x4000u
#define NFC_CONV_RDM 0x8000u
#define NFC_CONV_PARENT_NOT_DELETABLE 0x40000u
#define NFC_CONV_LOCK_SOURCE 0x100000u
#define NFC_CONV_KEEP_FILTERS 0x400000u

/* What the file server hands to Open (and Clone hands on for its destination). */
struct NfcFileOpenParams {
   uint8_t readOnly;      /* the file is a transfer's source; else its destination */
   uint8_t noIO;          /* disks: open without I/O */
   uint8_t deltaOpenFlag; /* delta disks: default open flags 0x20A when set, 0x208 when clear */
   uint64_t sizeOnCreate; /* bytes of a destination to create */
   uint32_t convFlags;    /* NFC_CONV_* */
   /*
    * The request's open flags or NULL: raw files and objects read a uint64_t (low 32 bits
    * access flags, high 32 bits the open action), disks a uint32_t of disk-library open flags,
    * text files a stdio mode text.
    */
   const void *openFlags;
   const char *parentPath; /* parent disk of a child disk create */
   uint8_t rdmOption;      /* handed unchanged to the raw-device-mapping disk create */
   const char *devicePath; /* device of a raw-device-mapping disk */
   uint32_t grainSize;     /* in and out: space-efficient sparse grain; 0 back when not sparse */
   uint64_t policy;        /* handed to object creation and cluster-file-system create/clone */
   uint64_t policyExtra;   /* handed with policy to cluster-file-system create and clone */
   uint8_t createOption;   /* handed unchanged to cluster-file-system disk create */
   uint8_t secureConnection; /* over TLS: encrypted disks may be opened (or with noIO) */
   const char *keyId;
   const char *keyServerId;
   NfcSession *session; /* disk back-ends reserve their buffers against its stream quota */
};

/* What Create takes. */
struct NfcFileCreateParams {
   const char *path;
   uint32_t createType;  /* disk-library create type: 2, 3, 7, 8, 11, 12 or 22 */
   uint32_t allocation;  /* objects: allocation type 1, 3, 4 or 5; disks: for types 3 and 11 */
   uint32_t paramFlags;  /* disks: first word of the disk-library create parameters */
   uint32_t extSelector; /* disks: handed to the object ext-param builder */
   uint64_t size;        /* bytes */
   uint8_t overwrite;    /* objects */
};

/* Disk kinds of NfcFileDiskInfo.kind. */
enum NfcFileDiskKind : uint32_t {
   NFC_FILE_DISK_SPLIT_SPARSE = 0,
   NFC_FILE_DISK_SPLIT_FLAT = 1,
   NFC_FILE_DISK_MONO_SPARSE = 2,
   NFC_FILE_DISK_MONO_FLAT = 3,
   NFC_FILE_DISK_OTHER = 4,
};

/* A disk's part of NfcFileInfo: back to back, no gaps (it travels as it is). */
#pragma pack(push, 1)
struct NfcFileDiskInfo {
   uint32_t kind; /* NfcFileDiskKind */
   uint64_t capacity;
   uint64_t spaceUsed;
   uint32_t hwVersion;
};
#pragma pack(pop)
static_assert(sizeof(NfcFileDiskInfo) == 24, "a disk's information has no gaps");

/* GetFileInfo fills only the part of its file type; the leading fields are the caller's. */
struct NfcFileInfo {
   uint32_t fileType; /* NfcFileType, set by the caller */
   union {
      uint64_t size;          /* raw and text files */
      uint64_t objectSize[2]; /* objects: the size twice */
      NfcFileDiskInfo disk;   /* disks */
   } u;
};

/* Completion of Pread and Pwrite: an NFC code and the packed error detail. */
typedef void (*NfcFileIoDoneCb)(void *clientData, uint32_t nfcCode, uint64_t errDetail);

/* The 27 slots, in this order, that every back-end fills. */
struct NfcFileOps {
   NfcErrorCode (*Open)(const char *path, uint64_t reserved, const char *passphrase,
                        void **handle, NfcFileOpenParams *params, char **createdPath,
                        uint64_t *errDetail);
   /* The back-end handle is freed whatever the result; NULL gives 0. */
   NfcErrorCode (*Close)(void *handle, uint64_t *errDetail);
   /* Bytes produced, 0 at end of file, -1 on failure. */
   int64_t (*Read)(void *handle, void *buffer, uint64_t size);
   /* Bytes consumed, -1 on failure; progress is used by disk back-ends only. */
   int64_t (*Write)(void *handle, const void *buffer, uint64_t size, NfcProgressFunc progress,
                    void *progressData);
   /* NFC_ASYNC when done follows later. */
   NfcErrorCode (*Pread)(void *handle, void *buffer, uint32_t length, uint64_t offset,
                         NfcFileIoDoneCb done, void *doneData);
   NfcErrorCode (*Pwrite)(void *handle, const void *buffer, uint32_t length, uint64_t offset,
                          NfcFileIoDoneCb done, void *doneData);
   NfcErrorCode (*Sync)(void *handle, uint64_t *errDetail);
   /* second: disks the space used, the others the size again; objects use errDetail. */
   NfcErrorCode (*Stat)(void *handle, uint64_t *size, uint64_t *second, uint64_t *errDetail);
   uint32_t (*GetProgress)(void *handle);
   /* NULL handle: "File not open". */
   const char *(*GetErrorText)(void *handle, int64_t *lastError);
   NfcErrorCode (*Delete)(const char *path, uint64_t *errDetail);
   NfcErrorCode (*GetFileInfo)(void *handle, NfcFileInfo *info);
   NfcErrorCode (*Clone)(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                         NfcProgressFunc progress, void *progressData, uint64_t *errDetail);
   /* The library handle underneath. */
   void *(*GetNativeHandle)(void *handle);
   const char *(*ErrorCodeText)(uint64_t libError);
   NfcErrorCode (*GetLastNfcError)(void *handle);
   NfcErrorCode (*FinalizeCopiedChild)(void *handle, NfcProgressFunc progress,
                                       void *progressData, uint64_t *errDetail);
   NfcErrorCode (*PrepareForBindingChange)(const char *path, uint64_t hint,
                                           NfcProgressFunc progress, void *progressData);
   NfcErrorCode (*Create)(NfcFileCreateParams *params, uint64_t *errDetail);
   /* No back-end implements the snapshot slots. */
   NfcErrorCode (*CreateSnapshot)(void *handle, const char *name, uint64_t *errDetail);
   NfcErrorCode (*RevertSnapshot)(void *handle, const char *name, uint64_t *errDetail);
   NfcErrorCode (*DeleteSnapshot)(void *handle, const char *name, uint64_t *errDetail);
   NfcErrorCode (*GetAllocatedSectorChunksInRange)(void *handle, uint32_t firstLink,
                                                   uint32_t lastLink, uint64_t chunkSize,
                                                   uint64_t offset, uint64_t reserved1,
                                                   uint64_t reserved2, uint64_t *numBits,
                                                   BitVector **bits, uint64_t *errDetail);
   NfcErrorCode (*DBSet)(void *handle, const char *key, const char *value, uint64_t *errDetail);
   /* *value is an owned text. */
   NfcErrorCode (*DBGet)(void *handle, const char *key, char **value, uint64_t *errDetail);
   /* *keys: a NULL-terminated array of owned texts. */
   NfcErrorCode (*DBEnum)(void *handle, char ***keys);
   NfcErrorCode (*DiffAllocatedChunks)(void *handle, const char *parentPath, uint64_t offset,
                                       uint64_t length, uint64_t chunkSize, BitVector **bits,
                                       uint64_t *errDetail);
};

/*
 * The two bodies that back-ends share for the slots they do not serve: one that answers
 * NFC_NOT_SUPPORTED without a log line, one that answers NFC_SUCCESS. Each is instantiated at
 * the slot's own type, so no slot is called through a pointer of another type.
 */
template <typename... Args>
NfcErrorCode
NfcFile_NotSupported(Args...)
{
   return NFC_NOT_SUPPORTED;
}

template <typename... Args>
NfcErrorCode
NfcFile_Succeed(Args...)
{
   return NFC_SUCCESS;
}

/* One per open file, owned by the file server. */
struct NfcFileHandle {
   void *backendHandle; /* what Open returned; NULL once closed */
   uintptr_t reserved0;
   const NfcFileOps *ops;
   uintptr_t reserved1[4];
   void *buffer;     /* owned (Mem_Free) */
   char *parentPath; /* owned */
   uintptr_t reserved2;
   char *devicePath; /* owned */
   uintptr_t reserved3[4];
   void *buffer2; /* owned */
};

extern "C" {
/* "NFC_RAW" ... "NFC_OBJECT" for 0..8, "UNKNOWN_FILETYPE" for any other value. */
const char *Nfc_FileTypeName(uint32_t fileType);

/*
 * Closes the back-end handle through the table's Close (no error detail) and clears it; returns
 * Close's code, or 0 without a call when it is already closed.
 */
NfcErrorCode NfcFile_CloseHandle(NfcFileHandle *file);
/* Frees the owned buffers and paths and zeroes the handle; does not close the back-end handle. */
void NfcFile_DestroyHandle(NfcFileHandle *file);

/* moved * 100 / size, 100 when size is 0 or moved has reached it. */
uint32_t NfcFile_Percent(uint64_t moved, uint64_t size);

/*
 * The answer of file kinds that keep no allocation map: one bit per chunk of length, the last
 * chunk counted when only part of it lies inside, every bit set. A parent path or a chunk size
 * of 0 gives NFC_INVALID_ARGUMENT (logged under tag); NFC_NO_MEMORY when the vector cannot be
 * had, with the bit count it needed in *numBits for the caller's line.
 */
NfcErrorCode NfcFile_AllChunksAllocated(const char *tag, const char *parentPath,
                                        uint64_t length, uint64_t chunkSize, BitVector **bits,
                                        uint64_t *numBits);

/* FileIO result r: code 4, r above it, sign-extended from its 32nd bit. */
uint64_t NfcFile_PackFileIOError(uint32_t fileIOResult);
/* Disk-library error e: code 10, e << 8 cut to 32 bits. */
uint64_t NfcFile_PackRuveDodError(uint32_t ruveDodError);
/* ObjLib error o: code 29, the low 16 bits of o moved up a byte, its upper bits kept. */
uint64_t NfcFile_PackObjLibError(uint64_t objLibError);
}
