/*
 * Writes with callbacks from several threads to one tracked disk: the completions mark the
 * tracker from the I/O manager's threads while another thread's waits tick it, and no block
 * is lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ruveDod.h"
#include "ruvedod/base/ruveDodIORecord.h"
#include "support/ctkFile.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

void CountDone(void *data, RuveDodError result) {
   if (RuveDod_IsSuccess(result)) {
      static_cast<std::atomic<int> *>(data)->fetch_add(1);
   }
}

TEST(BlockTrackConcurrency, FourWritersLoseNoBlock)
{
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   GzaTest::ScratchDir dir("ruvedod-blocktrack-mt");
   const uint64_t sectors = 128 * 1024;
   std::ofstream(dir.File("disk.flat")).close();
   std::filesystem::resize_file(dir.File("disk.flat"), sectors * 512);
   std::ofstream(dir.File("disk.tvdk"))
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\nparentCID=ffffffff\n"
         "createType=\"custom\"\n\n# Extent description\nRW "
      << sectors << " FLAT \"disk.flat\" 0\n\n# Change Tracking File\n"
                    "changeTrackPath=\"disk-ctk.tvdk\"\n";
   DiskHandle h = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(dir.File("disk.tvdk").c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h));
   const int kThreads = 4;
   const int kWrites = 64;
   std::vector<uint8_t> data(8 * 512, 7);
   /* The first write renews the content ID; the threads' writes then only move data. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(h, sectors - 8, 8, data.data(), nullptr, nullptr));
   std::atomic<int> done{0};
   std::vector<std::thread> writers;
   for (int t = 0; t < kThreads; t++) {
      writers.emplace_back([&, t] {
         for (int i = 0; i < kWrites; i++) {
            const uint64_t block = static_cast<uint64_t>(i * kThreads + t);
            EXPECT_EQ(RUVEDOD_ASYNC,
                      RuveDod_Write(h, block * 128 + 3, 8, data.data(), CountDone, &done));
         }
      });
   }
   /* Completions still arriving race this thread's waits and their ticks. */
   while (done.load() < kThreads * kWrites) {
      RuveDodWaitIO(h);
      std::this_thread::yield();
   }
   for (std::thread &w : writers) {
      w.join();
   }
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
   const RuveDodTest::CtkFile f = RuveDodTest::ReadCtk(dir.File("disk-ctk.tvdk"));
   for (uint64_t block = 0; block < kThreads * kWrites; block++) {
      EXPECT_GT(f.Entry(block), 0u) << block;
   }
   EXPECT_EQ(0u, f.Entry(kThreads * kWrites));
   RuveDod_Exit();
}

} // namespace
