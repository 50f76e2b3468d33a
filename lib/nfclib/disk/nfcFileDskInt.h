/*
 * What the disk back-end's modules share besides the public header.
 */
#pragma once

#include "nfclib/disk/nfcFileDsk.h"

extern "C" {
/* The disk's path for log lines; "" before the open has one. */
const char *NfcFileDskPath(const NfcFileDskHandle *h);
/* *errDetail = value when errDetail is given. */
void NfcFileDskSetDetail(uint64_t *errDetail, uint64_t value);
/*
 * Keeps err in h's lastError (h may be NULL), packs it into errDetail and answers its NFC code
 * by the full mapping, or by the short one of nfcRuveDod.h.
 */
NfcErrorCode NfcFileDskFailed(NfcFileDskHandle *h, RuveDodError err, uint64_t *errDetail,
                              bool shortMapping);
/* The Delete steps, logged under tag. */
NfcErrorCode NfcFileDskDeleteDisk(const char *tag, const char *path, uint64_t *errDetail);
int64_t NfcFileDskRead(void *handle, void *buffer, uint64_t size);
int64_t NfcFileDskWrite(void *handle, const void *buffer, uint64_t size,
                        NfcProgressFunc progress, void *progressData);
}
