#include "misc/text/err.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/platformError.h"

namespace {

/* Concurrent first requests for the same numbers end with one shared text per number. */
TEST(ErrConcurrency, RacingFirstRequestsShareOneEntry)
{
   constexpr int kThreads = 8;
   constexpr uint32_t kNumbers = 64;
   constexpr uint32_t kBase = 0x20010000; /* application-defined: no system text */
   std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kNumbers));
   std::atomic<int> ready{0};
   std::vector<std::thread> threads;

   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         Platform_SetLastError(static_cast<uint32_t>(1000 + t));
         ready.fetch_add(1);
         while (ready.load() < kThreads) {
         }
         for (uint32_t i = 0; i < kNumbers; i++) {
            /* Half the threads walk the numbers backwards so that they meet in the middle. */
            uint32_t n = t % 2 == 0 ? i : kNumbers - 1 - i;
            seen[t][n] = Err_ErrorString(kBase + n);
         }
         EXPECT_EQ(Platform_GetLastError(), static_cast<uint32_t>(1000 + t));
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }

   for (uint32_t n = 0; n < kNumbers; n++) {
      for (int t = 1; t < kThreads; t++) {
         EXPECT_EQ(seen[t][n], seen[0][n]) << "number " << n << " thread " << t;
      }
      EXPECT_EQ(Err_StringToCode(seen[0][n]), static_cast<int64_t>(kBase + n));
      EXPECT_EQ(std::string(seen[0][n]).rfind("Unknown error ", 0), 0u);
   }
}

} // namespace
