#include "access/pendrixApp.h"

#include "ferun/type.h"
#include "pendrix/app.h"
#include "pendrix/exception.h"
#include "pendrix/logManager.h"
#include "pendrix/sleep.h"
#include "user/preference.h"

namespace YoxRuveDodCommon {

namespace {

/* Successful initialisations of the application not yet matched by a shutdown. */
uint32_t gAppUsers = 0;
/* Set when the application was already initialised by someone else; never cleared. */
bool gForeignApp = false;

/* The worker pool's time to finish after its shutdown. */
constexpr uint64_t kShutdownWaitUsecs = 1000000;

} // namespace

void InitPendrixApp(Pendrix::Ref<Pendrix::Service::Config> config, const std::string &name)
{
   if (gAppUsers == 0) {
      try {
         Preference_Exit();
         Ferun::InitializeStaticTypes();
         Pendrix::Service::InitApp(config);
         Pendrix::Service::SetUsingLogFastPath(true);
         Pendrix::Service::GetApp()->GetLogger()->Log(Pendrix::Service::kLogTrivia,
                                                      "Init pendrix app for %1 successfully.",
                                                      name);
      } catch (const Pendrix::AlreadyInitializedException &) {
         gForeignApp = true;
      }
   }
   gAppUsers++;
   config.reset();
}

int32_t MapLogLevel(uint32_t callerLevel)
{
   return Pendrix::Service::LevelFromCallerScale(callerLevel);
}

void InitLogger(uint32_t callerLevel, const std::string &name)
{
   Pendrix::Ref<Pendrix::Service::App> app = Pendrix::Service::GetApp();
   Pendrix::System::Scheduler::AutoLock lock(*app->GetScheduler());

   Pendrix::Service::SetAlertOnMissingQuickExit(false);
   Pendrix::Ref<Pendrix::Service::Logger> logger = app->GetLogger();
   logger->SetLevel(MapLogLevel(callerLevel));
   Pendrix::Service::LogManager::SetEveryLevel(logger->GetLevel());
   logger->Log(Pendrix::Service::kLogTrivia, "Pendrix logger for %1 initialize successfully.",
               name);
}

void ShutdownPendrixApp(Pendrix::Ref<Pendrix::System::Scheduler> scheduler,
                        const std::string &name)
{
   const uint32_t users = gAppUsers;
   /* An exit without a matching initialisation must not wrap the count around. */
   if (users > 0) {
      gAppUsers = users - 1;
   }
   if (users == 1 && !gForeignApp) {
      Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
      logger->Log(Pendrix::Service::kLogTrivia, "Shutting down worker thread pool for %1.", name);
      logger->Close();
      scheduler->ShutdownThreadPool();
      Pendrix::System::UncheckedSleep(kShutdownWaitUsecs);
   }
   scheduler.reset();
}

} // namespace YoxRuveDodCommon
