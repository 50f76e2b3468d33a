/*
 * Feature table by server version and the two version checks of session set-up.
 */
#include "nfclib/nfcFeature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/captureSink.h"
#include "support/nfcFakePeer.h"

namespace {

// Checks the lookup of a feature's minimum server version and the two checks that decide whether
// connection data and session parameters are sent. The session comes from a fake peer, and the
// tests write serverVersion into it directly instead of negotiating one. The last test also raises
// the shared log level and has to restore it.
TEST(NfcFeatureTest, MinimumVersionsByName) {
   struct {
      const char *name;
      // 2147483647 is the largest int32_t, so no smaller server version reaches it; empty and null
      // names get it too. Names match without regard to case, as the two spellings of
      // RESOURCE_POOL show.
      int32_t version;
   } cases[] = {
      {"ASYNCNFC", 2},       {"CONNECTION_INFO", 3}, {"ASYNCNFC_V2", 4},
      {"DISK_RECRYPT", 5},   {"IOFILTERS3", 5},      {"ABORTABLE", 6},
      {"RESOURCE_POOL", 7},  {"resource_pool", 7},   {"SwitchHost_Qorn", 7},
      {"FSSRVR_OBJSIZE", 8}, {"DIRECT_AIO_MGR", 9},  {"PMEM_DLC", 2147483647},
      {"ASYNCNFC_V3", 2147483647}, {"", 2147483647},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Nfc_FeatureMinServerVersion(c.name), c.version) << c.name;
   }
   EXPECT_EQ(Nfc_FeatureMinServerVersion(nullptr), 2147483647);
}

TEST(NfcFeatureTest, SetUpSendsConnectionDataFrom3AndSessionParamsFrom6) {
   NfcTest::FakePeer peer;
   NfcSession *session = peer.Session();
   struct {
      uint32_t version;
      bool connectionInfo;
      bool sessionParams;
   } cases[] = {{0, false, false}, {3, true, false}, {5, true, false}, {6, true, true}};
   // Versions 3 and 6 are the first that pass each check, and 5 is the last without session
   // parameters.
   for (const auto &c : cases) {
      session->serverVersion = c.version;
      EXPECT_EQ(IsVersionsCompatibleToSendConnectionInfo(session), c.connectionInfo) << c.version;
      EXPECT_EQ(IsVersionsCompatibleToSendSessionParams(session), c.sessionParams) << c.version;
   }
   EXPECT_FALSE(IsVersionsCompatibleToSendConnectionInfo(nullptr));
   EXPECT_EQ(NfcSessionServerVersion(nullptr), 0u);
}

TEST(NfcFeatureTest, VersionChecksLogAtInfoLevel) {
   NfcTest::FakePeer peer;
   peer.Session()->serverVersion = 6;
   Pendrix::Service::ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_INFO);
   IsVersionsCompatibleToSendConnectionInfo(peer.Session());
   IsVersionsCompatibleToSendSessionParams(peer.Session()); /* compatible: no line */
   peer.Session()->serverVersion = 4;
   IsVersionsCompatibleToSendSessionParams(peer.Session());
   // Restored before the assertion below, which leaves the test at once when it fails.
   Nfc_SetLogLevel(previous);
   std::vector<std::string> lines = capture->GetLines();
   // Two lines come from the connection check at version 6, which logs even when compatible, and
   // two from the session parameter check at version 4.
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[1], "[NFC INFO]IsVersionsCompatibleToSendConnectionInfo: Server version: 6 "
                       "version required for connection info: 3");
   EXPECT_EQ(lines[2], "[NFC INFO]IsVersionsCompatibleToSendSessionParams: Server version: 4 "
                       "version required for session params: 6");
}

} // namespace
