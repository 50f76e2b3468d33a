/*
 * Swaps the clock_gettime entry 200 times between the real function and FailingClock while four
 * threads call the wrapper and the log is running. A call may succeed or fail, but a failure must
 * leave the matching last error in its own thread. The log is read only after the threads are
 * joined and logging has stopped.
 */
#include "platform/platformSyscall.h"

#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

namespace {

int FailingClock(clockid_t, struct timespec *) {
   errno = EINVAL;
   return -1;
}

/* Threads calling a wrapper while the entry is swapped see the one function or the other. */
TEST(PlatformSyscallConcurrencyTest, SwappingAnEntryWhileCalling) {
   constexpr int kThreads = 4;
   constexpr int kCalls = 2000;
   std::vector<std::thread> callers;
   Platform_SyscallLogStart();
   for (int t = 0; t < kThreads; t++) {
      callers.emplace_back([&] {
         for (int i = 0; i < kCalls; i++) {
            struct timespec ts;
            if (Platform_ClockGettime(CLOCK_MONOTONIC, &ts) != 0) {
               EXPECT_EQ(Platform_GetLastError(), ERROR_INVALID_PARAMETER);
            }
         }
      });
   }
   for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(Platform_SyscallReplace("clock_gettime", FailingClock));
      ASSERT_TRUE(Platform_SyscallRestore("clock_gettime"));
   }
   for (std::thread &caller : callers) {
      caller.join();
   }
   Platform_SyscallLogStop();

   size_t logged = 0;
   for (const std::string &line : Platform_SyscallLog()) {
      logged += line.rfind("clock_gettime ", 0) == 0 ? 1 : 0;
   }
   // Failed calls are logged too, so the count does not depend on timing: 4 * 2000 = 8000 lines,
   // none lost or doubled.
   EXPECT_EQ(logged, static_cast<size_t>(kThreads * kCalls));
   Platform_SyscallRestoreAll();
}

} // namespace
