#include "file/fileLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/fileTestSupport.h"

namespace {

constexpr uint32_t kWaitMsec = 60000;

class FileLockThreads : public FileTest::FileFixture {};

/*
 * Threads of one process contend for one file. The lock works through the file system alone,
 * so the checks use atomics: a writer must find nobody else inside, a reader no writer.
 */
TEST_F(FileLockThreads, WritersExcludeEveryoneReadersOnlyWriters) {
   const std::string path = mDir / "shared.tvdk";
   std::atomic<int> writersInside{0};
   std::atomic<int> readersInside{0};
   std::atomic<int> overlaps{0};
   std::atomic<int> failures{0};
   std::atomic<int> maxReaders{0};

   auto worker = [&](bool writer, int rounds) {
      for (int i = 0; i < rounds; i++) {
         int err = 0;
         FileLockToken *token = FileLock_Lock(path.c_str(), !writer, kWaitMsec, &err, nullptr);
         if (token == nullptr) {
            failures++;
            continue;
         }
         if (writer) {
            if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0) {
               overlaps++;
            }
            usleep(2000);
            writersInside.fetch_sub(1);
         } else {
            int now = readersInside.fetch_add(1) + 1;
            if (writersInside.load() != 0) {
               overlaps++;
            }
            int seen = maxReaders.load();
            while (now > seen && !maxReaders.compare_exchange_weak(seen, now)) {
            }
            usleep(2000);
            readersInside.fetch_sub(1);
         }
         if (!FileLock_Unlock(token, &err, nullptr)) {
            failures++;
         }
      }
   };

   std::vector<std::thread> threads;
   for (int t = 0; t < 3; t++) {
      threads.emplace_back(worker, true, 6);
   }
   for (int t = 0; t < 3; t++) {
      threads.emplace_back(worker, false, 6);
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(overlaps.load(), 0);
   EXPECT_EQ(failures.load(), 0);
   EXPECT_FALSE(FileTest::Exists(path + ".lck"));
}

/* Readers of one process do not wait for each other. */
TEST_F(FileLockThreads, ReadersHoldTogether) {
   const std::string path = mDir / "read.tvdk";
   std::atomic<int> inside{0};
   std::atomic<int> granted{0};
   std::atomic<int> together{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         FileLockToken *token = FileLock_Lock(path.c_str(), true, kWaitMsec, nullptr, nullptr);
         if (token == nullptr) {
            return;
         }
         granted++;
         inside++;
         /* Everyone stays until all are in; a reader that waited for another would keep
          * them in until the safety bound. */
         auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (inside.load() < 4 && std::chrono::steady_clock::now() < giveUp) {
            usleep(1000);
         }
         if (inside.load() == 4) {
            together++;
         }
         FileLock_Unlock(token, nullptr, nullptr);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(granted.load(), 4);
   EXPECT_EQ(together.load(), 4);
}

} // namespace
