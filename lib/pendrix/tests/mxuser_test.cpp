/*
 * MXUser locks on one thread: names, ranks, singletons, recursion and misuse (the
 * cross-thread behaviour is in mxuser_concurrency_test.cpp).
 */
#include "pendrix/mxuser.h"

#include <gtest/gtest.h>

namespace {

// Checks what a lock knows about itself without any competing thread: its name and rank, whether
// the current thread holds it, and how wrong use ends the process with a message naming the lock.
// Locks are released before they are destroyed, and a condition variable goes before its lock. The
// misuse cases run in child processes that die inside the lock call, so they do no cleanup.
TEST(MXUserTest, LocksKeepTheirNamesAndRanks)
{
   MXUserExclLock *excl = MXUser_CreateExclLock("msgLock", 0xfeffffffu);
   EXPECT_STREQ(MXUser_GetExclLockName(excl), "msgLock");
   EXPECT_EQ(MXUser_GetExclLockRank(excl), 0xfeffffffu);
   MXUser_DestroyExclLock(excl);

   static std::atomic<MXUserRecLock *> storage{nullptr};
   MXUserRecLock *rec = MXUser_CreateSingletonRecLockInt(&storage, "sslStateLock", 0xf0007085u);
   EXPECT_EQ(storage.load(), rec);
   // The storage is already filled, so the existing lock comes back and the new name and rank are
   // ignored.
   EXPECT_EQ(MXUser_CreateSingletonRecLockInt(&storage, "other", 1), rec);
   EXPECT_STREQ(MXUser_GetRecLockName(rec), "sslStateLock");
   EXPECT_EQ(MXUser_GetRecLockRank(rec), 0xf0007085u);
}

TEST(MXUserTest, HoldingIsTrackedThroughRecursionAndWaits)
{
   MXUserRecLock *rec = MXUser_CreateRecLock("rec", RANK_UNRANKED);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(rec));
   MXUser_AcquireRecLock(rec);
   // Trying a recursive lock that this thread holds succeeds and adds a level. Two releases are
   // then due, and after the first the lock is still held.
   EXPECT_TRUE(MXUser_TryAcquireRecLock(rec));
   MXUser_ReleaseRecLock(rec);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(rec));
   MXUser_ReleaseRecLock(rec);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(rec));
   MXUser_DestroyRecLock(rec);

   MXUserExclLock *excl = MXUser_CreateExclLock("excl", RANK_LEAF);
   MXUserCondVar *cv = MXUser_CreateCondVarExclLock(excl);
   MXUser_AcquireExclLock(excl);
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(excl));
   // A failed try just returns false, whereas a plain second acquire ends the process, as
   // MisuseNamesTheLock shows.
   EXPECT_FALSE(MXUser_TryAcquireExclLock(excl)) << "an exclusive lock does not nest";
   // The wait is entered with the lock held and takes it back before returning, even when it times
   // out.
   EXPECT_FALSE(MXUser_TimedWaitCondVarExclLock(excl, cv, 5)) << "no signal came";
   EXPECT_TRUE(MXUser_IsCurThreadHoldingExclLock(excl)) << "held again after the wait";
   MXUser_ReleaseExclLock(excl);
   EXPECT_FALSE(MXUser_IsCurThreadHoldingExclLock(excl));
   MXUser_DestroyCondVar(cv);
   MXUser_DestroyExclLock(excl);
}

TEST(MXUserDeathTest, MisuseNamesTheLock)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(
      {
         MXUserExclLock *lock = MXUser_CreateExclLock("preferenceLock", 0xf0007100u);
         MXUser_AcquireExclLock(lock);
         MXUser_AcquireExclLock(lock);
      },
      "exclusive lock preferenceLock \\(rank 0xf0007100\\) acquired twice by one thread");
   // The lock is created inside the statement, so it exists in the child process and is released
   // without having been acquired.
   EXPECT_DEATH(MXUser_ReleaseExclLock(MXUser_CreateExclLock("msgLock", 1)),
                "release of exclusive lock msgLock \\(rank 0x1\\) not held by this thread");
   // The pattern may match any part of the output, so the end of the message can be left out.
   EXPECT_DEATH(MXUser_ReleaseRecLock(MXUser_CreateRecLock("sslStateLock", 2)),
                "release of recursive lock sslStateLock \\(rank 0x2\\) not held");
}

} // namespace
