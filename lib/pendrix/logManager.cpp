/*
 * The registry of loggers and the list of sinks.
 *
 * Both live in one process-wide state that is made on first use and never destroyed: lines
 * may be written from static initialisers and destructors and from threads that outlive
 * main. Loggers are never removed, so a Logger reference or pointer stays valid for the
 * whole process. One mutex guards the registry, another the sinks; a line is handed to the
 * sinks under the sink mutex, which keeps lines whole and in order. A sink that writes a line
 * itself (directly or through Panic) would wait for that mutex forever, so such a nested line
 * is dropped instead.
 */
#include "pendrix/logManager.h"

#include "pendrix/logEntry.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace Pendrix::Service {

namespace {

struct LogState {
   LogState() : defaultSink(new DefaultSink()) { sinks.push_back(defaultSink); }

   std::mutex registryMutex;
   std::map<std::string, Ref<Logger>> loggers;

   std::mutex sinkMutex;
   std::vector<Ref<LogSink>> sinks;
   Ref<DefaultSink> defaultSink;

   std::atomic<bool> fastPath{false};
};

LogState &State()
{
   static LogState *const state = new LogState();
   return *state;
}

/* Log, Warning and Panic of the support libraries reach the default logger from before main. */
[[maybe_unused]] const bool gCLogSinkInstalled = (InstallCLogSink(), true);

thread_local bool tDispatching = false;

class DispatchScope {
public:
   DispatchScope() { tDispatching = true; }
   ~DispatchScope() { tDispatching = false; }
};

bool DescendsFrom(const Logger &logger, const Logger &ancestor)
{
   for (const Logger *p = logger.GetParent(); p != nullptr; p = p->GetParent()) {
      if (p == &ancestor) {
         return true;
      }
   }
   return false;
}

} // namespace

Ref<Logger> LogManager::FindOrCreate(const std::string &name, const Logger *parent)
{
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.registryMutex);
   Ref<Logger> &slot = state.loggers[name];
   if (!slot) {
      slot = Ref<Logger>(new Logger(name, parent, parent != nullptr ? parent->GetLevel() : kLogInfo));
   }
   return slot;
}

Logger &LogManager::DefaultLogger()
{
   static Logger *const logger = FindOrCreate("default", nullptr).get();
   return *logger;
}

Ref<Logger> LogManager::GetDefaultLogger()
{
   return &DefaultLogger();
}

Ref<Logger> LogManager::GetLogger(const std::string &name)
{
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.registryMutex);
   const auto it = state.loggers.find(name);
   return it != state.loggers.end() ? it->second : nullptr;
}

std::vector<std::string> LogManager::GetLoggers(std::string_view prefix)
{
   DefaultLogger(); /* the default logger is listed even before its first use */
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.registryMutex);
   std::vector<std::string> names;
   for (const auto &[name, logger] : state.loggers) {
      if (name.starts_with(prefix)) {
         names.push_back(name);
      }
   }
   return names;
}

bool LogManager::SetLogLevel(const std::string &loggerName, const std::string &levelName,
                             bool withChildren)
{
   const std::optional<int32_t> level = Logger::GetLevelFromName(levelName);
   if (!level) {
      return false;
   }
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.registryMutex);
   const auto it = state.loggers.find(loggerName);
   if (it == state.loggers.end()) {
      return false;
   }
   Logger &target = *it->second;
   target.SetLevel(*level);
   if (withChildren) {
      for (const auto &entry : state.loggers) {
         if (DescendsFrom(*entry.second, target)) {
            entry.second->SetLevel(*level);
         }
      }
   }
   return true;
}

void LogManager::SetEveryLevel(int32_t level)
{
   DefaultLogger().SetLevel(level);
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.registryMutex);
   for (const auto &entry : state.loggers) {
      entry.second->SetLevel(level);
   }
}

int32_t LevelFromCallerScale(uint32_t callerLevel)
{
   return callerLevel >= 6 ? kLogTrivia : static_cast<int32_t>(callerLevel) + 1;
}

void LogManager::AddSink(const Ref<LogSink> &sink)
{
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.sinkMutex);
   if (sink && std::find(state.sinks.begin(), state.sinks.end(), sink) == state.sinks.end()) {
      state.sinks.push_back(sink);
   }
}

bool LogManager::RemoveSink(const Ref<LogSink> &sink)
{
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.sinkMutex);
   const auto it = std::find(state.sinks.begin(), state.sinks.end(), sink);
   if (it == state.sinks.end()) {
      return false;
   }
   state.sinks.erase(it);
   return true;
}

Ref<DefaultSink> LogManager::GetDefaultSink()
{
   return State().defaultSink;
}

void LogManager::Dispatch(const LogRecord &record)
{
   if (tDispatching) {
      return;
   }
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.sinkMutex);
   DispatchScope scope;
   for (const Ref<LogSink> &sink : state.sinks) {
      sink->Write(record);
   }
}

void LogManager::FlushSinks()
{
   if (tDispatching) {
      return;
   }
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.sinkMutex);
   DispatchScope scope;
   for (const Ref<LogSink> &sink : state.sinks) {
      sink->Flush();
   }
}

void LogManager::CloseSinks()
{
   if (tDispatching) {
      return;
   }
   LogState &state = State();
   std::lock_guard<std::mutex> guard(state.sinkMutex);
   DispatchScope scope;
   for (const Ref<LogSink> &sink : state.sinks) {
      sink->Close();
   }
}

void SetUsingLogFastPath(bool on)
{
   State().fastPath.store(on, std::memory_order_relaxed);
}

bool IsUsingLogFastPath()
{
   return State().fastPath.load(std::memory_order_relaxed);
}

} // namespace Pendrix::Service
