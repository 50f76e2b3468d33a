/*
 * Read-write lock nesting and misuse on one thread (the cross-thread behaviour is in
 * rwLock_concurrency_test.cpp).
 */
#include "pendrix/rwLock.h"

#include <gtest/gtest.h>

namespace {

using Pendrix::System::SystemFactory;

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

   {
      Pendrix::System::ExclusiveLockGuard guard(*lock);
   }
   lock->AcquireExclusive(); /* free again: would never return otherwise */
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
