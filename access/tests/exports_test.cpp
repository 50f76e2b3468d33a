/*
 * The exported functions in this process: the session queries fail with their error record
 * until their operations exist (sessions have tests of their own), the entry lines are
 * written before the lock, and the release functions and error readers accept null.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"

namespace {

const char kNotAvailable[] = "Operation is not available in this build.";

struct SessionCallCase {
   const char *name;
   /* Calls the export with the error argument; true when the result is null or false. */
   std::function<bool(GrixZylAccess_ErrorRecord **)> call;
   /* The entry line, or empty for the functions without one. */
   std::string entryLine;
};

GrixZylAccess_Session *const kSession = reinterpret_cast<GrixZylAccess_Session *>(0x10);

const SessionCallCase kSessionCalls[] = {
   {"GetNfcTicket",
    [](GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetNfcTicket(kSession, "[ds] vm/a.tvdk", 1, e) == nullptr;
    },
    "GrixZylAccess_GetNfcTicket: Get NFC ticket for [ds] vm/a.tvdk."},
   {"GetChangedDiskAreas",
    [](GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetChangedDiskAreas(kSession, nullptr, "[ds] vm/a.tvdk", "*", 0, e) ==
              nullptr;
    },
    ""},
   {"GetChangeId",
    [](GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetChangeId(kSession, nullptr, "[ds] vm/a.tvdk", e) == nullptr;
    },
    ""},
   {"GetFileName",
    [](GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_GetFileName(kSession, "[ds] vm/a.tvdk", e) == nullptr;
    },
    "GrixZylAccess_GetFileName: Get file name for [ds] vm/a.tvdk."},
   {"IsDiskEncrypted",
    [](GrixZylAccess_ErrorRecord **e) {
       return GrixZylAccess_IsDiskEncrypted(kSession, "[ds] vm/a.tvdk", e) == 0;
    },
    ""},
   {"HandleDiskCryptoKey",
    [](GrixZylAccess_ErrorRecord **e) {
       GrixZylAccess_HandleDiskCryptoKey(kSession, 0, "[ds] vm/a.tvdk", "esx1", "aa:bb", "tag", e);
       return true;
    },
    "GrixZylAccess_HandleDiskCryptoKey: Handle the key of disk [ds] vm/a.tvdk."},
   {"AllowZindle",
    [](GrixZylAccess_ErrorRecord **e) {
       GrixZylAccess_AllowZindle(kSession, "backup", 0, e);
       return true;
    },
    ""},
};

void PrintTo(const SessionCallCase &c, std::ostream *os)
{
   *os << c.name;
}

class SessionExport : public testing::TestWithParam<SessionCallCase> {};

TEST_P(SessionExport, FailsWithItsErrorRecordAfterItsEntryLine)
{
   const SessionCallCase &c = GetParam();
   Pendrix::Service::ScopedLogCapture capture;
   GrixZylAccess_ErrorRecord *error = nullptr;
   EXPECT_TRUE(c.call(&error));
   ASSERT_NE(error, nullptr);
   EXPECT_EQ(GrixZylAccess_GetYoxError(error), YOX_E_FAIL);
   EXPECT_STREQ(GrixZylAccess_GetErrorMessage(error), kNotAvailable);
   GrixZylAccess_FreeError(error);

   std::vector<std::string> expected;
   if (!c.entryLine.empty()) {
      expected.push_back(c.entryLine);
   }
   EXPECT_EQ(capture->GetLines(), expected);
}

TEST_P(SessionExport, NullErrorArgumentIsSafe)
{
   EXPECT_TRUE(GetParam().call(nullptr));
}

INSTANTIATE_TEST_SUITE_P(All, SessionExport, testing::ValuesIn(kSessionCalls),
                         [](const testing::TestParamInfo<SessionCallCase> &info) {
                            return std::string(info.param.name);
                         });

TEST(SessionExport, EntryLineIsWrittenAtLevelFive)
{
   Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   const int32_t saved = logger->GetLevel();
   Pendrix::Service::ScopedLogCapture capture;
   GrixZylAccess_ErrorRecord *error = nullptr;

   logger->SetLevel(4);
   EXPECT_EQ(GrixZylAccess_GetFileName(kSession, "a", &error), nullptr);
   GrixZylAccess_FreeError(error);
   EXPECT_TRUE(capture->GetLines().empty());

   logger->SetLevel(5);
   EXPECT_EQ(GrixZylAccess_GetFileName(kSession, "a", &error), nullptr);
   GrixZylAccess_FreeError(error);
   logger->SetLevel(saved);
   const auto records = capture->GetRecords();
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, 5);
   EXPECT_EQ(records[0].text, "GrixZylAccess_GetFileName: Get file name for a.");
}

TEST(ReleaseExports, AcceptNullAndOnlyTheThreeWithEntryLinesLog)
{
   Pendrix::Service::ScopedLogCapture capture;
   GrixZylAccess_FreeNfcTicket(nullptr);
   GrixZylAccess_FreeChangedDiskAreas(nullptr);
   GrixZylAccess_FreeChangeId(nullptr);
   GrixZylAccess_FreeFileName(nullptr);
   GrixZylAccess_FreeKLTAboutInfo(nullptr);
   GrixZylAccess_FreeOzuPushEndpointUrl(nullptr);
   GrixZylAccess_FreeError(nullptr);
   GrixZylAccess_StopSession(nullptr);
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
                                     "GrixZylAccess_FreeNfcTicket: Free NFC Ticket.",
                                     "GrixZylAccess_FreeFileName: Free FileName.",
                                     "GrixZylAccess_FreeKLTAboutInfo: Free KLT AboutInfo.",
                                  }));
}

TEST(ErrorReaders, NullRecordReadsAsNoError)
{
   EXPECT_STREQ(GrixZylAccess_GetErrorMessage(nullptr), "");
   EXPECT_EQ(GrixZylAccess_GetYoxError(nullptr), 0u);
}

} // namespace
