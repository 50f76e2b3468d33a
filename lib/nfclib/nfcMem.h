/*
 * The NFC memory quota: every large NFC buffer is reserved against two process-wide caps
 * before it is allocated, so that many sessions together cannot exhaust the process. The
 * stream reservations of the server-side disk back-ends are a subset of all reservations with
 * a cap of their own. Each session keeps its own counts and their peaks.
 *
 * The counters change only by atomic add and subtract, and a reservation is judged on the
 * value its own add returned: two racing reservations can both be refused, never both pass
 * beyond the cap. A NULL session reserves without session counts.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcSession;

/* The caps until the library's set-up sets its own. */
#define NFC_DEFAULT_MEM_MAX 0x40000000u        /* 1 GiB */
#define NFC_DEFAULT_STREAM_MEM_MAX 0x20000000u /* 512 MiB */

extern "C" {
/* Sets nfcMemMax and nfcStreamMemMax; the stream cap is kept at or below the total cap. */
void NfcMemSetLimits(uint32_t memMax, uint32_t streamMemMax);
/* Bytes reserved now by all sessions, and the stream part of them. */
uint64_t NfcMemGetInUse(void);
uint64_t NfcMemGetStreamInUse(void);

/* NFC_SUCCESS, or NFC_NO_MEMORY with an error line and nothing reserved. */
NfcErrorCode NfcCheckAndReserveMem(NfcSession *session, uint32_t size);
void NfcUnreserveMem(NfcSession *session, uint32_t size);
NfcErrorCode NfcReserveStreamMem(NfcSession *session, uint32_t size);
void NfcUnreserveStreamMem(NfcSession *session, uint32_t size);

/* Reserved and allocated, or NULL (nothing reserved) with an error line. */
void *NfcMallocMem(NfcSession *session, uint32_t size);
/* Reserved and zeroed count * size bytes, the total in *totalSize; NULL on refusal. */
void *NfcCallocMsgBuf(NfcSession *session, uint32_t count, uint32_t size, uint32_t *totalSize);
/* Frees a buffer of the two above and returns its size to the quota; NULL does nothing. */
void NfcFreeMem(NfcSession *session, void *buffer, uint32_t size);
/* Frees *buffer (plain allocation, not reserved) and clears the pointer; returns 0. */
int NfcFreeAndClear(void **buffer);
}
