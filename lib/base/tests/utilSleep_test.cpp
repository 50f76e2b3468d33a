#include "base/utilSleep.h"

#include <gtest/gtest.h>

#include "base/hostinfoClock.h"

namespace {

TEST(UtilSleepTest, SleepsAtLeastTheTimeAsked)
{
   for (uint64_t us : {0u, 1u, 1500u}) {
      uint64_t start = Hostinfo_MonotonicNanos();
      Util_SleepMicroseconds(us);
      EXPECT_GE(Hostinfo_MonotonicNanos() - start, us * 1000);
   }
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
