/*
 * Threads opening, driving and closing their own files through "Simple" at once: the
 * manager's reference count and its statistics come out exact.
 */
#include "aiomgr/simple.h"

#include "file/fileIO.h"
#include "tools/testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(AIOMgrConcurrency, ThreadsWithTheirOwnHandlesShareOneManager) {
   constexpr int kThreads = 8;
   constexpr int kRounds = 50;
   GzaTest::ScratchDir dir("gza-aiomgr-threads");
   // The test holds this reference until the end, so the count cannot reach zero between two
   // opens, which would run Exit and lose the statistics.
   AIOMgrManager *manager = AIOMgr_Register(&aioMgrSimpleOps);
   std::vector<std::thread> threads;
   // Each thread writes its own element and the main thread reads them after the joins, so no lock
   // is needed. A vector<bool> would not do, as its elements share bytes.
   std::vector<int> failures(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      // The index is copied because the loop goes on changing it; the rest is captured by
      // reference and outlives the threads, which are joined below.
      threads.emplace_back([&, t] {
         const std::string path = dir.File(std::to_string(t) + ".data");
         for (int round = 0; round < kRounds; round++) {
            AIOMgrHandle *handle = nullptr;
            if (AIOMgr_Open(&handle, path.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            FILEIO_ACTION_OPEN_CREATE, "simple") != 0) {
               failures[t]++;
               // A failed open leaves no handle, so the transfers and the close are skipped.
               continue;
            }
            char out[64];
            memset(out, 'a' + t, sizeof out);
            char in[64] = {};
            struct iovec w = {out, sizeof out};
            struct iovec r = {in, sizeof in};
            // Each round has its own 64-byte block, the last at 64 * 49 = 3136, so old data cannot
            // pass for new. A failed write skips the read, which then shows up in the read totals
            // too.
            if (AIOMgr_Queue(handle, &w, 1, 1, 64u * round, 64, 0, nullptr, nullptr) != 0 ||
                AIOMgr_Queue(handle, &r, 1, 0, 64u * round, 64, 0, nullptr, nullptr) != 0 ||
                memcmp(in, out, sizeof in) != 0) {
               failures[t]++;
            }
            if (AIOMgr_Close(handle) != 0) {
               failures[t]++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
   // What remains is the registration's reference: each of the 400 opens took one and its close
   // gave it back. A lost update would leave another number.
   EXPECT_EQ(manager->refCount, 1u);
   const AIOMgrSimpleStats *stats = static_cast<AIOMgrSimpleStats *>(manager->privateData);
   EXPECT_EQ(stats->opens, static_cast<uint32_t>(kThreads * kRounds));
   EXPECT_EQ(stats->reads, static_cast<uint32_t>(kThreads * kRounds));
   EXPECT_EQ(stats->writes, static_cast<uint32_t>(kThreads * kRounds));
   // 64 bytes in each of 8 * 50 = 400 rounds make 25600. The counters are read before the release,
   // which ends the private area's life.
   EXPECT_EQ(stats->bytesRead, 64u * kThreads * kRounds);
   EXPECT_EQ(stats->bytesWritten, 64u * kThreads * kRounds);
   AIOMgr_Release(manager);
}

} // namespace
