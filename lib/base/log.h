/*
 * The C logging entry points of every layer: Log, Warning and Panic.
 *
 * Formats are printf-style and may carry the Windows-style conversions ("%I64u", "%S") that the
 * support libraries use; only the project's printf engine understands them, and it lives above
 * this layer. So these calls format nothing themselves: they hand the format and its arguments
 * to the sink that the core runtime (lib/pendrix) installs, which formats them and writes the
 * line to the application's default logger: Log at level 5 ("info"), Warning at level 3.
 * Without a sink Log and Warning drop the line.
 *
 * Log_Level writes a verbose line on a numbered channel (the disk library's lines are on
 * channels such as 8, 18, 1544-1557, 7017 and 7021): at level 6 ("verbose"), only once its
 * channel is turned on. Every channel starts off.
 *
 * Panic hands the text to the sink at level 1 (the sink also writes it to standard error) and
 * ends the process; it never returns, whatever sink is installed or none. Without a sink it
 * writes the text to standard error itself, formatted by the formatter that the printf engine
 * (lib/string) installs, or by the C library's vsnprintf when no engine is linked (a program of
 * the bottom layers alone, whose stop texts use only standard conversions). Reached again while
 * panicking, it writes the format itself.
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

/* The levels handed to the sink. */
enum LogSinkLevel {
   LOG_SINK_PANIC = 1,
   LOG_SINK_WARNING = 3,
   LOG_SINK_INFO = 5,
   LOG_SINK_VERBOSE = 6,
};

/* Channels are numbered 0 to LOG_CHANNEL_LIMIT - 1; a larger number is never on. */
#define LOG_CHANNEL_LIMIT 8192

/* A line on a channel: dropped unless the channel is on, else handed on at LOG_SINK_VERBOSE. */
void Log_Level(int channel, const char *fmt, ...);
void Log_LevelV(int channel, const char *fmt, va_list args);
/* Turns a channel on or off; safe while other threads log. Out-of-range numbers are ignored. */
void Log_SetChannel(int channel, bool on);
bool Log_IsChannelOn(int channel);
/*
 * Turns on the channels of a setting text: numbers and ranges separated by commas, blanks
 * allowed ("8, 18, 1544-1557"). False, with nothing changed, when the text does not parse or
 * names a channel outside the range; NULL and "" turn on nothing and succeed.
 */
bool Log_SetChannelsFromText(const char *text);
/* Turns every channel off. */
void Log_ClearChannels(void);

/*
 * Receives every Log, Warning and Panic. At LOG_SINK_PANIC it must also write the text to
 * standard error; the process ends when it returns.
 */
typedef void (*LogSinkFn)(int level, const char *fmt, va_list args);

/* Installs the sink (NULL removes it); safe while other threads log. */
void Log_SetSink(LogSinkFn sink);

/* Formats a text into a new block (released with Mem_Free), or NULL when it cannot. */
typedef char *(*LogFormatFn)(const char *fmt, va_list args);

/* Installs the formatter of a Panic that finds no sink (NULL removes it). */
void Log_SetFormatter(LogFormatFn formatter);
}
