/*
 * Making ready NFC sessions: the direct-TCP client with its 128-byte handshake, the first
 * exchange with a server (credential, version probe, connection data, session parameters),
 * the process-wide client list, and closing a session.
 *
 * A session over the authentication daemon is made in nfcAuthdSession.h.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"
#include "nfclib/nfcMsg.h"

struct NfcSession;
struct NfcClientParams;
struct NfcHostSwitchCallbacks;

/* The client's NFC protocol version. */
#define NFC_CLIENT_VERSION 9u

/* Callback kinds of Nfc_SetSessionCallbacks. */
#define NFC_CALLBACK_SWITCHHOST 0u

/* One entry of the connection data; entry 0 is the client name, entry 1 the op id. */
struct NfcPayload {
   const void *data;
   uint32_t flag;   /* bit 31 of the descriptor */
   uint32_t type;   /* 0 = text */
   uint16_t length; /* bytes sent, no terminator */
   uint8_t slot;    /* descriptor position, below 65 */
};

extern "C" {
/* Creates the client-list lock and sets the memory caps; call once before any session. */
void Nfc_InitLibrary(uint32_t memMax, uint32_t streamMemMax);

NfcErrorCode Nfc_NewClient(NfcClientParams *params, NfcSession *session);
NfcErrorCode Nfc_NewClientV3(NfcClientParams *params, NfcSession *session,
                             const NfcPayload *payloads, uint32_t count,
                             const uint32_t *sessionFlags);
NfcErrorCode NfcDoHandshake(NfcSession *session, const uint8_t sendSecret[NFC_SECRET_SIZE],
                            const uint8_t expectSecret[NFC_SECRET_SIZE]);

/* The first exchange; *errorText (when given) gets a new text on failure (release: Mem_Free). */
NfcErrorCode NfcInitServerSession(const char *credential, NfcSession *session, char **errorText,
                                  const NfcPayload *payloads, uint32_t count,
                                  const uint32_t *sessionFlags);
NfcErrorCode NfcRetrieveServerNfcVersion(NfcSession *session);
NfcErrorCode NfcGetServerVersion(NfcSession *session);
NfcErrorCode SendConnectionDataMsg(const NfcPayload *payloads, uint32_t count,
                                   NfcSession *session);
NfcErrorCode SendSessionParamsMsg(const uint32_t *flags, NfcSession *session);
NfcErrorCode NfcProcessSessionParams(NfcSession *session, uint32_t flags);

void Nfc_AddSessionToClientList(NfcSession *session, const NfcPayload *payloads);
/* False when the session was not listed. */
bool Nfc_RemoveSessionFromClientList(NfcSession *session);
/* Number of listed sessions (for diagnostics). */
uint32_t Nfc_ClientListCount(void);

void Nfc_CloseSession(NfcSession *session);
void Nfc_CloseSessionEx(NfcSession *session, bool waitForReply);

uint32_t Nfc_GetSessionServerVersion(const NfcSession *session);
NfcErrorCode Nfc_SetSessionCallbacks(NfcSession *session, uint32_t kind,
                                     const NfcHostSwitchCallbacks *callbacks);
NfcErrorCode Nfc_SetResourcePool(NfcSession *session, uint32_t pool);
}
