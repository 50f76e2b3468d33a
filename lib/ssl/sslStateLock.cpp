/*
 * Keeps one process-wide lock in an atomic pointer, so calls after the first need only a load.
 */
#include "ssl/sslStateLock.h"

namespace {

std::atomic<MXUserRecLock *> sslStateLockStorage{nullptr};

} // namespace

extern "C" MXUserRecLock *
SSL_GetStateLock(void)
{
   // Acquire pairs with a release store of the pointer, so a non-null lock is seen fully built.
   MXUserRecLock *lock = sslStateLockStorage.load(std::memory_order_acquire);

   if (lock == nullptr) {
      lock = MXUser_CreateSingletonRecLockInt(&sslStateLockStorage, "sslStateLock",
                                              SSL_STATE_LOCK_RANK);
   }
   return lock;
}
