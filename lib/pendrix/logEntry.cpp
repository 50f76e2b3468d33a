/*
 * The sink of the C entry points Log, Warning and Panic (base/log.h): formats with the
 * project's printf engine and writes to the default logger.
 *
 * The sink is installed before main by the log manager (whose file every user of the logger
 * links), so the support libraries' lines reach the default logger from the first one on.
 */
#include "pendrix/logEntry.h"

#include <unistd.h>

#include "base/log.h"
#include "pendrix/logManager.h"
#include "pendrix/pendrixFormat.h"
#include "platform/platformSyscall.h"

namespace {

using Pendrix::Service::Logger;

void PendrixLogSink(int level, const char *fmt, va_list args)
{
   if (level != LOG_SINK_PANIC) {
      Logger &logger = *Logger::sDefaultLogger;
      if (logger.IsEnabled(level)) {
         logger.LogText(level, PendrixFormatV(fmt, args));
      }
      return;
   }
   std::string text = PendrixFormatV(fmt, args);
   Logger::sDefaultLogger->LogText(Pendrix::Service::kLogPanic, text);
   Pendrix::Service::LogManager::FlushSinks();
   if (text.empty() || text.back() != '\n') {
      text += '\n';
   }
   (void)!Platform_Write(STDERR_FILENO, text.data(), text.size());
}

} // namespace

namespace Pendrix::Service {

void InstallCLogSink()
{
   static_assert(int{LOG_SINK_PANIC} == int{kLogPanic} &&
                 int{LOG_SINK_WARNING} == int{kLogWarning} && int{LOG_SINK_INFO} == int{kLogInfo} &&
                 int{LOG_SINK_VERBOSE} == int{kLogVerbose});
   Log_SetSink(PendrixLogSink);
}

} // namespace Pendrix::Service
