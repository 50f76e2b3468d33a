/*
 * Scheduler: items fire once on a worker after their delay, cancelled ones never fire,
 * scheduling needs no application lock, shut-down cancels and waits.
 */
#include "pendrix/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "pendrix/app.h"
#include "pendrix/captureSink.h"

namespace {

using namespace Pendrix;
using namespace Pendrix::System;
using Clock = std::chrono::steady_clock;

/* Generous: only guards against a hang, never decides a result. */
constexpr auto kHangGuard = std::chrono::seconds(20);

// Gives a test a scheduler over a thread pool of its own, so that holding its lock or shutting its
// pool down leaves the application's scheduler alone.
Ref<Scheduler> MakeScheduler(size_t threads = 2)
{
   return Ref<Scheduler>(new Scheduler(Ref<ThreadPool>(new ThreadPool(threads))));
}

TEST(SchedulerTest, ItemFiresOnceOnAWorkerAfterItsDelay)
{
   Ref<Scheduler> scheduler = Service::GetApp()->GetScheduler();
   std::promise<void> fired;
   std::atomic<int> runs{0};
   std::atomic<bool> onWorker{false};
   // seen and ranAt need not be atomic: the worker writes them before set_value, and this thread
   // reads them only after its wait on the future, which orders the two.
   ScheduledItem *seen = nullptr;
   const Clock::time_point start = Clock::now();
   Clock::time_point ranAt;

   Ref<ScheduledItem> item = scheduler->Schedule(
      [&](ScheduledItem &self) {
         ranAt = Clock::now();
         seen = &self;
         onWorker = scheduler->GetThreadPool()->IsWorkerThread();
         runs++;
         fired.set_value();
      },
      20000);
   ASSERT_EQ(fired.get_future().wait_for(kHangGuard), std::future_status::ready);
   // Schedule takes microseconds, so the 20000 given above are these 20 ms. Only the lower bound
   // is checked, as a busy machine may run the item much later.
   EXPECT_GE(ranAt - start, std::chrono::milliseconds(20));
   EXPECT_TRUE(onWorker);
   EXPECT_EQ(seen, item.get());
   // The promise is set inside the item's function, so the item may still be running when the wait
   // ends. Cancel is tried only once the state is Done.
   while (item->GetState() != ScheduledItem::State::Done) {
      std::this_thread::yield();
   }
   EXPECT_FALSE(item->Cancel()) << "a finished item cannot be cancelled";
   EXPECT_EQ(runs, 1);
}

TEST(SchedulerTest, CancelledItemNeverFiresAndLetsGoOfItsFunction)
{
   Ref<Scheduler> scheduler = MakeScheduler();
   std::atomic<bool> cancelledRan{false};
   auto held = std::make_shared<int>(0);
   Ref<ScheduledItem> cancelled =
      scheduler->Schedule([&cancelledRan, held](ScheduledItem &) { cancelledRan = true; }, 20000);
   // One count is held here and one by the copy captured in the scheduled function.
   ASSERT_EQ(held.use_count(), 2);
   EXPECT_TRUE(cancelled->Cancel());
   // The count drops as soon as Cancel has returned, without waiting for the 20 ms to pass.
   EXPECT_EQ(held.use_count(), 1) << "a cancel releases what the function holds";
   EXPECT_FALSE(cancelled->Cancel());
   EXPECT_EQ(cancelled->GetState(), ScheduledItem::State::Cancelled);

   /* A later item runs after the cancelled one's time has passed. */
   std::promise<void> later;
   scheduler->Schedule([&](ScheduledItem &) { later.set_value(); }, 40000);
   ASSERT_EQ(later.get_future().wait_for(kHangGuard), std::future_status::ready);
   EXPECT_FALSE(cancelledRan);
}

TEST(SchedulerTest, ItemsScheduleAndCancelWhileTheApplicationLockIsHeld)
{
   Ref<Scheduler> scheduler = MakeScheduler();
   // This thread keeps the application lock during the whole wait below. If Schedule, Cancel or
   // the firing of an item needed it, the worker would block and the wait would run out after 20
   // seconds.
   scheduler->Lock();
   std::promise<void> done;
   // 60000000 microseconds are 60 seconds, longer than the 20 seconds of kHangGuard, so the victim
   // cannot come due before the other item cancels it.
   Ref<ScheduledItem> victim = scheduler->Schedule([](ScheduledItem &) {}, 60000000);
   scheduler->Schedule(
      [&](ScheduledItem &) {
         /* An item (like a keep-alive tick) schedules and cancels from its worker. */
         EXPECT_TRUE(victim->Cancel());
         scheduler->Schedule([&](ScheduledItem &) { done.set_value(); }, 0);
      },
      0);
   ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
   EXPECT_EQ(victim->GetState(), ScheduledItem::State::Cancelled);
   scheduler->Unlock();
}

TEST(SchedulerTest, ApplicationLockIsExclusiveAndRecursive)
{
   Ref<Scheduler> scheduler = MakeScheduler();
   Scheduler::AutoLock outer(*scheduler);
   {
      Scheduler::AutoLock inner(*scheduler);
   }
   // The attempt has to come from another thread, since the lock is recursive and this thread
   // would get it again. The inner guard is gone by now, so a refusal also shows that its release
   // left the outer hold in place.
   auto other = std::async(std::launch::async, [&] { return scheduler->TryLock(); });
   EXPECT_FALSE(other.get());
}

TEST(SchedulerTest, ShutdownCancelsPendingWaitsForRunningAndAllowsLaterWork)
{
   Ref<Scheduler> scheduler = MakeScheduler();
   std::promise<void> started;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   std::atomic<bool> finished{false};
   Ref<ScheduledItem> running = scheduler->Schedule(
      [&](ScheduledItem &) {
         started.set_value();
         released.wait();
         finished = true;
      },
      0);
   Ref<ScheduledItem> pending = scheduler->Schedule([](ScheduledItem &) {}, 60000000);
   // The item must be running before the shut-down starts. Were it still pending, it would be
   // cancelled instead and finished would stay false.
   ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);

   // Runs on a thread of its own because ShutdownThreadPool waits for the running item, which in
   // turn waits for the release given below. Called here directly, neither could go on. The flag
   // is read right after the return, so it tells whether the item had ended by then.
   auto shutdown = std::async(std::launch::async, [&] {
      scheduler->ShutdownThreadPool();
      return finished.load();
   });
   release.set_value();
   EXPECT_TRUE(shutdown.get()) << "shut-down returned before the running item ended";
   EXPECT_EQ(running->GetState(), ScheduledItem::State::Done);
   EXPECT_EQ(pending->GetState(), ScheduledItem::State::Cancelled);

   std::promise<void> again;
   scheduler->Schedule([&](ScheduledItem &) { again.set_value(); }, 1000);
   EXPECT_EQ(again.get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(SchedulerTest, FailingItemIsLoggedAndTheSchedulerGoesOn)
{
   // With one worker both items share a thread, so the second can run only if the exception of the
   // first did not end it.
   Ref<Scheduler> scheduler = MakeScheduler(1);
   Service::ScopedLogCapture capture;
   std::promise<void> next;
   scheduler->Schedule([](ScheduledItem &) { throw std::runtime_error("probe failed"); }, 0);
   scheduler->Schedule([&](ScheduledItem &) { next.set_value(); }, 1000);
   ASSERT_EQ(next.get_future().wait_for(kHangGuard), std::future_status::ready);
   // RunTask in threadPool.cpp words its message differently ("Worker thread task failed"), so
   // this text shows that the exception is caught before it gets to the pool.
   EXPECT_EQ(capture->GetLines("default"), std::vector<std::string>{"Scheduled item failed: probe failed"});
}

TEST(SchedulerTest, ManyThreadsScheduleAndCancelConcurrently)
{
   Ref<Scheduler> scheduler = MakeScheduler();
   constexpr int kThreads = 6;
   constexpr int kItems = 100;
   std::atomic<int> ran{0};
   std::atomic<int> cancelled{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kItems; i++) {
            // The delays are 0, 500 or 1000 microseconds; i = 1 and t = 1 give 2 * 500 = 1000.
            // They are short enough for a cancel to meet items that are waiting, running or done.
            Ref<ScheduledItem> item =
               scheduler->Schedule([&](ScheduledItem &) { ran++; }, (i + t) % 3 * 500);
            // Only a Cancel that returns true is counted. One that comes too late returns false,
            // and that item is counted by its own run instead.
            if (i % 2 == 0 && item->Cancel()) {
               cancelled++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // The deadline turns a lost item into a failed comparison instead of an endless loop. The sum
   // to reach is 6 * 100 = 600.
   const auto deadline = Clock::now() + kHangGuard;
   while (ran + cancelled < kThreads * kItems && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(ran + cancelled, kThreads * kItems) << "every item ran or was cancelled, once";
}

} // namespace
