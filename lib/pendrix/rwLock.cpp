/*
 * Read-write lock on std::shared_timed_mutex, re-entrant for its holders.
 *
 * The mutex itself may not be taken twice by one thread, so the nesting is counted
 * here: the exclusive holder is recorded with its depth (only the holder touches the depth),
 * and every thread keeps a small list of the locks it holds shared with their depths.
 */
#include "pendrix/rwLock.h"

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace Pendrix::System {

namespace {

class RWLock;

/* Shared holds of the current thread: lock and depth. */
thread_local std::vector<std::pair<const RWLock *, int>> tSharedHolds;

std::pair<const RWLock *, int> *FindSharedHold(const RWLock *lock)
{
   auto it = std::find_if(tSharedHolds.begin(), tSharedHolds.end(),
                          [lock](const auto &hold) { return hold.first == lock; });
   return it != tSharedHolds.end() ? &*it : nullptr;
}

class RWLock final : public RWLockableObject {
public:
   void AcquireShared() override
   {
      if (HeldExclusivelyHere()) {
         mExclusiveDepth++;
         return;
      }
      if (auto *hold = FindSharedHold(this)) {
         hold->second++;
         return;
      }
      mMutex.lock_shared();
      tSharedHolds.emplace_back(this, 1);
   }

   void AcquireExclusive() override
   {
      if (!NestExclusive()) {
         mMutex.lock();
         TakeExclusive();
      }
   }

   bool TryAcquireExclusive(std::chrono::milliseconds timeout) override
   {
      if (NestExclusive()) {
         return true;
      }
      if (!mMutex.try_lock_for(timeout)) {
         return false;
      }
      TakeExclusive();
      return true;
   }

   void Release() override
   {
      if (HeldExclusivelyHere()) {
         if (--mExclusiveDepth == 0) {
            mOwner.store(std::thread::id(), std::memory_order_relaxed);
            mMutex.unlock();
         }
         return;
      }
      auto *hold = FindSharedHold(this);
      if (hold == nullptr) {
         Panic("RWLock: release by a thread that does not hold the lock\n");
      }
      if (--hold->second == 0) {
         tSharedHolds.erase(tSharedHolds.begin() + (hold - tSharedHolds.data()));
         mMutex.unlock_shared();
      }
   }

private:
   /* True when this thread already holds the lock exclusively and has nested once more. */
   bool NestExclusive()
   {
      if (HeldExclusivelyHere()) {
         mExclusiveDepth++;
         return true;
      }
      if (FindSharedHold(this) != nullptr) {
         Panic("RWLock: exclusive acquisition by a thread that holds the lock shared\n");
      }
      return false;
   }

   void TakeExclusive()
   {
      mOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
      mExclusiveDepth = 1;
   }

   /* Only this thread can have stored its own id, so a relaxed read is exact. */
   bool HeldExclusivelyHere() const
   {
      return mOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
   }

   std::shared_timed_mutex mMutex;
   std::atomic<std::thread::id> mOwner{};
   int mExclusiveDepth = 0;
};

} // namespace

Ref<RWLockableObject> SystemFactory::CreateRWLock()
{
   return Ref<RWLockableObject>(new RWLock());
}

} // namespace Pendrix::System
