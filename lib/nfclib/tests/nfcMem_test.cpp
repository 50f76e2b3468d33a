/*
 * NFC memory quota: caps, session counts and peaks, the stream sub-quota and the allocators.
 */
#include "nfclib/nfcMem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/captureSink.h"
#include "support/nfcFakePeer.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

// The quota counters belong to the process, not to a session, so each test must return what it
// reserves. SetUp and TearDown both check for zero, which ties a leak to the test that caused it.
class NfcMemTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The small round caps make the sums in the tests easy to follow; the stream cap of 300000
      // lies inside the total of 1000000.
      NfcMemSetLimits(1000000, 300000);
      previousLevel = Nfc_SetLogLevel(NFC_LOG_ERROR);
      ASSERT_EQ(NfcMemGetInUse(), 0u);
   }
   void TearDown() override
   {
      EXPECT_EQ(NfcMemGetInUse(), 0u);
      EXPECT_EQ(NfcMemGetStreamInUse(), 0u);
      NfcMemSetLimits(NFC_DEFAULT_MEM_MAX, NFC_DEFAULT_STREAM_MEM_MAX);
      Nfc_SetLogLevel(previousLevel);
   }

   NfcTest::FakePeer peer;
   int32_t previousLevel = 0;
};

// 900000 + 200000 would be 1100000, so the second call must leave both the process count and the
// session count at 900000. The capture starts after the first reservation and holds just the
// refusal.
TEST_F(NfcMemTest, AReservationPastTheCapIsRefusedAndUndone) {
   NfcSession *s = peer.Session();
   ASSERT_EQ(NfcCheckAndReserveMem(s, 900000), NFC_SUCCESS);
   ScopedLogCapture capture;
   EXPECT_EQ(NfcCheckAndReserveMem(s, 200000), NFC_NO_MEMORY);
   EXPECT_EQ(NfcMemGetInUse(), 900000u);
   EXPECT_EQ(s->reservedBytes, 900000u);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]NfcCheckAndReserveMem: Cannot allocate any more memory as NFC is already using "
      "900000 and allocating 200000 will make it more than the maximum allocated: 1000000. "
      "Please close some sessions and try again"});
   EXPECT_EQ(NfcCheckAndReserveMem(s, 100000), NFC_SUCCESS); /* exactly at the cap */
   // One release covers the two reservations of 900000 and 100000, because the counters keep sums
   // and not single blocks.
   NfcUnreserveMem(s, 1000000);
   EXPECT_EQ(s->reservedBytes, 0u);
   // The peak is 1000000 and not 1100000: a refused attempt does not enter the session's peak.
   EXPECT_EQ(s->peakBytes, 1000000u);
}

// A single size above the cap is refused with its own message, different from the one for a sum
// that passes the cap. The largest 32-bit size takes the same refusal.
TEST_F(NfcMemTest, AReservationLargerThanTheCapNeverTouchesTheCounter) {
   ScopedLogCapture capture;
   EXPECT_EQ(NfcCheckAndReserveMem(peer.Session(), 1000001), NFC_NO_MEMORY);
   EXPECT_EQ(NfcCheckAndReserveMem(peer.Session(), 0xFFFFFFFFu), NFC_NO_MEMORY);
   EXPECT_EQ(NfcMemGetInUse(), 0u);
   EXPECT_EQ(capture->GetLines()[0],
             "[NFC ERROR]NfcCheckAndReserveMem: Cannot allocate memory of size 1000001 because it "
             "will increase the memory beyond the maximum allocated memory for NFC");
}

// A stream reservation has to pass two caps and is counted in both. The test refuses it first for
// the stream cap and then for the total cap, and checks that neither refusal leaves a trace in the
// process or session counts.
TEST_F(NfcMemTest, StreamReservationsCountInBothQuotas) {
   NfcSession *s = peer.Session();
   ASSERT_EQ(NfcReserveStreamMem(s, 200000), NFC_SUCCESS);
   EXPECT_EQ(NfcMemGetInUse(), 200000u);
   EXPECT_EQ(NfcMemGetStreamInUse(), 200000u);

   ScopedLogCapture capture;
   /* Fits the total cap, not the stream cap: both additions are undone. */
   EXPECT_EQ(NfcReserveStreamMem(s, 200000), NFC_NO_MEMORY);
   EXPECT_EQ(NfcMemGetInUse(), 200000u);
   EXPECT_EQ(NfcMemGetStreamInUse(), 200000u);
   EXPECT_EQ(s->reservedBytes, 200000u);
   EXPECT_EQ(s->reservedStreamBytes, 200000u);
   EXPECT_EQ(NfcReserveStreamMem(s, 300001), NFC_NO_MEMORY); /* above the stream cap alone */
   EXPECT_EQ(NfcMemGetStreamInUse(), 200000u);

   /* Plain reservations use the rest of the total cap. */
   EXPECT_EQ(NfcCheckAndReserveMem(s, 800000), NFC_SUCCESS);
   // The total now stands at 200000 + 800000 = 1000000, so even one byte is refused although the
   // stream cap still has 100000 to spare.
   EXPECT_EQ(NfcReserveStreamMem(s, 1), NFC_NO_MEMORY);
   NfcUnreserveMem(s, 800000);

   // One stream release lowers both counts, so no separate NfcUnreserveMem call may follow for the
   // same bytes.
   NfcUnreserveStreamMem(s, 200000);
   EXPECT_EQ(s->reservedBytes, 0u);
   EXPECT_EQ(s->reservedStreamBytes, 0u);
   EXPECT_EQ(s->peakStreamBytes, 200000u);
   EXPECT_EQ(s->peakBytes, 1000000u);
}

// The allocators reserve before they hand out a block, and NfcFreeMem returns the size its caller
// passes. The caller must keep that size, which is why NfcCallocMsgBuf reports its product, 16 *
// 64 = 1024, through total.
TEST_F(NfcMemTest, AllocatorsReserveAndFreeReturns) {
   NfcSession *s = peer.Session();
   void *block = NfcMallocMem(s, 4096);
   ASSERT_NE(block, nullptr);
   EXPECT_EQ(NfcMemGetInUse(), 4096u);

   uint32_t total = 0;
   uint8_t *zeroed = static_cast<uint8_t *>(NfcCallocMsgBuf(s, 16, 64, &total));
   ASSERT_NE(zeroed, nullptr);
   EXPECT_EQ(total, 1024u);
   EXPECT_EQ(std::vector<uint8_t>(zeroed, zeroed + total), std::vector<uint8_t>(1024, 0));
   EXPECT_EQ(s->reservedBytes, 4096u + 1024u);

   NfcFreeMem(s, block, 4096);
   NfcFreeMem(s, zeroed, total);
   // If the 777 bytes were released for a null buffer, the counts would no longer match the two
   // real blocks and the zero checks below would fail.
   NfcFreeMem(s, nullptr, 777); /* nothing comes back for no buffer */
   EXPECT_EQ(NfcMemGetInUse(), 0u);
   EXPECT_EQ(s->reservedBytes, 0u);
}

TEST_F(NfcMemTest, RefusedAllocationsLeaveNothingReserved) {
   ScopedLogCapture capture;
   EXPECT_EQ(NfcMallocMem(peer.Session(), 1000001), nullptr);
   uint32_t total = 5;
   // 0x10000 * 0x10001 is 2^32 + 65536. Cut to 32 bits it would be 65536, which fits under the
   // cap, so the overflow has to be caught before the reservation.
   EXPECT_EQ(NfcCallocMsgBuf(peer.Session(), 0x10000, 0x10001, &total), nullptr); /* overflow */
   // This product, 1001000, does not overflow but lies above the cap. The output total keeps its
   // old value of 5 after both refusals.
   EXPECT_EQ(NfcCallocMsgBuf(peer.Session(), 1000, 1001, &total), nullptr);
   EXPECT_EQ(total, 5u);
   EXPECT_EQ(NfcMemGetInUse(), 0u);
   // The refused malloc writes a line of its own after the one from the refused reservation, hence
   // index 1.
   EXPECT_EQ(capture->GetLines()[1], "[NFC ERROR]Couldn't reserve memory for size 1000001");
}

// The block comes from plain malloc with nothing reserved, and TearDown still expects zero, so
// this helper must leave the quota alone.
TEST_F(NfcMemTest, FreeAndClear) {
   void *block = malloc(10);
   EXPECT_EQ(NfcFreeAndClear(&block), 0);
   EXPECT_EQ(block, nullptr);
}

} // namespace
