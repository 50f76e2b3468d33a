/*
 * A log sink for fuzz targets: every line is still formatted by the project's printf engine,
 * so a format that does not match its arguments (a field of the input printed as text that is
 * not one) is found, but nothing is written. Writing every refusal of a damaged file to
 * standard error costs more than the parse itself. A panic still reaches standard error.
 *
 * Call FuzzQuietLog() after the library's own start-up, which installs the usual sink. With
 * GZA_FUZZ_LOG set in the environment the usual sink stays, to see why an input is refused.
 */
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "base/log.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace FuzzQuietLogSink {

inline void
Sink(int level, const char *fmt, va_list args)
{
   char line[1024];
   Str_FormatBounded(line, sizeof line, fmt, args);
   if (level == LOG_SINK_PANIC) {
      (void)!Platform_Write(STDERR_FILENO, line, strlen(line));
      (void)!Platform_Write(STDERR_FILENO, "\n", 1);
   }
}

} // namespace FuzzQuietLogSink

inline void
FuzzQuietLog()
{
   if (getenv("GZA_FUZZ_LOG") != nullptr) {
      return;
   }
   Log_SetSink(FuzzQuietLogSink::Sink);
}
