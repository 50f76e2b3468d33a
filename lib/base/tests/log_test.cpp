/*
 * Checks the logging calls through a recording sink that formats each line into a shared vector,
 * whose levels and texts the tests then compare in call order. The sink and the channel bits
 * belong to the whole process, so the fixture empties the vector before a test and removes the
 * sink and clears the channels after it. Panic is tried in child processes, since it never
 * returns.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
   int level;
   std::string text;
};

std::vector<Seen> gSeen;

void RecordingSink(int level, const char *fmt, va_list args)
{
   char buffer[256];
   vsnprintf(buffer, sizeof buffer, fmt, args);
   gSeen.push_back({level, buffer});
}

/* The base tests link no runtime, so no sink is installed around them. */
class LogSinkTest : public ::testing::Test {
protected:
   void SetUp() override { gSeen.clear(); }
   void TearDown() override
   {
      Log_SetSink(nullptr);
      Log_ClearChannels();
   }
};

TEST_F(LogSinkTest, EachCallReachesTheSinkAtItsLevelWithItsArguments)
{
   Log_SetSink(RecordingSink);
   Log("a %d", 1);
   Warning("b %s", "two");
   // With the sink removed the next line has nowhere to go, so the count stays at two.
   Log_SetSink(nullptr);
   Log("dropped");
   ASSERT_EQ(gSeen.size(), 2u);
   EXPECT_EQ(gSeen[0].level, LOG_SINK_INFO);
   EXPECT_EQ(gSeen[0].text, "a 1");
   EXPECT_EQ(gSeen[1].level, LOG_SINK_WARNING);
   EXPECT_EQ(gSeen[1].text, "b two");
}

TEST_F(LogSinkTest, ChannelLinesPassOnlyOnceTheirChannelIsOn)
{
   Log_SetSink(RecordingSink);
   Log_Level(1544, "off %d", 1);
   Log_SetChannel(1544, true);
   Log_Level(1544, "on %d", 2);
   Log_Level(1545, "other %d", 3);
   // Out-of-range numbers must be rejected before they index the channel words: -1 lies below the
   // first channel, and the limit itself is one past the last.
   Log_Level(-1, "negative");
   Log_Level(LOG_CHANNEL_LIMIT, "beyond");
   Log_SetChannel(1544, false);
   Log_Level(1544, "off again");
   ASSERT_EQ(gSeen.size(), 1u);
   EXPECT_EQ(gSeen[0].level, LOG_SINK_VERBOSE);
   EXPECT_EQ(gSeen[0].text, "on 2");
}

TEST_F(LogSinkTest, ChannelSettingTextTurnsOnNumbersAndRanges)
{
   EXPECT_TRUE(Log_SetChannelsFromText(" 8, 18,1544 - 1557 ,7017"));
   for (int channel : {8, 18, 1544, 1550, 1557, 7017}) {
      EXPECT_TRUE(Log_IsChannelOn(channel)) << channel;
   }
   for (int channel : {0, 7, 9, 1543, 1558, 7021}) {
      EXPECT_FALSE(Log_IsChannelOn(channel)) << channel;
   }
   Log_ClearChannels();
   // Several of these begin with a valid 8 and fail later, at a trailing comma, a wrong separator
   // or an open range; 8192 is the first number out of range.
   for (const char *bad : {"x", "8,", "8;9", "9-8", "8-", "8192", "1-99999", ",8"}) {
      EXPECT_FALSE(Log_SetChannelsFromText(bad)) << bad;
   }
   EXPECT_FALSE(Log_SetChannelsFromText("7021, 12x"));
   EXPECT_FALSE(Log_IsChannelOn(7021)) << "a bad text changes nothing";
   EXPECT_TRUE(Log_SetChannelsFromText(nullptr));
   EXPECT_TRUE(Log_SetChannelsFromText(""));
   EXPECT_FALSE(Log_IsChannelOn(8));
}

void ReturningPanicSink(int, const char *, va_list) {}

TEST(LogPanicDeathTest, EndsTheProcessWhateverTheSink)
{
   /* A sink that returns from a panic does not keep the process alive. */
   EXPECT_DEATH(
      {
         Log_SetSink(ReturningPanicSink);
         Panic("stop %d", 7);
      },
      "");
   /* Without a sink the text is formatted and written to standard error with a line break. */
   EXPECT_DEATH(
      {
         Log_SetSink(nullptr);
         Panic("stop %d of %s", 7, "nine");
      },
      "^stop 7 of nine\n$");
}

} // namespace
