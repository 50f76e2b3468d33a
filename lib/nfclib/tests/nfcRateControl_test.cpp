/*
 * The send-rate limiter's window: the rate over the last sends and the limit that applies.
 */
#include <gtest/gtest.h>

#include "nfclib/nfcRateControl.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"

namespace {

constexpr uint64_t kSecond = 1000000;

TEST(NfcRateControl, RateIsMegabitsOverTheWindowSpan)
{
   NfcRateControl rc{};
   NfcRateControlStart(&rc, 10 * kSecond);
   EXPECT_EQ(NfcRateControlRate(&rc), 0u); /* empty window */
   NfcRateControlAccount(&rc, 1000000, 11 * kSecond);
   EXPECT_EQ(NfcRateControlRate(&rc), 8u);
   NfcRateControlAccount(&rc, 1000000, 12 * kSecond);
   EXPECT_EQ(NfcRateControlRate(&rc), 8u);

   /* Sixteen empty slots push every send out of the window. */
   for (int i = 0; i < 16; i++) {
      NfcRateControlAccount(&rc, 0, (13 + i) * kSecond);
   }
   EXPECT_EQ(rc.windowBytes, 0u);
   EXPECT_EQ(NfcRateControlRate(&rc), 0u);
}

TEST(NfcRateControl, ServerSessionsHonourTheSmallerSecondLimit)
{
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   NfcRateControl_Enable(session, 100);
   EXPECT_EQ(NfcRateControlLimit(session), 100u);
   NfcRateControl_SetSecondLimit(session, 40);
   session->type = NFC_SESSION_SERVER;
   EXPECT_EQ(NfcRateControlLimit(session), 40u);
   session->type = NFC_SESSION_CLIENT;
   EXPECT_EQ(NfcRateControlLimit(session), 100u);
   session->type = NFC_SESSION_SERVER;
   NfcRateControl_Enable(session, 0);
   EXPECT_FALSE(session->rateControl.enabled);
   EXPECT_EQ(NfcRateControlLimit(session), 40u);
   Nfc_CloseSession(session);
}

} // namespace
