/*
 * Sleeping, replaceable for tests.
 */
#include "pendrix/sleep.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace Pendrix::System {

namespace {

/* Sleeps again for what is left when a signal cuts the sleep short; no error is left behind. */
void RealSleep(uint64_t usecs)
{
   PlatformErrorStateSaver keep;
   struct timespec left;
   left.tv_sec = static_cast<time_t>(usecs / 1000000);
   left.tv_nsec = static_cast<long>(usecs % 1000000) * 1000;
   while (Platform_Nanosleep(&left, &left) != 0 && errno == EINTR) {
   }
}

std::atomic<SleepFunction> gSleep{&RealSleep};

} // namespace

void UncheckedSleep(uint64_t usecs)
{
   gSleep.load(std::memory_order_acquire)(usecs);
}

SleepFunction SetSleepFunction(SleepFunction sleep)
{
   SleepFunction previous =
      gSleep.exchange(sleep != nullptr ? sleep : &RealSleep, std::memory_order_acq_rel);
   return previous == &RealSleep ? nullptr : previous;
}

} // namespace Pendrix::System
