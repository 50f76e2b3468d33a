/*
 * The log manager: the registry of every logger by name and the list of sinks that lines go
 * to. At start the list holds the default sink (standard error, or a file); tests attach a
 * CaptureSink (see captureSink.h) to read the lines back.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pendrix/defaultSink.h"
#include "pendrix/logSink.h"
#include "pendrix/logger.h"

namespace Pendrix::Service {

class LogManager {
public:
   /* Names of the loggers whose name starts with the prefix; the empty prefix lists all. */
   static std::vector<std::string> GetLoggers(std::string_view prefix);

   /*
    * Sets the named logger to the level named by levelName (see Logger::GetLevelByName);
    * with withChildren also every logger made from it, directly or further down. False,
    * changing nothing, when there is no such logger or no such level.
    */
   static bool SetLogLevel(const std::string &loggerName, const std::string &levelName,
                           bool withChildren);
   /*
    * Sets the default logger and every other logger to the level; loggers made later take it
    * from the default logger. The C entry points (base/log.h) follow the default logger.
    */
   static void SetEveryLevel(int32_t level);

   /* The logger of that name, or null. */
   static Ref<Logger> GetLogger(const std::string &name);
   /* The process's default logger, named "default", level 5 at start. */
   static Ref<Logger> GetDefaultLogger();

   static void AddSink(const Ref<LogSink> &sink);
   /* False when the sink was not attached. */
   static bool RemoveSink(const Ref<LogSink> &sink);
   static Ref<DefaultSink> GetDefaultSink();

   /* Hands a line to every sink (what Logger::LogText ends in). */
   static void Dispatch(const LogRecord &record);
   static void FlushSinks();
   static void CloseSinks();

private:
   friend class Logger;
   friend class DefaultLoggerHandle;
   static Ref<Logger> FindOrCreate(const std::string &name, const Logger *parent);
   static Logger &DefaultLogger();
};

/*
 * The logger level for a level on a library caller's scale: 0..5 give 1..6, 6 and above 7.
 * Both shared libraries take their callers' levels on this scale.
 */
int32_t LevelFromCallerScale(uint32_t callerLevel);

/*
 * The log fast path switch, on or off; kept for callers that set it. Lines are always
 * written synchronously here, so it does not change what is written.
 */
void SetUsingLogFastPath(bool on);
bool IsUsingLogFastPath();

} // namespace Pendrix::Service
