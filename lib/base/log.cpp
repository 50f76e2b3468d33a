/*
 * Log, Warning and Panic over the sink installed from above.
 *
 * Panic must end the process whatever state the logging is in: it skips the sink when it is
 * reached again while panicking (a sink or a formatter that panics), writes the format to
 * standard error unformatted, and aborts.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platformSyscall.h"

namespace {

std::atomic<LogSinkFn> gSink{nullptr};
std::atomic<LogFormatFn> gFormatter{nullptr};

thread_local bool tPanicking = false;

void LogAtLevel(int level, const char *fmt, va_list args)
{
   LogSinkFn sink = gSink.load(std::memory_order_acquire);
   if (sink != nullptr) {
      sink(level, fmt, args);
   }
}

/* The format itself, unformatted, as one line on standard error. */
void WriteRawLine(const char *prefix, const char *fmt)
{
   (void)!Platform_Write(STDERR_FILENO, prefix, strlen(prefix));
   if (fmt != nullptr) {
      (void)!Platform_Write(STDERR_FILENO, fmt, strlen(fmt));
   }
   (void)!Platform_Write(STDERR_FILENO, "\n", 1);
}

/* The text of a Panic without a sink; the format itself when it cannot be formatted. */
std::string FormatPanic(const char *fmt, va_list args)
{
   if (fmt == nullptr) {
      return {};
   }
   LogFormatFn formatter = gFormatter.load(std::memory_order_acquire);
   if (formatter != nullptr) {
      char *text = formatter(fmt, args);
      if (text == nullptr) {
         return fmt;
      }
      std::string result(text);
      free(text);
      return result;
   }
   char buffer[1024];
   int length = vsnprintf(buffer, sizeof buffer, fmt, args);
   if (length < 0) {
      return fmt;
   }
   return buffer;
}

} // namespace

extern "C" {

void Log_SetFormatter(LogFormatFn formatter)
{
   gFormatter.store(formatter, std::memory_order_release);
}

void Log_SetSink(LogSinkFn sink)
{
   gSink.store(sink, std::memory_order_release);
}

void LogV(const char *fmt, va_list args)
{
   LogAtLevel(LOG_SINK_INFO, fmt, args);
}

void Log(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

void WarningV(const char *fmt, va_list args)
{
   LogAtLevel(LOG_SINK_WARNING, fmt, args);
}

void Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   WarningV(fmt, args);
   va_end(args);
}

void PanicV(const char *fmt, va_list args)
{
   if (!tPanicking) {
      tPanicking = true;
      LogSinkFn sink = gSink.load(std::memory_order_acquire);
      if (sink != nullptr) {
         sink(LOG_SINK_PANIC, fmt, args);
      } else {
         std::string text = FormatPanic(fmt, args);
         if (text.empty() || text.back() != '\n') {
            text += '\n';
         }
         (void)!Platform_Write(STDERR_FILENO, text.data(), text.size());
      }
   } else {
      /* Reached from inside the first panic: the format itself, unformatted. */
      WriteRawLine("Panic while panicking: ", fmt);
   }
   std::abort();
}

void Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   PanicV(fmt, args);
}

} // extern "C"
