/*
 * Exact-length reads and writes on the TCP transport's socket.
 *
 * Each transfer waits for the socket with Platform_Poll before it moves bytes: reads in waits
 * of 10 s, writes in waits of 2 s, both for at most 600 s. Poll, not select: an fd_set cannot
 * hold a descriptor above 1023 on Linux, and a process with many disks open has such
 * descriptors. The exception set of the original select is POLLPRI (urgent data), which this
 * protocol never carries, so it ends the transfer. A plain socket first tries the transfer
 * without waiting and waits only when it would block: a reply's data come with its header,
 * and the extra system call of a wait on every transfer costs a tenth of the throughput.
 */
#include <poll.h>

#include <atomic>

#include "base/log.h"
#include "nbdclient/nbdClientInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslSock.h"

namespace {

constexpr uint32_t kTimeoutMs = 600 * 1000;
constexpr uint32_t kReadWaitMs = 10 * 1000;
constexpr uint32_t kWriteWaitMs = 2 * 1000;

std::atomic<uint32_t> gReadTimeoutMs{kTimeoutMs};
std::atomic<uint32_t> gReadWaitMs{kReadWaitMs};
std::atomic<uint32_t> gWriteTimeoutMs{kTimeoutMs};
std::atomic<uint32_t> gWriteWaitMs{kWriteWaitMs};

/* Waits until the socket is ready for `events`: true, or false with the reason logged. */
bool
WaitReady(const char *fn, SSLSock *sock, short events, uint32_t timeoutMs, uint32_t waitMs)
{
   long maxWaits = waitMs == 0 ? 1 : static_cast<long>(timeoutMs / waitMs);
   if (maxWaits < 1) {
      maxWaits = 1;
   }
   for (long waits = 1; waits <= maxWaits; waits++) {
      struct pollfd pfd = {sock->fd, events, 0};
      int ready = Platform_Poll(&pfd, 1, static_cast<int>(waitMs));
      if (ready < 0) {
         if (Platform_GetLastError() == WSAEINTR) {
            continue;
         }
         Log("%s: error 0x%x waiting for socket to be ready\n", fn, Platform_GetLastError());
         return false;
      }
      if (ready == 0) {
         continue;
      }
      if (waits > 1) {
         Log("%s: select'd %ld times\n", fn, waits);
      }
      if ((pfd.revents & (POLLPRI | POLLNVAL)) != 0) {
         Log("%s: Exception from select on socket: 0x%x\n", fn,
             static_cast<unsigned>(pfd.revents));
         return false;
      }
      return true;
   }
   Log("%s: timed out waiting for socket to be ready\n", fn);
   return false;
}

/*
 * One try without waiting on a plain socket: -1 with WSAEWOULDBLOCK when it would block. Most
 * transfers find their bytes or buffer room already there, so the wait costs a system call
 * only when it is needed.
 */
int64_t
TryNow(SSLSock *sock, uint8_t *bytes, uint32_t chunk, bool isRead)
{
   if (sock->encrypted || sock->failed) {
      Platform_SetLastError(WSAEWOULDBLOCK);
      return -1;
   }
   return isRead ? Platform_Recv(sock->fd, bytes, chunk, MSG_DONTWAIT)
                 : Platform_Send(sock->fd, bytes, chunk, MSG_DONTWAIT);
}

/*
 * Moves exactly n bytes in one direction. Reads skip the wait while TLS holds decrypted bytes
 * (the socket may have nothing more to say) and fail on end of file.
 */
NBDErrorCode
Transfer(SSLSock *sock, uint8_t *bytes, size_t n, bool isRead)
{
   const char *fn = isRead ? "NbdSocketRead" : "NbdSocketWrite";
   size_t done = 0;
   while (done < n) {
      size_t want = n - done;
      uint32_t chunk = want > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(want);
      int64_t moved = TryNow(sock, bytes + done, chunk, isRead);
      if (moved < 0 && Platform_GetLastError() == WSAEWOULDBLOCK) {
         if (isRead && SSLSock_Pending(sock) > 0) {
            Log("%s: no need for select - going straight to read\n", fn);
         } else if (!(isRead
                         ? WaitReady(fn, sock, POLLIN | POLLPRI, gReadTimeoutMs, gReadWaitMs)
                         : WaitReady(fn, sock, POLLOUT, gWriteTimeoutMs, gWriteWaitMs))) {
            return NBD_ERR_SOCKET_IO;
         }
         moved = isRead ? SSLSock_Read(sock, bytes + done, chunk)
                        : SSLSock_Write(sock, bytes + done, chunk);
      }
      if (moved < 0) {
         uint32_t error = Platform_GetLastError();
         if (error == WSAEWOULDBLOCK) {
            continue;
         }
         Log("%s failed with error 0x%x\n", fn, error);
         return NBD_ERR_SOCKET_IO;
      }
      if (moved == 0 && isRead) {
         Log("%s got EOF!\n", fn);
         return NBD_ERR_SOCKET_IO;
      }
      done += static_cast<size_t>(moved);
   }
   return NBD_ERR_SUCCESS;
}

} // namespace

void
NbdSocket_SetTimeoutsForTest(uint32_t readTimeoutMs, uint32_t readWaitMs, uint32_t writeTimeoutMs,
                             uint32_t writeWaitMs)
{
   gReadTimeoutMs = readTimeoutMs != 0 ? readTimeoutMs : kTimeoutMs;
   gReadWaitMs = readWaitMs != 0 ? readWaitMs : kReadWaitMs;
   gWriteTimeoutMs = writeTimeoutMs != 0 ? writeTimeoutMs : kTimeoutMs;
   gWriteWaitMs = writeWaitMs != 0 ? writeWaitMs : kWriteWaitMs;
}

extern "C" {

NBDErrorCode
NbdSocketRead(SSLSock *sock, void *buffer, size_t n)
{
   return Transfer(sock, static_cast<uint8_t *>(buffer), n, true);
}

NBDErrorCode
NbdSocketWrite(SSLSock *sock, const void *buffer, size_t n)
{
   return Transfer(sock, const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), n, false);
}
}
