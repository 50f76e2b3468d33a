/*
 * Reads and writes that wait at most a time-out.
 *
 * The callers (the authorization service's pipe) expect the behaviour of one overlapped
 * ReadFile or WriteFile followed by a bounded wait: a read completes with whatever the peer has
 * sent so far, a write completes when all of its bytes are taken, and when the time runs out
 * the operation is cancelled and fails with WAIT_TIMEOUT. Here the wait is poll(2) on the
 * descriptor against a monotonic deadline:
 * - A read polls for input, then reads once; a readable descriptor does not block the read.
 * - A write may need several writes: a blocking write of more than a pipe's free space would
 *   sleep past the deadline. Sockets are written with MSG_DONTWAIT; pipes and other streams are
 *   switched to non-blocking for the call (and back afterwards); each partial write is followed
 *   by another poll.
 * - A write to a pipe without a reader raises SIGPIPE, which would end the process: Windows
 *   has no such signal and fails the write instead. SIGPIPE is blocked in the calling thread
 *   for the write and a signal the write itself raised is taken out of the pending set before
 *   the mask is put back. Sockets use send with MSG_NOSIGNAL (the platform layer adds it).
 * - EINTR restarts the wait with the time that is left, so a signal does not stretch it.
 * - Windows fails a read on a pipe whose other end has gone with ERROR_BROKEN_PIPE rather than
 *   returning 0 bytes; end of input on a pipe or socket does the same here. A regular file at
 *   its end reads 0 bytes successfully, as ReadFile does.
 */
#include "misc/win32/w32util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include "misc/win32/w32utilInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

enum class StreamKind { Socket, RegularFile, Other };

/* What the descriptor is; false with the last error when it is not open. */
bool
KindOf(int fd, StreamKind *kind)
{
   struct stat st;
   if (Platform_Fstat(fd, &st) != 0) {
      return false;
   }
   *kind = S_ISSOCK(st.st_mode) ? StreamKind::Socket
         : S_ISREG(st.st_mode)  ? StreamKind::RegularFile
                                : StreamKind::Other;
   return true;
}

uint64_t
NowMs()
{
   struct timespec ts;
   Platform_ClockGettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

/* Monotonic deadline in milliseconds; UINT64_MAX for no limit. */
uint64_t
Deadline(uint32_t timeoutMs)
{
   return timeoutMs == W32UTIL_INFINITE ? UINT64_MAX : NowMs() + timeoutMs;
}

/*
 * Waits until the descriptor is ready for events or the deadline passes. True when ready (an
 * error or hang-up condition counts as ready: the read or write that follows reports it);
 * false with the last error set otherwise.
 */
bool
WaitReady(int fd, short events, uint64_t deadline)
{
   for (;;) {
      int timeout = -1;
      if (deadline != UINT64_MAX) {
         uint64_t now = NowMs();
         uint64_t left = deadline > now ? deadline - now : 0;
         timeout = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
      }
      struct pollfd pfd = {fd, events, 0};
      int n = Platform_Poll(&pfd, 1, timeout);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      if (n == 0) {
         if (deadline != UINT64_MAX && NowMs() < deadline) {
            continue; /* the wait was clamped to INT32_MAX ms */
         }
         Platform_SetLastError(W32UTIL_WAIT_TIMEOUT);
         return false;
      }
      if ((pfd.revents & POLLNVAL) != 0) {
         Platform_SetLastError(ERROR_INVALID_HANDLE);
         return false;
      }
      return true;
   }
}

bool
IsRetry(int err)
{
   return err == EINTR || err == EAGAIN || err == EWOULDBLOCK;
}

/* Keeps SIGPIPE away from the process for the writes of one call on a pipe. */
class SigPipeBlock {
public:
   SigPipeBlock()
   {
      sigemptyset(&mPipe);
      sigaddset(&mPipe, SIGPIPE);
      Platform_PthreadSigmask(SIG_BLOCK, &mPipe, &mOld);
      sigset_t pending;
      sigemptyset(&pending);
      Platform_Sigpending(&pending);
      mWasPending = sigismember(&pending, SIGPIPE) == 1;
   }
   ~SigPipeBlock()
   {
      PlatformErrorStateSaver saved;
      if (mRaised && !mWasPending) {
         struct timespec zero = {0, 0};
         while (Platform_Sigtimedwait(&mPipe, nullptr, &zero) < 0 && errno == EINTR) {
         }
      }
      Platform_PthreadSigmask(SIG_SETMASK, &mOld, nullptr);
   }
   SigPipeBlock(const SigPipeBlock &) = delete;
   SigPipeBlock &operator=(const SigPipeBlock &) = delete;

   /* A write failed with EPIPE: this thread now has a SIGPIPE pending. */
   void Raised() { mRaised = true; }

private:
   sigset_t mPipe;
   sigset_t mOld;
   bool mWasPending = false;
   bool mRaised = false;
};

/* Writes count bytes until done, the deadline or an error; the bytes written go to *written. */
bool
WriteAll(int fd, StreamKind kind, const char *bytes, uint32_t count, uint64_t deadline,
         uint32_t *written, SigPipeBlock *sigPipe)
{
   while (*written < count) {
      if (!WaitReady(fd, POLLOUT, deadline)) {
         return false;
      }
      ssize_t n = kind == StreamKind::Socket
                     ? Platform_Send(fd, bytes + *written, count - *written, MSG_DONTWAIT)
                     : Platform_Write(fd, bytes + *written, count - *written);
      if (n < 0) {
         if (IsRetry(errno)) {
            continue;
         }
         if (errno == EPIPE && sigPipe != nullptr) {
            sigPipe->Raised();
         }
         return false;
      }
      *written += static_cast<uint32_t>(n);
   }
   return true;
}

} // namespace

extern "C" bool
W32Util_ReadFileTimeout(int handle, void *buffer, uint32_t count, uint32_t *done,
                        uint32_t timeoutMs)
{
   if (done != nullptr) {
      *done = 0;
   }
   StreamKind kind;
   if (!KindOf(handle, &kind)) {
      return false;
   }
   if (count == 0) {
      return true;
   }
   uint64_t deadline = Deadline(timeoutMs);
   for (;;) {
      if (!WaitReady(handle, POLLIN, deadline)) {
         return false;
      }
      ssize_t n = kind == StreamKind::Socket ? Platform_Recv(handle, buffer, count, 0)
                                             : Platform_Read(handle, buffer, count);
      if (n < 0) {
         if (IsRetry(errno)) {
            continue; /* spurious readiness on a non-blocking descriptor */
         }
         return false;
      }
      if (n == 0 && kind != StreamKind::RegularFile) {
         Platform_SetLastError(ERROR_BROKEN_PIPE);
         return false;
      }
      if (done != nullptr) {
         *done = static_cast<uint32_t>(n);
      }
      return true;
   }
}

extern "C" bool
W32Util_WriteFileTimeout(int handle, const void *buffer, uint32_t count, uint32_t *done,
                         uint32_t timeoutMs)
{
   if (done != nullptr) {
      *done = 0;
   }
   StreamKind kind;
   if (!KindOf(handle, &kind)) {
      return false;
   }
   if (count == 0) {
      return true;
   }
   uint64_t deadline = Deadline(timeoutMs);
   const char *bytes = static_cast<const char *>(buffer);
   uint32_t written = 0;
   bool ok;

   if (kind != StreamKind::Other) {
      /* Sockets do not block with MSG_DONTWAIT; regular files never wait for a reader. */
      ok = WriteAll(handle, kind, bytes, count, deadline, &written, nullptr);
   } else {
      int flags = Platform_Fcntl(handle, F_GETFL, 0);
      if (flags < 0) {
         return false;
      }
      bool madeNonBlocking = (flags & O_NONBLOCK) == 0;
      if (madeNonBlocking && Platform_Fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) {
         return false;
      }
      {
         SigPipeBlock sigPipe;
         ok = WriteAll(handle, kind, bytes, count, deadline, &written, &sigPipe);
      }
      if (madeNonBlocking) {
         PlatformErrorStateSaver saved;
         Platform_Fcntl(handle, F_SETFL, flags);
      }
   }
   if (done != nullptr) {
      *done = written;
   }
   return ok;
}
