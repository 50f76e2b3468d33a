/*
 * The keep-alive timer on the runtime's scheduler against the simulator, with a short period:
 * probes, the rebuild and re-login after a failed probe, the end of the keep-alive, and a
 * timer released before its first tick.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kltSdkClient/cancel.h"
#include "kltSdkClient/connKeepAlive.h"
#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/zylsimFixture.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {
namespace {

using Pendrix::Ref;
using ::testing::ElementsAre;

// Runs the keep-alive timer with a 50 ms period and reads from the simulator's log what each tick
// sent. A tick probes with RetrieveServiceContent; after a failed probe the connection is rebuilt,
// which shows as the version document followed by the content, and logged in again with the kept
// credentials. The tests mark the log just before creating the timer, so the lists hold tick
// traffic only. Most of them script a failure, wait for a condition, and release the timer before
// they study the lists.
const std::string kVersions = "GET /sdk/zylServiceVersions.xml";
constexpr int32_t kPeriodUsecs = 50000;

// The period is process-wide, so it is set before any timer is made and handed back as 0
// afterwards.
class KeepAliveTest : public ZylsimTest {
protected:
   void SetUp() override
   {
      ZylsimTest::SetUp();
      KltSdkClient::SetKeepAlivePeriodForTest(kPeriodUsecs);
   }
   void TearDown() override { KltSdkClient::SetKeepAlivePeriodForTest(0); }

   // Takes a fresh snapshot of the operations since the last MarkLog on each call, so the result
   // can grow between two calls while a timer is running.
   size_t Count(const std::string &op) const
   {
      std::vector<std::string> ops = Ops();
      return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
   }

   /* Waits a few periods, so that a tick that should not come would have come. */
   static void SeveralPeriods() { std::this_thread::sleep_for(std::chrono::microseconds(kPeriodUsecs * 6)); }
};

TEST_F(KeepAliveTest, FailedProbeRebuildsLogsInOnceAndTicksOn)
{
   struct Case {
      const char *name;
      const char *action;
   } cases[] = {
      {"fault", R"("fault": {"type": "SystemError", "message": "probe refused"})"},
      /*
       * Twice: the HTTP client sends a request once more on a fresh connection when a reused
       * one broke before any reply, so only a second drop reaches the tick.
       */
      {"drop", R"("drop": true)"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Starts each case without the rules and log entries of the one before.
      sim->Reset();
      Ref<KltSdkClient::RpcConnection> conn = Connect();
      conn->Login(kAdmin, kAdminPassword);
      // Configured after the login, because opening a connection also calls RetrieveServiceContent
      // and would otherwise use up the rule's count before the first tick.
      sim->Configure(std::string(R"({"rules": [{"operation": "RetrieveServiceContent", "times": )") +
                     (std::string(c.name) == "drop" ? "2" : "1") + ", " + c.action + "}]}");
      MarkLog();
      Pendrix::Service::ScopedLogCapture capture;

      Ref<KltSdkClient::ConnKeepAliveTimer> timer;
      conn->CreateKeepAliveTimer(timer);
      // Four content calls mean that a tick has followed the login. In the fault case they are one
      // failed probe, one rebuild and two later ticks; in the drop case two dropped sends, one
      // rebuild and one later tick.
      ASSERT_TRUE(WaitFor([&] { return Count("Login") == 1 && Count("RetrieveServiceContent") >= 4; }))
         << ::testing::PrintToString(Ops());
      // Released before the two lists are read, since they are fetched one after the other and are
      // matched by index below.
      timer.reset();

      std::vector<std::string> ops = Ops();
      std::vector<GzaTest::ZylsimRequest> requests = Requests();
      ASSERT_GE(requests.size(), 5u);
      /* The failed probe(s), then one rebuild (version document, content) and one login. */
      size_t login = static_cast<size_t>(std::find(ops.begin(), ops.end(), "Login") - ops.begin());
      // At least one failed probe and the two rebuild requests come before the login, which also
      // keeps the subtractions below from going under zero.
      ASSERT_GE(login, 3u);
      EXPECT_EQ(ops[login - 2], kVersions);
      EXPECT_EQ(ops[login - 1], "RetrieveServiceContent");
      EXPECT_EQ(requests[login - 1].scripted, "");
      // Everything ahead of the rebuild must be a scripted failure. In the fault case the login is
      // at index 3, so only index 0 is checked; in the drop case it is at 4, so 0 and 1 are.
      for (size_t i = 0; i + 2 < login; i++) {
         EXPECT_EQ(ops[i], "RetrieveServiceContent");
         EXPECT_EQ(requests[i].scripted, c.name == std::string("fault") ? "fault" : "drop");
      }
      /* The next tick follows, on the fresh session. */
      ASSERT_GT(ops.size(), login + 1);
      EXPECT_EQ(ops[login + 1], "RetrieveServiceContent");
      EXPECT_TRUE(requests[login + 1].cookie);
      EXPECT_EQ(Count("Login"), 1u);

      std::vector<std::string> lines = capture->GetLines(kLoggerName);
      // rfind from position 0 is a prefix test. The line must come once even in the drop case,
      // where two sends broke but only one tick failed.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string &l) { return l.rfind("Lost connection to Server: ", 0) == 0; }),
                1);
      if (c.name == std::string("fault")) {
         EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                               "Lost connection to Server: .*probe refused.*\\.")));
      }
      EXPECT_TRUE(IsLoggedIn(conn));
      EXPECT_TRUE(conn->IsSessionActive(conn->GetUserSession()->GetKey(), kAdmin));
   }
}

TEST_F(KeepAliveTest, TimerReleasedBeforeItsFirstTickMakesNoCall)
{
   // Doubled to 100 ms, to leave time to fetch the item and release the timer before the first
   // tick is due.
   KltSdkClient::SetKeepAlivePeriodForTest(kPeriodUsecs * 2);
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   MarkLog();
   Ref<KltSdkClient::ConnKeepAliveTimer> timer;
   conn->CreateKeepAliveTimer(timer);
   // A reference of the test's own, so the very item that was scheduled can still be examined
   // after the timer is gone.
   Ref<KltSdkClient::ScheduledTimerItem> item;
   {
      // The item is read under the connection's lock. The block ends the guard before the timer is
      // released, so the release does not run with the lock held by this thread.
      Pendrix::System::SharedLockGuard guard(*Impl(conn).GetLock());
      item = Impl(conn).KeepAliveItem();
   }
   ASSERT_TRUE(item);
   timer.reset();
   EXPECT_FALSE(HasPendingTick(conn));
   {
      Pendrix::System::SharedLockGuard guard(*Impl(conn).GetLock());
      EXPECT_FALSE(item->IsPending());
   }
   // Six times 50 ms is 300 ms, three of this test's longer periods, so a tick that had survived
   // the release would show up in the log.
   SeveralPeriods();
   EXPECT_TRUE(Ops().empty()) << ::testing::PrintToString(Ops());
}

TEST_F(KeepAliveTest, SuccessfulProbesOnlyRetrieveTheContent)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(kAdmin, kAdminPassword);
   MarkLog();
   Ref<KltSdkClient::ConnKeepAliveTimer> timer;
   conn->CreateKeepAliveTimer(timer);
   ASSERT_TRUE(WaitFor([&] { return Ops().size() >= 3; }));
   timer.reset();
   std::vector<std::string> ops = Ops();
   // Every operation is the probe: no version document, no rebuild and no login.
   EXPECT_EQ(Count("RetrieveServiceContent"), ops.size()) << ::testing::PrintToString(ops);
}

TEST_F(KeepAliveTest, LoggedOutConnectionLogsInAgainOnTheNextTick)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(kAdmin, kAdminPassword);
   // No failure is scripted here. The logout alone makes the first tick rebuild the connection and
   // log in, although its probe is sent first.
   conn->Logout();
   MarkLog();
   Ref<KltSdkClient::ConnKeepAliveTimer> timer;
   conn->CreateKeepAliveTimer(timer);
   ASSERT_TRUE(WaitFor([&] { return Count("Login") == 1; }));
   timer.reset();
   std::vector<std::string> ops = Ops();
   ASSERT_GE(ops.size(), 4u);
   // Only the first four are compared, since further ticks may have run before the timer was
   // released.
   EXPECT_THAT(std::vector<std::string>(ops.begin(), ops.begin() + 4),
               ElementsAre("RetrieveServiceContent", kVersions, "RetrieveServiceContent", "Login"));
   EXPECT_EQ(Count("Login"), 1u);
}

TEST_F(KeepAliveTest, FailedProbeEndsTheKeepAliveWhenItCannotLogInAgain)
{
   // Two reasons not to log in again: a session taken from a cookie has no kept credentials, and
   // with the cancel switch on a lost connection requests cancellation instead.
   struct Case {
      const char *name;
      bool cookieSession;
      bool cancelSwitch;
   } cases[] = {{"cookie session", true, false}, {"cancel switch on", false, true}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      sim->Reset();
      Ref<KltSdkClient::RpcConnection> conn;
      if (c.cookieSession) {
         conn = Connect(RawLoginCookie(kAdmin, kAdminPassword));
      } else {
         conn = Connect();
         conn->Login(kAdmin, kAdminPassword);
      }
      KltSdkClient::SetCancelEnabled(c.cancelSwitch);
      sim->Configure(R"({"rules": [{"operation": "RetrieveServiceContent", "times": 1,
                                    "fault": {"type": "SystemError"}}]})");
      MarkLog();
      Pendrix::Service::ScopedLogCapture capture;
      Ref<KltSdkClient::ConnKeepAliveTimer> timer;
      conn->CreateKeepAliveTimer(timer);
      // Waits for both signs: the log line shows that the probe failed, and the absence of a
      // pending tick shows that the timer was not set again.
      ASSERT_TRUE(WaitFor([&] {
         return !capture->GetLines(kLoggerName).empty() && !HasPendingTick(conn);
      }));
      SeveralPeriods();
      timer.reset();
      // The failed probe is the only request: no rebuild, no login and no later tick, even after
      // several periods.
      EXPECT_THAT(Ops(), ElementsAre("RetrieveServiceContent"));
      EXPECT_FALSE(IsLoggedIn(conn));
      if (c.cancelSwitch) {
         try {
            // This check also uses up the request, so the cancellation is not left behind for a
            // later test.
            KltSdkClient::CheckCancel();
            ADD_FAILURE() << "no cancellation";
         } catch (const KltSdkClient::KltSdkException &e) {
            EXPECT_STREQ(e.what(), "Connection to server was lost.");
         }
         KltSdkClient::SetCancelEnabled(false);
      }
   }
}

TEST_F(KeepAliveTest, FailedReloginIsLoggedAndRetriedOnTheNextTick)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(kAdmin, kAdminPassword);
   // Each rule works once. The first tick fails its probe, rebuilds, and is refused at the login;
   // the next one finds the connection logged out and logs in with success.
   sim->Configure(R"({"rules": [
      {"operation": "RetrieveServiceContent", "times": 1, "fault": {"type": "SystemError"}},
      {"operation": "Login", "times": 1, "fault": {"type": "SystemError", "message": "busy"}}]})");
   MarkLog();
   Pendrix::Service::ScopedLogCapture capture;
   Ref<KltSdkClient::ConnKeepAliveTimer> timer;
   conn->CreateKeepAliveTimer(timer);
   // The simulator may log the second login before the client has handled the reply, so the
   // client's own state is awaited as well.
   ASSERT_TRUE(WaitFor([&] { return Count("Login") == 2 && IsLoggedIn(conn); }));
   timer.reset();
   EXPECT_THAT(capture->GetLines(kLoggerName),
               ::testing::Contains(::testing::MatchesRegex("Cannot reconnect to Server: .*busy.*\\.")));
}

} // namespace
} // namespace KltSdkClientTest
