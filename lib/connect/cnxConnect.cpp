/*
 * The connect sequence: refuse texts that would break the line protocol, open the transport,
 * read the greeting and check the daemon's version, start TLS, log in, ask for the service and
 * hand the socket over.
 *
 * Over TCP the daemon must offer TLS in its greeting: nothing that follows it (the password,
 * the ticket, the thumbprint that the caller will trust) may travel in clear or come from an
 * unverified peer, so a greeting without "SSL" fails with "SSL required" whether or not the
 * caller passed a verification record. The certificate must name the daemon's host (or match
 * the caller's thumbprint), also when the connection runs through a proxy tunnel.
 *
 * Over the local rendezvous TLS starts without peer verification: the peer is the daemon that
 * answered on the protected local socket.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

bool
HasLineBreak(const char *text)
{
   return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

/* Error 2 from the verification record, closing everything. */
void
FailVerification(CnxConnection *connection, const SSLVerifyParam *record)
{
   CnxCloseAndSetError(connection, CNX_ERR_TRANSPORT,
                       record->problemText[0] != '\0' ? record->problemText : "SSL handshake failed");
}

bool
ConnectTcp(CnxParams *params, CnxConnection *connection, SSLVerifyParam *record)
{
   static const char tag[] = "CnxAuthdConnect";
   /* Checked before any connection, proxy or not: a login without credentials cannot work. */
   if (params->user == nullptr && params->authType != CNX_AUTH_TICKET) {
      CnxSetError(connection, CNX_ERR_CREDENTIALS, "Must specify username and password");
      Log("%s: Returning false because CnxAuthdConnectTCP failed\n", tag);
      return false;
   }
   if (EnumStrings(params)) {
      if (!CnxAuthdConnectProxy(params, connection)) {
         Log("%s: Returning false because CnxAuthdConnectProxy failed\n", tag);
         return false;
      }
   } else if (!CnxOpenTCPSocket(connection, params, params->host, params->port)) {
      Log("%s: Returning false because CnxAuthdConnectTCP failed\n", tag);
      return false;
   }
   /* The daemon's certificate names the daemon, never the proxy in between. */
   Str_FormatTruncating(record->hostName, sizeof record->hostName, "%s", params->host);
   return true;
}

} // namespace

extern "C" {

bool
CnxCheckParams(CnxParams *params, CnxConnection *connection)
{
   struct Field {
      const char *text;
      const char *what;
   };
   const Field fields[] = {
      {params->user, "user name"},
      {params->password, "password"},
      {params->ticket, "session ticket"},
      {params->serviceName, "service name"},
      {params->configPath, "configuration path"},
      {params->startServiceTag, "service tag"},
      {params->host, "host name"},
      {params->proxyHost, "proxy host name"},
      {params->proxyUser, "proxy user name"},
      {params->proxyPassword, "proxy password"},
      {params->pipePath, "pipe path"},
   };
   for (const Field &f : fields) {
      if (HasLineBreak(f.text)) {
         CnxSetError(connection, CNX_ERR_UNEXPECTED, "Invalid character (CR or LF) in the %s.",
                     f.what);
         return false;
      }
   }
   if (params->transport == CNX_TRANSPORT_TCP && (params->host == nullptr || *params->host == '\0')) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to connect to server %s:%d", "",
                  static_cast<int>(params->port));
      return false;
   }
   if (params->transport != CNX_TRANSPORT_TCP && params->transport != CNX_TRANSPORT_PIPE) {
      CnxSetError(connection, CNX_ERR_NO_SOCKET, nullptr);
      return false;
   }
   return true;
}

void
CnxDetachSocket(CnxConnection *connection, bool closeSocket)
{
   /* What the line reader holds belongs to the dialogue that ends here. */
   connection->receivedStart = 0;
   connection->receivedEnd = 0;
   if (connection->ssl != nullptr) {
      SSLSock_Close(connection->ssl);
      connection->ssl = nullptr;
   }
   if (connection->workSocket == -1) {
      connection->event = 0;
      return;
   }
   if (connection->earlyTimeoutSet) {
      CnxSetSocketTimeouts(connection->workSocket, &connection->savedTimeouts, nullptr);
      connection->earlyTimeoutSet = 0;
   }
   if (closeSocket) {
      Platform_Close(connection->workSocket);
   } else {
      if (connection->event) {
         CnxUnselectEvent(connection->workSocket);
      }
      connection->socket = connection->workSocket;
   }
   connection->event = 0;
   connection->workSocket = -1;
}

bool
CnxAuthdConnect(CnxParams *params, CnxConnection *connection)
{
   static const char tag[] = "CnxAuthdConnect";
   SSLVerifyParam ownRecord;
   memset(&ownRecord, 0, sizeof ownRecord);
   SSLVerifyParam *record = params->verifyParam != nullptr ? params->verifyParam : &ownRecord;
   bool tcp = params->transport == CNX_TRANSPORT_TCP;

   if (tcp) {
      if (!ConnectTcp(params, connection, record)) {
         return false;
      }
   } else if (!CnxAuthdConnectPipe(params, connection)) {
      Log("%s: Returning false because CnxAuthdConnectPipe failed\n", tag);
      return false;
   }
   if (params->serviceKind == CNX_SERVICE_VMAUTOMATION || params->serviceKind == CNX_SERVICE_START) {
      return true;
   }

   connection->ssl = SSLSock_New(connection->workSocket, false);
   if (connection->ssl == nullptr) {
      Log("%s: Returning false because CnxAllocSSLSocket failed\n", tag);
      CnxCloseAndSetError(connection, CNX_ERR_NO_MEMORY, nullptr);
      CnxSetError(connection, CNX_ERR_NO_MEMORY, nullptr);
      return false;
   }

   char greeting[CNX_LINE_SIZE];
   if (CnxAuthdProtoReadResponse2(connection, greeting, sizeof greeting,
                                  params->connectTimeoutMs) == 0) {
      Log("%s: Returning false because CnxAuthdProtoReadResponse2 failed\n", tag);
      return false;
   }
   if (!CnxAuthdCheckAuthdVersion(connection, greeting)) {
      Log("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", tag);
      CnxCloseAndSetError(connection, CNX_ERR_VERSION, nullptr);
      return false;
   }

   if (CnxAuthdGreetingHasSSL(greeting)) {
      connection->sslOn = 1;
      bool started = tcp ? SSL_ConnectAndVerify(connection->ssl, record)
                         : SSL_Connect(connection->ssl);
      if (!started) {
         Log("%s: Returning false because SSL_ConnectAndVerify failed\n", tag);
         FailVerification(connection, record);
         return false;
      }
   } else if (tcp) {
      Log("%s: Returning false because SSL verification requested and target authd does not "
          "support SSL\n", tag);
      CnxCloseAndSetError(connection, CNX_ERR_VERSION, "SSL required");
      return false;
   }
   connection->displayProtocols = CnxParsePlixDisplayProtocol(greeting);
   return true;
}

bool
Cnx_Connect(CnxParams *params, CnxConnection *connection)
{
   static const char tag[] = "CnxConnectAuthd";
   bool ok = CnxCheckParams(params, connection);
   if (ok && !CnxAuthdConnect(params, connection)) {
      Log("%s: Returning false because CnxAuthdConnect failed\n", tag);
      ok = false;
   } else if (ok && params->serviceKind != CNX_SERVICE_VMAUTOMATION &&
              params->serviceKind != CNX_SERVICE_START) {
      if (!CnxAuthdProtoAuthenticate(params, connection)) {
         Log("%s: Returning false because CnxAuthdProtoAuthenticate failed\n", tag);
         ok = false;
      } else if (!CnxAuthdProtoConnect(params, connection)) {
         Log("%s: Returning false because CnxAuthdProtoConnect failed\n", tag);
         ok = false;
      }
   }

   if (!ok) {
      CnxDetachSocket(connection, true);
      Log("%s: Returning false because CnxConnectAuthd failed\n", "Cnx_Connect");
      if (connection->errorText != nullptr) {
         Log("%s: Error message: %s\n", "Cnx_Connect", connection->errorText);
      }
      return false;
   }

   CnxDetachSocket(connection, false);
   if (params->transport == CNX_TRANSPORT_TCP) {
      Mem_Free(connection->hostName);
      connection->hostName = Mem_StrdupOrPanic(params->host);
   }
   return true;
}

} // extern "C"
