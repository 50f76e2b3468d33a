/*
 * Loggers: level names, the level check and the hand-over of lines to the log manager.
 */
#include "pendrix/logger.h"

#include <charconv>

#include "pendrix/logManager.h"

namespace Pendrix::Service {

namespace {

// Turns text that passes a logger's level check into a record with name, level and time, which the
// log manager dispatches to the sinks on the calling thread. The default-logger handle holds no
// state and asks the manager on each use. The name table is ordered by level and serves both
// directions of the name conversion.
constexpr const char *kLevelNames[] = {"panic", "error", "warning", "notice",
                                       "info", "verbose", "trivia"};

} // namespace

Logger *DefaultLoggerHandle::operator->() const
{
   return &LogManager::DefaultLogger();
}

Logger &DefaultLoggerHandle::operator*() const
{
   return LogManager::DefaultLogger();
}

Ref<Logger> DefaultLoggerHandle::Get() const
{
   return LogManager::GetDefaultLogger();
}

Logger::Logger(std::string name, const Logger *parent, int32_t level)
   : mName(std::move(name)), mParent(parent), mLevel(level)
{
}

void Logger::LogText(int32_t level, std::string_view text) const
{
   if (!IsEnabled(level)) {
      return;
   }
   // Only one break goes, so text ending in two keeps the first.
   if (!text.empty() && text.back() == '\n') {
      text.remove_suffix(1);
   }
   LogRecord record;
   record.loggerName = mName;
   record.level = level;
   record.text = std::string(text);
   record.time = std::chrono::system_clock::now();
   LogManager::Dispatch(record);
}

Ref<Logger> Logger::CreateLogger(const std::string &name) const
{
   return LogManager::FindOrCreate(name, this);
}

void Logger::Close() const
{
   LogManager::CloseSinks();
}

std::string Logger::GetLevelByName(int32_t level)
{
   if (level >= kLogPanic && level <= kLogTrivia) {
      // Levels start at 1 and the table at 0, so level 5 reads index 4, "info".
      return kLevelNames[level - kLogPanic];
   }
   return std::to_string(level);
}

std::optional<int32_t> Logger::GetLevelFromName(std::string_view name)
{
   for (int32_t level = kLogPanic; level <= kLogTrivia; level++) {
      if (name == kLevelNames[level - kLogPanic]) {
         return level;
      }
   }
   int32_t level = 0;
   const char *end = name.data() + name.size();
   const auto result = std::from_chars(name.data(), end, level);
   // The whole name must be consumed: "5x" is refused, while "12" gives 12 although no named level
   // has that number.
   if (name.empty() || result.ec != std::errc() || result.ptr != end) {
      return std::nullopt;
   }
   return level;
}

} // namespace Pendrix::Service
