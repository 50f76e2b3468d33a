/*
 * The core runtime's C logging entry points, used by the support libraries (subsystems 3 to 8).
 *
 * Formats are printf-style and may carry the Windows-style conversions ("%I64u", "%S") that the
 * support libraries use; they are formatted by the project's printf engine. Lines go to the
 * application's default logger: Log at level 5 ("info"), Warning at level 3. Panic logs the text
 * at level 1, writes it to standard error and ends the process; it never returns.
 */
#pragma once

#include <cstdarg>

extern "C" {
void Log(const char *fmt, ...);
void LogV(const char *fmt, va_list args);
void Warning(const char *fmt, ...);
void WarningV(const char *fmt, va_list args);
[[noreturn]] void Panic(const char *fmt, ...);
[[noreturn]] void PanicV(const char *fmt, va_list args);
}
