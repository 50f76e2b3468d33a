/*
 * The environment cache and the feature-state mark under threads that race on first use and on
 * changed values. The environment itself is only changed while no thread reads it.
 */
#include "misc/host/featureState.h"
#include "misc/text/envCache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;

/* Runs body(thread index) on kThreads threads released together. */
template <typename Body>
void
RunTogether(Body body)
{
   std::barrier start(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         start.arrive_and_wait();
         body(t);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
}

/* Every thread asking for a new name at once ends with the one stored copy. */
TEST(UtilGetEnvConcurrency, FirstReadsAgree)
{
   constexpr int kNames = 64;
   std::vector<std::string> names;
   for (int i = 0; i < kNames; i++) {
      names.push_back("GZA_ENVCONC_NEW_" + std::to_string(i));
      setenv(names.back().c_str(), ("value" + std::to_string(i)).c_str(), 1);
   }
   std::vector<std::vector<const char *>> seen(kThreads, std::vector<const char *>(kNames));
   RunTogether([&](int t) {
      for (int i = 0; i < kNames; i++) {
         seen[t][i] = Util_GetEnv(names[i].c_str());
      }
   });
   for (int i = 0; i < kNames; i++) {
      ASSERT_NE(seen[0][i], nullptr);
      EXPECT_EQ(std::string(seen[0][i]), "value" + std::to_string(i));
      for (int t = 1; t < kThreads; t++) {
         EXPECT_EQ(seen[t][i], seen[0][i]) << names[i];
      }
   }
}

/* After each change, the threads that notice it together agree on one new text. */
TEST(UtilGetEnvConcurrency, ChangesAgree)
{
   const char *name = "GZA_ENVCONC_CHANGING";
   setenv(name, "round-start", 1);
   ASSERT_NE(Util_GetEnv(name), nullptr);
   for (int round = 0; round < 50; round++) {
      std::string value = "round-" + std::to_string(round);
      setenv(name, value.c_str(), 1);
      std::vector<const char *> seen(kThreads);
      RunTogether([&](int t) {
         for (int i = 0; i < 10; i++) {
            seen[t] = Util_GetEnv(name);
         }
      });
      ASSERT_NE(seen[0], nullptr);
      EXPECT_EQ(std::string(seen[0]), value);
      for (int t = 1; t < kThreads; t++) {
         EXPECT_EQ(seen[t], seen[0]);
      }
   }
}

TEST(FeatureStateConcurrency, InitFromManyThreads)
{
   RunTogether([](int) {
      FeatureState_Init();
      EXPECT_TRUE(FeatureState_IsInitialized());
   });
   EXPECT_TRUE(FeatureState_IsInitialized());
}

} // namespace
