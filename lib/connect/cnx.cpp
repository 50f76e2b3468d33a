/*
 * The parameter and connection records, their setters and getters, and the proxy setting.
 *
 * Every owned string of a record is released when it is replaced and when the record is
 * freed, whatever the transport or service kind: a setter called twice, or fields written by
 * the connect under another transport (the nonce), never leak. Secrets (passwords, the
 * ticket) are overwritten before their memory goes back.
 */
#include "connect/cnx.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "misc/text/envCache.h"
#include "misc/text/urlParse.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* Replaces an owned string with a copy of text (NULL allowed). */
void
ReplaceString(char **field, const char *text)
{
   // The old value is freed before the new one is copied, so text must not point into *field. A
   // NULL text leaves the field NULL.
   Mem_Free(*field);
   *field = Mem_StrdupOrPanic(text);
}

/* Replaces a secret with a copy of text; the old one is wiped. */
void
ReplaceSecret(char **field, const char *text)
{
   Util_ZeroFreeString(*field);
   *field = Mem_StrdupOrPanic(text);
}

// Puts the proxy group back to "no proxy", the no-proxy list included. The record stays in use
// afterwards, so each freed pointer is set to NULL; otherwise the next setter or Cnx_FreeParams
// would free it a second time.
void
ClearProxy(CnxParams *params)
{
   params->proxyOn = 0;
   Mem_Free(params->proxyHost);
   params->proxyHost = nullptr;
   params->proxyPort = 0;
   params->proxyKind = 0;
   params->proxyAuth = CNX_PROXY_AUTH_NONE;
   Mem_Free(params->proxyUser);
   params->proxyUser = nullptr;
   Util_ZeroFreeString(params->proxyPassword);
   params->proxyPassword = nullptr;
   Mem_Free(params->noProxy);
   params->noProxy = nullptr;
}

/* A decimal port number; 0 when the text is empty or not a number. */
uint32_t
PortNumber(const char *text)
{
   if (text == nullptr || *text == '\0') {
      return 0;
   }
   char *end = nullptr;
   unsigned long value = strtoul(text, &end, 10);
   // strtoul stops at the first character that is not a digit, so *end shows trailing text: "3128"
   // gives 3128, while "80a" and "65536" give 0. It also accepts a leading sign, which is why
   // signs are refused separately.
   if (*end != '\0' || value > 65535 || text[0] == '-' || text[0] == '+') {
      return 0;
   }
   return static_cast<uint32_t>(value);
}

} // namespace

extern "C" {

CnxParams *
Cnx_NewParams(void)
{
   // The zeroed record already means no login, no transport, no service and no proxy, because
   // those values are all 0; the connect time-out is the one default that must be set.
   auto *params = static_cast<CnxParams *>(Mem_CallocOrPanic(1, sizeof(CnxParams)));
   params->connectTimeoutMs = CNX_DEFAULT_CONNECT_TIMEOUT_MS;
   return params;
}

void
Cnx_FreeParams(CnxParams *params)
{
   if (params == nullptr) {
      return;
   }
   // Values past the last enumerator of any of the three kinds are stopped here, before a single
   // field is released. A new kind added to an enum must raise the matching bound.
   if (params->authType > CNX_AUTH_TICKET || params->transport > CNX_TRANSPORT_PIPE ||
       params->serviceKind > CNX_SERVICE_START) {
      NOT_IMPLEMENTED();
   }
   Mem_Free(params->user);
   Util_ZeroFreeString(params->password);
   Util_ZeroFreeString(params->ticket);
   Mem_Free(params->host);
   Mem_Free(params->nonce);
   ClearProxy(params);
   Mem_Free(params->bindAddress);
   Mem_Free(params->configPath);
   Mem_Free(params->serviceName);
   Mem_Free(params->startServiceTag);
   Mem_Free(params->pipePath);
   // verifyParam is borrowed, so it is dropped here with the rest of the record and not freed.
   Util_Zero(params, sizeof *params);
   Mem_Free(params);
}

void
Cnx_SetRemoteParams(CnxParams *params, const char *host, uint32_t port,
                    SSLVerifyParam *verifyParam, const char *user, const char *password,
                    const char *proxySpec)
{
   // The transport must be set before the proxy is handled below: Cnx_SetProxyParams does nothing
   // unless the record is already set to TCP.
   params->transport = CNX_TRANSPORT_TCP;
   ReplaceString(&params->host, host);
   params->port = port;
   params->verifyParam = verifyParam;
   // Without a user, any login set earlier stays as it was. With one, a NULL password is stored as
   // an empty string, so the password is never NULL beside a user.
   if (user != nullptr) {
      params->authType = CNX_AUTH_USER_PASSWORD;
      ReplaceString(&params->user, user);
      ReplaceSecret(&params->password, password != nullptr ? password : "");
      params->scramblePassword = 1;
   }

   const char *spec = proxySpec;
   // The caller's proxy wins and the environment is asked only when that is NULL or empty. If both
   // are empty, a proxy left from an earlier call is removed together with its no-proxy list.
   if (spec == nullptr || *spec == '\0') {
      spec = Util_GetEnv(CNX_PROXY_ENV);
   }
   if (spec != nullptr && *spec != '\0') {
      CnxSetProxyFromString(params, spec);
   } else {
      ClearProxy(params);
   }
}

void
Cnx_SetProxyParams(CnxParams *params, uint32_t proxyKind, const char *host, uint32_t port,
                   const char *user, const char *password, const char *noProxy)
{
   if (params->transport != CNX_TRANSPORT_TCP) {
      return;
   }
   // This frees the old proxy strings before the arguments are copied, so no argument may point
   // into the record's own proxy fields. Kind 0 stops after this step and so serves to switch the
   // proxy off.
   ClearProxy(params);
   if (proxyKind == 0) {
      return;
   }
   params->proxyOn = 1;
   params->proxyKind = proxyKind;
   params->proxyHost = Mem_StrdupOrPanic(host);
   params->proxyPort = port;
   if (user != nullptr) {
      params->proxyAuth = CNX_PROXY_AUTH_BASIC;
      params->proxyUser = Mem_StrdupOrPanic(user);
      params->proxyPassword = Mem_StrdupOrPanic(password);
   }
   if (noProxy != nullptr) {
      params->noProxy = Mem_StrdupOrPanic(noProxy);
   }
}

bool
CnxSetProxyFromString(CnxParams *params, const char *text)
{
   if (text == nullptr || *text == '\0') {
      ClearProxy(params);
      return true;
   }
   /* The no-proxy list is not part of the text; it survives a new proxy. */
   char *noProxy = Mem_StrdupOrPanic(params->noProxy);

   if (strncmp(text, "http://", 7) != 0) {
      char *copy = Mem_StrdupOrPanic(text);
      // The split is at the last colon: "gate:3128" gives host "gate" and port 3128, "gate" and
      // "gate:" both give port 80, and "gate:abc" gives port 0.
      char *colon = strrchr(copy, ':');
      uint32_t port = 80;
      if (colon != nullptr) {
         *colon = '\0';
         if (colon[1] != '\0') {
            port = PortNumber(colon + 1);
         }
      }
      Cnx_SetProxyParams(params, CNX_PROXY_KIND_HTTP_CONNECT, copy, port, nullptr, nullptr,
                         noProxy);
      Mem_Free(copy);
      Mem_Free(noProxy);
      return true;
   }

   UrlParts url;
   Url_Init(&url, text);
   bool parsed = Url_Parse(&url);
   if (!parsed) {
      ClearProxy(params);
   } else {
      // An empty user counts as none, so no proxy authorisation is set up; a user without a
      // password gets an empty one.
      bool withUser = url.user != nullptr && *url.user != '\0';
      Cnx_SetProxyParams(params, CNX_PROXY_KIND_HTTP_CONNECT, url.host, PortNumber(url.port),
                         withUser ? url.user : nullptr,
                         withUser ? (url.password != nullptr ? url.password : "") : nullptr,
                         noProxy);
   }
   /* The URL text may hold the proxy password. */
   if (url.text != nullptr) {
      Util_Zero(url.text, strlen(text));
   }
   Url_Free(&url);
   Mem_Free(noProxy);
   return parsed;
}

void
Cnx_SetBindAddress(CnxParams *params, const char *address)
{
   ReplaceString(&params->bindAddress, address);
}

void
Cnx_SetGlobalService(CnxParams *params, const char *name)
{
   params->serviceKind = CNX_SERVICE_GLOBAL;
   ReplaceString(&params->serviceName, name);
}

void
Cnx_SetQelaService(CnxParams *params, const char *name)
{
   params->serviceKind = CNX_SERVICE_QELA;
   ReplaceString(&params->serviceName, name);
}

void
Cnx_SetProxyService(CnxParams *params, const char *name, const char *ticket)
{
   params->serviceKind = CNX_SERVICE_PROXY;
   ReplaceString(&params->serviceName, name);
   // A NULL ticket keeps the one stored earlier, but the login still switches to the ticket kind.
   if (ticket != nullptr) {
      ReplaceSecret(&params->ticket, ticket);
   }
   params->authType = CNX_AUTH_TICKET;
}

void
Cnx_SetConnectTimeout(CnxParams *params, uint32_t ms)
{
   params->connectTimeoutMs = ms;
}

void
Cnx_EnableEarlyTCPTimeout(CnxParams *params)
{
   params->earlyTcpTimeout = 1;
}

const char *
Cnx_ParamsGetNonce(CnxParams *params)
{
   // The pointer belongs to the record and ends with it. A nonce left from a TCP connect is hidden
   // once the record is switched to another transport.
   return params->transport == CNX_TRANSPORT_TCP ? params->nonce : nullptr;
}

void
Cnx_SetLocalParams(CnxParams *params, const char *pipePath)
{
   // Host, port and proxy fields of an earlier TCP setting are left in place; the transport value
   // decides which group counts.
   params->transport = CNX_TRANSPORT_PIPE;
   ReplaceString(&params->pipePath, pipePath);
}

void
Cnx_SetLocalTokenAuth(CnxParams *params)
{
   params->authType = CNX_AUTH_LOCAL_TOKEN;
}

void
Cnx_SetConnectNoStartService(CnxParams *params, const char *configPath, const char *name,
                             uint32_t vmId)
{
   params->serviceKind = CNX_SERVICE_CONNECT_NOSTART;
   ReplaceString(&params->configPath, configPath);
   ReplaceString(&params->serviceName, name);
   params->vmId = vmId;
}

void
Cnx_SetVmAutomationService(CnxParams *params, const char *configPath, uint32_t arg)
{
   params->serviceKind = CNX_SERVICE_VMAUTOMATION;
   ReplaceString(&params->configPath, configPath);
   params->automationArg = arg;
}

void
Cnx_SetStartService(CnxParams *params, const char *tag)
{
   params->serviceKind = CNX_SERVICE_START;
   ReplaceString(&params->startServiceTag, tag);
}

CnxConnection *
Cnx_NewConnection(void)
{
   auto *connection = static_cast<CnxConnection *>(Mem_CallocOrPanic(1, sizeof(CnxConnection)));
   // Zero is a valid descriptor, so the zeroed record would appear to own one; -1 marks both
   // sockets as absent.
   connection->socket = -1;
   connection->workSocket = -1;
   return connection;
}

void
Cnx_FreeConnection(CnxConnection *connection)
{
   if (connection == nullptr) {
      return;
   }
   CnxDetachSocket(connection, true);
   // A socket taken with Cnx_GetFd has left -1 here, so the caller's descriptor is not closed
   // under it.
   if (connection->socket != -1) {
      Platform_Close(connection->socket);
   }
   Mem_Free(connection->errorText);
   Mem_Free(connection->serverThumbprint);
   Mem_Free(connection->hostName);
   Mem_Free(connection->nonce);
   Util_Zero(connection, sizeof *connection);
   Mem_Free(connection);
}

int32_t
Cnx_GetFd(CnxConnection *connection, bool take)
{
   // Taking moves ownership: a second call returns -1, and Cnx_FreeConnection no longer closes the
   // socket.
   int32_t fd = connection->socket;
   if (take) {
      connection->socket = -1;
   }
   return fd;
}

CnxError
Cnx_GetError(CnxConnection *connection, char **textOut)
{
   if (textOut != nullptr) {
      *textOut = nullptr;
      // A code without a text yields NULL, so callers must be ready for an error that has no
      // message.
      if (connection->errorCode != CNX_ERR_NONE && connection->errorText != nullptr) {
         *textOut = Mem_StrdupOrPanic(connection->errorText);
      }
   }
   return connection->errorCode;
}

const char *
Cnx_GetErrorText(CnxConnection *connection)
{
   // Unlike Cnx_GetError this lends the stored text without looking at the code; it must not be
   // freed or used after the connection is gone.
   return connection == nullptr ? "NULL connection handle" : connection->errorText;
}

bool
Cnx_GetVerifyParam(CnxConnection *connection, SSLVerifyParam *out)
{
   if (connection->serverThumbprint == nullptr) {
      return false;
   }
   // A NULL out merely asks whether a thumbprint is known.
   if (out != nullptr) {
      *out = *connection->serverThumbprint;
   }
   return true;
}

const char *
Cnx_GetHostName(CnxConnection *connection)
{
   return connection->hostName;
}

bool
Cnx_SetNonce(CnxConnection *connection, const char *nonce)
{
   ReplaceString(&connection->nonce, nonce);
   return true;
}

const char *
Cnx_GetNonce(CnxConnection *connection)
{
   return connection->nonce != nullptr ? connection->nonce : "";
}

CnxError
Cnx_SetTCPTimeouts(CnxConnection *connection, uint32_t idleSeconds, uint32_t intervalSeconds,
                   uint32_t count)
{
   int fd = connection->socket;
   int on = 1;
   int idle = static_cast<int>(idleSeconds);
   int interval = static_cast<int>(intervalSeconds);
   int probes = static_cast<int>(count);
   // The chain stops at the first failure, and options set before it stay set. With idle 60,
   // interval 10 and count 5, probing starts after 60 silent seconds and a dead peer is given up
   // after about 60 + 5 * 10 = 110 seconds. A count of 0 skips the last call, since the system
   // does not accept 0 probes.
   bool ok = Platform_Setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
             Platform_Setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
             Platform_Setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
             (count == 0 ||
              Platform_Setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0);
   if (!ok) {
      CnxSetError(connection, CNX_ERR_CREDENTIALS, "Failed to set keepalive options. Error: %d",
                  static_cast<int>(Platform_GetLastError()));
      return CNX_ERR_CREDENTIALS;
   }
   return CNX_ERR_NONE;
}

} // extern "C"
