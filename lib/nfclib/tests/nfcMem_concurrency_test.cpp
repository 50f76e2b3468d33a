/*
 * Racing reservations against one cap: whatever the interleaving, the reservations that pass
 * never hold more than the cap together, and every refusal is undone.
 */
#include "nfclib/nfcMem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"

namespace {

// Eight threads compete for room for three blocks: 3 * 300 = 900 fits under 1000, a fourth would
// make 1200. The null session leaves just the process-wide counters in play, and every third round
// takes the stream path so both kinds of reservation race each other.
TEST(NfcMemConcurrencyTest, RacingReservationsNeverPassTheCap) {
   constexpr uint32_t kCap = 1000;
   constexpr uint32_t kSize = 300;
   // Both caps are equal, so the stream cap is no tighter than the total cap that the test is
   // about.
   NfcMemSetLimits(kCap, kCap);
   // Refusals are expected in large numbers here, and each would otherwise write an error line.
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_NONE);
   std::atomic<uint32_t> held{0};
   std::atomic<bool> overCap{false};
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 20000; i++) {
            bool stream = i % 3 == 0;
            NfcErrorCode result = stream ? NfcReserveStreamMem(nullptr, kSize)
                                         : NfcCheckAndReserveMem(nullptr, kSize);
            if (result != NFC_SUCCESS) {
               continue;
            }
            // The test's own tally goes up after a reservation has passed and down before it is
            // returned. It therefore never exceeds what the quota has granted, and a value above
            // the cap can only mean that too much was granted.
            if (held.fetch_add(kSize) + kSize > kCap) {
               overCap = true;
            }
            held.fetch_sub(kSize);
            if (stream) {
               NfcUnreserveStreamMem(nullptr, kSize);
            } else {
               NfcUnreserveMem(nullptr, kSize);
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // The counters are read after the joins, when no reservation is in flight. A refusal that was
   // not undone would leave them above zero.
   EXPECT_FALSE(overCap);
   EXPECT_EQ(NfcMemGetInUse(), 0u);
   EXPECT_EQ(NfcMemGetStreamInUse(), 0u);
   NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
   Nfc_SetLogLevel(previous);
}

/*
 * One session's counts, as both loops of an asynchronous session move them: no update is lost
 * and the peaks never fall below a count that was reached.
 */
TEST(NfcMemConcurrencyTest, OneSessionsCountsAndPeaksSurviveRacingThreads) {
   constexpr uint32_t kSize = 4096;
   constexpr int kThreads = 8;
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < 20000; i++) {
            // Adding the thread number puts odd and even threads on opposite kinds in the same
            // round, so plain and stream updates of the session overlap.
            bool stream = (i + t) % 2 == 0;
            if (stream) {
               // A fatal assertion inside the lambda ends that thread's work alone; the other
               // threads and the checks after the join still run.
               ASSERT_EQ(NfcReserveStreamMem(session, kSize), NFC_SUCCESS);
               NfcUnreserveStreamMem(session, kSize);
            } else {
               ASSERT_EQ(NfcCheckAndReserveMem(session, kSize), NFC_SUCCESS);
               NfcUnreserveMem(session, kSize);
            }
         }
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   EXPECT_EQ(session->reservedBytes.load(), 0u);
   EXPECT_EQ(session->reservedStreamBytes.load(), 0u);
   EXPECT_GE(session->peakBytes.load(), kSize);
   // Each thread holds at most one block at a time, so eight threads can reach 8 * 4096 = 32768 at
   // the most. The lower bound of one block holds even if the threads never overlap.
   EXPECT_LE(session->peakBytes.load(), uint64_t{kThreads} * kSize);
   EXPECT_GE(session->peakStreamBytes.load(), kSize);
   EXPECT_LE(session->peakStreamBytes.load(), uint64_t{kThreads} * kSize);
   EXPECT_EQ(NfcMemGetInUse(), 0u);
   Nfc_CloseSession(session);
}

} // namespace
