/*
 * Exact-length reads and writes on the TCP transport's socket.
 *
 * Each transfer waits for the socket with Platform_Poll before it moves bytes: reads in waits
 * of 10 s, writes in waits of 2 s. Poll, not select: an fd_set cannot hold a descriptor above
 * 1023 on Linux, and a process with many disks open has such descriptors. The exception set of
 * the original select is POLLPRI (urgent data), which this protocol never carries, so it ends
 * the transfer. A plain socket first tries the transfer without waiting and waits only when it
 * would block: a reply's data come with its header, and the extra system call of a wait on
 * every transfer costs a tenth of the throughput.
 *
 * A transfer ends by a deadline its caller takes once for a whole exchange (a request with its
 * reply and data, or a batch of write replies), never by a time-out that each wait gets anew:
 * with fresh time-outs a peer that sends a byte now and then keeps a read going for as long as
 * it likes. The waits are cut to the time left, so the exchange ends within its time-out.
 */
#include <poll.h>

#include <atomic>

#include "base/hostinfoClock.h"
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

uint64_t
NowMs()
{
   return Hostinfo_MonotonicNanos() / 1000000;
}

/*
 * Waits until the socket is ready for `events`, in waits of at most waitMs, until the deadline
 * (monotonic milliseconds): true, or false with the reason logged.
 */
bool
WaitReady(const char *fn, SSLSock *sock, short events, uint64_t deadlineMs, uint32_t waitMs)
{
   for (long waits = 1;; waits++) {
      uint64_t now = NowMs();
      if (now >= deadlineMs) {
         break;
      }
      uint64_t left = deadlineMs - now;
      int sliceMs = static_cast<int>(waitMs != 0 && waitMs < left ? waitMs : left);
      struct pollfd pfd = {sock->fd, events, 0};
      int ready = Platform_Poll(&pfd, 1, sliceMs);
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
Transfer(SSLSock *sock, uint8_t *bytes, size_t n, bool isRead, uint64_t deadlineMs)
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
                         ? WaitReady(fn, sock, POLLIN | POLLPRI, deadlineMs, gReadWaitMs)
                         : WaitReady(fn, sock, POLLOUT, deadlineMs, gWriteWaitMs))) {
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

uint64_t
NbdSocketReadDeadline(void)
{
   return NowMs() + gReadTimeoutMs;
}

uint64_t
NbdSocketWriteDeadline(void)
{
   return NowMs() + gWriteTimeoutMs;
}

NBDErrorCode
NbdSocketRead(SSLSock *sock, void *buffer, size_t n, uint64_t deadlineMs)
{
   return Transfer(sock, static_cast<uint8_t *>(buffer), n, true, deadlineMs);
}

NBDErrorCode
NbdSocketWrite(SSLSock *sock, const void *buffer, size_t n, uint64_t deadlineMs)
{
   return Transfer(sock, const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), n, false,
                   deadlineMs);
}
}
