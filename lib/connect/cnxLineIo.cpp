/*
 * Error recording and the CR LF line I/O of a daemon connection.
 *
 * While a connect runs, workSocket is non-blocking (the "event" of the connection) and every
 * read or write goes through the SSL socket wrapper, plain or TLS. A read that would block
 * waits on the socket with poll; the time-out of a line is one deadline for the whole line,
 * so a peer that trickles bytes cannot stretch it.
 *
 * Lines are read through the connection's receive buffer, many bytes a call. Inside TLS a read
 * takes what one record holds, and what follows the line waits in the buffer for the next
 * line (TLS reads no further than the record, and the daemon sends nothing inside TLS after its
 * last reply). In plain text nothing past the end of a line may leave the socket: the daemon
 * switches to TLS right after its greeting, a proxy's reply is followed by the daemon's bytes,
 * and a plain dialogue hands the socket on after its last reply to a service that may speak
 * first. So a plain read looks at what is there (MSG_PEEK) and takes it up to the line feed
 * only; the rest, and any descriptor passed with it, stays on the socket for its next reader.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/hostinfoClock.h"
#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

std::atomic<uint32_t> replyTimeoutMs{CNX_REPLY_TIMEOUT_MS};
std::atomic<uint32_t> pipeTimeoutMs{CNX_PIPE_TIMEOUT_MS};

uint64_t
NowMs(void)
{
   return Hostinfo_MonotonicNanos() / 1000000;
}

/* Waits until the socket is ready for events or the deadline passes: 1 ready, 0 timed out,
 * -1 failed (last error set). */
int
WaitSocket(int fd, short events, uint64_t deadlineMs)
{
   for (;;) {
      uint64_t now = NowMs();
      int wait = now >= deadlineMs ? 0 : static_cast<int>(deadlineMs - now);
      struct pollfd p = {fd, events, 0};
      int r = Platform_Poll(&p, 1, wait);
      if (r > 0) {
         return 1;
      }
      if (r == 0) {
         return 0;
      }
      if (errno != EINTR) {
         return -1;
      }
   }
}

/*
 * Receives more bytes of the current line into the empty receive buffer: their count, 0 at the
 * peer's end, or -1 with the last error set (WSAEWOULDBLOCK when nothing is there yet).
 */
int64_t
ReceiveLineBytes(CnxConnection *connection)
{
   SSLSock *sock = connection->ssl;
   char *space = connection->received;
   const size_t room = sizeof connection->received;

   if (sock->encrypted || sock->failed) {
      return SSLSock_Read(sock, space, static_cast<uint32_t>(room));
   }
   ssize_t seen = Platform_Recv(sock->fd, space, room, MSG_PEEK);
   if (seen <= 0) {
      return seen;
   }
   const char *lineFeed = static_cast<const char *>(memchr(space, '\n', static_cast<size_t>(seen)));
   size_t take = lineFeed != nullptr ? static_cast<size_t>(lineFeed - space) + 1
                                     : static_cast<size_t>(seen);
   return Platform_Recv(sock->fd, space, take, 0);
}

} // namespace

extern "C" {

uint32_t
CnxReplyTimeoutMs(void)
{
   return replyTimeoutMs.load(std::memory_order_relaxed);
}

uint32_t
CnxPipeTimeoutMs(void)
{
   return pipeTimeoutMs.load(std::memory_order_relaxed);
}

void
Cnx_SetTimeoutsForTest(uint32_t reply, uint32_t pipe)
{
   replyTimeoutMs.store(reply != 0 ? reply : CNX_REPLY_TIMEOUT_MS, std::memory_order_relaxed);
   pipeTimeoutMs.store(pipe != 0 ? pipe : CNX_PIPE_TIMEOUT_MS, std::memory_order_relaxed);
}

void
CnxSetErrorV(CnxConnection *connection, CnxError code, const char *format, va_list args)
{
   if (connection == nullptr) {
      return;
   }
   Mem_Free(connection->errorText);
   connection->errorCode = code;
   connection->errorText = format != nullptr ? Str_VAllocPrintf(nullptr, format, args) : nullptr;
}

void
CnxSetError(CnxConnection *connection, CnxError code, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   CnxSetErrorV(connection, code, format, args);
   va_end(args);
}

bool
CnxCloseAndSetError(CnxConnection *connection, CnxError code, const char *text)
{
   CnxDetachSocket(connection, true);
   if (text != nullptr) {
      CnxSetError(connection, code, "%s", text);
   }
   return true;
}

bool
CnxSelectEvent(int fd)
{
   int flags = Platform_Fcntl(fd, F_GETFL, 0);
   return flags != -1 && Platform_Fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

void
CnxUnselectEvent(int fd)
{
   int flags = Platform_Fcntl(fd, F_GETFL, 0);
   if (flags != -1) {
      Platform_Fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
   }
}

bool
CnxReadLine(CnxConnection *connection, char *buffer, size_t size, uint32_t timeoutMs)
{
   VERIFY(size >= 2);
   buffer[0] = '\0';
   if (connection->ssl == nullptr) {
      CnxSetError(connection, CNX_ERR_NO_SOCKET, nullptr);
      return false;
   }

   uint64_t deadline = NowMs() + timeoutMs;
   size_t stored = 0;
   for (;;) {
      bool lineEnded = false;
      while (connection->receivedStart < connection->receivedEnd) {
         char c = connection->received[connection->receivedStart++];
         buffer[stored++] = c;
         if (c == '\n') {
            lineEnded = true;
            break;
         }
         /* No room left for another byte and the terminating NUL. */
         if (stored == size - 1) {
            buffer[stored] = '\0';
            CnxCloseAndSetError(connection, CNX_ERR_MALFORMED,
                                "Buffer overrun while reading from network connection");
            return false;
         }
      }
      if (lineEnded) {
         break;
      }

      connection->receivedStart = 0;
      connection->receivedEnd = 0;
      /* A TLS failure (the peer's close_notify, a broken record) sets no error of its own. */
      Platform_SetLastError(ERROR_SUCCESS);
      int64_t n = ReceiveLineBytes(connection);
      if (n == 0) {
         CnxCloseAndSetError(connection, CNX_ERR_CLOSED, "Connection terminated by server");
         return false;
      }
      if (n < 0) {
         uint32_t error = Platform_GetLastError();
         if (error != WSAEWOULDBLOCK) {
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_CLOSED, "Connection terminated by server, ret %d err %d",
                        -1, static_cast<int>(error));
            return false;
         }
         int w = WaitSocket(connection->workSocket, POLLIN, deadline);
         if (w == 0) {
            CnxCloseAndSetError(connection, CNX_ERR_TIMEOUT, "Timeout while attempting read");
            return false;
         }
         if (w < 0) {
            uint32_t waitError = Platform_GetLastError();
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_CLOSED, "Wait error %u while attempting read",
                        waitError);
            return false;
         }
         continue;
      }
      connection->receivedEnd = static_cast<uint32_t>(n);
   }

   if (stored < 2 || buffer[stored - 2] != '\r') {
      buffer[stored] = '\0';
      CnxCloseAndSetError(connection, CNX_ERR_MALFORMED, "Malformed response from server");
      return false;
   }
   buffer[stored - 2] = '\0';
   CnxSetError(connection, CNX_ERR_NONE, nullptr);
   return true;
}

bool
CnxWriteLine(CnxConnection *connection, char *buffer, size_t size)
{
   Str_AppendOrPanic(buffer, "\r\n", size);
   if (connection->ssl == nullptr) {
      CnxSetError(connection, CNX_ERR_NO_SOCKET, nullptr);
      return false;
   }

   size_t length = strlen(buffer);
   size_t done = 0;
   uint64_t deadline = NowMs() + CnxReplyTimeoutMs();
   while (done < length) {
      Platform_SetLastError(ERROR_SUCCESS);
      int64_t n = SSLSock_Write(connection->ssl, buffer + done,
                                static_cast<uint32_t>(length - done));
      if (n > 0) {
         done += static_cast<size_t>(n);
         continue;
      }
      uint32_t error = Platform_GetLastError();
      if (n < 0 && error == WSAEWOULDBLOCK) {
         int w = WaitSocket(connection->workSocket, POLLOUT, deadline);
         if (w == 0) {
            CnxCloseAndSetError(connection, CNX_ERR_TIMEOUT, "Timeout while attempting write");
            return false;
         }
         if (w < 0) {
            uint32_t waitError = Platform_GetLastError();
            CnxDetachSocket(connection, true);
            CnxSetError(connection, CNX_ERR_CLOSED, "Wait error %u while attempting write",
                        waitError);
            return false;
         }
         continue;
      }
      CnxDetachSocket(connection, true);
      CnxSetError(connection, CNX_ERR_CLOSED, "Error writing to tarnex-authd socket. error %d",
                  static_cast<int>(error));
      return false;
   }
   CnxSetError(connection, CNX_ERR_NONE, nullptr);
   return true;
}

} // extern "C"
