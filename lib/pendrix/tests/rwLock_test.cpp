/*
 * Read-write lock nesting and misuse on one thread (the cross-thread behaviour is in
 * rwLock_concurrency_test.cpp).
 */
#include "pendrix/rwLock.h"

#include <gtest/gtest.h>

namespace {

using Pendrix::System::SystemFactory;

/* Long enough for any machine, short of the test's time-out: a lock never released fails. */
constexpr auto kFreeWithin = std::chrono::seconds(5);

TEST(RWLockTest, HoldersMayNestAndEachAcquisitionNeedsARelease)
{
   auto lock = SystemFactory::CreateRWLock();
   lock->AcquireExclusive();
   lock->AcquireShared();
   lock->AcquireExclusive();
   lock->Release();
   lock->Release();
   lock->Release();

   lock->AcquireShared();
   lock->AcquireShared();
   lock->Release();
   lock->Release();

   ASSERT_TRUE(lock->TryAcquireExclusive(kFreeWithin)) << "a hold was left behind";
   lock->Release();

   {
      Pendrix::System::ExclusiveLockGuard guard(*lock);
      EXPECT_TRUE(lock->TryAcquireExclusive(kFreeWithin)); /* the holder nests */
      lock->Release();
   }
   ASSERT_TRUE(lock->TryAcquireExclusive(kFreeWithin)) << "the guard left its hold behind";
   lock->Release();
}

TEST(RWLockDeathTest, MisuseStopsWithAPanic)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EXPECT_DEATH(SystemFactory::CreateRWLock()->Release(),
                "RWLock: release by a thread that does not hold the lock");
   EXPECT_DEATH(
      {
         auto lock = SystemFactory::CreateRWLock();
         lock->AcquireShared();
         lock->AcquireExclusive();
      },
      "RWLock: exclusive acquisition by a thread that holds the lock shared");
}

} // namespace
