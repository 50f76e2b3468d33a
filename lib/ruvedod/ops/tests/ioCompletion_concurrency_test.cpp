/*
 * Four threads hammer one shared completion record, and the test checks that its callback runs
 * exactly once per round. The threads spin on a start flag, then report their pieces without any
 * lock of their own. The callback writes to atomics, which the test reads only after joining the
 * threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ruvedod/base/ioCompletion.h"

namespace {

struct Outcome {
   std::atomic<int> calls{0};
   std::atomic<uint32_t> error{0};
};

void CountCallback(void *clientData, RuveDodError error)
{
   Outcome *outcome = static_cast<Outcome *>(clientData);
   outcome->error.store(error);
   outcome->calls.fetch_add(1);
}

/* Four threads report their pieces at once, as the chain copy's pieces and the NFC receive
 * thread do: whatever the interleaving, exactly one callback runs, after every byte. */
TEST(IOCompletionConcurrencyTest, FourReportingThreadsGiveOneCallback)
{
   const int kThreads = 4;
   const int kPieces = 2000;
   for (int round = 0; round < 20; round++) {
      Outcome outcome;
      // The total is 4 * 2000 * 512 = 4096000 bytes, the exact sum of the reports, so the count
      // reaches zero only with the last one.
      RuveDodIOCompletion completion = {uint64_t{kThreads} * kPieces * 512, RUVEDOD_SUCCESS,
                                        CountCallback, &outcome, 0, 0, 0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int piece = 0; piece < kPieces; piece++) {
               // One early report out of 8000 fails; the successes after it must not overwrite its
               // error.
               RuveDodError error = (t == 2 && piece == 7) ? RUVEDOD_NOSPACE : RUVEDOD_SUCCESS;
               DiskLinkIOCompletionDone(&completion, 512, error);
            }
         });
      }
      go.store(true);
      for (std::thread &thread : threads) {
         thread.join();
      }
      EXPECT_EQ(1, outcome.calls.load());
      EXPECT_EQ(RUVEDOD_NOSPACE, outcome.error.load());
      EXPECT_EQ(0u, completion.bytesRemaining);
   }
}

} // namespace
