/*
 * Read-write lock across threads: writers exclude everyone, readers share.
 */
#include "pendrix/rwLock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using Pendrix::System::SystemFactory;

// Exercises a read-write lock by mixing readers and writers on one counter, then by stepping
// threads through fixed orders of holding and waiting. Steps that must succeed get this generous
// limit and finish as soon as they can, so it costs time only on failure. Steps that must stay
// blocked are watched for 20 milliseconds.
constexpr auto kHangGuard = std::chrono::seconds(20);

TEST(RWLockTest, WritersExcludeReadersAndWriters)
{
   auto lock = SystemFactory::CreateRWLock();
   long counter = 0; /* plain on purpose: the lock alone must order every access */
   constexpr int kThreads = 6;
   constexpr int kRounds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kRounds; i++) {
            // Adding t shifts the pattern between threads, so at the same round number some read
            // while others write.
            if ((t + i) % 3 == 0) {
               Pendrix::System::SharedLockGuard guard(*lock);
               EXPECT_GE(counter, 0);
            } else {
               Pendrix::System::ExclusiveLockGuard guard(*lock);
               // The exclusive holder may take the lock again as a reader. The Release below ends
               // just this inner hold, and the guard keeps the exclusive one until the block ends.
               lock->AcquireShared(); /* nested in the exclusive hold */
               counter++;
               lock->Release();
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // The expected count repeats the threads' own condition. In each round two of the six threads
   // read and four write, so 2000 rounds give 8000.
   int writes = 0;
   for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kRounds; i++) {
         writes += (t + i) % 3 != 0;
      }
   }
   EXPECT_EQ(counter, writes);
}

TEST(RWLockTest, ReadersHoldTheLockTogether)
{
   auto lock = SystemFactory::CreateRWLock();
   std::promise<void> firstHolds;
   std::promise<void> secondDone;
   std::thread first([&] {
      lock->AcquireShared();
      firstHolds.set_value();
      // Keeps the shared hold until the main thread has finished its checks.
      secondDone.get_future().wait();
      lock->Release();
   });
   firstHolds.get_future().wait();
   auto second = std::async(std::launch::async, [&] {
      lock->AcquireShared();
      lock->Release();
   });
   // The second reader can finish only if it gets in beside the first, which still holds the lock.
   EXPECT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
   /* A writer's timed attempt gives up while a reader holds the lock. */
   EXPECT_FALSE(lock->TryAcquireExclusive(std::chrono::milliseconds(20)));
   secondDone.set_value();
   // Once the first thread has ended its hold is gone, so the exclusive attempt below has nobody
   // to wait for.
   first.join();
   ASSERT_TRUE(lock->TryAcquireExclusive(kHangGuard));
   lock->Release();

   lock->AcquireExclusive();
   auto blocked = std::async(std::launch::async, [&] {
      lock->AcquireShared();
      lock->Release();
   });
   EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "a reader got in while a writer held the lock";
   // This has to come before blocked goes out of scope, because a future from std::async waits for
   // its thread when destroyed, and that thread is waiting for this lock.
   lock->Release();
   EXPECT_EQ(blocked.wait_for(kHangGuard), std::future_status::ready);
}

} // namespace
