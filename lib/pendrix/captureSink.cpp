/*
 * In-memory capture of log lines.
 */
#include "pendrix/captureSink.h"

#include "pendrix/logManager.h"

namespace Pendrix::Service {

// Stores log records in arrival order behind one mutex and hands out copies, so a test can read
// while other threads log. ScopedLogCapture registers such a sink with LogManager on construction
// and unregisters it on destruction. Its destructor undoes only what its constructor did.
void CaptureSink::Write(const LogRecord &record)
{
   std::lock_guard<std::mutex> guard(mMutex);
   mRecords.push_back(record);
}

void CaptureSink::Close()
{
   std::lock_guard<std::mutex> guard(mMutex);
   mCloseCount++;
}

// Returns a copy made under the lock; a reference would let a later Write reallocate the vector
// under the reader.
std::vector<LogRecord> CaptureSink::GetRecords() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   return mRecords;
}

std::vector<std::string> CaptureSink::GetLines() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   std::vector<std::string> lines;
   for (const LogRecord &record : mRecords) {
      lines.push_back(record.text);
   }
   return lines;
}

std::vector<std::string> CaptureSink::GetLines(const std::string &loggerName) const
{
   std::lock_guard<std::mutex> guard(mMutex);
   std::vector<std::string> lines;
   for (const LogRecord &record : mRecords) {
      if (record.loggerName == loggerName) {
         lines.push_back(record.text);
      }
   }
   return lines;
}

int CaptureSink::GetCloseCount() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   return mCloseCount;
}

void CaptureSink::Clear()
{
   std::lock_guard<std::mutex> guard(mMutex);
   mRecords.clear();
   mCloseCount = 0;
}

ScopedLogCapture::ScopedLogCapture(bool quiet) : mSink(new CaptureSink())
{
   // Remembers whether RemoveSink reported a removal, so that the destructor does not add a
   // default sink this capture did not take off.
   if (quiet) {
      mRestoreDefaultSink = LogManager::RemoveSink(LogManager::GetDefaultSink());
   }
   LogManager::AddSink(mSink);
}

ScopedLogCapture::~ScopedLogCapture()
{
   LogManager::RemoveSink(mSink);
   if (mRestoreDefaultSink) {
      LogManager::AddSink(LogManager::GetDefaultSink());
   }
}

} // namespace Pendrix::Service
