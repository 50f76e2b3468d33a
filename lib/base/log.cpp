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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platformSyscall.h"

namespace {

std::atomic<LogSinkFn> gSink{nullptr};
std::atomic<LogFormatFn> gFormatter{nullptr};

/* One bit a channel. */
constexpr int kChannelWords = LOG_CHANNEL_LIMIT / 64;
std::atomic<uint64_t> gChannels[kChannelWords];

bool ChannelInRange(int channel)
{
   return channel >= 0 && channel < LOG_CHANNEL_LIMIT;
}

/* One number of a channel text, blanks around it skipped; false when there is none. */
bool ParseChannel(const char *&p, long &value)
{
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   if (*p < '0' || *p > '9') {
      return false;
   }
   value = 0;
   while (*p >= '0' && *p <= '9') {
      value = value * 10 + (*p - '0');
      if (value >= LOG_CHANNEL_LIMIT) {
         return false;
      }
      p++;
   }
   while (*p == ' ' || *p == '\t') {
      p++;
   }
   return true;
}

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

void Log_SetChannel(int channel, bool on)
{
   if (!ChannelInRange(channel)) {
      return;
   }
   const uint64_t bit = uint64_t{1} << (channel % 64);
   if (on) {
      gChannels[channel / 64].fetch_or(bit, std::memory_order_relaxed);
   } else {
      gChannels[channel / 64].fetch_and(~bit, std::memory_order_relaxed);
   }
}

bool Log_IsChannelOn(int channel)
{
   return ChannelInRange(channel) &&
          (gChannels[channel / 64].load(std::memory_order_relaxed) >> (channel % 64) & 1) != 0;
}

bool Log_SetChannelsFromText(const char *text)
{
   if (text == nullptr) {
      return true;
   }
   /* Two passes: the first only checks, so that a bad text changes nothing. */
   for (int pass = 0; pass < 2; pass++) {
      const char *p = text;
      while (*p == ' ' || *p == '\t') {
         p++;
      }
      while (*p != '\0') {
         long first = 0;
         long last = 0;
         if (!ParseChannel(p, first)) {
            return false;
         }
         last = first;
         if (*p == '-') {
            p++;
            if (!ParseChannel(p, last) || last < first) {
               return false;
            }
         }
         if (*p == ',') {
            p++;
            if (*p == '\0') {
               return false;
            }
         } else if (*p != '\0') {
            return false;
         }
         for (long c = first; pass == 1 && c <= last; c++) {
            Log_SetChannel(static_cast<int>(c), true);
         }
      }
   }
   return true;
}

void Log_ClearChannels(void)
{
   for (std::atomic<uint64_t> &word : gChannels) {
      word.store(0, std::memory_order_relaxed);
   }
}

void Log_LevelV(int channel, const char *fmt, va_list args)
{
   if (Log_IsChannelOn(channel)) {
      LogAtLevel(LOG_SINK_VERBOSE, fmt, args);
   }
}

void Log_Level(int channel, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Log_LevelV(channel, fmt, args);
   va_end(args);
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
