/*
 * The default sink: standard error, or a file opened for appending. Each line is
 *    2024-05-01T12:00:00.123Z info [default] text
 * (UTC time, level name, logger name, text) and is flushed at once, so a crash loses nothing.
 */
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "pendrix/logSink.h"

namespace Pendrix::Service {

class DefaultSink : public LogSink {
public:
   ~DefaultSink() override;

   /* Appends to the file from now on; false (output unchanged) when it cannot be opened. */
   bool SetFile(const std::string &path);
   /* Back to standard error. */
   void SetStderr();
   /* The file written to; empty for standard error. */
   std::string GetFile() const;

   void Write(const LogRecord &record) override;
   void Flush() override;
   /* Closes the file; the next line opens it again. */
   void Close() override;

   /* The text of a line as this sink writes it, without the line break. */
   static std::string FormatLine(const LogRecord &record);

private:
   mutable std::mutex mMutex;
   std::string mPath;
   FILE *mFile = nullptr;
};

} // namespace Pendrix::Service
