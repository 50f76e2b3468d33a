/*
 * The runtime's scheduler: runs a function once after a delay on a thread of its worker pool,
 * and carries the application lock.
 *
 *    Ref<ScheduledItem> item = scheduler->Schedule([](ScheduledItem &) { ... }, 60000000);
 *    item->Cancel();
 *
 * Delays are microseconds on the monotonic clock, from the call. Items due at the same time
 * start in the order they were scheduled. Scheduling and cancelling use only the scheduler's
 * own internal mutex, never the application lock, and items run without the application lock
 * too, so a thread that holds the application lock may schedule, cancel and wait for items.
 * An exception that leaves an item's function is logged at level 3 and goes no further.
 *
 * The application lock (Lock, Unlock, or a Scheduler::AutoLock for a scope) is recursive: the
 * thread holding it may take it again.
 *
 * ShutdownThreadPool cancels every pending item, waits for the running ones and ends the
 * threads; items scheduled while it runs are cancelled at once. Items scheduled after it
 * run again as usual, on fresh threads.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "pendrix/object.h"
#include "pendrix/scheduledItem.h"
#include "pendrix/threadPool.h"

namespace Pendrix::System {

class Scheduler : public ObjectImpl {
public:
   explicit Scheduler(Ref<ThreadPool> pool);
   ~Scheduler() override;

   Ref<ScheduledItem> Schedule(ScheduledItem::Function function, int64_t delayUsecs);

   /* The application lock. */
   void Lock() { mAppLock.lock(); }
   void Unlock() { mAppLock.unlock(); }
   bool TryLock() { return mAppLock.try_lock(); }

   class AutoLock {
   public:
      explicit AutoLock(Scheduler &scheduler) : mScheduler(scheduler) { mScheduler.Lock(); }
      ~AutoLock() { mScheduler.Unlock(); }
      AutoLock(const AutoLock &) = delete;
      AutoLock &operator=(const AutoLock &) = delete;

   private:
      Scheduler &mScheduler;
   };

   const Ref<ThreadPool> &GetThreadPool() const { return mPool; }
   void ShutdownThreadPool();

private:
   using Clock = std::chrono::steady_clock;

   void TimerLoop();
   void Dispatch(Ref<ScheduledItem> item);

   const Ref<ThreadPool> mPool;
   std::recursive_mutex mAppLock;

   std::mutex mShutdownMutex; /* one shut-down at a time */
   std::mutex mMutex;         /* everything below */
   std::condition_variable mWake;
   std::multimap<Clock::time_point, Ref<ScheduledItem>> mQueue;
   std::thread mTimer; /* waits for the next due item; started with the first item */
   bool mStopping = false;
};

} // namespace Pendrix::System
