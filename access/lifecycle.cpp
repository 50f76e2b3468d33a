/*
 * Initialisation requires the kit's main disk library, then brings the shared application up
 * and sets the loggers' level. A failure after the library was loaded leaves it loaded: the
 * caller's exit still releases it.
 *
 * Exit runs wholly under the application lock, so it waits for exported calls in progress
 * on other threads.
 */
#include "access/lifecycle.h"

#include "access/mainDiskLibrary.h"
#include "access/pendrixApp.h"
#include "misc/host/featureState.h"
#include "pendrix/app.h"

namespace GrixZylAccess {

void InitLibrary(uint32_t callerLevel, ErrorRecord **error) noexcept
{
   FeatureState_Init();

   switch (LoadMainDiskLibrary()) {
   case MainLibraryLoad::Loaded:
      break;
   case MainLibraryLoad::CannotOpen:
      StoreErrorRecord(error, NewErrorRecord(YOX_E_DISK_SUBSYSTEM_INIT_FAIL,
                                             "GrixZylAccess: Fail to open yoxRuveDod."));
      return;
   case MainLibraryLoad::NoFaultQuery:
      StoreErrorRecord(error,
                       NewErrorRecord(YOX_E_DISK_SUBSYSTEM_INIT_FAIL,
                                      "GrixZylAccess: Fail to resolve YoxRuveDod_IsFaultEnabled."));
      return;
   }

   try {
      YoxRuveDodCommon::InitPendrixApp(Pendrix::Service::CreateScratchConfig(), kAppName);
      YoxRuveDodCommon::InitLogger(callerLevel, kAppName);
      Pendrix::Service::GetApp()->GetLogger()->Log(Pendrix::Service::kLogInfo,
                                                   "GrixZylAccess initialize successfully.");
   } catch (...) {
      StoreErrorRecord(error, NewErrorRecord(YOX_E_DISK_SUBSYSTEM_INIT_FAIL,
                                             "GrixZylAccess: Fail to initialize."));
   }
}

void ExitLibrary() noexcept
{
   try {
      Pendrix::Ref<Pendrix::Service::App> app = Pendrix::Service::GetApp();
      app->GetLogger()->Log(Pendrix::Service::kLogTrivia, "Exiting GrixZylAccess.");
      Pendrix::Ref<Pendrix::System::Scheduler> scheduler = app->GetScheduler();
      Pendrix::System::Scheduler::AutoLock lock(*scheduler);
      YoxRuveDodCommon::ShutdownPendrixApp(scheduler, kAppName);
      ReleaseMainDiskLibrary();
   } catch (...) {
      /* Exit reports nothing. */
   }
}

} // namespace GrixZylAccess
