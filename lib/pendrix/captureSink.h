/*
 * A sink that keeps lines in memory, for tests that assert the exact lines written:
 *
 *    Pendrix::Service::ScopedLogCapture capture;      // attached until the end of the scope
 *    logger->Log(5, "%1: done.\n", "X::Y");
 *    EXPECT_EQ(capture->GetLines(), std::vector<std::string>{"X::Y: done."});
 *
 * Texts are kept without their trailing line break.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pendrix/logSink.h"

namespace Pendrix::Service {

class CaptureSink : public LogSink {
public:
   void Write(const LogRecord &record) override;
   void Close() override;

   std::vector<LogRecord> GetRecords() const;
   /* Texts of every line, in order. */
   std::vector<std::string> GetLines() const;
   /* Texts of the lines of one logger, in order. */
   std::vector<std::string> GetLines(const std::string &loggerName) const;
   /* How many times the outputs were closed (Logger::Close) while attached. */
   int GetCloseCount() const;
   void Clear();

private:
   mutable std::mutex mMutex;
   std::vector<LogRecord> mRecords;
   int mCloseCount = 0;
};

/*
 * Attaches a fresh CaptureSink for its lifetime. Quiet (the default) also takes the default
 * sink off while it is attached, so captured lines do not show on standard error as well.
 */
class ScopedLogCapture {
public:
   explicit ScopedLogCapture(bool quiet = true);
   ~ScopedLogCapture();
   ScopedLogCapture(const ScopedLogCapture &) = delete;
   ScopedLogCapture &operator=(const ScopedLogCapture &) = delete;

   CaptureSink *operator->() const { return mSink.get(); }
   const Ref<CaptureSink> &Get() const { return mSink; }

private:
   Ref<CaptureSink> mSink;
   bool mRestoreDefaultSink = false;
};

} // namespace Pendrix::Service
