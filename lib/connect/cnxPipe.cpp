/*
 * The daemon's local rendezvous: a Unix-domain sequenced-packet socket at a configurable path
 * (CNX_AUTHD_PIPE_PATH by default). Each packet is one message, as on the message-mode pipe
 * the daemon was first written for; the client sends one request and reads one reply:
 *
 *   "localconnect"          -> "LOCALCONNECT <port>"             connect to 127.0.0.1:port
 *   "tlocalconnect"         -> "TLOCALCONNECT <port> <token>"    the same, log in with the token
 *   "openvmautomation <pid> <arg> <path>"
 *                           -> "VMAUTOMATION " + 4-byte big-endian 628 + a 628-byte socket
 *                              record, the socket itself passed with SCM_RIGHTS
 *   "startservice <tag>"    -> "OK..."
 *   any request             -> "ERROR <text>"
 *
 * The socket record has the layout of the protocol-information record that the daemon's first
 * platform duplicated sockets with; here it only describes the passed socket (address family
 * at byte 76, socket type at 88, protocol at 92, little-endian, the family in that platform's
 * numbering), and the passed socket must match it.
 *
 * Every request and reply waits at most 90 s. Every failure is error 2 and leaves no socket
 * open. A busy rendezvous (its listen queue full) is tried three times.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "connect/cnxInt.h"
#include "misc/text/err.h"
#include "platform/platformDescriptor.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

constexpr const char *TAG = "CnxAuthdConnectPipe";
constexpr int PIPE_TRIES = 3;
constexpr uint64_t PIPE_BUSY_SLEEP_US = 100000;
constexpr size_t REPLY_SIZE = 1024;
constexpr size_t VMAUTOMATION_REPLY_SIZE = 2048;
constexpr uint32_t SOCKET_RECORD_SIZE = 628;
constexpr size_t RECORD_FAMILY_OFFSET = 76;
constexpr size_t RECORD_TYPE_OFFSET = 88;
constexpr int32_t RECORD_AF_INET6 = 23; /* the record's numbering of IPv6 */

/* Connects to the rendezvous; the socket or -1 with the error set. */
int
OpenPipe(CnxConnection *connection, const char *path)
{
   struct sockaddr_un address = {};
   address.sun_family = AF_UNIX;
   if (strlen(path) >= sizeof address.sun_path) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Could not connect to pipe %s: %s", path,
                  Err_ErrorString(ERROR_FILENAME_EXCED_RANGE));
      return -1;
   }
   memcpy(address.sun_path, path, strlen(path) + 1);

   for (int attempt = 0; attempt < PIPE_TRIES; attempt++) {
      int fd = Platform_Socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
      if (fd == -1) {
         CnxSetError(connection, CNX_ERR_TRANSPORT, "Could not connect to pipe %s: %s", path,
                     Err_LastErrorString());
         return -1;
      }
      if (Platform_Connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
         return fd;
      }
      uint32_t error = Platform_GetLastError();
      Platform_Close(fd);
      if (error == ERROR_FILE_NOT_FOUND || error == WSAECONNREFUSED) {
         break; /* nobody listens: waiting would not help */
      }
      if (error != WSAEWOULDBLOCK) {
         Log("%s: Returning false because CreateFileW failed, error: %d\n", TAG,
             static_cast<int>(error));
         CnxSetError(connection, CNX_ERR_TRANSPORT, "Could not connect to pipe %s: %s", path,
                     Err_ErrorString(error));
         return -1;
      }
      Log("%s: CreateFileW failed with ERROR_PIPE_BUSY\n", TAG);
      Util_SleepMicroseconds(PIPE_BUSY_SLEEP_US);
   }
   Log("%s: Returning false because we ran out of retries when CreateFileW\n", TAG);
   CnxSetError(connection, CNX_ERR_TRANSPORT, "Could not connect to pipe %s within retry period",
               path);
   return -1;
}

/* Waits for the rendezvous socket; false (last error set) on time-out or failure. */
bool
WaitPipe(int fd, short events)
{
   struct pollfd p = {fd, events, 0};
   int r;
   do {
      r = Platform_Poll(&p, 1, static_cast<int>(CnxPipeTimeoutMs()));
   } while (r == -1 && errno == EINTR);
   if (r == 0) {
      Platform_SetLastError(ERROR_TIMEOUT);
   }
   return r > 0;
}

bool
WritePipe(CnxConnection *connection, int fd, const char *word, const char *message)
{
   size_t length = strlen(message);
   ssize_t sent = -1;
   if (WaitPipe(fd, POLLOUT)) {
      sent = Platform_Send(fd, message, length, 0);
   }
   if (sent < 0) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "%s message failed: %s", word,
                  Err_LastErrorString());
      return false;
   }
   if (static_cast<size_t>(sent) != length) {
      CnxSetError(connection, CNX_ERR_TRANSPORT,
                  "%s message-send failed to send required bytes (sent:%d required:%d)", word,
                  static_cast<int>(sent), static_cast<int>(length));
      return false;
   }
   return true;
}

/*
 * Reads one reply of at most size - 1 bytes, NUL-terminated; *received gets its length. With
 * passedFd, the one socket passed with the reply is stored there (else -1: a reply with none,
 * several or a cut control message passes none).
 */
bool
ReadPipe(CnxConnection *connection, int fd, const char *word, char *buffer, size_t size,
         size_t *received, int *passedFd)
{
   ssize_t n = -1;
   if (passedFd != nullptr) {
      *passedFd = -1;
   }
   if (WaitPipe(fd, POLLIN)) {
      if (passedFd == nullptr) {
         n = Platform_Recv(fd, buffer, size - 1, 0);
      } else {
         n = Platform_RecvDescriptor(fd, buffer, size - 1, passedFd);
      }
      if (n == 0) {
         Platform_SetLastError(ERROR_BROKEN_PIPE);
         n = -1;
      }
   }
   if (n < 0) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to read response to %s message: %s", word,
                  Err_LastErrorString());
      buffer[0] = '\0';
      return false;
   }
   buffer[n] = '\0';
   *received = static_cast<size_t>(n);
   return true;
}

bool
StartsWith(const char *text, const char *prefix)
{
   return strncmp(text, prefix, strlen(prefix)) == 0;
}

/* The text of an "ERROR" reply: from its sixth byte, or empty when the reply is shorter. */
const char *
ErrorReplyText(const char *reply, size_t received)
{
   return received > 6 ? reply + 6 : "";
}

/* A decimal TCP port; false for anything else. */
bool
ReadPort(const char **text, int *port)
{
   const char *p = *text;
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   long value = 0;
   int digits = 0;
   while (isdigit(static_cast<unsigned char>(*p)) && digits < 6) {
      value = value * 10 + (*p - '0');
      p++;
      digits++;
   }
   if (digits == 0 || value < 1 || value > 65535 || isdigit(static_cast<unsigned char>(*p))) {
      return false;
   }
   *port = static_cast<int>(value);
   *text = p;
   return true;
}

/* A token that can go into a request line: fewer than 32 printable bytes. */
bool
IsUsableToken(const char *token, size_t length)
{
   if (length >= CNX_LOCAL_TOKEN_SIZE) {
      return false;
   }
   for (size_t i = 0; i < length; i++) {
      if (static_cast<unsigned char>(token[i]) < 0x20 || token[i] == 0x7f) {
         return false;
      }
   }
   return true;
}

bool
CnxPipeLocalConnect(CnxConnection *connection, int *socketOut, char *token, int pipe)
{
   const char *word = token != nullptr ? "tlocalconnect" : "localconnect";
   const char *answer = token != nullptr ? "TLOCALCONNECT" : "LOCALCONNECT";
   char reply[REPLY_SIZE];
   size_t received = 0;

   *socketOut = -1;
   if (token != nullptr) {
      token[0] = '\0';
   }
   if (!WritePipe(connection, pipe, word, word) ||
       !ReadPipe(connection, pipe, word, reply, sizeof reply, &received, nullptr)) {
      return false;
   }
   if (StartsWith(reply, "ERROR")) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to read tarnex-authd port number: %s",
                  ErrorReplyText(reply, received));
      return false;
   }
   if (!StartsWith(reply, answer)) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Unknown response \"%s\"", reply);
      return false;
   }
   size_t wordLength = strlen(answer);
   const char *p = reply + wordLength + 1;
   int port = 0;
   if (received <= wordLength || strlen(reply) != received || !ReadPort(&p, &port)) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Malformed response \"%s\"", reply);
      return false;
   }
   if (token != nullptr) {
      while (isspace(static_cast<unsigned char>(*p))) {
         p++;
      }
      size_t tokenLength = strlen(p);
      if (!IsUsableToken(p, tokenLength)) {
         CnxSetError(connection, CNX_ERR_TRANSPORT, "Malformed response \"%s\"", reply);
         return false;
      }
      memcpy(token, p, tokenLength + 1);
   }

   int fd = Platform_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   if (fd == -1) {
      CnxSetError(connection, CNX_ERR_TRANSPORT,
                  "Failed to create socket to connect to tarnex-authd (error %d).",
                  static_cast<int>(Platform_GetLastError()));
      return false;
   }
   struct sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_port = htons(static_cast<uint16_t>(port));
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (Platform_Connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
      CnxSetError(connection, CNX_ERR_TRANSPORT,
                  "Failed to connect to socket to tarnex-authd (error %d).",
                  static_cast<int>(Platform_GetLastError()));
      Platform_Close(fd);
      return false;
   }
   *socketOut = fd;
   return true;
}

int32_t
RecordInt(const uint8_t *record, size_t offset)
{
   return static_cast<int32_t>(static_cast<uint32_t>(record[offset]) |
                               static_cast<uint32_t>(record[offset + 1]) << 8 |
                               static_cast<uint32_t>(record[offset + 2]) << 16 |
                               static_cast<uint32_t>(record[offset + 3]) << 24);
}

/* True when the passed socket is what the record describes. */
bool
MatchesRecord(int fd, const uint8_t *record)
{
   int32_t family = RecordInt(record, RECORD_FAMILY_OFFSET);
   int32_t type = RecordInt(record, RECORD_TYPE_OFFSET);
   int domain = 0;
   int actualType = 0;
   socklen_t length = sizeof domain;
   if (Platform_Getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
      return false;
   }
   length = sizeof actualType;
   if (Platform_Getsockopt(fd, SOL_SOCKET, SO_TYPE, &actualType, &length) != 0) {
      return false;
   }
   int wantedDomain = family == RECORD_AF_INET6 ? AF_INET6 : family;
   if (domain != wantedDomain || actualType != type) {
      Platform_SetLastError(WSAEPROTOTYPE);
      return false;
   }
   return true;
}

bool
CnxPipeOpenVmAutomation(CnxConnection *connection, int *socketOut, CnxParams *params, int pipe)
{
   const char *word = "openvmautomation";
   *socketOut = -1;
   char *request = Str_AllocPrintfOrPanic(
      nullptr, "%s %d %d %s", word, static_cast<int>(Platform_Getpid()),
      static_cast<int>(params->automationArg),
      params->configPath != nullptr ? params->configPath : "");
   char reply[VMAUTOMATION_REPLY_SIZE];
   size_t received = 0;
   int passed = -1;
   bool ok = WritePipe(connection, pipe, word, request) &&
             ReadPipe(connection, pipe, word, reply, sizeof reply, &received, &passed);
   Mem_Free(request);
   if (!ok) {
      return false;
   }

   if (StartsWith(reply, "ERROR")) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to read tarnex-authd port number: %s",
                  ErrorReplyText(reply, received));
      ok = false;
   } else if (!StartsWith(reply, "VMAUTOMATION")) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Unknown response \"%s\"", reply);
      ok = false;
   } else {
      size_t at = strlen("VMAUTOMATION") + 1;
      while (at < received && reply[at] == ' ') {
         at++;
      }
      const auto *bytes = reinterpret_cast<const uint8_t *>(reply);
      int size = 0;
      if (at + 4 <= received) {
         uint32_t length = static_cast<uint32_t>(bytes[at]) << 24 |
                           static_cast<uint32_t>(bytes[at + 1]) << 16 |
                           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
         /* A record that did not arrive whole counts by what arrived. */
         size = length != SOCKET_RECORD_SIZE ? static_cast<int>(length)
                                             : static_cast<int>(received - (at + 4) < length
                                                                   ? received - (at + 4)
                                                                   : length);
      }
      if (size != static_cast<int>(SOCKET_RECORD_SIZE)) {
         CnxSetError(connection, CNX_ERR_TRANSPORT, "Received unexpected socket descriptor size: %d",
                     size);
         ok = false;
      } else if (passed == -1 || !MatchesRecord(passed, bytes + at + 4)) {
         CnxSetError(connection, CNX_ERR_TRANSPORT, "Cannot map a socket into this process. Error: %d",
                     static_cast<int>(passed == -1 ? WSAENOTSOCK : Platform_GetLastError()));
         ok = false;
      }
   }
   if (!ok) {
      if (passed != -1) {
         Platform_Close(passed);
      }
      return false;
   }
   *socketOut = passed;
   return true;
}

bool
CnxPipeStartService(CnxConnection *connection, CnxParams *params, int pipe)
{
   const char *word = "startservice";
   const char *tag = params->startServiceTag != nullptr ? params->startServiceTag : "";
   char *request = Str_AllocPrintfOrPanic(nullptr, "%s %s", word, tag);
   char reply[REPLY_SIZE];
   size_t received = 0;
   bool ok = WritePipe(connection, pipe, word, request) &&
             ReadPipe(connection, pipe, word, reply, sizeof reply, &received, nullptr);
   Mem_Free(request);
   if (!ok) {
      return false;
   }
   if (StartsWith(reply, "ERROR")) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Failed to start up a service with tag %s: %s", tag,
                  ErrorReplyText(reply, received));
      return false;
   }
   if (!StartsWith(reply, "OK")) {
      CnxSetError(connection, CNX_ERR_TRANSPORT, "Unknown response \"%s\"", reply);
      return false;
   }
   connection->serviceStarted = 1;
   return true;
}

} // namespace

extern "C" {

bool
CnxAuthdConnectPipe(CnxParams *params, CnxConnection *connection)
{
   const char *path = params->pipePath != nullptr ? params->pipePath : CNX_AUTHD_PIPE_PATH;
   int pipe = OpenPipe(connection, path);
   if (pipe == -1) {
      return false;
   }

   int fd = -1;
   char token[CNX_LOCAL_TOKEN_SIZE] = {};
   bool withToken = params->authType == CNX_AUTH_LOCAL_TOKEN;
   bool ok;
   switch (params->serviceKind) {
   case CNX_SERVICE_VMAUTOMATION:
      ok = CnxPipeOpenVmAutomation(connection, &fd, params, pipe);
      break;
   case CNX_SERVICE_START:
      ok = CnxPipeStartService(connection, params, pipe);
      break;
   default:
      ok = CnxPipeLocalConnect(connection, &fd, withToken ? token : nullptr, pipe);
      break;
   }
   VERIFY(Platform_Close(pipe) == 0);
   if (!ok) {
      return false;
   }
   if (params->serviceKind == CNX_SERVICE_START) {
      return true;
   }

   if (!CnxSelectEvent(fd)) {
      uint32_t error = Platform_GetLastError();
      Log("%s: Returning false because WSAEventSelect failed, error: %d\n", TAG,
          static_cast<int>(error));
      CnxSetError(connection, CNX_ERR_TRANSPORT, "WSAEventSelect failed with error code: %d",
                  static_cast<int>(error));
      Platform_Close(fd);
      return false;
   }
   connection->workSocket = fd;
   connection->event = 1;
   if (withToken && params->serviceKind != CNX_SERVICE_VMAUTOMATION) {
      memcpy(connection->localToken, token, sizeof token);
   }
   return true;
}

} // extern "C"
