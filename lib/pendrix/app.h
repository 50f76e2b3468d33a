/*
 * The process's one runtime application: the default logger, the scheduler (whose lock is
 * the application lock) and the scheduler's worker thread pool.
 *
 * GetApp works at any time, before InitApp too: the application exists from its first use
 * and is never destroyed, so its logger and scheduler can be used from any thread until the
 * process ends. InitApp marks it initialised with its configuration, once per process.
 */
#pragma once

#include <atomic>
#include <mutex>

#include "pendrix/config.h"
#include "pendrix/logger.h"
#include "pendrix/object.h"
#include "pendrix/scheduler.h"
#include "pendrix/threadPool.h"

namespace Pendrix::Service {

class App : public ObjectImpl {
public:
   Ref<Logger> GetLogger() const;
   const Ref<System::Scheduler> &GetScheduler() const { return mScheduler; }
   const Ref<System::ThreadPool> &GetThreadPool() const { return mScheduler->GetThreadPool(); }

   bool IsInitialized() const;
   /* The configuration given to InitApp; null before. */
   Ref<Config> GetConfig() const;

   /* Threads of the worker pool. */
   static constexpr size_t kWorkerThreads = 2;

private:
   friend Ref<App> GetApp();
   friend void InitApp(const Ref<Config> &config);
   App();

   const Ref<System::Scheduler> mScheduler;
   mutable std::mutex mMutex;
   Ref<Config> mConfig; /* set once by InitApp */
};

Ref<App> GetApp();

/*
 * Initialises the application with the configuration (a null one counts as a scratch
 * configuration). Raises AlreadyInitializedException when the application was initialised
 * before, by anyone.
 */
void InitApp(const Ref<Config> &config);

/*
 * Whether a missing quick exit at process end should be reported; kept for callers that set
 * it. Nothing here depends on it.
 */
void SetAlertOnMissingQuickExit(bool on);
bool IsAlertOnMissingQuickExit();

} // namespace Pendrix::Service
