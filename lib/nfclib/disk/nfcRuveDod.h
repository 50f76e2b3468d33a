/*
 * The NFC file server's calls into the disk library. Each one goes through the disk library's
 * wrapper table, logs a failure in NFC words and hands the RuveDodError back unchanged; the
 * create and clone calls choose the kind of disk from the conversion flags.
 *
 * The table is bound once, from the one the disk library publishes at its initialisation;
 * NfcRuveDodBindTable lets a test put a recording table in its place.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

struct BitVector;
struct NfcFileOpenParams;
struct RuveDodCryptoCreateParam;
struct RuveDodInfo;
struct RuveDodWrapTable;

/* The grain of the hosted sparse kinds, in sectors. */
#define NFC_RUVEDOD_HOSTED_GRAIN 128u

extern "C" {
/* table NULL: bind the disk library's own table again at the next call. */
void NfcRuveDodBindTable(const RuveDodWrapTable *table);
/* The bound table, bound now if it is not yet; NULL before the disk library is initialised. */
const RuveDodWrapTable *NfcRuveDodTable(void);

RuveDodError Nfc_RuveDod_Open(const char *path, uint32_t flags, void *keyRing, DiskHandle *out);
RuveDodError Nfc_RuveDod_Close(DiskHandle handle);
RuveDodError Nfc_RuveDod_Read(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                              void *buffer, RuveDodCallback callback, void *clientData);
RuveDodError Nfc_RuveDod_Write(DiskHandle handle, uint64_t startSector, uint64_t numSectors,
                               const void *buffer, RuveDodCallback callback, void *clientData);
RuveDodError Nfc_RuveDod_Sync(DiskHandle handle, RuveDodCallback callback, void *clientData);
RuveDodError Nfc_RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                             void *progressData);
RuveDodError Nfc_RuveDod_DBGet(DiskHandle handle, const char *key, char **value);
RuveDodError Nfc_RuveDod_DBSet(DiskHandle handle, const char *key, const char *value);
char **Nfc_RuveDod_DBEnum(DiskHandle handle);
/* Capacity in sectors and space used. */
RuveDodError Nfc_RuveDod_GetSizeInfo(DiskHandle handle, uint64_t *capacity, uint64_t *spaceUsed);
RuveDodError Nfc_RuveDod_GetType(DiskHandle handle, uint32_t *type);
RuveDodError Nfc_RuveDod_GetContentID(DiskHandle handle, uint32_t *cid);
RuveDodError Nfc_RuveDod_SetContentID(DiskHandle handle, uint32_t cid);
RuveDodError Nfc_RuveDod_GetParentContentID(DiskHandle handle, uint32_t *cid);
RuveDodError Nfc_RuveDod_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t *chunkSectors);
RuveDodError Nfc_RuveDod_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, RuveDodProgressFn progressFn, void *progressData, uint64_t *nbBits,
   BitVector **bitVector);
RuveDodError Nfc_RuveDod_GetInfo(DiskHandle handle, RuveDodInfo **info);
RuveDodError Nfc_RuveDod_GetSparseDiskInfo(DiskHandle handle, uint8_t *isSparse,
                                           uint64_t *unused, uint64_t *grainSectors);
void Nfc_RuveDod_FreeInfo(RuveDodInfo *info);
char *Nfc_RuveDod_BlockTrackFileName(DiskHandle handle);
RuveDodError Nfc_RuveDod_BlockTrackSetFileName(DiskHandle handle);
RuveDodError Nfc_RuveDod_BlockTrackRdmClone(const char *changeTrackPath, DiskHandle dst);
RuveDodError Nfc_RuveDod_SidecarUpdateDDB(DiskHandle handle);
RuveDodError Nfc_RuveDod_PostCloneRDM(const char *srcPath, const char *dstPath,
                                      RuveDodProgressFn progressFn, void *progressData);
RuveDodError Nfc_RuveDod_GetEncryptionKey(DiskHandle handle, char **keySafeText,
                                          uint32_t *keyId);
RuveDodError Nfc_RuveDod_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                          uint32_t keyId);
const char *Nfc_RuveDod_Err2String(RuveDodError error);
bool Nfc_RuveDod_IsSuccess(RuveDodError error);
uint32_t Nfc_RuveDod_GetErrorCode(RuveDodError error);
bool Nfc_RuveDod_IsAsync(RuveDodError error);
uint32_t Nfc_RuveDod_GetFileIOError(RuveDodError error);
uint32_t Nfc_RuveDod_GetSystemError(RuveDodError error);
RuveDodError Nfc_RuveDod_Unlink(const char *path, void *openParams);
RuveDodError Nfc_RuveDod_ZindleHintBegin(const char *path, uint32_t a, uint32_t b);
RuveDodError Nfc_RuveDod_ZindleHintComplete(const char *path);

/* No keyId: none, or INVAL when a keyServerId came alone; keys refuse NFC_CONV_KEEP_FILTERS. */
RuveDodError NfcRuveDodCreateCryptoParam(const NfcFileOpenParams *params,
                                         RuveDodCryptoCreateParam **out);
RuveDodError Nfc_RuveDod_Create(const NfcFileOpenParams *params, const char *path,
                                RuveDodProgressFn progressFn, void *progressData);
RuveDodError Nfc_RuveDod_Clone(DiskHandle src, uint64_t capacity, const char *dstPath,
                               const NfcFileOpenParams *params, RuveDodProgressFn progressFn,
                               void *progressData);
/* NOTSUPPORTED without NFC_CONV_KRAVO. */
RuveDodError Nfc_RuveDod_CloneChild(DiskHandle src, uint64_t capacity, const char *dstPath,
                                    const NfcFileOpenParams *params,
                                    RuveDodProgressFn progressFn, void *progressData);
/* The short mapping of disk-library errors to NFC codes. */
NfcErrorCode Nfc_RuveDodErrToNfcErr(RuveDodError error);
}
