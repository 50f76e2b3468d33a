/*
 * Stream buffers of a session: zeroed buffers reserved against the session's stream-memory
 * quota, for the back-ends that stream disk data.
 */
#pragma once

#include <cstdint>

struct NfcSession;

extern "C" {
/* size 0 means 262144 bytes; the size given back in *sizeOut. NULL (nothing reserved) when the
 * quota refuses or memory is short. */
void *NfcAllocStreamBuf(NfcSession *session, uint32_t size, uint32_t *sizeOut);
/* Frees buffer and returns size bytes to the quota; nothing for NULL. */
void NfcFreeStreamBuf(NfcSession *session, void *buffer, uint32_t size);
}
