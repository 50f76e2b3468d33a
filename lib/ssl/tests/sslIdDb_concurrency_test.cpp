/*
 * Eight threads hammer the process-wide store through one handle, each with a host of its own plus
 * one host they all contend for. Every round adds and removes each mapping once, so after the
 * joins no reference may be left.
 */
#include "ssl/sslIdDb.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(SSLIdDbConcurrencyTest, ThreadsAddLookUpAndRemoveUnderTheStateLock)
{
   constexpr int kThreads = 8;
   constexpr int kRounds = 500;
   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   SSLId *shared = SSLId_FromString(1, "aa:bb:cc");
   std::vector<std::thread> threads;

   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([db, shared, t] {
         std::string own = "host" + std::to_string(t);
         SSLId *mine = SSLId_FromString(1, std::to_string(t).c_str());
         for (int r = 0; r < kRounds; r++) {
            SSLIdDb_Add(db, own.c_str(), mine);
            // Added and removed in different case, so the references balance only if host names
            // match ignoring case.
            SSLIdDb_Add(db, "SHARED.example", shared);
            SSLId *found = SSLIdDb_Lookup(db, own.c_str(), 1);
            EXPECT_NE(found, nullptr);
            if (found != nullptr) {
               EXPECT_TRUE(SSLId_Equal(found, mine));
               SSLId_Free(found);
            }
            SSLIdDb_Remove(db, own.c_str(), 1);
            SSLIdDb_Remove(db, "shared.example", 1);
         }
         SSLId_Free(mine);
      });
   }
   for (auto &th : threads) {
      th.join();
   }

   EXPECT_EQ(SSLIdDb_Lookup(db, "shared.example", 1), nullptr);
   for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(SSLIdDb_Lookup(db, ("host" + std::to_string(t)).c_str(), 1), nullptr);
   }
   // The threads read this ID without owning it, so it may be freed only after the joins.
   SSLId_Free(shared);
   SSLIdDb_Release(db);
}

} // namespace
