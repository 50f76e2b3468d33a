/*
 * The C entry points Log, Warning and Panic on the default logger.
 *
 * Panic must end the process whatever state the logging is in: it skips the logger when it
 * is reached again while panicking (a sink or a formatter that panics), writes the text to
 * standard error with one write(2), and aborts.
 */
#include "pendrix/log.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "pendrix/logManager.h"
#include "pendrix/pendrixFormat.h"
#include "platform/platformSyscall.h"

namespace {

using Pendrix::Service::Logger;

void LogAtLevel(int32_t level, const char *fmt, va_list args)
{
   Logger &logger = *Logger::sDefaultLogger;
   if (logger.IsEnabled(level)) {
      logger.LogText(level, PendrixFormatV(fmt, args));
   }
}

thread_local bool tPanicking = false;

} // namespace

extern "C" {

void LogV(const char *fmt, va_list args)
{
   LogAtLevel(Pendrix::Service::kLogInfo, fmt, args);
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
   LogAtLevel(Pendrix::Service::kLogWarning, fmt, args);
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
      std::string text = PendrixFormatV(fmt, args);
      Logger::sDefaultLogger->LogText(Pendrix::Service::kLogPanic, text);
      Pendrix::Service::LogManager::FlushSinks();
      if (text.empty() || text.back() != '\n') {
         text += '\n';
      }
      (void)!Platform_Write(STDERR_FILENO, text.data(), text.size());
   } else {
      /* Reached from inside the first panic: the format itself, unformatted. */
      static const char kNested[] = "Panic while panicking: ";
      (void)!Platform_Write(STDERR_FILENO, kNested, sizeof kNested - 1);
      if (fmt != nullptr) {
         (void)!Platform_Write(STDERR_FILENO, fmt, strlen(fmt));
      }
      (void)!Platform_Write(STDERR_FILENO, "\n", 1);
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
