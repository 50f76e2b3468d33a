/*
 * What the disk back-end's modules share besides the public header.
 */
#pragma once

#include "nfclib/disk/nfcFileDsk.h"

/* The disk back-end's handle behind the table's untyped one. */
inline NfcFileDskHandle *
NfcFileDskOf(void *handle)
{
   return static_cast<NfcFileDskHandle *>(handle);
}

extern "C" {
/* The disk's path for log lines; "" before the open has one. */
const char *NfcFileDskPath(const NfcFileDskHandle *h);
/* text as a number in base 10 or 16: digits only, at most what 32 bits hold; else false. */
bool NfcFileDskParseU32(const char *text, uint32_t base, uint32_t *out);
/* *errDetail = value when errDetail is given. */
void NfcFileDskSetDetail(uint64_t *errDetail, uint64_t value);
/*
 * Keeps err in h's lastError (h may be NULL), packs it into errDetail and answers its NFC code
 * by the full mapping, or by the short one of nfcRuveDod.h.
 */
NfcErrorCode NfcFileDskFailed(NfcFileDskHandle *h, RuveDodError err, uint64_t *errDetail,
                              bool shortMapping);
/* The open's sparse query: params->grainSize becomes the grain, 0 when not sparse or unknown. */
void NfcFileDskQueryGrainSize(const char *tag, NfcFileDskHandle *h, NfcFileOpenParams *params);
/* The Delete steps, logged under tag. */
NfcErrorCode NfcFileDskDeleteDisk(const char *tag, const char *path, uint64_t *errDetail);
/* The disk table's slots, which the delta-disk table shares (Close and Stat: nfcFileDsk.h). */
NfcErrorCode NfcFileDskPread(void *handle, void *buffer, uint32_t length, uint64_t offset,
                             NfcFileIoDoneCb done, void *doneData);
NfcErrorCode NfcFileDskPwrite(void *handle, const void *buffer, uint32_t length,
                              uint64_t offset, NfcFileIoDoneCb done, void *doneData);
NfcErrorCode NfcFileDskSync(void *handle, uint64_t *errDetail);
uint32_t NfcFileDskProgress(void *handle);
const char *NfcFileDskErrorText(void *handle, int64_t *lastError);
NfcErrorCode NfcFileDskDelete(const char *path, uint64_t *errDetail);
NfcErrorCode NfcFileDskGetFileInfo(void *handle, NfcFileInfo *info);
NfcErrorCode NfcFileDskClone(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                             NfcProgressFunc progress, void *progressData,
                             uint64_t *errDetail);
void *NfcFileDskNativeHandle(void *handle);
const char *NfcFileDskCodeText(uint64_t libError);
NfcErrorCode NfcFileDskLastError(void *handle);
NfcErrorCode NfcFileDskPrepareForBindingChange(const char *path, uint64_t hint,
                                               NfcProgressFunc progress, void *progressData);
NfcErrorCode NfcFileDskCreate(NfcFileCreateParams *params, uint64_t *errDetail);
NfcErrorCode NfcFileDskGetAllocatedSectorChunksInRange(void *handle, uint32_t firstLink,
                                                       uint32_t lastLink, uint64_t chunkSize,
                                                       uint64_t offset, uint64_t reserved1,
                                                       uint64_t reserved2, uint64_t *numBits,
                                                       BitVector **bits, uint64_t *errDetail);
NfcErrorCode NfcFileDskDBSet(void *handle, const char *key, const char *value,
                             uint64_t *errDetail);
NfcErrorCode NfcFileDskDBGet(void *handle, const char *key, char **value, uint64_t *errDetail);
NfcErrorCode NfcFileDskDBEnum(void *handle, char ***keys);
NfcErrorCode NfcFileDskDiffAllocatedChunks(void *handle, const char *parentPath,
                                           uint64_t offset, uint64_t length,
                                           uint64_t chunkSize, BitVector **bits,
                                           uint64_t *errDetail);
int64_t NfcFileDskRead(void *handle, void *buffer, uint64_t size);
int64_t NfcFileDskWrite(void *handle, const void *buffer, uint64_t size,
                        NfcProgressFunc progress, void *progressData);
}
