/*
 * Sessions over the authentication daemon and the host switch.
 */
#include "nfclib/nfcAuthdSession.h"

#include <cstring>

#include "base/utilMem.h"
#include "connect/cnx.h"
#include "nfclib/nfcLog.h"
#include "nfclib/nfcNames.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcNetSession.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "ssl/sslVerify.h"

namespace {

// Replaces the caller's text, freeing the previous one first. On entry *errorText must therefore
// be null or a string that Mem_Free can release, and text must not point into it. A null errorText
// means the caller wants no text. A null or empty text becomes the general message, so a caller
// who asked for one gets something printable.
void
SetErrorText(char **errorText, const char *text)
{
   if (errorText != nullptr) {
      Mem_Free(*errorText);
      *errorText = Mem_StrdupOrPanic(text != nullptr && text[0] != '\0'
                                        ? text
                                        : "Failed to connect to the authentication daemon");
   }
}

// Only the host agent has separate names for a login with a user; for other agents withUser makes
// no difference. For example, NFC_HOST_AGENT with a user and SSL gives "ha-nfcssl", the same
// without a user gives "nfcssl", and another agent with SSL gives "qela-nfcssl" either way.
const char *
ServiceName(bool withUser, uint32_t agentType, bool useSsl)
{
   if (agentType == NFC_HOST_AGENT) {
      if (withUser) {
         return useSsl ? "ha-nfcssl" : "ha-nfc";
      }
      return useSsl ? "nfcssl" : "nfc";
   }
   return useSsl ? "qela-nfcssl" : "qela-nfc";
}

/*
 * The record that the TLS step checks the server against: the thumbprint that the daemon
 * reported, else the caller's record; none for a plain session.
 */
SSLVerifyParam *
TlsRecord(bool useSsl, CnxConnection *connection, SSLVerifyParam *learnt,
          SSLVerifyParam *callerRecord)
{
   if (!useSsl) {
      return nullptr;
   }
   // On success the result points at the caller's own learnt storage, so that variable must stay
   // in scope until the TLS step has used the record.
   if (Cnx_GetVerifyParam(connection, learnt)) {
      return learnt;
   }
   return callerRecord;
}

} // namespace

// Fills the parameters, connects, then tunes TCP on the new connection. On success the caller owns
// two objects, the returned parameters and the connection in *connectionSlot. On failure both are
// freed here, null is returned and *connectionSlot is not written.
extern "C" CnxParams *
NfcEstablishAuthCnxToServer(const char *host, SSLVerifyParam *verifyParam, const char *user,
                            const char *secret, uint32_t agentType, uint32_t port,
                            uint8_t useSsl, const char *bindAddress, int32_t connectTimeoutMs,
                            CnxConnection **connectionSlot, char **errorText)
{
   static const char tag[] = "NfcEstablishAuthCnxToServer";
   static const char newTag[] = "NfcNewAuthdConnectionEx";
   CnxParams *params = Cnx_NewParams();
   // The secret goes in as a password only when there is a user. Without one it is a session
   // ticket and is handed to Cnx_SetProxyService below instead.
   Cnx_SetRemoteParams(params, host, port, verifyParam, user, user != nullptr ? secret : nullptr,
                       nullptr);
   Cnx_SetBindAddress(params, bindAddress);
   const char *service = ServiceName(user != nullptr, agentType, useSsl != 0);
   if (user != nullptr) {
      NfcLogVerbose("Using username/password authentication, user=%s, useSSL=%d\n", user,
                    static_cast<int>(useSsl));
      if (agentType == NFC_HOST_AGENT) {
         Cnx_SetGlobalService(params, service);
      } else {
         Cnx_SetQelaService(params, service);
      }
   } else {
      NfcLogVerbose("Using proxy/session authentication, useSSL=%d\n", static_cast<int>(useSsl));
      Cnx_SetProxyService(params, service, secret);
   }
   if (!useSsl) {
      NfcLogWarning("Plain-text connection is deprecated; use SSL to connect to NFC server\n");
   }
   // A negative timeout leaves the connect timeout unset; zero is still passed on as a value.
   if (connectTimeoutMs >= 0) {
      Cnx_SetConnectTimeout(params, static_cast<uint32_t>(connectTimeoutMs));
      Cnx_EnableEarlyTCPTimeout(params);
   }

   CnxConnection *connection = Cnx_NewConnection();
   bool ok = Cnx_Connect(params, connection);
   if (!ok) {
      // This text belongs to this block. SetErrorText makes its own copy, so it can be freed once
      // the log line has used it.
      char *text = nullptr;
      (void)Cnx_GetError(connection, &text);
      SetErrorText(errorText, text);
      NfcLogError("%s: Failed to connect: %s\n", newTag, text != nullptr ? text : "");
      Mem_Free(text);
   } else {
      uint32_t readTimeoutMs = NFC_READ_TIMEOUT_MS;
      if (readTimeoutMs > 0) {
         // Both values are whole seconds derived from milliseconds, the interval being a tenth of
         // the idle time, and both are raised to at least 1 because short timeouts would round
         // down to 0. For example, 45000 ms gives idle 45 and interval 4; with 8 probes a silent
         // peer is given up after about 45 + 8 * 4 = 77 seconds. A value of 500 ms gives 1 and 1.
         uint32_t idle = readTimeoutMs / 1000 > 0 ? readTimeoutMs / 1000 : 1;
         uint32_t interval = readTimeoutMs / 10000 > 0 ? readTimeoutMs / 10000 : 1;
         CnxError code = Cnx_SetTCPTimeouts(connection, idle, interval, 8);
         // A platform without these settings still gets a working connection. Any other error
         // turns the successful connect into a failure and goes through the cleanup below.
         if (code == CNX_ERR_UNSUPPORTED) {
            NfcLogWarning("%s: Platform doesn't support TCP timeouts. Ignoring TCP timeout "
                          "settings.\n",
                          newTag);
         } else if (code != CNX_ERR_NONE) {
            SetErrorText(errorText, "Cnx_SetTCPTimeouts failed");
            ok = false;
         } else {
            NfcLogInfo("%s: Setting TCP timeouts: keepIdle %d keepIntvl %d keepCnt %d\n", newTag,
                       static_cast<int>(idle), static_cast<int>(interval), 8);
         }
      } else {
         NfcLogWarning("%s: Not setting TCP timeouts. No read timeout is set.\n", newTag);
      }
   }
   // Reached both when the connect failed and when the TCP timeouts could not be set; by now
   // *errorText, if wanted, holds the reason.
   if (!ok) {
      NfcLogError("%s: Failed to connect to peer. Error: %s\n", tag,
                  errorText != nullptr && *errorText != nullptr ? *errorText : "");
      Cnx_FreeConnection(connection);
      NfcLogError("%s: Failed to create new AuthD connection: %s\n", tag,
                  errorText != nullptr && *errorText != nullptr ? *errorText : "");
      Cnx_FreeParams(params);
      return nullptr;
   }
   *connectionSlot = connection;
   return params;
}

// Runs in stages: daemon connection, socket, session object, first NFC exchange, client list. Each
// failure undoes the stages before it. payloads must hold at least two entries whatever count
// says, because Nfc_AddSessionToClientList reads the client name from entry 0 and the operation id
// from entry 1. context and reserved are ignored.
extern "C" bool
Nfc_BindAndEstablishAuthdCnx3(const char *host, SSLVerifyParam *verifyParam, const char *user,
                              const char *password, uint32_t agentType, void *context,
                              uint32_t port, uint8_t useSsl, NfcSession **session,
                              CnxConnection **connectionSlot, const char *bindAddress,
                              char **errorText, int32_t connectTimeoutMs, uint64_t reserved,
                              const NfcPayload *payloads, uint32_t count,
                              const uint32_t *sessionFlags)
{
   static const char tag[] = "Nfc_BindAndEstablishAuthdCnx3";
   (void)context;
   (void)reserved;
   *session = nullptr;
   // Kept in a local so that the caller's slot is not written before a session exists to go with
   // it.
   CnxConnection *connection = nullptr;
   CnxParams *params =
      NfcEstablishAuthCnxToServer(host, verifyParam, user, password, agentType, port, useSsl,
                                  bindAddress, connectTimeoutMs, &connection, errorText);
   if (params == nullptr) {
      NfcLogError("%s: Failed to create a connection with server %s: %s\n", tag, host,
                  errorText != nullptr && *errorText != nullptr ? *errorText : "");
      return false;
   }

   int fd = Cnx_GetFd(connection, true);
   SSLVerifyParam learnt;
   memset(&learnt, 0, sizeof learnt);
   // record may point at learnt or at the caller's verifyParam, or be null for a plain session.
   SSLVerifyParam *record = TlsRecord(useSsl != 0, connection, &learnt, verifyParam);
   NfcSession *made = nullptr;
   // A negative descriptor is turned into NFC_NETWORK_ERROR without trying to make a session, so
   // both failures share the cleanup below.
   NfcErrorCode result = fd < 0 ? NFC_NETWORK_ERROR
                                : NfcNetMakeSessionFromFd(&made, useSsl != 0, false, fd, nullptr,
                                                          nullptr, nullptr, record);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Error turning a connection into a session: %s (%s)\n",
                  "NfcBindServerCnxToSession", Nfc_ErrCodeText(result), Nfc_ErrCodeName(result));
      SetErrorText(errorText, "Error turning a connection into a session");
      NfcLogError("%s: Failed to create session from AuthD connection with server %s: %s\n", tag,
                  host, "Error turning a connection into a session");
      Cnx_FreeConnection(connection);
      Cnx_FreeParams(params);
      return false;
   }
   made->type = NFC_SESSION_CLIENT;
   made->connected = 1;
   // The session keeps the address of the caller's variable, not the connection itself. That
   // variable must stay valid as long as the session does, since Nfc_SwitchToNewServer reads the
   // old connection from it and stores the new one there.
   made->cnxSlot = connectionSlot;
   *connectionSlot = connection;
   *session = made;
   // The flags are applied before the first exchange, so the session is already configured when
   // NfcInitServerSession runs.
   if (sessionFlags != nullptr) {
      (void)NfcProcessSessionParams(made, *sessionFlags);
   }

   // The nonce obtained through the daemon is the credential for this exchange. It is read from
   // params, which is why params are freed only after the call on both paths.
   result = NfcInitServerSession(Cnx_ParamsGetNonce(params), made, errorText, payloads, count,
                                 sessionFlags);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to initialize server %s with new connection: %s\n", tag, host,
                  Nfc_ErrCodeText(result));
      // A text left by the exchange is more specific than the code's general text, so it is kept.
      if (errorText != nullptr && *errorText == nullptr) {
         SetErrorText(errorText, Nfc_ErrCodeText(result));
      }
      /* Not listed yet: close it as a server-type session so that no removal is attempted. */
      made->type = NFC_SESSION_SERVER;
      // The session is closed before the connection under it is freed, the same order as in
      // Nfc_CloseSessionAndCnx.
      Nfc_CloseSessionEx(made, false);
      Cnx_FreeConnection(connection);
      *connectionSlot = nullptr;
      *session = nullptr;
      Cnx_FreeParams(params);
      return false;
   }
   // Set again after the exchange so that the session is listed with the client type; the type
   // decides whether a later close tries to remove it from the list.
   made->type = NFC_SESSION_CLIENT;
   // This also copies the names into the session, so the log line below can print them only after
   // this call.
   Nfc_AddSessionToClientList(made, payloads);
   NfcLogInfo("%s: Successfully created a new remote client with %s. Client name : %s OpId : "
              "%s\n",
              tag, host, made->clientName, made->opId);
   Cnx_FreeParams(params);
   return true;
}

// Packs the two names as payloads for Nfc_BindAndEstablishAuthdCnx3; a null name is sent as an
// empty one.
extern "C" bool
Nfc_EstablishAuthdCnxWithClientInfo(const char *host, SSLVerifyParam *verifyParam,
                                    const char *user, const char *password, uint32_t agentType,
                                    void *context, uint32_t port, uint8_t useSsl,
                                    NfcSession **session, CnxConnection **connectionSlot,
                                    const char *bindAddress, char **errorText,
                                    int32_t connectTimeoutMs, uint64_t reserved,
                                    const char *clientName, const char *opId,
                                    const uint32_t *sessionFlags)
{
   const char *name = clientName != nullptr ? clientName : "";
   const char *op = opId != nullptr ? opId : "";
   size_t nameLength = strlen(name);
   size_t opLength = strlen(op);
   // The order is fixed: client name first, operation id second. Lengths leave out the terminator
   // and are capped at 65535 because the field has 16 bits; without the cap a name of 70000 bytes
   // would wrap to a length of 4464. The entries only borrow the strings, which must last for the
   // call.
   const NfcPayload payloads[2] = {
      {name, 0, 0, static_cast<uint16_t>(nameLength > 0xffff ? 0xffff : nameLength), 0},
      {op, 0, 0, static_cast<uint16_t>(opLength > 0xffff ? 0xffff : opLength), 1},
   };
   return Nfc_BindAndEstablishAuthdCnx3(host, verifyParam, user, password, agentType, context,
                                        port, useSsl, session, connectionSlot, bindAddress,
                                        errorText, connectTimeoutMs, reserved, payloads, 2,
                                        sessionFlags);
}

extern "C" void
Nfc_CloseSessionAndCnx(NfcSession *session, CnxConnection *connection)
{
   Nfc_CloseSessionEx(session, false);
   if (connection != nullptr) {
      Cnx_FreeConnection(connection);
   }
}

extern "C" const char *
Nfc_GetConnectionHostId(CnxConnection **connectionSlot)
{
   // Checks the slot and its content, since a failed open leaves the slot holding null.
   if (connectionSlot == nullptr || *connectionSlot == nullptr) {
      NfcLogError("%s: Invalid authd connection.\n", "Nfc_GetConnectionHostId");
      return nullptr;
   }
   return Cnx_GetHostName(*connectionSlot);
}

// First step of a host switch. The new connection and its network handle are only parked in
// switchCnx and switchNet, so the session keeps running on its present server until
// Nfc_SwitchToNewServer. On failure the session is not changed.
extern "C" NfcErrorCode
Nfc_ConnectToNewServer(const char *host, SSLVerifyParam *verifyParam, const char *user,
                       const char *secret, uint32_t agentType, uint32_t port, uint8_t useSsl,
                       const char *bindAddress, char **errorText, int32_t connectTimeoutMs,
                       NfcSession *session)
{
   static const char tag[] = "Nfc_ConnectToNewServer";
   CnxConnection *connection = nullptr;
   CnxParams *params =
      NfcEstablishAuthCnxToServer(host, verifyParam, user, secret, agentType, port, useSsl,
                                  bindAddress, connectTimeoutMs, &connection, errorText);
   if (params == nullptr) {
      NfcLogError("%s: Failed to create a connection with server %s: %s\n", tag, host,
                  errorText != nullptr && *errorText != nullptr ? *errorText : "");
      return NFC_NOT_CONNECTED;
   }
   // The nonce is handed to the connection because params are freed right after, while
   // Nfc_SwitchToNewServer needs it later and asks the connection for it.
   const char *nonce = Cnx_ParamsGetNonce(params);
   (void)Cnx_SetNonce(connection, nonce != nullptr ? nonce : "");
   Cnx_FreeParams(params);
   int fd = Cnx_GetFd(connection, true);
   // The codes tell the caller which stage failed: NFC_NOT_CONNECTED for the daemon connection,
   // NFC_INVALID_ARGUMENT for the descriptor and NFC_SOCKET_ERROR for the handle.
   if (fd < 0) {
      NfcLogError("%s: Failed to get connection specific fd for new server %s during switch.\n",
                  tag, host);
      Cnx_FreeConnection(connection);
      return NFC_INVALID_ARGUMENT;
   }
   SSLVerifyParam learnt;
   memset(&learnt, 0, sizeof learnt);
   SSLVerifyParam *record = TlsRecord(useSsl != 0, connection, &learnt, verifyParam);
   NfcNetHandle *handle = NfcNet_MakeHandleFromFdEx(useSsl != 0, false, fd, record);
   if (handle == nullptr) {
      NfcLogError("%s: Failed to get a nfcNet handle for new server %s during switch.\n", tag,
                  host);
      Cnx_FreeConnection(connection);
      return NFC_SOCKET_ERROR;
   }
   session->switchCnx = connection;
   session->switchNet = handle;
   NfcLogInfo("%s: Successfully updated current session with new server %s.\n", tag, host);
   return NFC_SUCCESS;
}

// Second step of a host switch; call it only after Nfc_ConnectToNewServer succeeded, because the
// parked pair is used without a check. The old server is dropped before the exchange with the new
// one, so a failure code leaves the session on the new server with no way back.
extern "C" NfcErrorCode
Nfc_SwitchToNewServer(NfcSession *session)
{
   static const char tag[] = "Nfc_SwitchToNewServer";
   // The same client name and operation id are presented to the new server, borrowed from the
   // session's own buffers.
   const NfcPayload payloads[2] = {
      {session->clientName, 0, 0, static_cast<uint16_t>(strlen(session->clientName)), 0},
      {session->opId, 0, 0, static_cast<uint16_t>(strlen(session->opId)), 1},
   };
   // Remembered before the slot is overwritten, because the old connection is freed only after the
   // old network handle is closed.
   CnxConnection *old = session->cnxSlot != nullptr ? *session->cnxSlot : nullptr;
   if (session->cnxSlot != nullptr) {
      *session->cnxSlot = session->switchCnx;
   }
   (void)NfcNet_Close(session);
   session->net = session->switchNet;
   if (old != nullptr) {
      Cnx_FreeConnection(old);
   }
   // Duplicated so that the exchange works on its own copy, and done while switchCnx still points
   // at the connection that holds the nonce.
   char *credential = Mem_StrdupOrPanic(Cnx_GetNonce(session->switchCnx));
   session->switchCnx = nullptr;
   session->switchNet = nullptr;
   NfcLogInfo("%s: Successfully switched nfc server for client : %s OpId : %s\n", tag,
              session->clientName, session->opId);
   char *errorText = nullptr;
   // A local copy, so the exchange gets a pointer to a stable value and not to the session's own
   // field.
   uint32_t flags = session->sessionFlags;
   NfcErrorCode result = NfcInitServerSession(credential, session, &errorText, payloads, 2,
                                              &flags);
   if (result != NFC_SUCCESS) {
      NfcLogError("%s: Failed to initialize server with new connection: %s\n", tag,
                  errorText != nullptr ? errorText : Nfc_ErrCodeText(result));
   } else {
      NfcLogInfo("%s: Successfully completed new server initialization after switch.\n", tag);
   }
   Mem_Free(errorText);
   Mem_Free(credential);
   return result;
}
