/*
 * Session state names and transition checks.
 */
#include "nfclib/nfcState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"

namespace {

// Covers the state names, the table of allowed transitions and the setter that applies it.
// NfcCheckIfLegalTransition only answers and logs, while NfcSetState stores the new state when the
// change is legal and otherwise leaves the old one. State numbers outside the sixteen known ones
// get a fixed name and are refused both as source and as destination.
TEST(NfcStateTest, NamesOfTheSixteenStates) {
   EXPECT_STREQ(Nfc_SessionStateName(NFC_IDLE), "NFC_IDLE");
   EXPECT_STREQ(Nfc_SessionStateName(NFC_STREAM_FILE_INFO), "NFC_STREAM_FILE_INFO");
   EXPECT_STREQ(Nfc_SessionStateName(NFC_FSSRVR_SYNCING), "NFC_FSSRVR_SYNCING");
   EXPECT_STREQ(Nfc_SessionStateName(NFC_AIO_SESSION), "NFC_AIO_SESSION");
   EXPECT_STREQ(Nfc_SessionStateName(16), "Unrecognized NFC state");
   EXPECT_STREQ(Nfc_SessionStateName(0xFFFFFFFFu), "Unrecognized NFC state");
}

TEST(NfcStateTest, TransitionsFollowTheTable) {
   // The table is not symmetric in general: a session may go from idle to NFC_AIO_SESSION and
   // back, but NFC_FSSRVR_SENDING returns only to ready here and may not go straight to
   // NFC_FSSRVR_DDB.
   struct {
      uint32_t from;
      uint32_t to;
      bool legal;
   } cases[] = {
      {NFC_AIO_SESSION, NFC_IDLE, true},        /* clean-up of an asynchronous session */
      {NFC_FSSRVR_DDB, NFC_IDLE, true},
      {NFC_IDLE, NFC_AIO_SESSION, true},
      {NFC_FSSRVR_READY, NFC_FSSRVR_SENDING, true},
      {NFC_FSSRVR_SENDING, NFC_FSSRVR_READY, true},
      {NFC_FSSRVR_SENDING, NFC_FSSRVR_DDB, false},
      {NFC_IDLE, NFC_STREAM_SENDING, false},
      {NFC_AIO_SESSION, NFC_FSSRVR_READY, false},
      {17, NFC_IDLE, false},
      {NFC_IDLE, 20, false},
   };
   // The refused rows would each log an error, so logging is switched off for the loop.
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_NONE);
   for (const auto &c : cases) {
      EXPECT_EQ(NfcCheckIfLegalTransition(c.from, c.to), c.legal) << c.from << "->" << c.to;
   }
   Nfc_SetLogLevel(previous);
}

TEST(NfcStateTest, SetStateStoresOnlyLegalChangesAndLogsRefusals) {
   Pendrix::Service::ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_ERROR);
   uint32_t state = NFC_AIO_SESSION;
   EXPECT_FALSE(NfcSetState(&state, NFC_FSSRVR_DDB));
   // The refused change must leave the state alone, since the next call starts from
   // NFC_AIO_SESSION.
   EXPECT_EQ(state, NFC_AIO_SESSION);
   EXPECT_TRUE(NfcSetState(&state, NFC_IDLE));
   EXPECT_EQ(state, NFC_IDLE);
   EXPECT_FALSE(NfcSetState(&state, 42));
   Nfc_SetLogLevel(previous);
   std::vector<std::string> lines = capture->GetLines();
   // The two refusals are at positions 1 and 2, next to each other, so the legal change made
   // between them logged nothing. The level is restored before the lines are read, and whatever
   // that logs is counted too.
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[1], "[NFC ERROR]NfcCheckIfLegalTransition: Invalid NFC state transition "
                       "requested: source state: NFC_AIO_SESSION, destination state: "
                       "NFC_FSSRVR_DDB");
   EXPECT_EQ(lines[2], "[NFC ERROR]NfcCheckIfLegalTransition: Invalid NFC state transition "
                       "requested: source state: NFC_IDLE, destination state: Unrecognized NFC "
                       "state");
}

} // namespace
