/*
 * The monotonic clocks: CLOCK_MONOTONIC, read through the platform's system-call table.
 *
 * CLOCK_MONOTONIC never goes backwards and is not moved by changes of the wall clock, which is
 * what the users of this clock need: they compare two readings to decide whether a lifetime has
 * passed. A test may install its own clock; the pointer is atomic so that a reader on another
 * thread sees either the old or the new source, never a torn value.
 */
#include "misc/hostinfo.h"

#include <atomic>
#include <ctime>

#include "platform/platformSyscall.h"

namespace {

std::atomic<HostinfoInterruptTimeFn> testClock{nullptr};

uint64_t
MonotonicNanos(void)
{
   struct timespec ts;

   Platform_ClockGettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

extern "C" uint64_t
HostinfoGetInterruptTime(void)
{
   HostinfoInterruptTimeFn clock = testClock.load(std::memory_order_acquire);

   if (clock != nullptr) {
      return clock();
   }
   return MonotonicNanos() / 1000;
}

extern "C" uint64_t
Hostinfo_MonotonicNanos(void)
{
   return MonotonicNanos();
}

extern "C" void
Hostinfo_SetInterruptTimeForTest(HostinfoInterruptTimeFn clock)
{
   testClock.store(clock, std::memory_order_release);
}
