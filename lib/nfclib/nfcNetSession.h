/*
 * Session-level transport services beyond send and receive: connecting a direct client,
 * closing the current or the pending handle, making a handle or a bare session from a socket
 * handed over by the authentication daemon (with the TLS upgrade), the Nagle switch. Send,
 * receive, the keep-alive ping and the read time-out are in nfcNet.h.
 */
#pragma once

#include <cstdint>

#include "nfclib/nfcErr.h"

struct NfcSession;
struct NfcNetHandle;
struct NfcClientParams;
struct SSLVerifyParam;

extern "C" {
/* Only transport kind 0 (TCP); another kind is refused with NFC_NOT_SUPPORTED. */
NfcErrorCode NfcNet_Connect(NfcSession *session, NfcClientParams *params);
NfcErrorCode NfcNet_Close(NfcSession *session);
NfcErrorCode NfcNet_CloseSwitchHandle(NfcSession *session);
NfcErrorCode NfcNet_GetPending(NfcSession *session, uint32_t *bytes);
NfcErrorCode NfcNet_GetSockFd(NfcSession *session, int *socket);

/*
 * A handle that owns socket. With TLS, the client side checks the server against record (a
 * TLS client without a record is refused: no TLS runs without a peer check) and the server side
 * presents the machine's server certificate. NULL on failure, with the socket closed.
 */
NfcNetHandle *NfcNet_MakeHandleFromFdEx(bool useSsl, bool isServer, int socket,
                                        SSLVerifyParam *record);
/* A server-type session around such a handle; NFC_NETWORK_ERROR when no handle could be made. */
NfcErrorCode NfcNetMakeSessionFromFd(NfcSession **session, bool useSsl, bool isServer, int socket,
                                     void *context1, void *context2, void *context3,
                                     SSLVerifyParam *record);

/*
 * Lets one thread read the session's connection while another writes it (a TLS socket goes to
 * full-duplex mode, SSLSock_SetFullDuplex). Transports other than TCP are left as they are.
 */
NfcErrorCode NfcNet_SetFullDuplex(NfcSession *session);

void Nfc_TurnOffNagle(NfcSession *session);
void Nfc_TurnOnNagle(NfcSession *session);
}
