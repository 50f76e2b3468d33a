/*
 * Sleeping, replaceable for tests.
 */
#include "pendrix/sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace Pendrix::System {

namespace {

void RealSleep(uint64_t usecs)
{
   std::this_thread::sleep_for(std::chrono::microseconds(usecs));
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
