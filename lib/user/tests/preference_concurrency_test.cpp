/*
 * Preferences from many threads: racing initialisations publish one store, and lookups that
 * enter default entries agree with each other.
 */
#include "user/preference.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/server_process.h"
#include "user/tests/support/userTestSupport.h"

namespace {

TEST(PreferenceConcurrencyTest, RacingInitsAndLookupsSeeOneStore) {
   GzaTest::TempDir dir;
   // The environment is set before any thread starts, because changing it while other threads read
   // it is not safe.
   setenv("GZA_COMMON_APPDATA", dir.File("machine").c_str(), 1);
   setenv("XDG_CONFIG_HOME", dir.File("home").c_str(), 1);
   setenv("GZA_REGISTRY_ROOT", dir.File("registry").c_str(), 1);
   UserTest::WriteFile(dir.File("machine/Tarnex/Tarnex Palvorn/config.ini"), "k = machine\n");
   Pendrix::Service::ScopedLogCapture quiet;
   // Drops a store that earlier code may have left, so the racing initialisations have to read the
   // fixture.
   Preference_Exit();

   const int kThreads = 8;
   std::atomic<int> ready{0};
   std::atomic<int> wrong{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         ready++;
         // Spins until all eight threads have arrived, so that the calls to Preference_Init
         // overlap as much as possible.
         while (ready.load() < kThreads) {
         }
         Preference_Init();
         for (int i = 0; i < 200; i++) {
            char *value = Preference_GetString(nullptr, "k");
            if (value == nullptr || std::string(value) != "machine") {
               // Mismatches are only counted here and checked once after the threads have been
               // joined.
               wrong++;
            }
            Mem_Free(value);
            /* Whoever enters the default first decides what everybody reads. */
            int32_t n = Preference_GetInt(100 + t, ("shared." + std::to_string(i)).c_str());
            // Thread t offers 100 + t, so any value from 100 to 107 is some thread's default;
            // anything else was never offered.
            if (n < 100 || n >= 100 + kThreads) {
               wrong++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong.load(), 0);
   // The entry exists by now, so -5 must not come back; getting it would mean that the shared
   // default was lost.
   int32_t first = Preference_GetInt(-5, "shared.0");
   EXPECT_GE(first, 100);
   for (int t = 0; t < kThreads; t++) {
      // Offers each thread's default again: whichever thread won, all eight lookups must return
      // its value.
      EXPECT_EQ(Preference_GetInt(100 + t, "shared.0"), first);
   }

   Preference_Exit();
   unsetenv("GZA_COMMON_APPDATA");
   unsetenv("XDG_CONFIG_HOME");
   unsetenv("GZA_REGISTRY_ROOT");
}

} // namespace
