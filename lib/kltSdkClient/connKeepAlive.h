/*
 * The keep-alive of a connection: a tick on the core runtime's scheduler once a period (60
 * seconds) that probes the server with a service-content retrieval and, when the probe fails
 * or the connection was logged out, rebuilds the SOAP stack and logs in again with the kept
 * credentials.
 *
 * Ownership: the timer holds the connection; the connection holds its pending item; the
 * scheduler's entry holds the item until it has run or was cancelled; the item's callback
 * holds only a weak link to the connection, so a pending tick never keeps a released
 * connection alive. Every step (scheduling, firing, cancelling) runs under the connection's
 * lock taken exclusively, so a release and a tick never overlap: a released timer's tick
 * either finished before the release or finds its item cleared and does nothing.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "kltSdkClient/rpcConnection.h"
#include "pendrix/object.h"
#include "pendrix/rwLock.h"
#include "pendrix/scheduledItem.h"

namespace KltSdkClient {

class RpcConnectionImpl;

/* The period between the end of one tick and the next, in microseconds. */
inline constexpr int32_t kKeepAlivePeriodUsecs = 60000000;

/* The period in use: kKeepAlivePeriodUsecs unless a test set another. */
int32_t GetKeepAlivePeriodUsecs();
/* Test hook: the period of ticks scheduled from now on; 0 or less restores the default. */
void SetKeepAlivePeriodForTest(int32_t usecs);

class ConnKeepAliveTimerImpl : public ConnKeepAliveTimer {
public:
   explicit ConnKeepAliveTimerImpl(Pendrix::Ref<RpcConnectionImpl> connection);
   /* Cancels the connection's pending tick, waiting for a running one. */
   ~ConnKeepAliveTimerImpl() override;

private:
   Pendrix::Ref<RpcConnectionImpl> mConnection;
};

class ScheduledTimerItem : public Pendrix::ObjectImpl {
public:
   using Callback = std::function<void()>;

   /*
    * An item whose callback the application's scheduler runs once after the delay, under the
    * lock taken exclusively. The caller holds that lock exclusively, so the run cannot start
    * before the item is complete.
    */
   static Pendrix::Ref<ScheduledTimerItem> Create(Pendrix::Ref<Pendrix::System::RWLockableObject> lock,
                                                  Callback callback, int64_t delayUsecs);
   ~ScheduledTimerItem() override = default;

   /* Cancels a run that has not started; the caller holds the lock exclusively. */
   void Cancel();
   /* Whether the run is still to come; under the lock. */
   bool IsPending() const { return static_cast<bool>(mScheduledItem); }

private:
   ScheduledTimerItem(Pendrix::Ref<Pendrix::System::RWLockableObject> lock, Callback callback);
   void Fire();

   Pendrix::Ref<Pendrix::System::RWLockableObject> mLock;
   Callback mCallback;
   Pendrix::Ref<Pendrix::System::ScheduledItem> mScheduledItem; /* null once fired or cancelled */
};

} // namespace KltSdkClient
