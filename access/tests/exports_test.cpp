/*
 * The exported functions in this process: the release functions and error readers accept
 * null. The session queries are tested on real sessions (diskQueriesSession_test.cpp).
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"

namespace {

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
