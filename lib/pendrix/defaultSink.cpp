/*
 * The default sink: standard error or an appended file, one flushed line per record.
 */
#include "pendrix/defaultSink.h"

#include <ctime>

#include "pendrix/logger.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace Pendrix::Service {

// Writes formatted records to a file opened for appending, or to standard error when no path is
// set. One mutex guards the stream and its path, which together give three states: path and open
// file, path with the file closed, and neither. Close keeps the path, so the next Write reopens
// the file; SetStderr clears it and so ends file output.
DefaultSink::~DefaultSink()
{
   if (mFile != nullptr) {
      std::fclose(mFile);
   }
}

bool DefaultSink::SetFile(const std::string &path)
{
   // The new file is opened before the old one is closed, so on failure logging goes on as before.
   FILE *file = Platform_Fopen(path.c_str(), "a");
   if (file == nullptr) {
      return false;
   }
   std::lock_guard<std::mutex> guard(mMutex);
   if (mFile != nullptr) {
      std::fclose(mFile);
   }
   mFile = file;
   mPath = path;
   return true;
}

void DefaultSink::SetStderr()
{
   std::lock_guard<std::mutex> guard(mMutex);
   if (mFile != nullptr) {
      std::fclose(mFile);
      mFile = nullptr;
   }
   mPath.clear();
}

std::string DefaultSink::GetFile() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   return mPath;
}

std::string DefaultSink::FormatLine(const LogRecord &record)
{
   const auto sinceEpoch = record.time.time_since_epoch();
   // For a time 1500 ms after the epoch, seconds is 1 and millis 500, giving
   // 1970-01-01T00:00:01.500Z.
   const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
   const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
   std::tm utc{};
   gmtime_r(&seconds, &utc);
   char stamp[96];
   std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ",
                 utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                 utc.tm_sec, millis);
   return std::string(stamp) + " " + Logger::GetLevelByName(record.level) + " [" +
          record.loggerName + "] " + record.text;
}

void DefaultSink::Write(const LogRecord &record)
{
   // Formatted before locking, so threads wait only for the output itself.
   const std::string line = FormatLine(record) + "\n";
   std::lock_guard<std::mutex> guard(mMutex);
   if (mFile == nullptr && !mPath.empty()) {
      PlatformErrorStateSaver keep; /* a log line leaves the caller's error alone */
      mFile = Platform_Fopen(mPath.c_str(), "a"); /* reopened after Close */
   }
   // If reopening failed, this line goes to standard error, and the next Write tries the path
   // again.
   FILE *out = mFile != nullptr ? mFile : stderr;
   std::fwrite(line.data(), 1, line.size(), out);
   std::fflush(out);
}

void DefaultSink::Flush()
{
   std::lock_guard<std::mutex> guard(mMutex);
   std::fflush(mFile != nullptr ? mFile : stderr);
}

void DefaultSink::Close()
{
   std::lock_guard<std::mutex> guard(mMutex);
   if (mFile != nullptr) {
      std::fclose(mFile);
      mFile = nullptr;
   } else {
      std::fflush(stderr);
   }
}

} // namespace Pendrix::Service
