#include "crypto/cryptoProvider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

/* The first use races in eight threads: all get the one provider, fully opened. */
TEST(CryptoProviderConcurrency, OpensOnceUnderRacingThreads)
{
   constexpr int threads = 8;
   std::atomic<int> ready{0};
   std::vector<const CryptoProvider *> seen(threads);
   std::vector<std::thread> pool;
   for (int t = 0; t < threads; t++) {
      pool.emplace_back([&, t] {
         ready++;
         while (ready.load() < threads) {
         }
         seen[t] = CryptoProvider_Get();
      });
   }
   for (std::thread &th : pool) {
      th.join();
   }
   for (const CryptoProvider *p : seen) {
      EXPECT_EQ(p, seen[0]);
      EXPECT_NE(p->cbc[0], nullptr);
      EXPECT_NE(p->sha256, nullptr);
   }
}

} // namespace
