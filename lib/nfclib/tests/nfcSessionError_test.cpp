/*
 * The session's last-error record.
 */
#include "nfclib/nfcSessionError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nfclib/nfcSession.h"
#include "support/nfcFakePeer.h"

namespace {

// Checks how an error code and up to two details become the session's last-error text: the
// sentence for the code, then " -- " and the first detail, then ": " and the second. A second
// detail is dropped when the first is null or empty, and a code with no sentence of its own reads
// "UNKNOWN". Details holding percent signs must come out unchanged, so they may not be used as a
// format.
TEST(NfcSessionErrorTest, TextIsComposedFromTheCodeAndItsDetails) {
   struct {
      uint32_t code;
      const char *detail;
      const char *second;
      const char *text;
   } cases[] = {
      {3, "Failed to receive requested message", "Unexpected EOF",
       "The operation experienced a network error -- Failed to receive requested message: "
       "Unexpected EOF"},
      {1, "secrets don't match", nullptr, "The handshake failed -- secrets don't match"},
      {1, "secrets don't match", "", "The handshake failed -- secrets don't match"},
      {8, "", "ignored without a first detail", "The session encountered an error"},
      {8, nullptr, nullptr, "The session encountered an error"},
      {99, "x", nullptr, "UNKNOWN -- x"},
      {2, "100% sure %s", "%n", "The request is not valid -- 100% sure %s: %n"},
   };
   // One session serves all the cases, so each call must fully replace the text of the one before.
   NfcTest::FakePeer peer;
   for (const auto &c : cases) {
      EXPECT_EQ(NfcSetSessionError(peer.Session(), c.code, c.detail, c.second), c.code);
      EXPECT_EQ(peer.Session()->lastError, c.code);
      EXPECT_STREQ(peer.Session()->lastErrorText, c.text);
   }
}

TEST(NfcSessionErrorTest, LongDetailsAreCutToTheField) {
   NfcTest::FakePeer peer;
   std::string detail(300, 'd');
   NfcSetSessionError(peer.Session(), 3, detail.c_str(), "tail");
   // The 300-character detail overflows the field, which keeps its last byte for the terminator;
   // the front of the text survives the cut.
   EXPECT_EQ(strlen(peer.Session()->lastErrorText), NFC_LAST_ERROR_TEXT_SIZE - 1);
   EXPECT_EQ(std::string(peer.Session()->lastErrorText).rfind("The operation experienced", 0), 0u);
   EXPECT_EQ(NfcSetSessionError(nullptr, 5, "no session", nullptr), NFC_NO_MEMORY);
}

} // namespace
