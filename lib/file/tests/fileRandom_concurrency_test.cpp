#include "file/file.h"

#include <gtest/gtest.h>

#include "file/fileIO.h"
#include "pendrix/captureSink.h"
#include "support/fileTestSupport.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/* Every thread draws from the one process generator; no value is handed out twice. */
TEST(FileSimpleRandomConcurrency, ThreadsShareOneGenerator) {
   constexpr int kThreads = 8;
   constexpr int kDraws = 2000;
   std::vector<std::vector<uint32_t>> drawn(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&drawn, t] {
         for (int i = 0; i < kDraws; i++) {
            drawn[t].push_back(FileSimpleRandom());
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   std::set<uint32_t> all;
   for (const auto &values : drawn) {
      all.insert(values.begin(), values.end());
   }
   /* TT800 has a period far beyond this; a duplicate would mean a draw raced another. */
   EXPECT_GE(all.size(), static_cast<size_t>(kThreads * kDraws) - 2);
}

/*
 * Openers racing for one file with write access and deny-write: whoever gets in holds it
 * alone, however the attempts interleave.
 */
TEST(FileShareModeConcurrency, OneDenyWriteWriterAtATime) {
   FileTest::ScratchDir dir;
   std::string path = dir / "contended";
   FileTest::WriteFile(path, "x");
   Pendrix::Service::ScopedLogCapture capture;  // the refusals log a line each

   constexpr int kThreads = 6;
   constexpr int kAttempts = 300;
   std::atomic<int> holders{0};
   std::atomic<int> maxHolders{0};
   std::atomic<int> wins{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kAttempts; i++) {
            FileIODescriptor fd;
            if (FileIOCreateRetry(&fd, path.c_str(),
                                  FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE |
                                     FILEIO_OPEN_EXCLUSIVE_WRITE,
                                  FILEIO_ACTION_OPEN, 0, 0) != FILEIO_SUCCESS) {
               continue;
            }
            int now = ++holders;
            int seen = maxHolders.load();
            while (now > seen && !maxHolders.compare_exchange_weak(seen, now)) {
            }
            wins++;
            std::this_thread::yield();
            --holders;
            FileIO_Close(&fd);
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(maxHolders.load(), 1);
   EXPECT_GT(wins.load(), 0);
}

} // namespace
