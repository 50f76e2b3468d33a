/*
 * The feature-state mark.
 *
 * The mark is read without the lock first so that the common case (already set) costs one
 * atomic load; the first setters serialise on the singleton lock "featureStateLock" and check
 * again under it, so the mark is set exactly once.
 */
#include "misc/host/featureState.h"

#include <atomic>
#include <cstdint>

#include "pendrix/mxuser.h"

namespace {

std::atomic<uint32_t> gFeatureStateInitialized{0};
std::atomic<MXUserExclLock *> gFeatureStateLock{nullptr};

} // namespace

extern "C" void
FeatureState_Init(void)
{
   if (gFeatureStateInitialized.load(std::memory_order_acquire) != 0) {
      return;
   }
   MXUserExclLock *lock =
      MXUser_CreateSingletonExclLockInt(&gFeatureStateLock, "featureStateLock", RANK_UNRANKED);
   MXUser_AcquireExclLock(lock);
   if (gFeatureStateInitialized.load(std::memory_order_relaxed) == 0) {
      gFeatureStateInitialized.store(1, std::memory_order_release);
   }
   MXUser_ReleaseExclLock(lock);
}

extern "C" bool
FeatureState_IsInitialized(void)
{
   return gFeatureStateInitialized.load(std::memory_order_acquire) != 0;
}
