#include "kltSdkLog/logPrintf.h"

#include <cstdarg>
#include <cstring>

#include "pendrix/logger.h"
#include "string/str.h"

namespace KltSdkClient {

void LogPrintf(int32_t level, const char *format, ...)
{
   char buffer[1024];
   buffer[0] = '\0';
   va_list args;
   va_start(args, format);
   /* A text that does not fit is cut after a whole character; the cut text is still logged. */
   (void)Str_FormatBounded(buffer, sizeof buffer, format, args);
   va_end(args);
   buffer[sizeof buffer - 1] = '\0';

   if (level < Pendrix::Service::kLogPanic || level > Pendrix::Service::kLogTrivia) {
      level = Pendrix::Service::kLogVerbose;
   }
   Pendrix::Service::Logger &logger = *Pendrix::Service::Logger::sDefaultLogger;
   if (logger.IsEnabled(level)) {
      logger.LogText(level, std::string_view(buffer, strlen(buffer)));
   }
}

} // namespace KltSdkClient
