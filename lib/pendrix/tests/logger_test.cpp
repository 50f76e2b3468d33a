/*
 * Loggers: level filtering, level names, child loggers, levels set by name, the logger list
 * and the default sink.
 */
#include "pendrix/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pendrix/captureSink.h"
#include "pendrix/logManager.h"

namespace {

using namespace Pendrix;
using namespace Pendrix::Service;

/* A child of the default logger named after the running test, so tests never share one. */
Ref<Logger> TestLogger(const std::string &suffix = "")
{
   // GoogleTest gives null here when no test is running, so TestLogger may be called only from
   // within a test. In LevelNamesRoundTrip the name would be "test.LevelNamesRoundTrip" plus the
   // suffix.
   const auto *info = testing::UnitTest::GetInstance()->current_test_info();
   return Logger::sDefaultLogger->CreateLogger(std::string("test.") + info->name() + suffix);
}

TEST(LoggerTest, WritesOnlyLinesAtOrBelowItsLevel)
{
   Ref<Logger> logger = TestLogger();
   for (int32_t loggerLevel = 0; loggerLevel <= 8; loggerLevel++) {
      SCOPED_TRACE(loggerLevel);
      logger->SetLevel(loggerLevel);
      // A new capture for each logger level starts empty, so lines from the previous round are not
      // counted again.
      ScopedLogCapture capture;
      for (int32_t lineLevel = kLogPanic; lineLevel <= kLogTrivia; lineLevel++) {
         logger->Log(lineLevel, "line %1", lineLevel);
      }
      std::vector<std::string> expected;
      // The cap at 7 matters for logger level 8, since no line is sent above kLogTrivia.
      for (int32_t lineLevel = kLogPanic; lineLevel <= std::min(loggerLevel, 7); lineLevel++) {
         expected.push_back("line " + std::to_string(lineLevel));
      }
      EXPECT_EQ(capture->GetLines(), expected);
      for (const LogRecord &record : capture->GetRecords()) {
         EXPECT_EQ(record.loggerName, logger->GetName());
         EXPECT_EQ(record.text, "line " + std::to_string(record.level));
      }
   }
}

TEST(LoggerTest, DropsOneTrailingLineBreak)
{
   Ref<Logger> logger = TestLogger();
   logger->SetLevel(kLogTrivia);
   ScopedLogCapture capture;
   logger->Log(kLogInfo, "%1: Get KLT AboutInfo.\n", "GrixZylAccess_GetKLTAboutInfo");
   // Just the last break goes, so "two\n\n" keeps one. An empty text still produces a record.
   logger->LogText(kLogInfo, "two\n\n");
   logger->LogText(kLogInfo, "");
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"GrixZylAccess_GetKLTAboutInfo: Get KLT AboutInfo.", "two\n", ""}));
}

TEST(LoggerTest, LevelNamesRoundTrip)
{
   // The seven named levels map both ways. Numbers outside them become plain decimal text, and
   // that text, even "-3", is read back as the same number.
   const std::pair<int32_t, const char *> names[] = {
      {1, "panic"}, {2, "error"}, {3, "warning"}, {4, "notice"},
      {5, "info"},  {6, "verbose"}, {7, "trivia"}, {0, "0"}, {8, "8"}, {-3, "-3"},
   };
   for (const auto &[level, name] : names) {
      EXPECT_EQ(Logger::GetLevelByName(level), name);
      EXPECT_EQ(Logger::GetLevelFromName(name), level) << name;
   }
   // A name must match in full and in lower case. Numbers may have no leading blank or trailing
   // letters, and a bad name gives an empty optional instead of some default level.
   for (const char *bad : {"", "Info", "loud", "5x", " 5"}) {
      EXPECT_FALSE(Logger::GetLevelFromName(bad).has_value()) << bad;
   }
}

TEST(LoggerTest, ChildLoggersAreNamedOnceAndStartAtTheParentsLevel)
{
   Ref<Logger> parent = TestLogger();
   parent->SetLevel(kLogNotice);
   // The parent's level is set before this call because the child copies it at creation and does
   // not follow it later.
   Ref<Logger> child = parent->CreateLogger(parent->GetName() + ":child");
   EXPECT_EQ(child->GetName(), parent->GetName() + ":child");
   EXPECT_EQ(child->GetParent(), parent.get());
   EXPECT_EQ(child->GetLevel(), kLogNotice);

   child->SetLevel(kLogTrivia);
   EXPECT_EQ(parent->GetLevel(), kLogNotice) << "levels are the logger's own after creation";
   // Asking for a name that exists returns the same logger, not a second one.
   EXPECT_EQ(parent->CreateLogger(child->GetName()), child);
   EXPECT_EQ(LogManager::GetLogger(child->GetName()), child);
   // A plain lookup of an unknown name gives an empty reference, where CreateLogger would make the
   // logger.
   EXPECT_FALSE(LogManager::GetLogger("test.no such logger"));
}

TEST(LoggerTest, SetLogLevelByNameFiltersPerLogger)
{
   // Both loggers belong to one test, so the suffix is what keeps their names apart.
   Ref<Logger> a = TestLogger(".a");
   Ref<Logger> b = TestLogger(".b");
   a->SetLevel(kLogTrivia);
   b->SetLevel(kLogTrivia);
   ASSERT_TRUE(LogManager::SetLogLevel(a->GetName(), "warning", false));
   EXPECT_EQ(a->GetLevel(), kLogWarning);

   ScopedLogCapture capture;
   for (const Ref<Logger> &logger : {a, b}) {
      logger->Log(kLogWarning, "%1 warns", logger->GetName());
      logger->Log(kLogInfo, "%1 informs", logger->GetName());
   }
   EXPECT_EQ(capture->GetLines(a->GetName()), std::vector<std::string>{a->GetName() + " warns"});
   EXPECT_EQ(capture->GetLines(b->GetName()),
             (std::vector<std::string>{b->GetName() + " warns", b->GetName() + " informs"}));

   // An unknown logger and an unknown level name are both reported as false, and the failed call
   // leaves the level at the warning set earlier.
   EXPECT_FALSE(LogManager::SetLogLevel("test.no such logger", "info", false));
   EXPECT_FALSE(LogManager::SetLogLevel(a->GetName(), "loud", false));
   EXPECT_EQ(a->GetLevel(), kLogWarning);
}

TEST(LoggerTest, SetLogLevelWithChildrenReachesEveryDescendant)
{
   Ref<Logger> parent = TestLogger();
   Ref<Logger> child = parent->CreateLogger(parent->GetName() + ".child");
   // The name does not contain the child's name, and the sibling's name does begin with the
   // parent's. The levels expected below therefore show that descent follows the parent links made
   // by CreateLogger, not the spelling of names.
   Ref<Logger> grandchild = child->CreateLogger(parent->GetName() + ".grandchild");
   Ref<Logger> sibling = TestLogger(".sibling");
   for (const Ref<Logger> &logger : {parent, child, grandchild, sibling}) {
      logger->SetLevel(kLogInfo);
   }

   // With false the change stops at the named logger. With true, further down, it also reaches
   // loggers two steps below.
   ASSERT_TRUE(LogManager::SetLogLevel(parent->GetName(), "error", false));
   EXPECT_EQ(parent->GetLevel(), kLogError);
   EXPECT_EQ(child->GetLevel(), kLogInfo);

   ASSERT_TRUE(LogManager::SetLogLevel(parent->GetName(), "trivia", true));
   EXPECT_EQ(parent->GetLevel(), kLogTrivia);
   EXPECT_EQ(child->GetLevel(), kLogTrivia);
   EXPECT_EQ(grandchild->GetLevel(), kLogTrivia);
   EXPECT_EQ(sibling->GetLevel(), kLogInfo);
}

TEST(LoggerTest, GetLoggersListsByPrefix)
{
   Ref<Logger> a = TestLogger(".a");
   Ref<Logger> b = TestLogger(".b");
   // This repeats the test's own name as TestLogger builds it, so renaming the test means changing
   // this string too. The comparison is exact: another logger with this prefix would make it fail.
   const std::string prefix = "test.GetLoggersListsByPrefix";
   EXPECT_EQ(LogManager::GetLoggers(prefix), (std::vector<std::string>{a->GetName(), b->GetName()}));
   EXPECT_EQ(LogManager::GetLoggers(prefix + ".b"), std::vector<std::string>{b->GetName()});
   EXPECT_TRUE(LogManager::GetLoggers("test.none such").empty());

   // An empty prefix lists all loggers. Others may exist in the process, so the check is for
   // presence and not for an exact list.
   const std::vector<std::string> all = LogManager::GetLoggers("");
   for (const std::string &name : {std::string("default"), a->GetName(), b->GetName()}) {
      EXPECT_NE(std::find(all.begin(), all.end(), name), all.end()) << name;
   }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::filesystem::path &path)
{
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

TEST(LoggerTest, DefaultSinkWritesToAFileThatCloseReleases)
{
   // The process id keeps test runs at the same time from sharing a file.
   const std::filesystem::path path = std::filesystem::temp_directory_path() /
      ("pendrix-log-" + std::to_string(getpid()) + ".txt");
   std::filesystem::remove(path);
   Ref<Logger> logger = TestLogger();
   logger->SetLevel(kLogInfo);
   Ref<DefaultSink> sink = LogManager::GetDefaultSink();
   ASSERT_TRUE(sink->SetFile(path.string()));
   EXPECT_EQ(sink->GetFile(), path.string());
   ScopedLogCapture capture(false); /* the default sink stays on */

   logger->Log(kLogWarning, "first %1", 1);
   // Close reaches the capture as well, which counts it. Logging still works afterwards: "second"
   // must land in the same file behind "first 1", so reopening may not truncate what was written.
   logger->Close();
   EXPECT_EQ(capture->GetCloseCount(), 1);
   logger->Log(kLogInfo, "second");
   // Sends the sink back to standard error before the file is read and removed. An empty file name
   // stands for that state.
   sink->SetStderr();
   EXPECT_EQ(sink->GetFile(), "");

   const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z (warning|info) \\[" +
                         logger->GetName() + "\\] (first 1|second)");
   std::istringstream lines(ReadFile(path));
   std::vector<std::string> got;
   for (std::string text; std::getline(lines, text);) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      // Keeps what follows the last bracket and the blank after it, so a line ending in "] first
      // 1" yields "first 1".
      got.push_back(text.substr(text.rfind(']') + 2));
   }
   EXPECT_EQ(got, (std::vector<std::string>{"first 1", "second"}));
   // A path that cannot be opened returns false and leaves the sink without a file.
   EXPECT_FALSE(sink->SetFile("/nonexistent-dir/log.txt"));
   EXPECT_EQ(sink->GetFile(), "");
   std::filesystem::remove(path);
}

} // namespace
