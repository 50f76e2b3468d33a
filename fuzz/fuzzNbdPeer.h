/*
 * An NBD TCP peer for fuzz targets, put in the platform's system-call table: every receive is
 * served from the input bytes, every send is taken whole, and every poll finds the socket
 * ready while input is left. When the input is used up the peer either closes the connection
 * (a receive gives end of file) or stalls: a poll then finds nothing, and the peer's own clock,
 * which stands in for the monotonic clock, moves on by the poll's time-out, so that a wait for
 * a stalled peer runs into its deadline at once instead of in real time.
 */
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/platformSyscall.h"

struct FuzzNbdInput {
   const uint8_t *data;
   size_t size;
   size_t pos;
   bool stallAtEnd; /* else the peer closes the connection at the end of the input */
};

namespace FuzzNbdPeer {

inline FuzzNbdInput *gInput;
inline uint64_t gClockNs = 1000000000;

inline ssize_t
Recv(int, void *buffer, size_t count, int)
{
   size_t left = gInput->size - gInput->pos;
   if (left == 0 && gInput->stallAtEnd) {
      errno = EAGAIN;
      return -1;
   }
   size_t n = left < count ? left : count;
   memcpy(buffer, gInput->data + gInput->pos, n);
   gInput->pos += n;
   return static_cast<ssize_t>(n);
}

inline ssize_t
Send(int, const void *, size_t count, int)
{
   return static_cast<ssize_t>(count);
}

inline int
Poll(struct pollfd *fds, nfds_t, int timeoutMs)
{
   bool stalled = (fds[0].events & POLLIN) != 0 && gInput->pos == gInput->size &&
                  gInput->stallAtEnd;
   if (stalled) {
      gClockNs += static_cast<uint64_t>(timeoutMs) * 1000000;
      fds[0].revents = 0;
      return 0;
   }
   fds[0].revents = static_cast<short>(fds[0].events & (POLLIN | POLLOUT));
   return 1;
}

inline int
ClockGettime(clockid_t, struct timespec *ts)
{
   ts->tv_sec = static_cast<time_t>(gClockNs / 1000000000);
   ts->tv_nsec = static_cast<long>(gClockNs % 1000000000);
   return 0;
}

/* Serves `input` from now on. */
inline void
Install(FuzzNbdInput *input)
{
   gInput = input;
   Platform_SyscallReplace("recv", Recv);
   Platform_SyscallReplace("send", Send);
   Platform_SyscallReplace("poll", Poll);
   Platform_SyscallReplace("clock_gettime", ClockGettime);
}

} // namespace FuzzNbdPeer
