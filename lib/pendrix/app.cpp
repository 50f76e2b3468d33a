/*
 * The runtime application.
 *
 * It is made on first use and deliberately never destroyed: exported calls, log lines and
 * worker threads may still reach it while the process ends, in whatever order static
 * destructors run.
 */
#include "pendrix/app.h"

#include "pendrix/exception.h"
#include "pendrix/logManager.h"

namespace Pendrix::Service {

namespace {

std::atomic<bool> gAlertOnMissingQuickExit{true};

} // namespace

App::App()
   : mScheduler(new System::Scheduler(Ref<System::ThreadPool>(new System::ThreadPool(kWorkerThreads))))
{
}

Ref<Logger> App::GetLogger() const
{
   return LogManager::GetDefaultLogger();
}

bool App::IsInitialized() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   return static_cast<bool>(mConfig);
}

Ref<Config> App::GetConfig() const
{
   std::lock_guard<std::mutex> guard(mMutex);
   return mConfig;
}

Ref<App> GetApp()
{
   static App *const app = [] {
      App *made = new App();
      made->IncRef(); /* the process's own reference, never released */
      return made;
   }();
   return app;
}

void InitApp(const Ref<Config> &config)
{
   Ref<App> app = GetApp();
   std::lock_guard<std::mutex> guard(app->mMutex);
   if (app->mConfig) {
      throw AlreadyInitializedException("The application is already initialized");
   }
   app->mConfig = config ? config : CreateScratchConfig();
}

void SetAlertOnMissingQuickExit(bool on)
{
   gAlertOnMissingQuickExit.store(on, std::memory_order_relaxed);
}

bool IsAlertOnMissingQuickExit()
{
   return gAlertOnMissingQuickExit.load(std::memory_order_relaxed);
}

} // namespace Pendrix::Service
