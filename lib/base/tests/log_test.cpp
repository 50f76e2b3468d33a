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
   void TearDown() override { Log_SetSink(nullptr); }
};

TEST_F(LogSinkTest, EachCallReachesTheSinkAtItsLevelWithItsArguments)
{
   Log_SetSink(RecordingSink);
   Log("a %d", 1);
   Warning("b %s", "two");
   Log_SetSink(nullptr);
   Log("dropped");
   ASSERT_EQ(gSeen.size(), 2u);
   EXPECT_EQ(gSeen[0].level, LOG_SINK_INFO);
   EXPECT_EQ(gSeen[0].text, "a 1");
   EXPECT_EQ(gSeen[1].level, LOG_SINK_WARNING);
   EXPECT_EQ(gSeen[1].text, "b two");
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
