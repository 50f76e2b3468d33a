/*
 * Handles of one SAN disk read into unaligned buffers from several threads at once: the
 * pooled bounce buffers are shared under their lock, every read gets its own bytes, and every
 * buffer is back in the pool afterwards.
 */
#include "blockListFerun/sanMp.h"

#include "blockListFerun/sanMpInt.h"
#include "blockListFerun/scsiScan.h"
#include "blockListFerun/tests/support/scsiFixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

namespace {

// Six threads each open their own handle on one 8 MiB disk and issue twenty 1 MiB reads into
// misaligned memory. Every 4-byte word of the image holds its own byte offset, so bytes delivered
// to the wrong thread show up as a wrong word. Each thread reports through its own element of
// wrong, and the pool counters are read after the join, when no request is running.
TEST(SanMpPool, ThreadsShareTheBounceBuffers) {
   scsitest::Fixture fixture;
   fixture.AddHost(0);
   fixture.AddDisk("0:0:0:1", "sda", 8 << 20);
   fixture.Answer("sda", scsitest::SerialUnit("ABC"));
   {
      // Opening with in as well keeps the file's existing size, and the inner scope flushes and
      // closes it before the scan.
      std::ofstream image(fixture.DevPath("sda"), std::ios::binary | std::ios::in);
      for (int i = 0; i < (8 << 20); i += 4) {
         const uint32_t word = static_cast<uint32_t>(i);
         image.write(reinterpret_cast<const char *>(&word), 4);
      }
   }
   SanMp_SetSleepForTest([](uint32_t) {});
   AIOMgrManager *manager = AIOMgr_Register(&aioMgrSanMpOps);
   ASSERT_TRUE(manager->initialized);

   const int kThreads = 6;
   const int kReads = 20;
   std::vector<std::thread> threads;
   std::vector<int> wrong(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t, &wrong] {
         AIOMgrHandle *handle = nullptr;
         if (AIOMgr_Open(&handle, "SERIAL_NUM:4142434449534b2020/1", FILEIO_OPEN_ACCESS_READ, 0,
                         "SanMp") != 0) {
            wrong[t] = -1;
            return;
         }
         std::vector<uint8_t> storage((1 << 20) + 8);
         uint8_t *unaligned = storage.data() + 4;
         for (int r = 0; r < kReads; r++) {
            // Offsets cycle through 0 to 6 MiB, so a 1 MiB read ends by 7 MiB: thread 1, read 3
            // gives 23 % 7 = 2, hence 2 MiB.
            const uint64_t offset = static_cast<uint64_t>((t * kReads + r) % 7) << 20;
            struct iovec v = {unaligned, 1 << 20};
            if (AIOMgr_Queue(handle, &v, 1, 0, offset, 1 << 20, 0, nullptr, nullptr) != 0) {
               wrong[t]++;
               continue;
            }
            for (uint32_t at = 0; at < (1u << 20); at += 4096) {
               uint32_t word;
               memcpy(&word, unaligned + at, 4);
               if (word != offset + at) {
                  wrong[t]++;
                  break;
               }
            }
         }
         AIOMgr_Close(handle);
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
   uint32_t allocated = 0, inUse = 0;
   SanMpAlignedPoolCounts(&allocated, &inUse);
   EXPECT_EQ(inUse, 0u);
   EXPECT_GE(allocated, 1u);
   // A thread finishes one read before queuing the next, so it holds at most one pooled buffer at
   // a time.
   EXPECT_LE(allocated, static_cast<uint32_t>(kThreads));
   AIOMgr_Release(manager);
   ScsiScan_ReleaseDeviceList();
   SanMp_SetSleepForTest(nullptr);
}

} // namespace
