/*
 * Where log lines go. The log manager hands every line that a logger lets through to each
 * attached sink, one line at a time and never two at once, so a sink sees whole lines in the
 * order they were written.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pendrix/object.h"

namespace Pendrix::Service {

struct LogRecord {
   std::string loggerName;
   int32_t level = 0;
   std::string text; /* without the line's trailing line break */
   std::chrono::system_clock::time_point time;
};

class LogSink : public ObjectImpl {
public:
   virtual void Write(const LogRecord &record) = 0;
   virtual void Flush() {}
   /* End of output for now (the logger is closed); a later line may open it again. */
   virtual void Close() { Flush(); }
};

} // namespace Pendrix::Service
