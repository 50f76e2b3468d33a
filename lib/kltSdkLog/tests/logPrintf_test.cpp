/*
 * LogPrintf: the level rules against the default logger and the cut of a long text on a
 * UTF-8 boundary.
 */
#include <gtest/gtest.h>

#include <string>

#include "kltSdkLog/logPrintf.h"
#include "pendrix/captureSink.h"
#include "pendrix/logger.h"

namespace {

class LogPrintf : public testing::Test {
protected:
   void SetUp() override { mSaved = Pendrix::Service::Logger::sDefaultLogger->GetLevel(); }
   void TearDown() override { Pendrix::Service::Logger::sDefaultLogger->SetLevel(mSaved); }
   void SetDefaultLevel(int32_t level) { Pendrix::Service::Logger::sDefaultLogger->SetLevel(level); }

   Pendrix::Service::ScopedLogCapture mCapture;

private:
   int32_t mSaved = 0;
};

TEST_F(LogPrintf, LevelsOutsideTheRangeBecomeSix)
{
   SetDefaultLevel(7);
   for (int32_t level : {0, 8, -1}) {
      mCapture->Clear();
      KltSdkClient::LogPrintf(level, "disk %s at %I64u\n", "a.tvdk", static_cast<uint64_t>(512));
      const auto records = mCapture->GetRecords();
      ASSERT_EQ(records.size(), 1u) << level;
      EXPECT_EQ(records[0].level, 6) << level;
      EXPECT_EQ(records[0].text, "disk a.tvdk at 512") << level;
   }
}

TEST_F(LogPrintf, WrittenOnlyUpToTheDefaultLoggersLevel)
{
   SetDefaultLevel(6);
   KltSdkClient::LogPrintf(7, "trivia");
   KltSdkClient::LogPrintf(6, "verbose");
   SetDefaultLevel(7);
   KltSdkClient::LogPrintf(7, "trivia now");
   EXPECT_EQ(mCapture->GetLines(), (std::vector<std::string>{"verbose", "trivia now"}));
}

TEST_F(LogPrintf, LongTextIsCutAfterAWholeCharacter)
{
   SetDefaultLevel(5);
   /* "a" then two-byte characters: the first 1,023 bytes end on a whole character. */
   std::string text = "a";
   for (int i = 0; i < 600; i++) {
      text += "\xc3\xa9";
   }
   KltSdkClient::LogPrintf(5, "%s", text.c_str());
   const auto lines = mCapture->GetLines();
   ASSERT_EQ(lines.size(), 1u);
   EXPECT_EQ(lines[0].size(), 1023u);
   EXPECT_EQ(lines[0], text.substr(0, 1023));

   /* Without the "a" the 1,023rd byte would be the first half of a character. */
   mCapture->Clear();
   KltSdkClient::LogPrintf(5, "%s", text.substr(1).c_str());
   ASSERT_EQ(mCapture->GetLines().size(), 1u);
   EXPECT_EQ(mCapture->GetLines()[0].size(), 1022u);
   EXPECT_EQ(mCapture->GetLines()[0], text.substr(1, 1022));
}

} // namespace
