/*
 * Scheduler: a timer thread that waits for the earliest due item and hands it to the worker
 * pool.
 *
 * The timer thread only moves items; it never runs their functions, so a slow item cannot
 * delay the others beyond the pool's width. Cancelled items stay in the queue (without their
 * function) until their time and are skipped then: the claim in ScheduledItem decides
 * between a cancel and a run, so neither needs the other's lock. An item that reaches the
 * pool is wrapped in a ScheduledItemRun, whose destruction without a run (the pool refused
 * or dropped it during a shut-down) marks the item cancelled.
 */
#include "pendrix/scheduler.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "pendrix/logger.h"

namespace Pendrix::System {

class ScheduledItemRun {
public:
   ScheduledItemRun(Ref<ScheduledItem> item, ScheduledItem::Function function)
      : mItem(std::move(item)), mFunction(std::move(function))
   {
   }
   ~ScheduledItemRun()
   {
      if (!mRan) {
         mItem->SetState(ScheduledItem::State::Cancelled);
      }
   }
   ScheduledItemRun(const ScheduledItemRun &) = delete;
   ScheduledItemRun &operator=(const ScheduledItemRun &) = delete;

   void Run()
   {
      mRan = true;
      try {
         mFunction(*mItem);
      } catch (const std::exception &e) {
         Service::Logger::sDefaultLogger->Log(Service::kLogWarning, "Scheduled item failed: %1",
                                             e.what());
      } catch (...) {
         Service::Logger::sDefaultLogger->Log(Service::kLogWarning,
                                             "Scheduled item failed with an unknown exception");
      }
      mFunction = nullptr; /* let go of what it holds before the item counts as done */
      mItem->SetState(ScheduledItem::State::Done);
   }

private:
   Ref<ScheduledItem> mItem;
   ScheduledItem::Function mFunction;
   bool mRan = false;
};

namespace {

/* About 30 years: keeps the due time far from the clock's overflow. */
constexpr int64_t kMaxDelayUsecs = INT64_C(1000000000000000);

} // namespace

Scheduler::Scheduler(Ref<ThreadPool> pool) : mPool(std::move(pool)) {}

Scheduler::~Scheduler()
{
   ShutdownThreadPool();
}

Ref<ScheduledItem> Scheduler::Schedule(ScheduledItem::Function function, int64_t delayUsecs)
{
   Ref<ScheduledItem> item(new ScheduledItem(std::move(function)));
   const int64_t delay = std::clamp<int64_t>(delayUsecs, 0, kMaxDelayUsecs);
   const Clock::time_point due = Clock::now() + std::chrono::microseconds(delay);
   bool refused = false;
   {
      std::lock_guard<std::mutex> guard(mMutex);
      if (mStopping) {
         refused = true;
      } else {
         mQueue.emplace(due, item);
         if (!mTimer.joinable()) {
            mTimer = std::thread(&Scheduler::TimerLoop, this);
         }
      }
   }
   if (refused) {
      item->Cancel();
   } else {
      mWake.notify_one();
   }
   return item;
}

void Scheduler::TimerLoop()
{
   std::unique_lock<std::mutex> lock(mMutex);
   while (!mStopping) {
      if (mQueue.empty()) {
         mWake.wait(lock);
         continue;
      }
      const auto first = mQueue.begin();
      if (first->first > Clock::now()) {
         mWake.wait_until(lock, first->first);
         continue;
      }
      Ref<ScheduledItem> item = std::move(first->second);
      mQueue.erase(first);
      lock.unlock();
      Dispatch(std::move(item));
      lock.lock();
   }
}

void Scheduler::Dispatch(Ref<ScheduledItem> item)
{
   ScheduledItem::Function function;
   if (!item->Claim(&function)) {
      return; /* cancelled meanwhile */
   }
   auto run = std::make_shared<ScheduledItemRun>(std::move(item), std::move(function));
   mPool->Post([run] { run->Run(); });
}

void Scheduler::ShutdownThreadPool()
{
   std::lock_guard<std::mutex> shutdownGuard(mShutdownMutex);
   std::multimap<Clock::time_point, Ref<ScheduledItem>> pending;
   std::thread timer;
   {
      std::lock_guard<std::mutex> guard(mMutex);
      mStopping = true;
      pending.swap(mQueue);
      timer = std::move(mTimer);
   }
   mWake.notify_all();
   if (timer.joinable()) {
      timer.join();
   }
   for (auto &entry : pending) {
      entry.second->Cancel();
   }
   pending.clear();
   mPool->Shutdown();
   std::lock_guard<std::mutex> guard(mMutex);
   mStopping = false;
}

} // namespace Pendrix::System
