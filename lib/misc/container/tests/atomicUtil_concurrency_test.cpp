/*
 * Eight threads each add 1 to a shared counter 10000 times; after the joins, the counter and the
 * largest returned value must both be 80000.
 */
#include "misc/container/atomicUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

TEST(AtomicUtilConcurrencyTest, AddAndFetchLosesNoAddition)
{
   uint32_t counter = 0;
   std::vector<std::thread> threads;
   std::vector<uint32_t> maxSeen(8, 0);

   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 10000; i++) {
            uint32_t now = Atomic_AddAndFetch32(&counter, 1);
            // Each thread writes only its own slot, so maxSeen needs no lock.
            if (now > maxSeen[t]) {
               maxSeen[t] = now;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(counter, 80000u);
   EXPECT_EQ(*std::max_element(maxSeen.begin(), maxSeen.end()), 80000u);
   EXPECT_EQ(Atomic_AddAndFetch32(&counter, UINT32_MAX), 79999u); /* wraps like the hardware */
}

} // namespace
