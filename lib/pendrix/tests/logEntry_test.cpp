/*
 * The C entry points Log, Warning and Panic.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include "pendrix/captureSink.h"
#include "pendrix/logManager.h"
#include "pendrix/pendrixFormat.h"

namespace {

using namespace Pendrix::Service;

// Drives the C logging calls and checks what reaches the sinks, what the printf formatter returns
// and what a panic leaves on standard error. The fixture saves the default logger's level before a
// test and puts it back afterwards, so its tests may change that shared level. The panic test
// stands outside the fixture: its statements run in child processes, so the sinks it swaps there
// stay unchanged in this process.
class LogEntryTest : public testing::Test {
protected:
   void SetUp() override { mSavedLevel = Logger::sDefaultLogger->GetLevel(); }
   void TearDown() override { Logger::sDefaultLogger->SetLevel(mSavedLevel); }

   int32_t mSavedLevel = 0;
};

TEST_F(LogEntryTest, LogAndWarningWriteAtTheirLevelsOnTheDefaultLogger)
{
   struct Case {
      int32_t defaultLevel;
      std::vector<std::string> expected;
   };
   // The limit is inclusive: a logger set to kLogWarning still writes warnings, and one step lower
   // silences both calls.
   const Case cases[] = {
      {kLogWarning - 1, {}},
      {kLogWarning, {"warning 2 %1"}},
      {kLogInfo, {"log one", "warning 2 %1"}},
   };
   for (const Case &c : cases) {
      Logger::sDefaultLogger->SetLevel(c.defaultLevel);
      ScopedLogCapture capture;
      Log("log %s\n", "one");
      Warning("warning %d %%1\n", 2); /* the printf result is not formatted again */
      EXPECT_EQ(capture->GetLines("default"), c.expected) << c.defaultLevel;
      for (const LogRecord &record : capture->GetRecords()) {
         EXPECT_EQ(record.level, record.text.starts_with("log") ? kLogInfo : kLogWarning);
      }
   }
}

// The attribute sits on a separate declaration because GCC rejects it in this place on a
// definition. It makes the compiler check the arguments against the format.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   // The text is kept in a local so that va_end runs before the return.
   std::string text = PendrixFormatV(fmt, args);
   va_end(args);
   return text;
}

TEST_F(LogEntryTest, FormatsPrintfStyle)
{
   // %05.1f rounds 3.14159 to 3.1 and fills it with zeros to five characters, 003.1.
   EXPECT_EQ(Format("%s:%d %05.1f %x", "file", 12, 3.14159, 255u), "file:12 003.1 ff");
   EXPECT_EQ(Format("%s", ""), "");
   const std::string big(5000, 'y');
   EXPECT_EQ(Format("<%s>", big.c_str()), "<" + big + ">");
}

/* Shows on standard error what reached the sinks, so a death test can see it. */
class EchoSink : public LogSink {
public:
   void Write(const LogRecord &r) override
   {
      fprintf(stderr, "logged %d [%s] %s\n", r.level, r.loggerName.c_str(), r.text.c_str());
   }
};

TEST(LogEntryDeathTest, PanicLogsWritesToStderrAndAborts)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The $ ties the match to the end of the output, so nothing may follow the message. The start
   // is left open.
   EXPECT_DEATH(Panic("VERIFY %s:%d\n", "misc/dictionary", 417), "VERIFY misc/dictionary:417\n$");
   // With EchoSink as the replacement for the default sink, the output has two parts: the record,
   // whose line break was dropped before EchoSink added its own, then the message written directly
   // to standard error. The ^ rules out anything before the record.
   EXPECT_DEATH(
      {
         LogManager::RemoveSink(LogManager::GetDefaultSink());
         LogManager::AddSink(Pendrix::Ref<LogSink>(new EchoSink()));
         Panic("Unrecoverable memory allocation failure\n");
      },
      "^logged 1 \\[default\\] Unrecoverable memory allocation failure\n"
      "Unrecoverable memory allocation failure\n$");
}

} // namespace
