/*
 * The connection against the management-server simulator: opening, version selection, the
 * login variants, session cookie reuse, peer verification and release.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "ferun/stub.h"
#include "ferun/stubAdapter.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnectionImpl.h"
#include "pendrix/captureSink.h"
#include "support/zylsimFixture.h"
#include "tools/testsupport/tcp_forwarder.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {
namespace {

using Pendrix::Ref;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Opens connections to the simulator and judges them mainly by the requests it recorded. Opening
// fetches the version document and then calls RetrieveServiceContent twice; a login by the
// connection itself adds a session, which ends with Logout or when the last reference goes.
// Several tests expect an empty request list, which shows that a refusal came before anything was
// sent. Trust is set up outside the connection, through registered thumbprints or SSL_CERT_FILE,
// so tests that change it also put it back.
const std::string kVersions = "GET /sdk/zylServiceVersions.xml";

class RpcConnectionTest : public ZylsimTest {};

TEST_F(RpcConnectionTest, ConnectsLogsInWithPasswordAndLogsOutAtRelease)
{
   Pendrix::Service::ScopedLogCapture capture;
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   EXPECT_THAT(Ops(), ElementsAre(kVersions, "RetrieveServiceContent", "RetrieveServiceContent"));
   EXPECT_EQ(conn->GetHostName(), "127.0.0.1");
   EXPECT_EQ(conn->GetStubAdapter()->GetVersionText(), "8.0.0.1");
   EXPECT_EQ(conn->GetLogger()->GetName(), kLoggerName);
   // Before the login the connection has no session, and asking for it makes no server call.
   EXPECT_FALSE(conn->GetUserSession());

   conn->Login(kAdmin, kAdminPassword);
   Ref<Zyl::UserSession> session = conn->GetUserSession();
   ASSERT_TRUE(session);
   EXPECT_EQ(session->GetUserName(), kAdmin);
   EXPECT_TRUE(conn->IsSessionActive(session->GetKey(), kAdmin));
   EXPECT_FALSE(conn->IsSessionActive("no-such-key", kAdmin));

   /* The credentials are kept encoded, never in clear. */
   EXPECT_STREQ(Impl(conn).KeptUserName().Encoded(), "YWRtaW5pc3RyYXRvckB6eWwubG9jYWw=");
   EXPECT_STREQ(Impl(conn).KeptPassword().Encoded(), "ZGLyht8mgrb5IECve1Sw");

   // Drops the last reference, which logs out. The request list is read only afterwards, so that
   // it includes the Logout.
   conn.reset();
   std::vector<GzaTest::ZylsimRequest> requests = Requests();
   // Three requests for opening, then Login, two SessionIsActive calls and Logout. GetUserSession
   // adds none.
   ASSERT_EQ(requests.size(), 7u);
   EXPECT_EQ(requests[3].operation, "Login");
   // The login itself carries no cookie; the requests after it run in the session it created and
   // do.
   EXPECT_FALSE(requests[3].cookie);
   EXPECT_EQ(requests[4].operation, "SessionIsActive");
   EXPECT_TRUE(requests[4].cookie);
   EXPECT_EQ(requests[6].operation, "Logout");
   EXPECT_TRUE(requests[6].cookie);
   EXPECT_EQ(requests[6].status, 200);
   for (const GzaTest::ZylsimRequest &r : requests) {
      // The version document is a plain GET with no operation name, so it is left out of the SOAP
      // action check.
      if (!r.operation.empty()) {
         EXPECT_EQ(r.soapAction, "\"urn:zyl/8.0.0.1\"");
      }
   }

   std::vector<std::string> lines = capture->GetLines(kLoggerName);
   EXPECT_THAT(lines, ::testing::Contains("Connected to ZYL Server: 127.0.0.1"));
   EXPECT_THAT(lines, ::testing::Contains("Authenticating user administrator@zyl.local"));
   EXPECT_THAT(lines, ::testing::Contains("Logged in!"));
   // Reads the captured lines without a logger name, so the password is looked for beyond the
   // connection's own logger as well.
   for (const std::string &line : capture->GetLines()) {
      EXPECT_THAT(line, ::testing::Not(HasSubstr(kAdminPassword)));
   }
}

TEST_F(RpcConnectionTest, WrongPasswordIsInvalidLoginAndNothingIsLoggedOut)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   EXPECT_THROW(conn->Login(kAdmin, "not the password"), Zyl::Fault::InvalidLogin::Exception);
   EXPECT_FALSE(Impl(conn).IsLoggedIn());
   /* Kept all the same, for the keep-alive. */
   EXPECT_STREQ(Impl(conn).KeptPassword().Encoded(), "bm56NHGxMUByTLIuc08aKO==");
   // Neither this call nor the release below sends anything, since the login failed: the list ends
   // with Login.
   conn->Logout();
   conn.reset();
   EXPECT_THAT(Ops(), ElementsAre(kVersions, "RetrieveServiceContent", "RetrieveServiceContent",
                                  "Login"));
}

TEST_F(RpcConnectionTest, ExistingCookieGoesWithEveryRequestWithoutLoginOrLogout)
{
   // This login is made outside the connection under test, and MarkLog then keeps it out of the
   // requests that are examined.
   std::string cookie = RawLoginCookie(kAdmin, kAdminPassword);
   ASSERT_FALSE(cookie.empty());
   MarkLog();

   Ref<KltSdkClient::RpcConnection> conn = Connect(cookie);
   auto sm = Ferun::CreateStub<Zyl::SessionManager>(
      conn->GetServiceInstance()->RetrieveServiceContent()->GetSessionManager(),
      conn->GetStubAdapter());
   // Asks the server and not the connection, so a user name in the answer shows that the cookie
   // was accepted as a session.
   Ref<Zyl::UserSession> current = sm->GetCurrentSession();
   ASSERT_TRUE(current);
   EXPECT_EQ(current->GetUserName(), kAdmin);
   conn->Logout(); /* not this connection's login: nothing to do */
   conn.reset();

   std::vector<GzaTest::ZylsimRequest> requests = Requests();
   ASSERT_GE(requests.size(), 4u);
   // The cookie has to be on every request, the version document included, and the connection must
   // neither log in nor end a session it did not create.
   for (const GzaTest::ZylsimRequest &r : requests) {
      EXPECT_TRUE(r.cookie) << r.method << " " << r.path << " " << r.operation;
      EXPECT_NE(r.operation, "Login");
      EXPECT_NE(r.operation, "Logout");
   }
   /* The server session is still there for its owner. */
   MarkLog();
   Ref<KltSdkClient::RpcConnection> again = Connect(cookie);
   EXPECT_TRUE(again->IsSessionActive(current->GetKey(), kAdmin));
}

TEST_F(RpcConnectionTest, CookieValueThatCouldEndTheCookieIsRefusedBeforeAnyRequest)
{
   // A semicolon would start another cookie attribute or pair and a line break another header
   // line. The tab shows that other control characters are refused too.
   for (const char *value : {"abc;other=1", "abc\r\nX-Injected: 1", "abc\n", "a\tb"}) {
      Ref<KltSdkClient::RpcConnection> conn;
      EXPECT_THROW(KltSdkClient::Connect(conn, sim->Address(), kLoggerName, value),
                   KltSdkClient::KltSdkException)
         << value;
      // When Connect throws, the caller's reference stays empty.
      EXPECT_FALSE(conn);
   }
   EXPECT_THAT(Ops(), IsEmpty());
}

TEST_F(RpcConnectionTest, NoCookieOrPasswordOverPlainHttp)
{
   Ref<KltSdkClient::RpcConnection> conn;
   try {
      // The refusal must come before any attempt to connect. A failed connection to this port
      // would give another error, and the test would not pass.
      KltSdkClient::Connect(conn, "http://127.0.0.1:1", kLoggerName, "0123456789abcdef");
      ADD_FAILURE() << "connected";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_STREQ(e.what(), "Refusing to send a session cookie over a connection without TLS.");
   }
}

TEST_F(RpcConnectionTest, Ipv6LiteralIsVerifiedByTheThumbprintOfTheBareAddress)
{
   // Registered without brackets, although the address passed to Connect has them and GetHostName
   // returns them. The lookup therefore has to strip them.
   RegisterThumbprint("::1", sim->Thumbprint());
   int port = sim->Ipv6Port();
   Ref<KltSdkClient::RpcConnection> conn;
   KltSdkClient::Connect(conn, "[::1]:" + std::to_string(port), kLoggerName, "");
   EXPECT_EQ(conn->GetHostName(), "[::1]");
   conn->Login(kAdmin, kAdminPassword);
   EXPECT_EQ(conn->GetUserSession()->GetUserName(), kAdmin);
   ForgetThumbprint("::1");
}

TEST_F(RpcConnectionTest, WrongThumbprintRefusesThePeerBeforeAnyRequest)
{
   // Clears any entry for the name first, so the wrong thumbprint is the only one that can be
   // found.
   ForgetThumbprint("localhost");
   RegisterThumbprint("localhost", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
   Ref<KltSdkClient::RpcConnection> conn;
   EXPECT_THROW(KltSdkClient::Connect(conn, sim->Address("localhost"), kLoggerName, ""),
                Pendrix::Exception);
   EXPECT_FALSE(conn);
   // Removed again so that later connections to localhost are not refused because of it.
   ForgetThumbprint("localhost");
   EXPECT_THAT(Ops(), IsEmpty());
}

TEST_F(RpcConnectionTest, WithoutThumbprintTheChainMustBeTrustedAndNameTheHost)
{
   ForgetThumbprint("localhost");
   const char *saved = std::getenv("SSL_CERT_FILE");
   // Copied at once, because changing the environment may invalidate the pointer from getenv.
   // Afterwards the pointer is used only to tell whether the variable was set.
   std::string savedValue = saved != nullptr ? saved : "";

   /* The test authority is not trusted: refused, nothing sent. */
   unsetenv("SSL_CERT_FILE");
   Ref<KltSdkClient::RpcConnection> conn;
   EXPECT_THROW(KltSdkClient::Connect(conn, sim->Address("localhost"), kLoggerName, ""),
                Pendrix::Exception);
   EXPECT_THAT(Ops(), IsEmpty());

   // With the test authority trusted, the same address connects without a thumbprint.
   setenv("SSL_CERT_FILE", sim->Certificate().caFile.c_str(), 1);
   KltSdkClient::Connect(conn, sim->Address("localhost"), kLoggerName, "");
   conn->Login(kAdmin, kAdminPassword);
   conn.reset();
   // An unset variable is restored as unset and not as an empty one, since the two are different
   // states for whoever reads it.
   if (saved != nullptr) {
      setenv("SSL_CERT_FILE", savedValue.c_str(), 1);
   } else {
      unsetenv("SSL_CERT_FILE");
   }
   EXPECT_THAT(Ops(), ::testing::Contains("Login"));
}

TEST_F(RpcConnectionTest, FailedTlsContextIsLoggedAndTheConnectFailsBeforeAnyRequest)
{
   Pendrix::Service::ScopedLogCapture capture;
   KltSdkClient::SetSslContextFailureForTest("no context today");
   Ref<KltSdkClient::RpcConnection> conn;
   EXPECT_THROW(KltSdkClient::Connect(conn, sim->Address(), kLoggerName, ""), Pendrix::Exception);
   // Undone before the checks, so the forced failure does not reach later connections.
   KltSdkClient::SetSslContextFailureForTest("");
   // The caller gets only a general exception type; the reason is looked for in the log.
   EXPECT_THAT(capture->GetLines(kLoggerName),
               ::testing::Contains("Failed to initialize the SSL context: no context today"));
   EXPECT_THAT(Ops(), IsEmpty());
}

TEST_F(RpcConnectionTest, VersionFallsBackToDiscoveryThenToTheThirdKnownVersion)
{
   struct Case {
      const char *apiVersion;
      const char *expected;
   };
   // Neither case has a version entry for /sdk, so the version reported by the server is
   // considered. 6.7 is adopted as it is; 1.0 is not, and the connection settles on 7.0.
   for (const Case &c : {Case{"6.7", "6.7"}, Case{"1.0", "7.0"}}) {
      sim->Configure(std::string(R"({"versions": {"/sdk": null}, "about": {"apiVersion": ")") +
                     c.apiVersion + "\"}}");
      Ref<KltSdkClient::RpcConnection> conn = Connect();
      EXPECT_EQ(conn->GetStubAdapter()->GetVersionText(), c.expected) << c.apiVersion;
   }
}

/*
 * A server that accepts the connection and never answers: the set-up stops at the first
 * request's time-out instead of trying the version discovery and the fallback, each of which
 * would wait on a new connection of its own, and the message says how long it really waited.
 */
TEST_F(RpcConnectionTest, SilentServerFailsAfterOneConnectTimeout)
{
   using std::chrono::milliseconds;
   // Both limits are cut to one second, which bounds the test and gives the waiting time checked
   // at the end.
   KltSdkClient::SetRequestTimeoutsForTest(
      Pendrix::Http::Timeouts{milliseconds(1000), milliseconds(1000)});
   GzaTest::TcpForwarder silent("127.0.0.1", GzaTest::TcpForwarder::kSilent);
   Ref<KltSdkClient::RpcConnection> conn;
   std::string message;
   try {
      KltSdkClient::Connect(conn, "127.0.0.1:" + std::to_string(silent.Port()), kLoggerName, "");
      ADD_FAILURE() << "connected to a silent server";
   } catch (const Pendrix::Http::TimeoutException &e) {
      message = e.what();
   }
   // Restores the normal limits before the checks, because the override applies to connections
   // made later too.
   KltSdkClient::SetRequestTimeoutsForTest(std::nullopt);

   // A single accepted connection shows that neither discovery nor the fallback was tried after
   // the time-out.
   EXPECT_EQ(silent.Accepted(), 1);
   EXPECT_FALSE(conn);
   EXPECT_THAT(message, HasSubstr("/sdk/zylServiceVersions.xml failed: timed out connecting"));
   std::smatch waited;
   // The match refers into message, which therefore has to stay unchanged while waited is in use.
   ASSERT_TRUE(std::regex_search(message, waited, std::regex("waited ([0-9]+\\.[0-9]) s")))
      << message;
   // The wait is printed with one decimal, so 0.9 leaves a little room for rounding below the full
   // second.
   EXPECT_GE(std::stod(waited[1]), 0.9) << message;
}

TEST_F(RpcConnectionTest, FurtherEndpointsRunInTheConnectionsSession)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(kAdmin, kAdminPassword);
   MarkLog();

   Ref<Ferun::StubAdapter> adapter;
   // Returns a separate adapter for the further endpoint. It selects its version from that
   // endpoint's own version document but shares the connection's session.
   conn->GetZylServiceStub(adapter);
   ASSERT_TRUE(adapter);
   EXPECT_EQ(adapter->GetVersionText(), "8.0.0.1");
   auto si = Ferun::CreateStub<Zyl::ServiceInstance>(
      Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(), "ServiceInstance",
                       adapter->GetVersionText()),
      adapter);
   auto sm = Ferun::CreateStub<Zyl::SessionManager>(si->RetrieveServiceContent()->GetSessionManager(),
                                                    adapter);
   // Equal keys prove one shared session. The left side asks the server through the new adapter,
   // while the right side is what the connection already holds.
   EXPECT_EQ(sm->GetCurrentSession()->GetKey(), conn->GetUserSession()->GetKey());

   // The first two entries come from creating the adapter, the third from the explicit
   // RetrieveServiceContent above, and the last from reading the current session, which is a
   // property.
   EXPECT_THAT(Ops(), ElementsAre("GET /sdk/zylService/zylServiceVersions.xml",
                                  "RetrieveServiceContent", "RetrieveServiceContent",
                                  "RetrievePropertiesEx"));
   std::vector<GzaTest::ZylsimRequest> requests = Requests();
   ASSERT_EQ(requests.size(), 4u);
   // Starts at 1 because the first request is for the version document, which has a path of its
   // own.
   for (size_t i = 1; i < 4; i++) {
      EXPECT_EQ(requests[i].path, "/sdk/zylService");
   }
   for (const GzaTest::ZylsimRequest &r : requests) {
      EXPECT_TRUE(r.cookie) << r.path;
   }
}

TEST_F(RpcConnectionTest, ExtensionLoginImpersonationAndLogoutOnce)
{
   Pendrix::Service::ScopedLogCapture capture;
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->LoginExtension("com.grix.backup", std::nullopt);
   EXPECT_TRUE(Impl(conn).IsLoggedIn());
   // An extension login leaves no user name behind, unlike Login, which keeps its credentials.
   EXPECT_TRUE(Impl(conn).KeptUserName().IsEmpty());
   conn->ImpersonateUser("backup@zyl.local", "en");
   // After impersonation the session held by the connection is that of the impersonated user.
   EXPECT_EQ(conn->GetUserSession()->GetUserName(), "backup@zyl.local");
   conn->Logout();
   // The second call finds no login and sends nothing, and neither does the release below, so the
   // list has a single Logout.
   conn->Logout();
   EXPECT_FALSE(Impl(conn).IsLoggedIn());
   conn.reset();
   EXPECT_THAT(Ops(), ElementsAre(kVersions, "RetrieveServiceContent", "RetrieveServiceContent",
                                  "LoginExtensionByCertificate", "ImpersonateUser", "Logout"));
   std::vector<std::string> lines = capture->GetLines(kLoggerName);
   EXPECT_THAT(lines, ::testing::Contains("Authenticating extension com.grix.backup"));
   EXPECT_THAT(lines, ::testing::Contains("ImpersonateUser user backup@zyl.local"));
   EXPECT_THAT(lines, ::testing::Contains("Impersonated user!"));
}

TEST_F(RpcConnectionTest, FailingLogoutAtReleaseIsLoggedAndIgnored)
{
   Pendrix::Service::ScopedLogCapture capture;
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(kAdmin, kAdminPassword);
   // The rule is set after the login and makes the Logout sent by the release fail.
   sim->Configure(R"({"rules": [{"operation": "Logout", "fault": {"type": "SystemError",
                                 "message": "logout broke"}}]})");
   // The failure must not leave the release as an exception. It appears only as a log line, which
   // is why the log is read afterwards.
   conn.reset();
   EXPECT_THAT(capture->GetLines(kLoggerName),
               ::testing::Contains(HasSubstr("Error on logout (ignored): ")));
}

} // namespace
} // namespace KltSdkClientTest
