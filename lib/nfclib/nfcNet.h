/*
 * The NFC transport seen from a session: a table of ten operations over a net handle, and the
 * session-level send and receive that every message and data transfer goes through.
 *
 * The session-level calls turn every transport failure into NFC_NETWORK_ERROR and record it as
 * the session's last error with the transport's error text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcNetHandle;
struct NfcClientParams;
struct NfcSession;

/* Read timeout handed to every transport read. */
#define NFC_READ_TIMEOUT_MS 60000u

struct NfcNetOps {
   NfcErrorCode (*netCreateListener)(NfcClientParams *params, NfcNetHandle **handle);
   NfcErrorCode (*netAccept)(NfcClientParams *params, NfcNetHandle *listener,
                             const volatile bool *terminate, uint32_t timeoutSec);
   NfcErrorCode (*netConnect)(NfcClientParams *params, NfcNetHandle **handle);
   NfcErrorCode (*netWrite)(NfcNetHandle *handle, const void *buffer, size_t length);
   NfcErrorCode (*netRead)(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
                           size_t *received);
   NfcErrorCode (*netClose)(NfcNetHandle *handle);
   const char *(*netGetErrorText)(NfcNetHandle *handle);
   int (*netGetSocketFd)(NfcNetHandle *handle);
   void (*netSetOption)(NfcNetHandle *handle, uint32_t value);
   NfcErrorCode (*netGetPending)(NfcNetHandle *handle, uint32_t *bytes);
};

extern "C" {
/* Sends all length bytes, or fails with NFC_NETWORK_ERROR. */
NfcErrorCode NfcNet_Send(NfcSession *session, const void *buffer, size_t length);
/*
 * Receives exactly length bytes (0 succeeds at once), or fails with NFC_NETWORK_ERROR. A read
 * that times out sends one NFC_PING and waits once more.
 */
NfcErrorCode NfcNet_Recv(NfcSession *session, void *buffer, size_t length);
/*
 * The same without the ping and with this call's own time-out (0: none), for a stream in
 * which a classic message would break the framing. A time-out fails as any other read.
 */
NfcErrorCode NfcNet_RecvTimed(NfcSession *session, void *buffer, size_t length,
                              uint32_t timeoutMs);

/*
 * Reads and drops length bytes through a small buffer of its own: a reply whose data the
 * caller cannot take must still leave the stream, or every later message is read out of step.
 */
NfcErrorCode NfcNet_Discard(NfcSession *session, size_t length);

/* The transport's text for its last failure; empty when the session has no transport. */
const char *NfcNet_TransportErrorText(NfcSession *session);

/* Sends an NFC_PING. */
NfcErrorCode Nfc_SendPingMsg(NfcSession *session);

/* The time-out of each session-level read, 60000 ms unless a test sets another (0: none). */
uint32_t NfcNet_GetReadTimeoutMs(void);
void NfcNet_SetReadTimeoutMs(uint32_t timeoutMs);
}
