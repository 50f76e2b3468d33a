/*
 * The two process-wide cells of the error module under concurrent first use.
 */
#include "ruvedod/base/ruveDodError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/base/yoxError.h"

namespace {

const int kThreads = 8;

/* Starts every thread at once so that their first calls overlap as far as they can. */
template <typename Body>
void RunTogether(Body body)
{
   std::atomic<int> ready{0};
   std::vector<std::thread> threads;
   for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&, i] {
         ready.fetch_add(1);
         while (ready.load() < kThreads) {
         }
         body(i);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
}

TEST(YoxErrorConcurrencyTest, FirstCallsPublishOneText)
{
   const char *seen[kThreads] = {};
   RunTogether([&](int i) { seen[i] = Yox_GetErrorText(16053); });
   for (int i = 0; i < kThreads; i++) {
      EXPECT_EQ(seen[i], seen[0]);
   }
   EXPECT_STREQ(seen[0], "One or more required subsystems failed to initialize");
   EXPECT_EQ(Yox_GetErrorText(16053), seen[0]);
}

TEST(RuveDodErrorConcurrencyTest, ErrorFileNameSwapsWithoutLoss)
{
   RunTogether([](int i) {
      for (int n = 0; n < 200; n++) {
         RuveDod_SetErrorFileName(i % 2 == 0 ? "/d/even.tvdk" : "/d/odd.tvdk");
         Mem_Free(RuveDod_TakeErrorFileName());
      }
      RuveDod_SetErrorFileName("/d/last.tvdk");
   });
   char *kept = RuveDod_TakeErrorFileName();
   ASSERT_NE(kept, nullptr);
   EXPECT_STREQ(kept, "/d/last.tvdk");
   Mem_Free(kept);
}

} // namespace
