/*
 * Cancellation state: the switch, the state (0 nothing requested, 1 requested and not yet
 * reported, 2 reported), the message and its lock. The state never returns to 0 after the
 * first request: a request after a report behaves like the first one.
 */
#include "kltSdkClient/cancel.h"

#include <atomic>
#include <cstdint>

#include "kltSdkClient/kltSdkException.h"
#include "pendrix/app.h"
#include "pendrix/rwLock.h"

namespace KltSdkClient {

namespace {

enum CancelState : int32_t {
   kNothingRequested = 0,
   kRequested = 1,
   kReported = 2,
};

struct Cancellation {
   Pendrix::Ref<Pendrix::System::RWLockableObject> lock =
      Pendrix::System::SystemFactory::CreateRWLock();
   int32_t state = kNothingRequested;          /* under lock */
   std::string message = "Operation canceled by user."; /* under lock */
};

std::atomic<int32_t> gCancelSwitch{0};

Cancellation &GetCancellation()
{
   static Cancellation *const cancellation = new Cancellation(); /* lives until exit */
   return *cancellation;
}

} // namespace

void RequestCancel(const std::string &message)
{
   if (gCancelSwitch.load(std::memory_order_acquire) == 0) {
      return;
   }
   Cancellation &cancellation = GetCancellation();
   Pendrix::System::ExclusiveLockGuard guard(*cancellation.lock);
   Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   logger->Log(Pendrix::Service::kLogWarning, "Preparing to cancel, please wait...");
   cancellation.state = kRequested;
   cancellation.message = message;
}

void CheckCancel()
{
   Cancellation &cancellation = GetCancellation();
   Pendrix::System::ExclusiveLockGuard guard(*cancellation.lock);
   if (cancellation.state == kRequested) {
      cancellation.state = kReported;
      throw KltSdkException(cancellation.message);
   }
}

bool IsCancelEnabled()
{
   return gCancelSwitch.load(std::memory_order_acquire) != 0;
}

void SetCancelEnabled(bool enabled)
{
   gCancelSwitch.store(enabled ? 1 : 0, std::memory_order_release);
}

} // namespace KltSdkClient
