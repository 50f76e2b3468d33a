#include "base/utilSleep.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "base/hostinfoClock.h"
#include "platform/platformSyscall.h"

namespace {

TEST(UtilSleepTest, SleepsAtLeastTheTimeAsked)
{
   for (uint64_t us : {0u, 1u, 1500u}) {
      uint64_t start = Hostinfo_MonotonicNanos();
      Util_SleepMicroseconds(us);
      EXPECT_GE(Hostinfo_MonotonicNanos() - start, us * 1000);
   }
}

/*
 * A clock that starts 1 ns short of a whole microsecond and then moves 2 ns: truncated to
 * microseconds the two readings already differ by one. After that each reading is 1 ms on.
 */
std::vector<uint64_t> gReadings;

int SteppingClock(clockid_t, struct timespec *ts)
{
   uint64_t now = gReadings.empty()       ? 999999
                  : gReadings.size() == 1 ? 1000001
                                          : gReadings.back() + 1000000;
   gReadings.push_back(now);
   ts->tv_sec = static_cast<time_t>(now / 1000000000);
   ts->tv_nsec = static_cast<long>(now % 1000000000);
   return 0;
}

TEST(UtilSleepTest, AMicrosecondBoundaryIsNoMicrosecondSlept)
{
   gReadings.clear();
   ASSERT_TRUE(Platform_SyscallReplace("clock_gettime", SteppingClock));
   Util_SleepMicroseconds(1);
   Platform_SyscallRestore("clock_gettime");
   ASSERT_GE(gReadings.size(), 2u);
   EXPECT_GE(gReadings.back() - gReadings.front(), 1000u);
}

TEST(HostinfoTest, InterruptTimeFollowsTheTestClock)
{
   static uint64_t now = 42;
   Hostinfo_SetInterruptTimeForTest([]() -> uint64_t { return now; });
   EXPECT_EQ(HostinfoGetInterruptTime(), 42u);
   now = 43;
   EXPECT_EQ(HostinfoGetInterruptTime(), 43u);
   Hostinfo_SetInterruptTimeForTest(nullptr);

   uint64_t a = HostinfoGetInterruptTime();
   uint64_t b = HostinfoGetInterruptTime();
   EXPECT_GE(b, a);
   EXPECT_GT(a, 1000u);
}

} // namespace
