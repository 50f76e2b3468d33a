#include "misc/codec/random.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "base/utilMem.h"

namespace {

/*
 * The random source serves any thread without a lock of the caller's; TT800 states are
 * per-caller and independent, so threads with their own states see their own sequences.
 */
TEST(RandomConcurrency, ThreadsDrawAtOnce)
{
   constexpr int threads = 8;
   std::vector<uint32_t> reference;
   RandomTt800State *state = Random_Tt800Seed(99);
   for (int k = 0; k < 500; k++) {
      reference.push_back(Random_Tt800Next(state));
   }
   Mem_Free(state);

   std::atomic<int> failures{0};
   std::vector<std::vector<uint8_t>> draws(threads, std::vector<uint8_t>(4096));
   std::vector<std::thread> pool;
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         RandomTt800State *own = Random_Tt800Seed(99);
         for (int k = 0; k < 500; k++) {
            if (Random_Tt800Next(own) != reference[k]) {
               failures.fetch_add(1);
            }
            if (k % 50 == 0 && !RandomBytesWin32(draws[t].size(), draws[t].data())) {
               failures.fetch_add(1);
            }
         }
         Mem_Free(own);
      });
   }
   for (std::thread &th : pool) {
      th.join();
   }
   EXPECT_EQ(failures.load(), 0);
   for (int t = 1; t < threads; t++) {
      EXPECT_NE(memcmp(draws[0].data(), draws[t].data(), draws[0].size()), 0);
   }
}

} // namespace
