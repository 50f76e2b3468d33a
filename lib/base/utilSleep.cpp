/*
 * A single sleep may end early (a signal) or, on some systems, late by a scheduler tick; the
 * loop sleeps again for what remains until the monotonic clock shows the whole time has passed.
 */
#include "base/utilSleep.h"

#include <ctime>

#include "base/hostinfoClock.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

extern "C" void
Util_SleepMicroseconds(uint64_t microseconds)
{
   uint64_t start = Hostinfo_MonotonicNanos() / 1000;

   for (;;) {
      uint64_t elapsed = Hostinfo_MonotonicNanos() / 1000 - start;
      if (elapsed >= microseconds) {
         return;
      }
      uint64_t ms = (microseconds - elapsed + 999) / 1000;
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(ms / 1000);
      ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
      PlatformErrorStateSaver keep; /* an interrupted sleep is not an error */
      Platform_Nanosleep(&ts, nullptr);
   }
}
