/*
 * NFC sessions opened over the host's authentication daemon: the daemon connection for the NFC
 * service of an agent, the socket taken over from it (with TLS checked against the thumbprint
 * that the daemon reported), the first NFC exchange, close, and the two steps of a host switch.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcSession;
struct NfcPayload;
struct CnxParams;
struct CnxConnection;
struct SSLVerifyParam;

extern "C" {
/*
 * True with *session ready and *connectionSlot holding its daemon connection. False leaves
 * neither; *errorText may then hold a new text (release: Mem_Free). Without a user, password is
 * the session ticket, which is never logged.
 */
bool Nfc_EstablishAuthdCnxWithClientInfo(const char *host, SSLVerifyParam *verifyParam,
                                         const char *user, const char *password,
                                         uint32_t agentType, void *context, uint32_t port,
                                         uint8_t useSsl, NfcSession **session,
                                         CnxConnection **connectionSlot,
                                         const char *bindAddress, char **errorText,
                                         int32_t connectTimeoutMs, uint64_t reserved,
                                         const char *clientName, const char *opId,
                                         const uint32_t *sessionFlags);
bool Nfc_BindAndEstablishAuthdCnx3(const char *host, SSLVerifyParam *verifyParam,
                                   const char *user, const char *password, uint32_t agentType,
                                   void *context, uint32_t port, uint8_t useSsl,
                                   NfcSession **session, CnxConnection **connectionSlot,
                                   const char *bindAddress, char **errorText,
                                   int32_t connectTimeoutMs, uint64_t reserved,
                                   const NfcPayload *payloads, uint32_t count,
                                   const uint32_t *sessionFlags);
/* The daemon connection, stored in *connectionSlot; the caller frees the parameters. */
CnxParams *NfcEstablishAuthCnxToServer(const char *host, SSLVerifyParam *verifyParam,
                                       const char *user, const char *secret, uint32_t agentType,
                                       uint32_t port, uint8_t useSsl, const char *bindAddress,
                                       int32_t connectTimeoutMs, CnxConnection **connectionSlot,
                                       char **errorText);
void Nfc_CloseSessionAndCnx(NfcSession *session, CnxConnection *connection);
const char *Nfc_GetConnectionHostId(CnxConnection **connectionSlot);

NfcErrorCode Nfc_ConnectToNewServer(const char *host, SSLVerifyParam *verifyParam,
                                    const char *user, const char *secret, uint32_t agentType,
                                    uint32_t port, uint8_t useSsl, const char *bindAddress,
                                    char **errorText, int32_t connectTimeoutMs,
                                    NfcSession *session);
NfcErrorCode Nfc_SwitchToNewServer(NfcSession *session);
}
