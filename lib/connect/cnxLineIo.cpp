/*
 * Error recording and the CR LF line I/O of a daemon connection.
 *
 * While a connect runs, workSocket is non-blocking (the "event" of the connection) and every
 * read or write goes through the SSL socket wrapper, plain or TLS. A read that would block
 * waits on the socket with poll; the time-out of a line is one deadline for the whole line,
 * so a peer that trickles bytes cannot stretch it.
 *
 * Lines are read one byte at a time: the daemon switches to TLS right after its greeting and
 * hands the socket on after its last reply, so nothing past the end of a line may be taken
 * off the socket.
 */
#include <fcntl.h>
#include <poll.h>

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
      char c;
      /* A TLS failure (the peer's close_notify, a broken record) sets no error of its own. */
      Platform_SetLastError(ERROR_SUCCESS);
      int64_t n = SSLSock_Read(connection->ssl, &c, 1);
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

      buffer[stored++] = c;
      if (c == '\n') {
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
