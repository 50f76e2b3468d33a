/*
 * Agent, session-type and operation-status names.
 */
#include "nfclib/nfcNames.h"

#include <gtest/gtest.h>

namespace {

// Checks the name lookups for agent types, session types and operation statuses against literal
// strings, and pins the fallback text for the first number past each of the two integer-indexed
// ranges: agent 2 gives "UNKNOWN", session type 3 gives "Unknown type".
TEST(NfcNamesTest, NamesAndTheirOutOfRangeAnswers) {
   EXPECT_STREQ(Nfc_AgentTypeName(NFC_QEL_AGENT), "NFC_QEL_AGENT");
   EXPECT_STREQ(Nfc_AgentTypeName(NFC_HOST_AGENT), "NFC_HOST_AGENT");
   EXPECT_STREQ(Nfc_AgentTypeName(2), "UNKNOWN");
   EXPECT_STREQ(Nfc_SessionTypeName(0), "server");
   EXPECT_STREQ(Nfc_SessionTypeName(1), "client");
   EXPECT_STREQ(Nfc_SessionTypeName(2), "local");
   EXPECT_STREQ(Nfc_SessionTypeName(3), "Unknown type");
   EXPECT_STREQ(Nfc_OpStatusName(nfcOpSuccess), "nfcOpSuccess");
   EXPECT_STREQ(Nfc_OpStatusName(nfcOpError), "nfcOpError");
   EXPECT_STREQ(Nfc_OpStatusName(nfcOpUnknown), "nfcOpUnknown");
}

} // namespace
