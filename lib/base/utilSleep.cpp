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
   /*
    * Compared in nanoseconds: whole microseconds truncated from two clock readings can differ
    * by one after a few nanoseconds, which would end a 1 us sleep at once.
    */
   const uint64_t wanted = microseconds * 1000;
   const uint64_t start = Hostinfo_MonotonicNanos();

   for (;;) {
      uint64_t elapsed = Hostinfo_MonotonicNanos() - start;
      if (elapsed >= wanted) {
         return;
      }
      uint64_t ms = (wanted - elapsed + 999999) / 1000000;
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(ms / 1000);
      ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
      PlatformErrorStateSaver keep; /* an interrupted sleep is not an error */
      Platform_Nanosleep(&ts, nullptr);
   }
}
