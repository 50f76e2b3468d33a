/*
 * Session-level transport services: connect, close, handles and sessions from handed-over
 * sockets, the Nagle switch.
 */
#include "nfclib/nfcNetSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <cstring>

#include "nfclib/nfcClientParams.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetTcp.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionError.h"
#include "platform/platformSyscall.h"
#include "ssl/ssl.h"
#include "ssl/sslServerCerts.h"
#include "ssl/sslSock.h"

namespace {

// Creates and tears down the connection under a session. A connection comes either from
// NfcNet_Connect, which dials out, or from NfcNetMakeSessionFromFd, which wraps an existing socket
// and finishes any TLS handshake before the session is allocated. Both leave the handle in net and
// the operation table in ops, and the remaining calls work through these two fields. Closing
// resets the handle pointer, so a second close does nothing.
void
CloseHandle(NfcSession *session, NfcNetHandle **handle)
{
   if (*handle != nullptr) {
      const NfcNetOps *ops = session->ops != nullptr ? session->ops : &nfcNetTcpOps;
      (void)ops->netClose(*handle);
      *handle = nullptr;
   }
}

// The option is best effort: a failure is only logged and the session carries on. failure is a
// format string that receives tag as its argument.
void
SetNoDelay(NfcSession *session, int value, const char *tag, const char *failure)
{
   int fd = -1;
   if (NfcNet_GetSockFd(session, &fd) != NFC_SUCCESS) {
      return;
   }
   if (Platform_Setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
      NfcLogVerbose(failure, tag);
   }
}

// The context is made for this one handshake and released whether it succeeds or not. sock stays
// with the caller, who must close it on failure.
bool
UpgradeToTls(SSLSock *sock, bool isServer, SSLVerifyParam *record)
{
   if (!isServer && record == nullptr) {
      /* A client never runs TLS without checking the server. */
      NfcLogError("%s: no peer verification record for the TLS connection\n",
                  "NfcNet_MakeHandleFromFdEx");
      return false;
   }
   SSL_CTX *ctx = SSL_NewConfiguredCtx();
   if (ctx == nullptr) {
      return false;
   }
   bool ok;
   if (isServer) {
      // The certificates have to be in the context before the handshake starts; if loading fails,
      // no handshake is tried.
      ok = SSL_LoadServerCertsIntoCtx(ctx) && SSLSock_Accept(sock, ctx);
   } else {
      ok = SSL_ConnectAndVerifyUsingCtx(sock, record, nullptr, ctx);
   }
   SSL_FreeCtx(ctx);
   return ok;
}

} // namespace

// Zero is the TCP transport kind, so cleared parameters already select it. The host is left NULL
// and must be filled in before connecting, since a missing name fails the lookup.
extern "C" void
Nfc_InitSessionParams(NfcClientParams *params)
{
   memset(params, 0, sizeof *params);
}

// The session must not hold an open handle, because session->net is overwritten. After a failure
// net is NULL again, while ops stays set.
extern "C" NfcErrorCode
NfcNet_Connect(NfcSession *session, NfcClientParams *params)
{
   if (params->transport != NFC_TRANSPORT_TCP) {
      NfcLogError("%s: unsupported transport %u\n", "NfcNet_Connect", params->transport);
      return NfcSetSessionError(session, NFC_NOT_SUPPORTED, "Connection to remote host failed",
                                "unsupported transport");
   }
   // Set before the connect, as both the error text and the close on failure go through the table.
   session->ops = &nfcNetTcpOps;
   NfcErrorCode result = session->ops->netConnect(params, &session->net);
   if (result != NFC_SUCCESS) {
      // The transport's text lies in the handle, so it has to be fetched before CloseHandle frees
      // it.
      NfcSetSessionError(session, result, "Connection to remote host failed",
                         NfcNet_TransportErrorText(session));
      CloseHandle(session, &session->net);
   }
   return result;
}

extern "C" NfcErrorCode
NfcNet_Close(NfcSession *session)
{
   CloseHandle(session, &session->net);
   return NFC_SUCCESS;
}

// The pending handle is closed with the session's current table, so it must belong to the same
// transport as net.
extern "C" NfcErrorCode
NfcNet_CloseSwitchHandle(NfcSession *session)
{
   CloseHandle(session, &session->switchNet);
   return NFC_SUCCESS;
}

// A session without a connection gives NFC_NOT_CONNECTED, leaves *bytes untouched and records no
// session error.
extern "C" NfcErrorCode
NfcNet_GetPending(NfcSession *session, uint32_t *bytes)
{
   if (session->ops == nullptr || session->net == nullptr) {
      return NFC_NOT_CONNECTED;
   }
   return session->ops->netGetPending(session->net, bytes);
}

// The descriptor is only lent: the session still owns it and closes it. On failure *socket is -1.
extern "C" NfcErrorCode
NfcNet_GetSockFd(NfcSession *session, int *socket)
{
   static const char tag[] = "NfcNet_GetSockFd";
   int fd = -1;
   if (session->ops != nullptr) {
      fd = session->ops->netGetSocketFd(session->net);
   }
   *socket = fd;
   if (fd < 0) {
      NfcLogError("%s: ops->netGetSocketFd returned -1", tag);
      return NfcSetSessionError(session, NFC_NOT_SUPPORTED,
                                "NfcNet_GetSockFd: ops->netGetSocketFd returned -1", nullptr);
   }
   return NFC_SUCCESS;
}

// Takes over socket from the first line on, so the caller must not close it after a failure
// either. Without useSsl both isServer and record are ignored.
extern "C" NfcNetHandle *
NfcNet_MakeHandleFromFdEx(bool useSsl, bool isServer, int socket, SSLVerifyParam *record)
{
   static const char tag[] = "NfcNet_MakeHandleFromFdEx";
   NfcNetHandle *handle = static_cast<NfcNetHandle *>(calloc(1, sizeof(NfcNetHandle)));
   if (handle == nullptr) {
      NfcLogError("%s: calloc failed\n", tag);
      (void)Platform_Close(socket);
      return nullptr;
   }
   // The connection lives in sock; fd is for listening sockets, and a value here would make the
   // close act on a second descriptor.
   handle->fd = -1;
   handle->sock = SSLSock_New(socket, true);
   if (!useSsl) {
      return handle;
   }
   // A failed handshake never falls back to plain traffic: the connection is closed and no handle
   // is returned.
   if (!UpgradeToTls(handle->sock, isServer, record)) {
      (void)SSLSock_Close(handle->sock);
      memset(handle, 0, sizeof *handle);
      free(handle);
      NfcLogError("%s: SSL connection failed\n", tag);
      return nullptr;
   }
   // Set only after the handshake; NfcNetTcpGetPending uses it to choose between the TLS layer's
   // count and the kernel's.
   handle->encrypted = 1;
   return handle;
}

extern "C" NfcErrorCode
NfcNetMakeSessionFromFd(NfcSession **out, bool useSsl, bool isServer, int socket, void *context1,
                        void *context2, void *context3, SSLVerifyParam *record)
{
   (void)context1;
   (void)context2;
   (void)context3;
   *out = nullptr;
   NfcNetHandle *handle = NfcNet_MakeHandleFromFdEx(useSsl, isServer, socket, record);
   if (handle == nullptr) {
      return NFC_NETWORK_ERROR;
   }
   NfcSession *session = nullptr;
   (void)NfcAllocSession(&session);
   session->connected = 1;
   session->net = handle;
   session->ops = &nfcNetTcpOps;
   session->encrypted = handle->encrypted;
   session->lastError = NFC_SUCCESS;
   // The session type is fixed here; isServer only chooses the side taken in the TLS handshake.
   session->type = NFC_SESSION_SERVER;
   session->useSsl = useSsl;
   *out = session;
   return NFC_SUCCESS;
}

// Switch before a second thread touches the connection: from then on the TCP read and write take
// their duplex routes. A session without a TCP socket gives success with nothing changed.
extern "C" NfcErrorCode
NfcNet_SetFullDuplex(NfcSession *session)
{
   if (session->ops != &nfcNetTcpOps || session->net == nullptr || session->net->sock == nullptr) {
      return NFC_SUCCESS;
   }
   if (!SSLSock_SetFullDuplex(session->net->sock)) {
      NfcLogError("%s: Cannot read and write the connection at once\n", "NfcNet_SetFullDuplex");
      return NFC_NETWORK_ERROR;
   }
   return NFC_SUCCESS;
}

// With TCP_NODELAY small messages leave at once instead of waiting for earlier data to be
// acknowledged.
extern "C" void
Nfc_TurnOffNagle(NfcSession *session)
{
   SetNoDelay(session, 1, "Nfc_TurnOffNagle",
              "%s: setsockopt TCP_NODELAY=1 failedperformance degraded\n");
}

extern "C" void
Nfc_TurnOnNagle(NfcSession *session)
{
   SetNoDelay(session, 0, "Nfc_TurnOnNagle", "%s: setsockopt TCP_NODELAY=0 failed");
}
