#include "misc/codec/crc32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

/*
 * Threads that build the tables and update at once, racing for the first build. Every thread
 * must see complete tables: a half-built table gives a wrong check value.
 */
TEST(CrcConcurrency, FirstBuildRacesWithUpdates)
{
   constexpr int threads = 8;
   std::atomic<int> ready{0};
   std::atomic<int> wrong{0};
   std::vector<std::thread> pool;

   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         ready.fetch_add(1);
         while (ready.load() < threads) {
         }
         bool crc32 = (t & 1) != 0;
         if (crc32) {
            Crc_BuildTables(true);
         } else {
            Crc32c_InitTables();
         }
         for (int k = 0; k < 1000; k++) {
            uint32_t c = Crc_Update(0, "123456789", 9, crc32);
            if (c != (crc32 ? 0xCBF43926u : 0xE3069283u)) {
               wrong.fetch_add(1);
            }
         }
      });
   }
   for (std::thread &th : pool) {
      th.join();
   }
   EXPECT_EQ(wrong.load(), 0);
}

} // namespace
