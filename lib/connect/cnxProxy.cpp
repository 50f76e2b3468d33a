/*
 * The HTTP proxy of daemon connections: whether the daemon host bypasses it (the no-proxy
 * list), the CONNECT tunnel with optional Basic authorisation, and the HTTP status line.
 *
 * The tunnel carries the daemon dialogue unchanged; TLS starts inside it after the daemon's
 * greeting, and the daemon's certificate is checked against the daemon's host name, never the
 * proxy's (cnxConnect).
 */
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "misc/codec/base64.h"
#include "string/str.h"

namespace {

bool
IsBlank(char c)
{
   // The cast keeps the argument in the range that isspace accepts: where char is signed, a byte
   // above 127 would otherwise arrive as a negative number, which is undefined.
   return isspace(static_cast<unsigned char>(c)) != 0;
}

/* The entry [start, end) trimmed, compared with the end of host, case ignored. */
bool
SuffixMatches(const char *start, const char *end, const char *host)
{
   while (start < end && IsBlank(*start)) {
      start++;
   }
   // The last character is read through end[-1], so end > start must be tested first. An entry of
   // blanks alone shrinks to length zero here.
   while (end > start && IsBlank(end[-1])) {
      end--;
   }
   size_t entryLength = static_cast<size_t>(end - start);
   size_t hostLength = strlen(host);
   // The length tests come before the pointer arithmetic, since a longer entry would start the
   // comparison ahead of host. With host "db.example.org" (14) and entry "example.org" (11), the
   // comparison starts at offset 3. An empty entry, as between two commas, matches nothing.
   return entryLength > 0 && entryLength <= hostLength &&
          strncasecmp(host + hostLength - entryLength, start, entryLength) == 0;
}

/* Writes the CONNECT request; false when it could not be sent. */
bool
SendTunnelRequest(CnxParams *params, CnxConnection *connection)
{
   // Any setting other than Basic sends the request without credentials.
   if (params->proxyAuth != CNX_PROXY_AUTH_BASIC) {
      return CnxAuthdProtoSendLine(connection, "CONNECT %s:%d HTTP/1.1%sHost: %s%s", params->host,
                                   static_cast<int>(params->port), "\r\n", params->host, "\r\n");
   }
   // A null password is sent as an empty one, so user "joe" alone gives "joe:" before encoding.
   char *credentials = Str_AllocPrintfOrPanic(
      nullptr, "%s:%s", params->proxyUser,
      params->proxyPassword != nullptr ? params->proxyPassword : "");
   char *encoded = nullptr;
   bool sent = false;
   // When encoding fails nothing is sent and sent stays false, which the caller reports as a
   // failed tunnel.
   if (Base64_EncodeAlloc(reinterpret_cast<const uint8_t *>(credentials), strlen(credentials),
                          &encoded)) {
      sent = CnxAuthdProtoSendLine(connection,
                                   "CONNECT %s:%d HTTP/1.1%sHost: %s%sProxy-Authorization: Basic %s%s",
                                   params->host, static_cast<int>(params->port), "\r\n",
                                   params->host, "\r\n", encoded, "\r\n");
   }
   // Base64 can be reversed by anyone, so the encoded copy is disposed of in the same way as the
   // plain one.
   Util_ZeroFreeString(credentials);
   Util_ZeroFreeString(encoded);
   return sent;
}

} // namespace

extern "C" {

// Tells whether the connection goes through the proxy: false when the proxy is off or an entry of
// noProxy matches the end of the host name, otherwise true. The host must be set only when there
// is a list to compare it with.
bool
EnumStrings(CnxParams *params)
{
   if (!params->proxyOn) {
      return false;
   }
   if (params->noProxy == nullptr) {
      return true;
   }
   VERIFY(params->host != nullptr);

   const char *entry = params->noProxy;
   // Walks the list without copying or changing it: each entry runs to the next comma or to the
   // end of the string. For "a.org, b.org" the second entry starts at the blank, which
   // SuffixMatches trims.
   for (;;) {
      const char *comma = strchr(entry, ',');
      const char *end = comma != nullptr ? comma : entry + strlen(entry);
      if (SuffixMatches(entry, end, params->host)) {
         return false;
      }
      if (comma == nullptr) {
         return true;
      }
      entry = comma + 1;
   }
}

// Splits a line such as "HTTP/1.1 200 OK" and returns 0, or 11 when it is malformed. On success
// only version, code and reason are written, on failure only errorText. Each of the four may be
// null, and the strings handed out belong to the caller, who frees them with Mem_Free.
int
CnxParseHttpStatusLine(const char *line, char **version, int *code, char **reason,
                       char **errorText)
{
   static const char prefix[] = "HTTP/";
   const char *problem = nullptr;
   char *versionCopy = nullptr;
   char *reasonCopy = nullptr;
   int status = 0;

   if (strncmp(line, prefix, strlen(prefix)) != 0) {
      problem = "Response status line did not begin with 'HTTP/'.";
   } else {
      const char *v = line + strlen(prefix);
      const char *blank = strchr(v, ' ');
      if (blank == nullptr) {
         problem = "Premature end of status line while getting version number.";
      } else {
         const char *c = blank + 1;
         // Three digits and the blank after them are required, so the indexes up to c[3] below
         // stay inside the string. The reason itself may be empty.
         if (strlen(c) < 4) {
            problem = "Premature end of status line while getting status code.";
         } else if (!isdigit(static_cast<unsigned char>(c[0])) ||
                    !isdigit(static_cast<unsigned char>(c[1])) ||
                    !isdigit(static_cast<unsigned char>(c[2])) || c[3] != ' ') {
            problem = "Invalid data read while getting status code.";
         } else {
            // For "407 " this gives 4 * 100 + 0 * 10 + 7. The copies are made only after every
            // check has passed, so the failure return has nothing to free.
            status = (c[0] - '0') * 100 + (c[1] - '0') * 10 + (c[2] - '0');
            versionCopy = Mem_StrndupOrPanic(v, static_cast<size_t>(blank - v));
            reasonCopy = Mem_StrdupOrPanic(c + 4);
            size_t n = strlen(reasonCopy);
            while (n > 0 && (reasonCopy[n - 1] == '\r' || reasonCopy[n - 1] == '\n')) {
               reasonCopy[--n] = '\0';
            }
         }
      }
   }

   if (problem != nullptr) {
      if (errorText != nullptr) {
         *errorText = Mem_StrdupOrPanic(problem);
      }
      return 11;
   }
   // A copy that the caller did not ask for is freed here, as happens to the version when
   // CnxAuthdConnectProxy calls.
   if (version != nullptr) {
      *version = versionCopy;
   } else {
      Mem_Free(versionCopy);
   }
   if (reason != nullptr) {
      *reason = reasonCopy;
   } else {
      Mem_Free(reasonCopy);
   }
   if (code != nullptr) {
      *code = status;
   }
   return 0;
}

// Opens TCP to the proxy and, for the HTTP CONNECT kind, asks for a tunnel and reads the answer up
// to its blank line. True means that workSocket is ready for the daemon's own dialogue; the
// failure paths here record CNX_ERR_PROXY.
bool
CnxAuthdConnectProxy(CnxParams *params, CnxConnection *connection)
{
   if (params->proxyHost == nullptr) {
      CnxSetError(connection, CNX_ERR_PROXY, "Proxy host not specified.");
      return false;
   }
   if (params->proxyPort == 0) {
      CnxSetError(connection, CNX_ERR_PROXY, "Proxy port not specified.");
      return false;
   }
   if (!CnxOpenTCPSocket(connection, params, params->proxyHost, params->proxyPort)) {
      CnxSetError(connection, CNX_ERR_PROXY, "Could not establish a connection to the proxy.");
      return false;
   }
   // Other proxy kinds get no CONNECT request; the open socket is the result.
   if (params->proxyKind != CNX_PROXY_KIND_HTTP_CONNECT) {
      return connection->workSocket != -1;
   }

   // This wrapper serves the dialogue with the proxy only and is closed below, while workSocket
   // lives on.
   connection->ssl = SSLSock_New(connection->workSocket, false);
   if (!SendTunnelRequest(params, connection)) {
      CnxCloseAndSetError(connection, CNX_ERR_PROXY, "Could not establish a tunnel through proxy.");
      return false;
   }

   char *line = static_cast<char *>(Mem_MallocOrPanic(CNX_PROXY_LINE_SIZE));
   bool ok = false;
   if (!CnxReadLine(connection, line, CNX_PROXY_LINE_SIZE, CnxReplyTimeoutMs())) {
      CnxCloseAndSetError(connection, CNX_ERR_PROXY,
                          "Invalid response from proxy while requesting tunnel.");
   } else {
      int status = 0;
      char *reason = nullptr;
      char *problem = nullptr;
      // Both strings start as null and the parser sets just one of them, so both can be freed
      // below whatever the outcome.
      if (CnxParseHttpStatusLine(line, nullptr, &status, &reason, &problem) != 0) {
         CnxCloseAndSetError(connection, CNX_ERR_PROXY, problem);
      } else if (status < 200 || status > 299) {
         CnxDetachSocket(connection, true);
         CnxSetError(connection, CNX_ERR_PROXY, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                     params->proxyHost, static_cast<int>(params->proxyPort), status, reason);
      } else {
         ok = true;
         // The remaining header lines are read and dropped up to the empty one. Left unread, they
         // would be taken for the daemon's greeting.
         do {
            if (!CnxReadLine(connection, line, CNX_PROXY_LINE_SIZE, CnxReplyTimeoutMs())) {
               CnxCloseAndSetError(connection, CNX_ERR_PROXY,
                                   "Tunnel connection was closed unexpectedly.");
               ok = false;
               break;
            }
         } while (line[0] != '\0');
      }
      Mem_Free(reason);
      Mem_Free(problem);
   }
   Mem_Free(line);

   // Only the wrapper goes: the daemon's TLS needs a session of its own on the same socket.
   if (ok) {
      SSLSock_Close(connection->ssl);
      connection->ssl = nullptr;
   }
   return ok && connection->workSocket != -1;
}

} // extern "C"
