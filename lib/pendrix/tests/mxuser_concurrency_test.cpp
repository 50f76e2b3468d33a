/*
 * MXUser locks across threads: exclusion, singleton publication, condition variables.
 */
#include "pendrix/mxuser.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace {

// Lets threads compete for locks to show that holders exclude each other, that racing creators end
// up with one lock, and that a condition variable passes work on. The counters and the queue are
// plain data protected by the locks alone, so a lost update would show up as a wrong total or a
// wrong element. Threads are finished before the locks they use are destroyed.
TEST(MXUserTest, ExclusiveAndRecursiveLocksExclude)
{
   MXUserExclLock *excl = MXUser_CreateExclLock("excl", RANK_LEAF);
   MXUserRecLock *rec = MXUser_CreateRecLock("rec", RANK_LEAF);
   MXUserRWLock *rw = MXUser_CreateRWLock("rw", RANK_LEAF);
   long exclCount = 0;
   long recCount = 0;
   long rwCount = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < 6; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 1000; i++) {
            MXUser_AcquireExclLock(excl);
            exclCount++;
            MXUser_ReleaseExclLock(excl);

            MXUser_AcquireRecLock(rec);
            // The second acquire nests, so it takes both releases below before another thread can
            // get in.
            MXUser_AcquireRecLock(rec);
            recCount++;
            MXUser_ReleaseRecLock(rec);
            MXUser_ReleaseRecLock(rec);

            MXUser_AcquireForWrite(rw);
            rwCount++;
            MXUser_ReleaseRWLock(rw);
            MXUser_AcquireForRead(rw);
            // This thread has already added its own write in the same round, so a reader sees at
            // least 1.
            EXPECT_GT(rwCount, 0);
            MXUser_ReleaseRWLock(rw);
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   // Six threads of 1000 rounds make 6000; two overlapping increments could lose one and lower it.
   EXPECT_EQ(exclCount, 6000);
   EXPECT_EQ(recCount, 6000);
   EXPECT_EQ(rwCount, 6000);

   MXUser_AcquireRecLock(rec);
   // The questions are put from another thread because the holder itself would get true for both.
   auto other = std::async(std::launch::async, [&] {
      return std::make_pair(MXUser_IsCurThreadHoldingRecLock(rec), MXUser_TryAcquireRecLock(rec));
   });
   EXPECT_EQ(other.get(), std::make_pair(false, false));
   MXUser_ReleaseRecLock(rec);

   MXUser_DestroyRWLock(rw);
   MXUser_DestroyRecLock(rec);
   MXUser_DestroyExclLock(excl);
}

TEST(MXUserTest, RacingSingletonCreatorsAgreeOnOneLock)
{
   for (int round = 0; round < 20; round++) {
      std::atomic<MXUserExclLock *> storage{nullptr};
      std::promise<void> go;
      std::shared_future<void> start = go.get_future().share();
      std::vector<std::future<MXUserExclLock *>> creators;
      for (int t = 0; t < 8; t++) {
         creators.push_back(std::async(std::launch::async, [&] {
            // All creators wait on one future, so they reach the creation call close together.
            start.wait();
            return MXUser_CreateSingletonExclLockInt(&storage, "getSafeTmpDirLock", 0xf0007086u);
         }));
      }
      go.set_value();
      std::set<MXUserExclLock *> seen;
      for (auto &creator : creators) {
         seen.insert(creator.get());
      }
      // One distinct pointer means that the creators which lost the race were handed the winner's
      // lock.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(*seen.begin(), storage.load());
      EXPECT_STREQ(MXUser_GetExclLockName(storage.load()), "getSafeTmpDirLock");
      // The storage lives for one round, so its lock has to go with it.
      MXUser_DestroyExclLock(storage.load());
   }
}

TEST(MXUserTest, ConditionVariableHandsOverUnderTheLock)
{
   MXUserExclLock *lock = MXUser_CreateExclLock("queue", RANK_UNRANKED);
   MXUserCondVar *cv = MXUser_CreateCondVarExclLock(lock);
   std::vector<int> queue;
   std::thread consumer([&] {
      MXUser_AcquireExclLock(lock);
      for (int expected = 0; expected < 100; expected++) {
         // The condition is tested before the first wait and after each wake-up. Items pushed
         // before the consumer waits are therefore not missed, and a wake-up with an empty queue
         // just waits again.
         while (queue.empty()) {
            MXUser_WaitCondVarExclLock(lock, cv);
            EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(lock));
         }
         EXPECT_EQ(queue.front(), expected);
         queue.erase(queue.begin());
      }
      MXUser_ReleaseExclLock(lock);
   });
   for (int i = 0; i < 100; i++) {
      MXUser_AcquireExclLock(lock);
      queue.push_back(i);
      // With a single waiter both calls wake the same thread; odd numbers signal and even ones
      // broadcast.
      i % 2 ? MXUser_SignalCondVar(cv) : MXUser_BroadcastCondVar(cv);
      MXUser_ReleaseExclLock(lock);
   }
   consumer.join();

   /* A timed wait that is signalled returns true. */
   std::atomic<bool> waiting{false};
   bool flag = false;
   std::thread signaller([&] {
      while (!waiting) {
         std::this_thread::yield();
      }
      MXUser_AcquireExclLock(lock);
      flag = true;
      MXUser_SignalCondVar(cv);
      MXUser_ReleaseExclLock(lock);
   });
   MXUser_AcquireExclLock(lock);
   // Set while the lock is held, so the signaller cannot get past its acquire until the timed wait
   // lets the lock go. The signal thus cannot come before the wait.
   waiting = true;
   bool signalled = false;
   // Repeats until the flag is set, so the result kept is that of the last wait.
   while (!flag) {
      signalled = MXUser_TimedWaitCondVarExclLock(lock, cv, 20000);
   }
   MXUser_ReleaseExclLock(lock);
   signaller.join();
   EXPECT_TRUE(signalled);
   MXUser_DestroyCondVar(cv);
   MXUser_DestroyExclLock(lock);
}

} // namespace
