/*
 * Read-write locks of the runtime, made by the system factory.
 *
 * AcquireShared and AcquireExclusive take the lock; Release gives back whichever hold the
 * calling thread has. The holder of the exclusive lock may take it again, shared or
 * exclusive, and a shared holder may take it shared again; each acquisition needs its own
 * Release. A shared holder that asks for the exclusive lock would wait for itself forever;
 * that stops the process with a panic instead. Releasing a lock the thread does not hold
 * also panics. TryAcquireExclusive gives up after the time given and returns false, so that
 * a caller (a test above all) can tell a lock that is never released from a slow one.
 */
#pragma once

#include <chrono>

#include "pendrix/object.h"

namespace Pendrix::System {

class RWLockableObject : public ObjectImpl {
public:
   virtual void AcquireShared() = 0;
   virtual void AcquireExclusive() = 0;
   virtual bool TryAcquireExclusive(std::chrono::milliseconds timeout) = 0;
   virtual void Release() = 0;
};

class SystemFactory {
public:
   static Ref<RWLockableObject> CreateRWLock();
};

/* Holds a lock shared, or exclusively, for a scope. */
class SharedLockGuard {
public:
   explicit SharedLockGuard(RWLockableObject &lock) : mLock(lock) { mLock.AcquireShared(); }
   ~SharedLockGuard() { mLock.Release(); }
   SharedLockGuard(const SharedLockGuard &) = delete;
   SharedLockGuard &operator=(const SharedLockGuard &) = delete;

private:
   RWLockableObject &mLock;
};

class ExclusiveLockGuard {
public:
   explicit ExclusiveLockGuard(RWLockableObject &lock) : mLock(lock) { mLock.AcquireExclusive(); }
   ~ExclusiveLockGuard() { mLock.Release(); }
   ExclusiveLockGuard(const ExclusiveLockGuard &) = delete;
   ExclusiveLockGuard &operator=(const ExclusiveLockGuard &) = delete;

private:
   RWLockableObject &mLock;
};

} // namespace Pendrix::System
