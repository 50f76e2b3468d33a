/*
 * Worker thread pool: every task runs once on a worker, shut-down drops queued work and
 * waits for running work, the pool serves again afterwards.
 */
#include "pendrix/threadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using Pendrix::Ref;
using Pendrix::System::ThreadPool;

constexpr auto kHangGuard = std::chrono::seconds(20);

TEST(ThreadPoolTest, EveryPostedTaskRunsOnceOnAWorker)
{
   Ref<ThreadPool> pool(new ThreadPool(3));
   EXPECT_FALSE(pool->IsWorkerThread());
   constexpr int kPosters = 4;
   constexpr int kTasks = 250;
   std::atomic<int> ran{0};
   std::atomic<int> offWorker{0};
   std::vector<std::thread> posters;
   for (int p = 0; p < kPosters; p++) {
      posters.emplace_back([&] {
         for (int i = 0; i < kTasks; i++) {
            EXPECT_TRUE(pool->Post([&] {
               if (!pool->IsWorkerThread()) {
                  offWorker++;
               }
               ran++;
            }));
         }
      });
   }
   for (std::thread &poster : posters) {
      poster.join();
   }
   // The pool takes tasks in posting order and all posters have been joined, so once this task
   // runs, the 4 * 250 = 1000 before it have left the queue. The shut-down below can then drop
   // none of them.
   std::promise<void> last;
   pool->Post([&] { last.set_value(); });
   ASSERT_EQ(last.get_future().wait_for(kHangGuard), std::future_status::ready);
   pool->Shutdown(); /* waits for the tasks still running on the other workers */
   EXPECT_EQ(ran, kPosters * kTasks);
   EXPECT_EQ(offWorker, 0);
}

TEST(ThreadPoolTest, ShutdownDropsQueuedTasksAndTheNextPostStartsAgain)
{
   // A single worker, so that the blocking task keeps it busy and the tasks posted after it stay
   // queued.
   Ref<ThreadPool> pool(new ThreadPool(1));
   std::promise<void> started;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   std::atomic<bool> blockerDone{false};
   std::atomic<int> queuedRan{0};
   pool->Post([&] {
      started.set_value();
      released.wait();
      blockerDone = true;
   });
   // A blocker still in the queue would be dropped by the shut-down and blockerDone would stay
   // false.
   ASSERT_EQ(started.get_future().wait_for(kHangGuard), std::future_status::ready);
   for (int i = 0; i < 5; i++) {
      pool->Post([&] { queuedRan++; });
   }
   // Shutdown joins the worker, which waits for the release that this thread gives later, so it
   // needs another thread.
   auto shutdown = std::async(std::launch::async, [&] {
      pool->Shutdown();
      return blockerDone.load();
   });
   /* Refused posts show that the shut-down has taken the queue; only then free the worker. */
   while (pool->Post([&] { queuedRan++; })) {
      std::this_thread::yield();
   }
   release.set_value();
   EXPECT_TRUE(shutdown.get());
   // Covers the five tasks above and those the loop still got accepted: all were queued before
   // mStopping was set, and Shutdown took them out under that same lock.
   EXPECT_EQ(queuedRan, 0);

   std::promise<void> again;
   EXPECT_TRUE(pool->Post([&] { again.set_value(); }));
   EXPECT_EQ(again.get_future().wait_for(kHangGuard), std::future_status::ready);
}

TEST(ThreadPoolTest, ATaskMayShutItsOwnPoolDown)
{
   Ref<ThreadPool> pool(new ThreadPool(2));
   std::promise<void> shut;
   pool->Post([&] {
      // A thread cannot join itself, so Shutdown detaches this worker and joins the other one. It
      // clears mStopping before it returns, so the post made after shut is set is accepted.
      pool->Shutdown();
      shut.set_value();
   });
   ASSERT_EQ(shut.get_future().wait_for(kHangGuard), std::future_status::ready);
   std::promise<void> again;
   pool->Post([&] { again.set_value(); });
   EXPECT_EQ(again.get_future().wait_for(kHangGuard), std::future_status::ready);
   pool->Shutdown();
}

} // namespace
