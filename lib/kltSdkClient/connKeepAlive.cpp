/*
 * The keep-alive timer, its scheduled items and the tick. See connKeepAlive.h.
 *
 * Server calls of a tick: one service-content retrieval; after a failed probe (or a Logout)
 * with kept credentials, a full SOAP stack build (the version document, one more content
 * retrieval) and a login.
 */
#include "kltSdkClient/connKeepAlive.h"

#include <atomic>

#include "kltSdkClient/cancel.h"
#include "kltSdkClient/rpcConnectionImpl.h"
#include "pendrix/app.h"
#include "pendrix/weakLink.h"
#include "zyl/zylTypes.h"

namespace KltSdkClient {

using Pendrix::Ref;
using Pendrix::Service::kLogTrivia;
using Pendrix::Service::kLogWarning;

namespace {

std::atomic<int32_t> gKeepAlivePeriodForTest{0};

} // namespace

// A stored 5000 yields ticks 5 milliseconds apart; the initial 0 and negative values fall back to
// 60000000.
int32_t GetKeepAlivePeriodUsecs()
{
   int32_t period = gKeepAlivePeriodForTest.load(std::memory_order_relaxed);
   return period > 0 ? period : kKeepAlivePeriodUsecs;
}

void SetKeepAlivePeriodForTest(int32_t usecs)
{
   gKeepAlivePeriodForTest.store(usecs, std::memory_order_relaxed);
}

ScheduledTimerItem::ScheduledTimerItem(Ref<Pendrix::System::RWLockableObject> lock, Callback callback)
   : mLock(std::move(lock)), mCallback(std::move(callback))
{
}

Ref<ScheduledTimerItem> ScheduledTimerItem::Create(Ref<Pendrix::System::RWLockableObject> lock,
                                                   Callback callback, int64_t delayUsecs)
{
   Ref<ScheduledTimerItem> item(new ScheduledTimerItem(std::move(lock), std::move(callback)));
   /* The scheduler's entry keeps the item until it has run or was cancelled. */
   item->mScheduledItem = Pendrix::Service::GetApp()->GetScheduler()->Schedule(
      [item](Pendrix::System::ScheduledItem &) { item->Fire(); }, delayUsecs);
   return item;
}

void ScheduledTimerItem::Fire()
{
   // The run can start while another thread holds the lock and cancels the item, so the test for a
   // cleared item must come after the lock is taken.
   Pendrix::System::ExclusiveLockGuard guard(*mLock);
   if (!mScheduledItem) {
      return; /* released meanwhile */
   }
   mScheduledItem.reset();
   mCallback();
}

void ScheduledTimerItem::Cancel()
{
   if (mScheduledItem) {
      mScheduledItem->Cancel();
      mScheduledItem.reset();
   }
}

ConnKeepAliveTimerImpl::ConnKeepAliveTimerImpl(Ref<RpcConnectionImpl> connection)
   : mConnection(std::move(connection))
{
}

ConnKeepAliveTimerImpl::~ConnKeepAliveTimerImpl()
{
   // The guard ends with this body, before the members are destroyed, so the lock is released
   // before this timer gives up its reference to the connection.
   Pendrix::System::ExclusiveLockGuard guard(*mConnection->GetLock());
   Ref<ScheduledTimerItem> &item = mConnection->KeepAliveItem();
   if (item) {
      item->Cancel();
      item.reset();
   }
}

void RpcConnectionImpl::CreateKeepAliveTimer(Ref<ConnKeepAliveTimer> &timer)
{
   // Created before the lock is taken, because the timer's destructor takes the same lock: if
   // scheduling throws, the guard is released first and the destructor can then lock.
   Ref<ConnKeepAliveTimer> created(new ConnKeepAliveTimerImpl(Ref<RpcConnectionImpl>(this)));
   {
      Pendrix::System::ExclusiveLockGuard guard(*mLock);
      ScheduleKeepAlive();
   }
   timer = created;
}

void RpcConnectionImpl::ScheduleKeepAlive()
{
   Pendrix::WeakLinkable<RpcConnectionImpl> weak(this);
   mKeepAliveItem = ScheduledTimerItem::Create(
      mLock,
      [weak] {
         // The resolved reference keeps the connection alive through the tick; if the connection
         // is gone, the run ends without scheduling another.
         Ref<RpcConnectionImpl> connection = weak.Resolve();
         if (connection) {
            connection->KeepAlive();
         }
      },
      GetKeepAlivePeriodUsecs());
}

void RpcConnectionImpl::KeepAlive()
{
   mLogger->Log(kLogTrivia, "Main session keepalive.");
   mKeepAliveItem.reset();

   bool probeFailed = false;
   try {
      mServiceInstance->RetrieveServiceContent();
   } catch (const Pendrix::Exception &e) {
      mLogger->Log(kLogWarning, "Lost connection to Server: %1.", e.what());
      // The cancel switch decides what follows a loss: while on, the request is recorded for
      // CheckCancel and the reconnect below is skipped; while off, this call does nothing and the
      // reconnect may run.
      RequestCancel("Connection to server was lost.");
      mLoggedIn = false;
      probeFailed = true;
   }

   if (!mLoggedIn && !mUserName.IsEmpty() && !IsCancelEnabled()) {
      try {
         // The new stack stays in locals until the login succeeds. If a step before that throws,
         // the members keep their former values and mLoggedIn stays false, so the next tick can
         // try again.
         SoapStack stack;
         CreateSoapStub(stack);
         Ref<Zyl::UserSession> userSession;
         DoLogin(stack.adapter, stack.content, userSession);
         mLoggedIn = true;
         mStubAdapter = stack.adapter;
         mConnectionSpec = stack.spec;
         mUserAgent = stack.userAgent;
         mServiceInstance = stack.serviceInstance;
         mServiceContent = stack.content;
         mUserSession = userSession;
      } catch (const Pendrix::Exception &e) {
         mLogger->Log(kLogWarning, "Cannot reconnect to Server: %1.", e.what());
      }
      // Stands after the try block, so a failed login also gets another tick.
      ScheduleKeepAlive();
   } else if (!probeFailed) {
      // A failed probe without a reconnect attempt, for lack of a user name or with the switch on,
      // schedules nothing, and the ticks end.
      ScheduleKeepAlive();
   }
}

} // namespace KltSdkClient
