/*
 * Named loggers of the core runtime.
 *
 * A logger has a name and a level, a signed 32-bit number: 1 "panic", 2 "error", 3 "warning",
 * 4 "notice", 5 "info", 6 "verbose", 7 "trivia" (the most detailed). A line is written only
 * when the logger's level is at least the line's, and goes to every sink of the log manager
 * with the logger's name and the line's level.
 *
 *    Ref<Logger> log = Pendrix::Service::GetApp()->GetLogger()->CreateLogger("VmIterator");
 *    log->Log(Pendrix::Service::kLogInfo, "%1: Get file name for %2.\n", method, path);
 *
 * Loggers are made only through CreateLogger and live for the whole process; the log manager
 * lists them by name. Every method is safe on any thread.
 */
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pendrix/object.h"
#include "pendrix/positionalFormat.h"

namespace Pendrix::Service {

enum LogLevel : int32_t {
   kLogPanic = 1,
   kLogError = 2,
   kLogWarning = 3,
   kLogNotice = 4,
   kLogInfo = 5,
   kLogVerbose = 6,
   kLogTrivia = 7,
};

class Logger;

/*
 * The process's default logger, reached as Logger::sDefaultLogger->... . A constant handle
 * rather than a pointer, so that it works from any static initialiser and after exit starts.
 */
class DefaultLoggerHandle {
public:
   constexpr DefaultLoggerHandle() = default;
   Logger *operator->() const;
   Logger &operator*() const;
   Ref<Logger> Get() const;
};

class Logger : public ObjectImpl {
public:
   static constexpr DefaultLoggerHandle sDefaultLogger{};

   const std::string &GetName() const { return mName; }
   int32_t GetLevel() const { return mLevel.load(std::memory_order_relaxed); }
   void SetLevel(int32_t level) { mLevel.store(level, std::memory_order_relaxed); }
   bool IsEnabled(int32_t level) const { return level <= GetLevel(); }
   /* The logger this one was made from; null for the default logger. */
   const Logger *GetParent() const { return mParent; }

   /* Formats the positional format with the arguments and writes it when enabled. */
   template <class... Args>
   void Log(int32_t level, std::string_view format, const Args &...args) const
   {
      if (!IsEnabled(level)) {
         return;
      }
      const std::array<std::string, sizeof...(Args)> texts{LogArgText(args)...};
      LogText(level, FormatPositional(format, texts));
   }

   /* Writes an already formatted text when enabled; one trailing line break is dropped. */
   void LogText(int32_t level, std::string_view text) const;

   /*
    * The logger of that name, made on first use as a child of this one with this one's
    * current level; later calls with the same name give the same logger.
    */
   Ref<Logger> CreateLogger(const std::string &name) const;

   /* Flushes and closes the outputs (a log file is closed); later lines open them again. */
   void Close() const;

   /* Name of a level: "panic" .. "trivia" for 1 to 7, the decimal number otherwise. */
   static std::string GetLevelByName(int32_t level);
   /* Level of a name given by GetLevelByName (or a decimal number); none when unknown. */
   static std::optional<int32_t> GetLevelFromName(std::string_view name);

private:
   friend class LogManager;
   Logger(std::string name, const Logger *parent, int32_t level);

   const std::string mName;
   const Logger *const mParent;
   std::atomic<int32_t> mLevel;
};

} // namespace Pendrix::Service
