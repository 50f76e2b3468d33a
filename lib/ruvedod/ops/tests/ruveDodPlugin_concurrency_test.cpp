/*
 * Requests that a plug-in queues and completes on threads of its own: each arrives whole, with
 * a read's data scattered into its entries only once the plug-in is done with the buffer. And
 * the NAS mapping cache under lookups, additions, evictions and deletions from many threads.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/plugins/nasPlugin.h"
#include "support/nasFixture.h"
#include "support/pluginFixture.h"

namespace {

// Shared by the test and the plug-in's threads. The lock guards both left and errors, and left
// must hold the full count before the first request goes out.
struct Waiter {
   std::mutex lock;
   std::condition_variable done;
   int left = 0;
   std::vector<RuveDodError> errors;
};

// Completion callback, run on a plug-in thread. Notifying with the lock held keeps the waiting
// test from going on before the last error is stored.
void Done(void *data, RuveDodError error)
{
   auto *waiter = static_cast<Waiter *>(data);
   std::lock_guard<std::mutex> guard(waiter->lock);
   waiter->errors.push_back(error);
   if (--waiter->left == 0) {
      waiter->done.notify_all();
   }
}

class PluginQueueTest : public RuveDodTest::PluginTest {};

TEST_F(PluginQueueTest, QueuedRequestsCompletedElsewhereArriveWhole)
{
   constexpr int kRequests = 16;
   {
      std::fstream file(mDir.File("disk1"), std::ios::binary | std::ios::in | std::ios::out);
      for (int i = 0; i < kRequests * 4096; i++) {
         // The value rises along the file, so misplaced data shows: byte 0 is 0, byte 4096 is 31 +
         // 1 = 32.
         file.put(static_cast<char>(i * 31 / 4096 + i % 5));
      }
   }
   LoadTransport();
   Control()->record.capacity = 2048;
   Control()->queueIO = 1;
   Descriptor *desc = DescriptorAlloc("test://disk1");
   ASSERT_TRUE(RuveDodPluginClaims(desc));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodPluginOpen(desc, RUVEDOD_OPEN_LOCK, &extent));

   Waiter waiter;
   waiter.left = kRequests;
   // Filled with 0xEE so that untouched bytes stand out. This and the next two vectors get their
   // full size here because pending requests point into them; growing them in the loop would move
   // the elements.
   std::vector<std::vector<uint8_t>> parts(kRequests * 2, std::vector<uint8_t>(2048, 0xEE));
   std::vector<std::vector<struct iovec>> entries(kRequests);
   std::vector<RuveDodIOCompletion> completions(kRequests);
   for (int r = 0; r < kRequests; r++) {
      entries[r] = {{parts[2 * r].data(), 2048}, {parts[2 * r + 1].data(), 2048}};
      IOVector v = {};
      // Eight sectors of 512 bytes make one request of 4096. Request 3 starts at sector 24 and
      // fills parts 6 and 7.
      v.startSector = static_cast<uint64_t>(r) * 8;
      v.numSectors = 8;
      v.numBytes = 4096;
      v.read = 1;
      v.numEntries = 2;
      v.entries = entries[r].data();
      completions[r] = {};
      completions[r].bytesRemaining = 4096;
      completions[r].callback = Done;
      completions[r].clientData = &waiter;
      EXPECT_EQ(RUVEDOD_ASYNC, extent->ops->DoRWv(extent, nullptr, &v, &completions[r], 0));
   }
   {
      std::unique_lock<std::mutex> guard(waiter.lock);
      // The predicate also covers the case that the last completion ran before this wait began.
      waiter.done.wait(guard, [&] { return waiter.left == 0; });
   }
   EXPECT_EQ(std::vector<RuveDodError>(kRequests, RUVEDOD_SUCCESS), waiter.errors);
   EXPECT_EQ(1, extent->ops->WaitForIO(extent)); /* the plug-in's threads are joined */

   // The expected bytes come straight from the backing file, past the plug-in.
   std::ifstream in(mDir.File("disk1"), std::ios::binary);
   std::vector<uint8_t> expected(kRequests * 4096);
   in.read(reinterpret_cast<char *>(expected.data()), static_cast<std::streamsize>(expected.size()));
   for (int p = 0; p < kRequests * 2; p++) {
      EXPECT_EQ(std::vector<uint8_t>(expected.begin() + p * 2048, expected.begin() + (p + 1) * 2048),
                parts[p])
         << p;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   DescriptorFree(desc);
}

class NasConcurrencyTest : public RuveDodTest::NasTest {};

// Eight threads share one mapping cache. The checks after the joins look at the table's bound and
// at the balance of sessions, which hold whatever order the threads ran in.
TEST_F(NasConcurrencyTest, LookupsAddsAndDeletesFromEightThreads)
{
   constexpr int kThreads = 8;
   constexpr int kRounds = 300;
   std::vector<std::thread> threads;
   std::atomic<int> failures{0};
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([this, t, &failures] {
         for (int i = 0; i < kRounds; i++) {
            /* 48 keys over a table of 32: lookups hit, miss, add and evict at once. */
            const std::string ip = "10.2.0." + std::to_string((i * 7 + t * 13) % 48);
            // One round in five deletes, 60 of 300 per thread. Its result is ignored, as another
            // thread may have removed the key already, but a failed lookup counts.
            if (i % 5 == 4) {
               (void)NasPluginDeleteMapping(ip.c_str());
            } else if (Lookup(ip) != 0) {
               failures++;
            }
         }
      });
   }
   // The counters are final only once the threads have ended.
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(0, failures.load());
   EXPECT_LE(NasPluginMappingCount(), 32u);
   /* Every session ended, so only the entries still hold references. */
   EXPECT_EQ(Control()->startSessions[0] + Control()->startSessions[1],
             Control()->endSessions[0] + Control()->endSessions[1]);
}

} // namespace
