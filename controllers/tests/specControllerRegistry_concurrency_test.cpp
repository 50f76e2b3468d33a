/*
 * The registry's first use from two threads at once: the once-only fill runs for one of them
 * and both see the same three entries. This program makes no other call of the registry
 * before, so the race is on the first fill.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "controllers/specControllerRegistry.h"

namespace {

using YoxRuveDodCommon::Controller::GetSpecControllerRegistry;
using YoxRuveDodCommon::Controller::SpecControllerRegistry;

TEST(SpecControllerRegistryConcurrency, TwoFirstCallersSeeTheSameThreeEntries)
{
   std::atomic<int> ready{0};
   const SpecControllerRegistry *seen[2] = {nullptr, nullptr};
   std::vector<int32_t> keys[2];
   std::vector<std::thread> threads;
   for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] {
         ready++;
         while (ready.load() < 2) {
         }
         const SpecControllerRegistry &registry = GetSpecControllerRegistry();
         seen[i] = &registry;
         for (const auto &entry : registry) {
            keys[i].push_back(entry.first);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(seen[0], seen[1]);
   EXPECT_EQ(keys[0], (std::vector<int32_t>{0, 1, 128}));
   EXPECT_EQ(keys[1], keys[0]);
}

} // namespace
