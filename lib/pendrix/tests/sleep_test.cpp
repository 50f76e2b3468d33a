/*
 * The replaceable sleep.
 */
#include "pendrix/sleep.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Global because the replacement is a plain function pointer, which cannot carry captured state.
std::vector<uint64_t> gSlept;

void RecordSleep(uint64_t usecs)
{
   gSlept.push_back(usecs);
}

TEST(SleepTest, TestsReplaceTheSleep)
{
   gSlept.clear();
   // The call returns the replacement that was set before; null means that the real sleep was in
   // use.
   EXPECT_EQ(Pendrix::System::SetSleepFunction(&RecordSleep), nullptr);
   Pendrix::System::UncheckedSleep(1000000);
   Pendrix::System::UncheckedSleep(0);
   EXPECT_EQ(Pendrix::System::SetSleepFunction(nullptr), &RecordSleep);
   EXPECT_EQ(gSlept, (std::vector<uint64_t>{1000000, 0}));

   Pendrix::System::UncheckedSleep(100); /* the real sleep again */
   EXPECT_EQ(gSlept.size(), 2u);
}

} // namespace
