/*
 * Loggers from many threads: lines stay whole and in each thread's order while levels and
 * loggers change around them.
 */
#include "pendrix/logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "pendrix/captureSink.h"
#include "pendrix/logManager.h"

namespace {

using namespace Pendrix;
using namespace Pendrix::Service;

// Six writers each send 300 numbered lines to a logger of their own while another thread creates
// loggers, changes levels and lists names. One capture collects everything and is split by logger
// name afterwards, so order is checked within a writer, not between writers. The writers are
// joined before the other thread is told to stop, which keeps the changes going for as long as
// lines are written.
TEST(LoggerConcurrencyTest, LinesStayWholeAndOrderedPerThread)
{
   constexpr int kWriters = 6;
   constexpr int kLines = 300;
   std::vector<Ref<Logger>> loggers;
   for (int w = 0; w < kWriters; w++) {
      loggers.push_back(Logger::sDefaultLogger->CreateLogger("conc.writer" + std::to_string(w)));
      // A new logger copies its parent's level, so this makes sure the info lines pass whatever
      // the default logger is set to.
      loggers.back()->SetLevel(kLogTrivia);
   }
   ScopedLogCapture capture;
   std::atomic<bool> stop{false};
   std::thread meddler([&] {
      for (int i = 0; !stop; i++) {
         /* Other loggers appear and change level; the writers' levels stay put. */
         Logger::sDefaultLogger->CreateLogger("conc.other" + std::to_string(i % 50))->SetLevel(i % 8);
         LogManager::SetLogLevel("conc.other" + std::to_string(i % 7), "error", true);
         EXPECT_GE(LogManager::GetLoggers("conc.").size(), static_cast<size_t>(kWriters));
      }
   });
   std::vector<std::thread> writers;
   for (int w = 0; w < kWriters; w++) {
      // w is captured by value because the loop changes it while the thread runs.
      writers.emplace_back([&, w] {
         for (int i = 0; i < kLines; i++) {
            loggers[w]->Log(kLogInfo, "%1 line %2 of a longer text", w, i);
         }
      });
   }
   for (std::thread &writer : writers) {
      writer.join();
   }
   stop = true;
   meddler.join();

   for (int w = 0; w < kWriters; w++) {
      const std::vector<std::string> lines = capture->GetLines(loggers[w]->GetName());
      ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
      for (int i = 0; i < kLines; i++) {
         EXPECT_EQ(lines[i], std::to_string(w) + " line " + std::to_string(i) + " of a longer text");
      }
   }
}

} // namespace
