/*
 * The MXUser named locks: exclusive locks on std::mutex, recursive locks on
 * std::recursive_mutex, read-write locks on the runtime's RWLockableObject, and condition
 * variables bound to an exclusive lock.
 *
 * Each lock remembers the thread that holds it exclusively, so that "is the current thread
 * holding it" is exact and so that misuse that would otherwise deadlock or corrupt the mutex
 * (taking an exclusive lock twice, releasing a lock not held) stops the process with a panic
 * naming the lock and its rank.
 */
#include "pendrix/mxuser.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "pendrix/rwLock.h"

// Wraps standard mutexes, the runtime's read-write lock and condition variables in named heap
// objects behind C functions. Exclusive and recursive locks pair a mutex with an owner thread id,
// which is stored after the mutex is taken and cleared before it is given up. Holder queries and
// misuse checks read that id, and condition waits clear and restore it. Read-write locks keep no
// owner here and pass calls straight to the runtime's lock.
struct MXUserExclLock {
   MXUserExclLock(const char *lockName, MX_Rank lockRank)
      : name(lockName != nullptr ? lockName : ""), rank(lockRank) {}

   // Relaxed order is enough: a thread's own id is stored only by that thread, which sees its own
   // writes in order, and another holder's id or the empty id never matches.
   bool HeldHere() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

   std::mutex mutex;
   std::atomic<std::thread::id> owner{};
   const std::string name;
   const MX_Rank rank;
};

struct MXUserRecLock {
   MXUserRecLock(const char *lockName, MX_Rank lockRank)
      : name(lockName != nullptr ? lockName : ""), rank(lockRank) {}

   bool HeldHere() const { return owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

   std::recursive_mutex mutex;
   std::atomic<std::thread::id> owner{};
   int depth = 0; /* touched only by the holder */
   const std::string name;
   const MX_Rank rank;
};

struct MXUserRWLock {
   MXUserRWLock(const char *lockName, MX_Rank lockRank)
      : lock(Pendrix::System::SystemFactory::CreateRWLock()),
        name(lockName != nullptr ? lockName : ""), rank(lockRank) {}

   Pendrix::Ref<Pendrix::System::RWLockableObject> lock;
   const std::string name;
   const MX_Rank rank;
};

struct MXUserCondVar {
   explicit MXUserCondVar(MXUserExclLock *boundLock) : lock(boundLock) {}

   MXUserExclLock *const lock;
   std::condition_variable cv;
};

namespace {

/* Publishes a fresh lock into the storage unless another thread did first. */
template <class Lock, class Create, class Destroy>
Lock *CreateSingleton(std::atomic<Lock *> *storage, Create create, Destroy destroy)
{
   Lock *lock = storage->load(std::memory_order_acquire);
   if (lock != nullptr) {
      return lock;
   }
   Lock *fresh = create();
   Lock *expected = nullptr;
   // Two threads that both saw null each build a lock, but one exchange succeeds. The loser's
   // exchange puts the winner's pointer into expected, so it destroys its own unpublished lock and
   // returns the winner's.
   if (storage->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
      return fresh;
   }
   destroy(fresh);
   return expected;
}

void CheckHeld(const MXUserExclLock *lock, const char *what)
{
   if (!lock->HeldHere()) {
      Panic("MXUser: %s of exclusive lock %s (rank 0x%x) not held by this thread\n", what,
            lock->name.c_str(), lock->rank);
   }
}

} // namespace

extern "C" {

/* Exclusive locks. */

MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank)
{
   return new MXUserExclLock(name, rank);
}

MXUserExclLock *MXUser_CreateSingletonExclLockInt(std::atomic<MXUserExclLock *> *storage,
                                                 const char *name, MX_Rank rank)
{
   return CreateSingleton(storage, [&] { return MXUser_CreateExclLock(name, rank); },
                          MXUser_DestroyExclLock);
}

void MXUser_DestroyExclLock(MXUserExclLock *lock)
{
   delete lock;
}

void MXUser_AcquireExclLock(MXUserExclLock *lock)
{
   // Tested before locking, because a thread blocked on its own mutex would never reach the panic.
   if (lock->HeldHere()) {
      Panic("MXUser: exclusive lock %s (rank 0x%x) acquired twice by one thread\n",
            lock->name.c_str(), lock->rank);
   }
   lock->mutex.lock();
   lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool MXUser_TryAcquireExclLock(MXUserExclLock *lock)
{
   // Calling try_lock on a std::mutex the thread already owns is undefined, so the owner test
   // comes first; a repeated attempt returns false rather than panicking.
   if (lock->HeldHere() || !lock->mutex.try_lock()) {
      return false;
   }
   lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   return true;
}

void MXUser_ReleaseExclLock(MXUserExclLock *lock)
{
   CheckHeld(lock, "release");
   // Cleared while the mutex is still held; after the unlock another thread could store its id and
   // this write would erase it.
   lock->owner.store(std::thread::id(), std::memory_order_relaxed);
   lock->mutex.unlock();
}

bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock)
{
   return lock != nullptr && lock->HeldHere();
}

/* Recursive locks. */

MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank)
{
   return new MXUserRecLock(name, rank);
}

MXUserRecLock *MXUser_CreateSingletonRecLockInt(std::atomic<MXUserRecLock *> *storage,
                                               const char *name, MX_Rank rank)
{
   return CreateSingleton(storage, [&] { return MXUser_CreateRecLock(name, rank); },
                          MXUser_DestroyRecLock);
}

void MXUser_DestroyRecLock(MXUserRecLock *lock)
{
   delete lock;
}

void MXUser_AcquireRecLock(MXUserRecLock *lock)
{
   lock->mutex.lock();
   // Two nested acquires take depth from 0 to 1 to 2, and only the first stores the owner. The
   // mutex is already held here, which protects the plain int.
   if (lock->depth++ == 0) {
      lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   }
}

bool MXUser_TryAcquireRecLock(MXUserRecLock *lock)
{
   if (!lock->mutex.try_lock()) {
      return false;
   }
   if (lock->depth++ == 0) {
      lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   }
   return true;
}

void MXUser_ReleaseRecLock(MXUserRecLock *lock)
{
   if (!lock->HeldHere()) {
      Panic("MXUser: release of recursive lock %s (rank 0x%x) not held by this thread\n",
            lock->name.c_str(), lock->rank);
   }
   // After two acquires, the first release takes depth from 2 to 1 and keeps the owner; the second
   // reaches 0 and clears it. The mutex counts its own levels, so it is unlocked each time.
   if (--lock->depth == 0) {
      lock->owner.store(std::thread::id(), std::memory_order_relaxed);
   }
   lock->mutex.unlock();
}

bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock)
{
   return lock != nullptr && lock->HeldHere();
}

/* Read-write locks. */

MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank)
{
   return new MXUserRWLock(name, rank);
}

void MXUser_DestroyRWLock(MXUserRWLock *lock)
{
   delete lock;
}

void MXUser_AcquireForRead(MXUserRWLock *lock)
{
   lock->lock->AcquireShared();
}

void MXUser_AcquireForWrite(MXUserRWLock *lock)
{
   lock->lock->AcquireExclusive();
}

void MXUser_ReleaseRWLock(MXUserRWLock *lock)
{
   // One call ends either a shared or an exclusive hold.
   lock->lock->Release();
}

/* Condition variables. */

MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock)
{
   return new MXUserCondVar(lock);
}

void MXUser_DestroyCondVar(MXUserCondVar *condVar)
{
   delete condVar;
}

void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar)
{
   CheckHeld(lock, "wait");
   // Cleared before the wait unlocks the mutex, since another thread may then take the lock and
   // store its own id.
   lock->owner.store(std::thread::id(), std::memory_order_relaxed);
   std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
   condVar->cv.wait(held);
   // Detaches the guard without unlocking, because the caller still holds the lock on return.
   held.release();
   lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar, uint32_t msecs)
{
   CheckHeld(lock, "timed wait");
   lock->owner.store(std::thread::id(), std::memory_order_relaxed);
   std::unique_lock<std::mutex> held(lock->mutex, std::adopt_lock);
   // True means the wait ended before the timeout, which includes a spurious wakeup, so the caller
   // must test its condition again. The mutex is held again in both cases.
   const bool signalled =
      condVar->cv.wait_for(held, std::chrono::milliseconds(msecs)) == std::cv_status::no_timeout;
   held.release();
   lock->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
   return signalled;
}

void MXUser_SignalCondVar(MXUserCondVar *condVar)
{
   // A signal with no waiter is not remembered, so a waiter must test its condition under the lock
   // before waiting.
   condVar->cv.notify_one();
}

void MXUser_BroadcastCondVar(MXUserCondVar *condVar)
{
   condVar->cv.notify_all();
}

/* Names and ranks. */

const char *MXUser_GetExclLockName(const MXUserExclLock *lock)
{
   // Points into the lock's own string, so it is valid only until the lock is destroyed.
   return lock->name.c_str();
}

const char *MXUser_GetRecLockName(const MXUserRecLock *lock)
{
   return lock->name.c_str();
}

MX_Rank MXUser_GetRecLockRank(const MXUserRecLock *lock)
{
   return lock->rank;
}

MX_Rank MXUser_GetExclLockRank(const MXUserExclLock *lock)
{
   return lock->rank;
}

} // extern "C"
