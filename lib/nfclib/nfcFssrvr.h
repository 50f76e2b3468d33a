/*
 * File-server operations of a classic NFC session: open a disk or file on the host, read and
 * write it with optional compression, read and write its disk database, ask which chunks are
 * allocated, close it. One request/reply exchange per call; one open file per session.
 *
 * Every operation that takes a sub-error sets it to 0, or to the disk-library or file I/O error
 * of an NFC_ERROR reply.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"
#include "nfclib/nfcMsg.h"

struct NfcSession;
struct BitVector;

/* Kinds of file an NFC server serves; Nfc_FileTypeName (nfcFile.h) names them. */
enum NfcFileType : uint32_t {
   NFC_FILE_TYPE_RAW = 0,
   NFC_FILE_TYPE_TEXT = 1,
   NFC_FILE_TYPE_DISK = 2,
   NFC_FILE_TYPE_DELTA_DISK = 3,
   NFC_FILE_TYPE_DIGEST = 4,
   NFC_FILE_TYPE_DELTA_DIGEST = 5,
   NFC_FILE_TYPE_RDM_DISK = 6,
   NFC_FILE_TYPE_OBJDESC = 7,
   NFC_FILE_TYPE_OBJECT = 8,
};

/* I/O flag: the data is compressed by the caller (write) or wanted as received (read). */
#define NFC_IO_FLAG_CALLER_COMPRESSED 0x1u

#define NFC_IO_READ 0u
#define NFC_IO_WRITE 1u

struct NfcDiskGeometry {
   uint64_t capacity;
   uint32_t info;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

struct NfcDDBKeyList {
   char **keys;
   uint32_t count;
};

struct NfcIoReadInfo {
   uint32_t compressionType;
   uint64_t dataLength;
};

extern "C" {
NfcErrorCode NfcFssrvr_OpenDisk(NfcSession *session, const char *path, uint32_t flags,
                                NfcDiskGeometry *geometry, uint32_t *subError);
/* openArg1/openArg2: a disk's flags (openArg2 unused), a file's access and action. */
NfcErrorCode NfcFssrvrClientOpen(NfcSession *session, const char *name, uint32_t fileType,
                                 uint64_t sizeOnCreate, uint32_t openArg1, uint32_t openArg2,
                                 NfcDiskGeometry *geometry, uint32_t *subError);
NfcErrorCode NfcFssrvr_Close(NfcSession *session, uint32_t *subError);

NfcErrorCode NfcFssrvr_DDBEnum(NfcSession *session, NfcDDBKeyList *list);
void NfcFssrvr_FreeDDBKeys(NfcDDBKeyList *list);
/* *value is NULL when the key is absent; release with free. */
NfcErrorCode NfcFssrvr_DDBGet(NfcSession *session, const char *key, char **value,
                              uint32_t *subError);
NfcErrorCode NfcFssrvr_DDBSet(NfcSession *session, const char *key, const char *value,
                              uint32_t *subError);
/* Removes the key; the reply is of type NFC_FSSRVR_DDBREMOVE. */
NfcErrorCode NfcFssrvr_DDBRemove(NfcSession *session, const char *key, uint32_t *subError);

NfcErrorCode NfcFssrvr_GetAllocatedSectorChunksInRange(NfcSession *session, uint32_t firstLink,
                                                       uint32_t lastLink, uint64_t chunkSize,
                                                       uint64_t offset, uint32_t *numChunks,
                                                       BitVector *bits, uint32_t *subError);

/*
 * operation NFC_IO_WRITE writes, anything else reads. inOut: for a caller-compressed write a
 * uint32_t uncompressed length; for a read an NfcIoReadInfo (filled when the data is handed
 * back as received) or NULL.
 */
NfcErrorCode NfcFssrvr_IOEx(NfcSession *session, uint32_t operation, uint16_t flags,
                            uint32_t compressionType, uint64_t offset, uint32_t length,
                            void *buffer, void *inOut, uint32_t *subError);

NfcErrorCode NfcFssrvrSendDDBMessage(NfcSession *session, uint32_t type, const char *key,
                                     const char *value);
NfcErrorCode NfcFssrvrGetDDBMessage(NfcSession *session, uint32_t expectedType,
                                    uint32_t *subError, NfcMsg *reply);
/* Reserved against the memory quota; release with NfcFreeMem(session, buffer, size). */
void *NfcFssrvrAllocateIoBuf(NfcSession *session, uint32_t size);
}
