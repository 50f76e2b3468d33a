/*
 * Sessions: the credential conversion and the thumbprint registration on their own, then
 * GrixZylAccess_StartSession and GrixZylAccess_StopSession in this process (after
 * GrixZylAccess_Init with the main disk library) against the management-server
 * simulator, whose request log shows what reached the server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "GrixZylAccess.h"
#include "access/loginCredential.h"
#include "access/tests/libraryInit.h"
#include "access/sessionHandle.h"
#include "access/thumbprintRegistration.h"
#include "access/zylAccessException.h"
#include "controllers/specControllerRegistry.h"
#include "ferun/service.h"
#include "ferun/stub.h"
#include "kltSdkClient/kltSdkException.h"
#include "kltSdkClient/rpcConnectionImpl.h"
#include "kltSdkClient/serverThumbprint.h"
#include "kltSdkClient/serverUrl.h"
#include "kltSdkClient/sspi.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"
#include "pendrix/http.h"
#include "pendrix/ssl.h"
#include "pendrix/url.h"
#include "ssl/sslIdDb.h"
#include "tools/testsupport/tcp_forwarder.h"
#include "tools/testsupport/zylsim_process.h"
#include "zyl/zylTypes.h"

namespace {

using ::testing::Contains;

// The one login that succeeds here. UserPasswordParams and LoginCookie both use it, and the
// session tests compare it with the user name the server reports back.
constexpr char kAdmin[] = "administrator@zyl.local";
constexpr char kAdminPassword[] = "demo-only-Pass1";
// Twenty well-formed byte pairs, so registration accepts the text, yet not the simulator's own
// thumbprint. A session given this value therefore fails at the connection and not at the
// parameter check.
constexpr char kOtherThumbprint[] =
   "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33";

// Reads the library's in-memory store directly, so a test sees what registration really kept. An
// unknown host gives an empty string. The looked-up id belongs to the caller, so it is freed once
// its text has been taken. The text comes back in lower case: "AA:bb:0c" reads as "aa:bb:0c".
std::string StoredThumbprint(const std::string &host)
{
   SSLId *id = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), host.c_str(), 1);
   if (id == nullptr) {
      return {};
   }
   std::string text = SSLId_ToString(id);
   SSLId_Free(id);
   return text;
}

// The store is shared by the whole process and keeps the first entry for a host, so a test that
// needs a fresh host has to clear it first.
void ForgetThumbprint(const std::string &host)
{
   const SSLIdDb *db = SSLIdDb_GetMemoryDb();
   // Looks up again after each removal and stops only when nothing is found, so a host with no
   // entry costs one lookup and a host with several entries loses them all. Each id found is freed
   // before its entry is removed.
   for (SSLId *id; (id = SSLIdDb_Lookup(db, host.c_str(), 1)) != nullptr;) {
      SSLId_Free(id);
      SSLIdDb_Remove(db, host.c_str(), 1);
   }
}

// The parameters hold the pointers as given and copy no text, so the server name and thumbprint
// have to outlive the call that uses them. Port 0 means that the caller names no port.
GrixZylAccess_ConnectParams UserPasswordParams(const char *server, const char *thumbprint,
                                               uint32_t port)
{
   // Value initialisation leaves every field not set below null or zero, so a test changes just
   // the fields it is about.
   GrixZylAccess_ConnectParams params{};
   // A session starts with this specifier without complaint; it is turned down later, when the
   // spec controller is asked for.
   params.vmSpec = "moref:vm-1";
   params.serverName = server;
   params.thumbprint = thumbprint;
   params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
   params.creds.userPassword.userName = kAdmin;
   params.creds.userPassword.password = kAdminPassword;
   params.port = port;
   params.spec.specType = YOXRUVEDOD_SPEC_VM;
   return params;
}

/* ---- Credential conversion ---- */

TEST(MakeLoginCredential, ServerAddressFromNameAndPort)
{
   // The cases cover the choices in building an address: port 0 becomes 443, a bare IPv6 literal
   // gains brackets, one that already has them does not get a second pair, and a host that merely
   // begins with "http" is not taken for a URL with a scheme.
   struct Case {
      const char *server;
      uint32_t port;
      const char *address;
   };
   for (const Case &c : std::vector<Case>{{"srv01", 0, "srv01:443"},
                                          {"srv01", 902, "srv01:902"},
                                          {"fe80::1", 0, "[fe80::1]:443"},
                                          {"[fe80::1]", 8443, "[fe80::1]:8443"},
                                          {"httpsrv01", 0, "httpsrv01:443"}}) {
      GrixZylAccess_ConnectParams params = UserPasswordParams(c.server, nullptr, c.port);
      YoxRuveDodCommon::LoginCredential credential;
      YoxRuveDodCommon::MakeLoginCredential(params, credential);
      EXPECT_EQ(credential.serverAddress, c.address) << c.server << " port " << c.port;
   }
}

TEST(MakeLoginCredential, TextsByCredentialKind)
{
   // One credential object goes through all three conversions, so a text left over from the kind
   // before would show. Each conversion has to set or clear the user name, the password and the
   // cookie.
   GrixZylAccess_ConnectParams params = UserPasswordParams("srv01", nullptr, 0);
   YoxRuveDodCommon::LoginCredential credential;

   // A null password is accepted and becomes an empty string.
   params.creds.userPassword.password = nullptr;
   YoxRuveDodCommon::MakeLoginCredential(params, credential);
   EXPECT_EQ(credential.userName, kAdmin);
   EXPECT_EQ(credential.password, "");
   EXPECT_EQ(credential.sessionCookieValue, "");

   // The cookie kind also takes the optional user name, and its null password again ends up empty.
   // The earlier user name must give way to "user".
   params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
   params.creds.sessionId = {"cookie-value", "user", nullptr};
   YoxRuveDodCommon::MakeLoginCredential(params, credential);
   EXPECT_EQ(credential.sessionCookieValue, "cookie-value");
   EXPECT_EQ(credential.userName, "user");
   EXPECT_EQ(credential.password, "");

   /* The integrated login ignores whatever the credential fields hold. */
   params.credType = GRIXZYLACCESS_CRED_SSPI;
   // Fills all three fields so that the checks can tell ignoring them from finding them empty. The
   // cookie from the previous conversion must be gone too, while the server address is still built
   // as for the other kinds.
   params.creds.sessionId = {"a", "b", "c"};
   YoxRuveDodCommon::MakeLoginCredential(params, credential);
   EXPECT_EQ(credential.userName, "__sspi__");
   EXPECT_EQ(credential.password, "");
   EXPECT_EQ(credential.sessionCookieValue, "");
   EXPECT_EQ(credential.serverAddress, "srv01:443");
}

TEST(MakeLoginCredential, RefusesUnknownKindsAndCookiesThatCannotBeSent)
{
   GrixZylAccess_ConnectParams params = UserPasswordParams("srv01", nullptr, 0);
   YoxRuveDodCommon::LoginCredential credential;
   // Values below, between and far above the supported kinds, so a check of the upper bound alone
   // would not pass.
   for (uint32_t kind : {0u, 3u, 5u, 0xffffffffu}) {
      params.credType = kind;
      // If the conversion returns normally, the next statement records the failure, and the loop
      // still goes on to the other kinds.
      try {
         YoxRuveDodCommon::MakeLoginCredential(params, credential);
         ADD_FAILURE() << "kind " << kind << " accepted";
      } catch (const KltSdkClient::KltSdkException &e) {
         EXPECT_STREQ(e.what(), "Unsupported login credential type.");
      }
   }
   params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
   // A carriage return or line feed would end the Cookie header and let the rest of the text
   // become a header of its own; a semicolon would end the cookie's value. All three texts start
   // with a harmless "abc", so the whole value has to be searched.
   for (const char *cookie : {"abc\r\nSet-Cookie: x=y", "abc\n", "abc; Path=/x"}) {
      params.creds.sessionId = {cookie, nullptr, nullptr};
      EXPECT_THROW(YoxRuveDodCommon::MakeLoginCredential(params, credential),
                   KltSdkClient::KltSdkException)
         << cookie;
      // The refused text must not have reached the credential, not even its valid beginning.
      EXPECT_EQ(credential.sessionCookieValue, "");
   }
}

/* ---- Thumbprint registration ---- */

uint64_t RegisterCode(const GrixZylAccess_ConnectParams &params)
{
   // Turns the outcome into a number that tests can compare: 0 when registration returns,
   // otherwise the exception's code. An exception of another type is not caught and fails the test
   // that called.
   try {
      YoxRuveDodCommon::RegisterThumbprint(params);
   } catch (const GrixZylAccess::ZylAccessException &e) {
      return e.GetCode();
   }
   return 0;
}

TEST(RegisterThumbprint, StoresUnderTheHostWithoutBracketsAndKeepsTheFirst)
{
   // Entries from an earlier test in the same process would otherwise win over the ones registered
   // below.
   for (const char *host : {"fe80::1", "fe80::2", "srv-keep"}) {
      ForgetThumbprint(host);
   }
   EXPECT_EQ(RegisterCode(UserPasswordParams("fe80::1", "AA:bb:0c", 0)), 0u);
   EXPECT_EQ(StoredThumbprint("fe80::1"), "aa:bb:0c");
   // Registered with brackets, found without them: the store's key is the bare address.
   EXPECT_EQ(RegisterCode(UserPasswordParams("[fe80::2]", "01:02", 0)), 0u);
   EXPECT_EQ(StoredThumbprint("fe80::2"), "01:02");

   EXPECT_EQ(RegisterCode(UserPasswordParams("srv-keep", "01:02", 0)), 0u);
   // The upper-case name counts as the same host. Registering a second thumbprint reports success
   // but changes nothing, so "01:02" stays and "03:04" is dropped.
   EXPECT_EQ(RegisterCode(UserPasswordParams("SRV-KEEP", "03:04", 0)), 0u);
   EXPECT_EQ(StoredThumbprint("srv-keep"), "01:02");
}

/*
 * A thumbprint registered under one form of the server name is the one the connection expects
 * when it dials another form of it: the host of the URL made from the server address, any port.
 */
TEST(RegisterThumbprint, IsFoundByTheConnectionForEveryFormOfTheHost)
{
   // Each row pairs two spellings of one host that differ in letter case, brackets or port. The
   // row with "%eth0" checks that an IPv6 zone survives on both sides.
   struct Case {
      const char *registered;
      const char *dialled;
      uint32_t port;
   } cases[] = {
      {"VC-FORM1", "vc-form1", 443},     {"vc-form2", "Vc-Form2", 8443},
      {"[fe80::11]", "fe80::11", 443},   {"fe80::12", "[fe80::12]", 902},
      {"[FE80::13]", "fe80::13", 443},   {"fe80::14%eth0", "[fe80::14%eth0]", 443},
      {"10.0.0.15", "10.0.0.15", 8443},
   };
   for (const Case &c : cases) {
      ForgetThumbprint(c.registered);
      ASSERT_EQ(RegisterCode(UserPasswordParams(c.registered, "0f:1e", 0)), 0u) << c.registered;
      // Follows the dialled name through address and URL back to a host. The port becomes part of
      // the URL but not of the parsed host, so an entry registered with port 0 has to be found
      // when the URL says 8443 or 902.
      std::string url = KltSdkClient::NormalizeServerUrl(
         YoxRuveDodCommon::MakeServerAddress(c.dialled, c.port));
      std::string host = Pendrix::Http::ParseHttpURL(url).host;
      EXPECT_EQ(KltSdkClient::StoredServerThumbprint(host), "0f:1e")
         << c.registered << " dialled as " << url;
      // Clearing by the registered spelling must also empty the lookup by the dialled one, which
      // shows that both reach the same entry and that the match above was not left by another row.
      ForgetThumbprint(c.registered);
      EXPECT_EQ(KltSdkClient::StoredServerThumbprint(host), "") << c.registered;
   }
}

TEST(RegisterThumbprint, RefusesBadTextWhateverTheStoreHolds)
{
   ForgetThumbprint("srv-bad");
   // The texts fail in different ways: letters that are not hexadecimal, no text at all, a group
   // too large for one byte, and a valid digit followed by an invalid one. None may leave an entry
   // behind.
   for (const char *text : {"zz", "", "1:2:300", "0g"}) {
      EXPECT_EQ(RegisterCode(UserPasswordParams("srv-bad", text, 0)), YOX_E_INVALID_ARG) << text;
      EXPECT_EQ(StoredThumbprint("srv-bad"), "");
   }
   EXPECT_EQ(RegisterCode(UserPasswordParams("srv-bad", "0a:0b", 0)), 0u);
   // The text is checked even when the host already has a thumbprint. Skipping the check because
   // the first entry is kept anyway would return 0 here.
   EXPECT_EQ(RegisterCode(UserPasswordParams("srv-bad", "zz", 0)), YOX_E_INVALID_ARG);
   EXPECT_EQ(StoredThumbprint("srv-bad"), "0a:0b");
}

TEST(RegisterThumbprint, ServerNameOf128CharactersIsRefusedNot127)
{
   // The two lengths sit on either side of the limit: 127 characters register and can be read
   // back, 128 are refused. They use different letters, so neither name is a prefix of the other.
   const std::string longest(127, 'a');
   const std::string tooLong(128, 'b');
   ForgetThumbprint(longest);
   EXPECT_EQ(RegisterCode(UserPasswordParams(longest.c_str(), "01", 0)), 0u);
   EXPECT_EQ(StoredThumbprint(longest), "01");
   EXPECT_EQ(RegisterCode(UserPasswordParams(tooLong.c_str(), "01", 0)), YOX_E_INVALID_ARG);
   // A null server name gives the same code as one that is too long.
   EXPECT_EQ(RegisterCode(UserPasswordParams(nullptr, "01", 0)), YOX_E_INVALID_ARG);
}

/* ---- Sessions against the simulator ---- */

/* A security provider that hands out one fixed token and counts nothing. */
namespace FakeSspi {
namespace Sspi = KltSdkClient::Sspi;

// Fills in a credential handle that differs from the context handle Initialize gives out, and
// reports success without looking at any argument.
Sspi::SecurityStatus Acquire(const char *, const char *, uint32_t, void *, void *, void *, void *,
                             Sspi::SecHandle *credential, int64_t *)
{
   *credential = {1, 0};
   return Sspi::SEC_E_OK;
}

// Writes the token into the caller's first output buffer and asks for another round, which is how
// a provider says that the token has to go to the server before the login can complete.
Sspi::SecurityStatus Initialize(Sspi::SecHandle *, Sspi::SecHandle *, const char *, uint32_t,
                                uint32_t, uint32_t, Sspi::SecBufferDesc *, uint32_t,
                                Sspi::SecHandle *newContext, Sspi::SecBufferDesc *output,
                                uint32_t *, int64_t *)
{
   static const char kToken[] = "session-test-token";
   *newContext = {2, 0};
   Sspi::SecBuffer &out = output->pBuffers[0];
   // The array is 19 bytes with its terminator, and the token is the 18 before it. A smaller
   // buffer is refused before anything is copied, as cbBuffer holds the capacity on entry.
   if (sizeof kToken - 1 > out.cbBuffer) {
      return Sspi::SEC_E_BUFFER_TOO_SMALL;
   }
   memcpy(out.pvBuffer, kToken, sizeof kToken - 1);
   // On return the same field holds the length written, so the caller sends 18 bytes and not its
   // whole buffer.
   out.cbBuffer = sizeof kToken - 1;
   return Sspi::SEC_I_CONTINUE_NEEDED;
}

// Serves both release entries of the table, since they take the same single handle and the fake
// owns nothing that needs freeing.
Sspi::SecurityStatus Ok(Sspi::SecHandle *)
{
   return Sspi::SEC_E_OK;
}

// The token is already complete when Initialize returns it, so there is nothing to change here.
Sspi::SecurityStatus Complete(Sspi::SecHandle *, Sspi::SecBufferDesc *)
{
   return Sspi::SEC_E_OK;
}

// Entries not named here are null, so the integrated login can work only with the five functions
// listed.
const Sspi::SecurityFunctionTable kTable = {
   .dwVersion = 1,
   .AcquireCredentialsHandleA = &Acquire,
   .InitializeSecurityContextA = &Initialize,
   .CompleteAuthToken = &Complete,
   .DeleteSecurityContext = &Ok,
   .FreeCredentialsHandle = &Ok,
};

// Has the form of the provider's entry point, which is what SetSecurityInterfaceForTest takes in
// place of the system's.
const Sspi::SecurityFunctionTable *Init()
{
   return &kTable;
}
} // namespace FakeSspi

// A copy of one start's outcome that does not depend on the library's error record. Code 0 with an
// empty message means that no error was reported. A session that is not null still has to be
// stopped by the test.
struct StartResult {
   GrixZylAccess_Session *session = nullptr;
   uint64_t code = 0;
   std::string message;
};

// Takes the parameters by pointer so that a test can also pass null. The code and message are
// copied out before the record is freed, because the message text belongs to the record.
StartResult Start(const GrixZylAccess_ConnectParams *params, const char *snapshotRef = nullptr)
{
   StartResult result;
   GrixZylAccess_ErrorRecord *error = nullptr;
   result.session = GrixZylAccess_StartSession(params, snapshotRef, &error);
   if (error != nullptr) {
      result.code = GrixZylAccess_GetYoxError(error);
      result.message = GrixZylAccess_GetErrorMessage(error);
      GrixZylAccess_FreeError(error);
   }
   return result;
}

// The simulator is one process shared by all tests of the suite. Each test therefore notes how
// long the request log is when it begins and looks only at what comes after that point.
class SessionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      AccessTest::InitLibraryOnce();
      sim = new GzaTest::ZylsimProcess();
   }
   static void TearDownTestSuite()
   {
      delete sim;
      sim = nullptr;
   }

   void SetUp() override
   {
      // The order matters: the simulator is reset first and the log is counted last, so nothing
      // that happens during set-up is taken for a request of the test.
      sim->Reset();
      /* Each test registers its hosts afresh: the store keeps a host's first thumbprint. */
      for (const char *host : {"127.0.0.1", "::1", "localhost", "httpsrv01"}) {
         ForgetThumbprint(host);
      }
      mFirstRequest = sim->Requests().size();
   }

   // The operations since the mark, in the order the server logged them. A test moves
   // mFirstRequest forward to leave out requests it made in preparation.
   std::vector<std::string> Ops() const { return sim->OperationsSince(mFirstRequest); }
   std::vector<GzaTest::ZylsimRequest> Requests() const
   {
      std::vector<GzaTest::ZylsimRequest> all = sim->Requests();
      all.erase(all.begin(), all.begin() + static_cast<long>(mFirstRequest));
      return all;
   }

   // Parameters for a session that should succeed: the simulator's real port and thumbprint with
   // the working login.
   GrixZylAccess_ConnectParams SimParams() const
   {
      return UserPasswordParams("127.0.0.1", sim->Thumbprint().c_str(),
                                static_cast<uint32_t>(sim->Port()));
   }

   /* A session on the demo inventory's datastore ds1. */
   StartResult StartDatastoreSession() const
   {
      GrixZylAccess_ConnectParams params = SimParams();
      params.spec.specType = YOXRUVEDOD_SPEC_DATASTORE;
      params.spec.u.datastore.datastoreId = "datastore-11";
      return Start(&params);
   }

   /* Logs in past the library and returns the server session's cookie value. */
   std::string LoginCookie() const
   {
      // Builds its own client from the bottom up: TCP, TLS checked against the simulator's
      // thumbprint, a cookie store, the HTTP user agent for "/sdk", the SOAP adapter and the
      // stubs. Its requests land in the same log, so the caller has to move mFirstRequest
      // afterwards.
      Pendrix::Ssl::InitSSL("");
      auto tcp = Pendrix::Http::CreateTCPConnectionSpec("127.0.0.1", sim->Port(), false, nullptr);
      auto spec = Pendrix::Http::CreateSSLConnectionSpec(
         tcp, Pendrix::Ssl::CreateSSLContext(nullptr, false), "127.0.0.1", sim->Thumbprint());
      auto cookies = Pendrix::Http::CreateCookieStore("");
      auto userAgent = Pendrix::MakeRef<Ferun::ServiceUserAgent>(
         Pendrix::Http::CreateHttpUserAgent(spec, cookies), "/sdk");
      auto adapter = Ferun::CreateSoapStubAdapter(
         Ferun::CreateKestuService(Zyl::kestuNamespaceId, userAgent, nullptr));
      auto si = Ferun::CreateStub<Zyl::ServiceInstance>(
         Ferun::MakeMoRef(Ferun::GetMoType<Zyl::ServiceInstance>(), "ServiceInstance",
                          adapter->GetVersionText()),
         adapter);
      auto sm = Ferun::CreateStub<Zyl::SessionManager>(
         si->RetrieveServiceContent()->GetSessionManager(), adapter);
      // The server's answer puts the session cookie into the cookie store given to the user agent.
      // There is no logout here, as the test needs the server session to go on living.
      sm->Login(kAdmin, kAdminPassword, std::nullopt);
      for (const Pendrix::Http::Cookie &cookie : cookies->GetCookies()) {
         if (cookie.name == "tarnex_soap_session") {
            return cookie.value;
         }
      }
      // Records the failure without leaving the test, since a fatal assertion cannot be used in a
      // function that returns a value.
      ADD_FAILURE() << "no session cookie after login";
      return {};
   }

   static GzaTest::ZylsimProcess *sim;
   size_t mFirstRequest = 0;
};

GzaTest::ZylsimProcess *SessionTest::sim = nullptr;

// What the server sees from a successful connection before any login. Tests add the operations
// they expect to follow, so a change in how the library connects shows up here first.
const std::vector<std::string> kConnectOps = {"GET /sdk/zylServiceVersions.xml",
                                              "RetrieveServiceContent", "RetrieveServiceContent"};

// Takes the first list by value, so extending it leaves kConnectOps as it was.
std::vector<std::string> With(std::vector<std::string> ops, const std::vector<std::string> &more)
{
   ops.insert(ops.end(), more.begin(), more.end());
   return ops;
}

TEST_F(SessionTest, UserAndPasswordLogInAndStopLogsOut)
{
   GrixZylAccess_ConnectParams params = SimParams();
   // The capture has to begin before the start, because the line checked below is logged while the
   // session is being set up.
   Pendrix::Service::ScopedLogCapture capture;
   StartResult started = Start(&params);
   ASSERT_NE(started.session, nullptr) << started.code << " " << started.message;
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login"}));
   EXPECT_EQ(StoredThumbprint("127.0.0.1"), sim->Thumbprint());

   const GrixZylAccess::SessionHandle &session = *GrixZylAccess::FromHandle(started.session);
   EXPECT_EQ(session.GetConnection()->GetUserSession()->GetUserName(), kAdmin);
   EXPECT_EQ(session.GetPort(), static_cast<uint32_t>(sim->Port()));
   EXPECT_EQ(session.GetSpec().specType, YOXRUVEDOD_SPEC_VM);
   EXPECT_STREQ(session.GetSpec().u.vm.vmSpec, "moref:vm-1");
   // The text is equal but the address is not: the session holds its own copy and does not point
   // into the caller's parameters.
   EXPECT_NE(session.GetSpec().u.vm.vmSpec, params.vmSpec);
   EXPECT_FALSE(session.GetSnapshotRef());
   EXPECT_THAT(capture->GetLines(),
               Contains("GrixZylAccess::SessionHandle::SessionHandle: set up session without "
                        "snapshot info."));

   GrixZylAccess_StopSession(started.session);
   // The list is compared as a whole, so a second Logout or a late extra request would fail it as
   // well.
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login", "Logout"}));
}

TEST_F(SessionTest, KeepsItsOwnCopyOfTheSpecificationAndTheSnapshot)
{
   GrixZylAccess_ConnectParams params = SimParams();
   std::string objectId = "fcd-1", datastore = "datastore-1";
   params.spec.specType = YOXRUVEDOD_SPEC_HARBEX_OBJECT;
   params.spec.u.harbexObject = {objectId.c_str(), datastore.c_str(), nullptr};
   StartResult started = Start(&params, "snapshot-7");
   ASSERT_NE(started.session, nullptr) << started.message;
   // Both strings are overwritten while the session is alive. A session that had kept the caller's
   // pointers would no longer read "fcd-1" and "datastore-1".
   objectId = "changed";
   datastore = "changed";

   const GrixZylAccess::SessionHandle &session = *GrixZylAccess::FromHandle(started.session);
   EXPECT_EQ(session.GetSpec().specType, YOXRUVEDOD_SPEC_HARBEX_OBJECT);
   EXPECT_STREQ(session.GetSpec().u.harbexObject.objectId, "fcd-1");
   EXPECT_STREQ(session.GetSpec().u.harbexObject.datastoreId, "datastore-1");
   EXPECT_EQ(session.GetSpec().u.harbexObject.snapshotId, nullptr);
   ASSERT_TRUE(session.GetSnapshotRef());
   // The bare id passed to the start comes back as a typed reference: "snapshot-7" becomes
   // "Vm.Snapshot:snapshot-7".
   EXPECT_EQ(session.GetSnapshotRef()->ToString(), "Vm.Snapshot:snapshot-7");
   GrixZylAccess_StopSession(started.session);

   params.spec.specType = YOXRUVEDOD_SPEC_DATASTORE;
   params.spec.u.datastore.datastoreId = "datastore-2";
   // An empty snapshot text counts as none, just like a null pointer.
   started = Start(&params, "");
   ASSERT_NE(started.session, nullptr) << started.message;
   EXPECT_STREQ(GrixZylAccess::FromHandle(started.session)->GetSpec().u.datastore.datastoreId,
                "datastore-2");
   EXPECT_FALSE(GrixZylAccess::FromHandle(started.session)->GetSnapshotRef());
   GrixZylAccess_StopSession(started.session);
}

TEST_F(SessionTest, ExistingCookieIsCarriedWithoutLoginOrLogout)
{
   const std::string cookie = LoginCookie();
   // Leaves out the requests of LoginCookie, whose own Login would otherwise appear in the list
   // checked below.
   mFirstRequest = sim->Requests().size();

   GrixZylAccess_ConnectParams params = SimParams();
   params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
   params.creds.sessionId = {cookie.c_str(), kAdmin, nullptr};
   StartResult started = Start(&params);
   ASSERT_NE(started.session, nullptr) << started.message;
   GrixZylAccess_StopSession(started.session);

   // Neither Login nor Logout: stopping a session that was given a cookie leaves the server
   // session open for whoever logged it in.
   EXPECT_EQ(Ops(), kConnectOps);
   // The cookie has to be there from the very first request, the one for the version document, and
   // not just on the SOAP calls.
   for (const GzaTest::ZylsimRequest &request : Requests()) {
      EXPECT_TRUE(request.cookie) << request.method << " " << request.path << " "
                                  << request.operation;
   }
}

TEST_F(SessionTest, IntegratedLoginGoesThroughTheSecurityProvider)
{
   // The fake is needed only during the start. It is taken out before the first fatal assertion,
   // so a failed start cannot leave it in place for later tests.
   KltSdkClient::Sspi::SetSecurityInterfaceForTest(&FakeSspi::Init);
   GrixZylAccess_ConnectParams params = SimParams();
   params.credType = GRIXZYLACCESS_CRED_SSPI;
   params.creds.userPassword = {"not-used", "not-used"};
   StartResult started = Start(&params);
   KltSdkClient::Sspi::SetSecurityInterfaceForTest(nullptr);
   ASSERT_NE(started.session, nullptr) << started.message;

   EXPECT_EQ(Ops(), With(kConnectOps, {"LoginBySSPI"}));
   // The name comes from the server's answer to the login, not from the "not-used" texts in the
   // parameters.
   EXPECT_EQ(GrixZylAccess::FromHandle(started.session)
                ->GetConnection()
                ->GetUserSession()
                ->GetUserName(),
             "ZYL\\backup");
   GrixZylAccess_StopSession(started.session);
}

TEST_F(SessionTest, WrongPasswordIsAnInvalidLogin)
{
   GrixZylAccess_ConnectParams params = SimParams();
   // Only the password differs from the working parameters, so the connection succeeds and the
   // server itself turns the login down. No Logout follows, because no server session was opened.
   params.creds.userPassword.password = "wrong";
   StartResult started = Start(&params);
   EXPECT_EQ(started.session, nullptr);
   EXPECT_EQ(started.code, YOX_E_HOST_USER_PERMISSIONS);
   EXPECT_EQ(started.message, "Invalid user name or password.");
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login"}));
}

TEST_F(SessionTest, UnknownSpecTypeIsRefusedAfterLoginAndLogsOutAgain)
{
   GrixZylAccess_ConnectParams params = SimParams();
   // The type is looked at only after the login has gone through. The failed start therefore has
   // to log out by itself, since the caller gets no handle with which to do it.
   params.spec.specType = 2;
   StartResult started = Start(&params);
   EXPECT_EQ(started.session, nullptr);
   EXPECT_EQ(started.code, YOX_E_INVALID_ARG);
   EXPECT_EQ(started.message, "Unknown spec type.");
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login", "Logout"}));
}

/*
 * A machine's specifier without "=" is refused on every call before any server call, and
 * nothing is kept meanwhile.
 */
TEST_F(SessionTest, SpecControllerOfAVmSessionRefusesOnEveryCall)
{
   GrixZylAccess_ConnectParams params = SimParams();
   StartResult started = Start(&params);
   ASSERT_NE(started.session, nullptr) << started.message;
   // Skips the requests of the start, so the list stays empty as long as the controller calls stay
   // local.
   mFirstRequest = sim->Requests().size();
   GrixZylAccess::SessionHandle &session = *GrixZylAccess::FromHandle(started.session);
   // The second call must fail in the same way as the first; a half-made controller kept from the
   // first call would be returned instead.
   for (int call = 0; call < 2; call++) {
      try {
         session.GetSpecController();
         ADD_FAILURE() << "call " << call << " made a controller";
      } catch (const KltSdkClient::KltSdkException &e) {
         EXPECT_STREQ(e.what(), "Invalid VM MoRef: moref:vm-1");
      }
   }
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
   GrixZylAccess_StopSession(started.session);
   EXPECT_EQ(Ops(), std::vector<std::string>{"Logout"});
}

/*
 * The controller is made once and kept; it holds the last connection reference when the
 * session goes, and its release logs the server session out exactly once.
 */
TEST_F(SessionTest, DatastoreSessionKeepsOneSpecControllerAndLogsOutOnce)
{
   StartResult started = StartDatastoreSession();
   ASSERT_NE(started.session, nullptr) << started.message;
   GrixZylAccess::SessionHandle &session = *GrixZylAccess::FromHandle(started.session);
   YoxRuveDodCommon::Controller::SpecController &first = session.GetSpecController();
   std::string objectId = first.GetObjectId();
   YoxRuveDodCommon::Controller::SpecController &second = session.GetSpecController();
   // Compares addresses, so a second controller with equal contents would not pass.
   EXPECT_EQ(&first, &second);
   EXPECT_EQ(second.GetObjectId(), objectId);
   EXPECT_EQ(second.GetSpecType(), YOXRUVEDOD_SPEC_DATASTORE);
   // Making the controller and reading its object id and type sends nothing to the server.
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login"}));
   GrixZylAccess_StopSession(started.session);
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login", "Logout"}));
}

TEST_F(SessionTest, SpecTypeWithoutAControllerFailsOnEveryCall)
{
   namespace Controller = YoxRuveDodCommon::Controller;
   StartResult started = StartDatastoreSession();
   ASSERT_NE(started.session, nullptr) << started.message;
   GrixZylAccess::SessionHandle &session = *GrixZylAccess::FromHandle(started.session);

   Controller::SpecControllerRegistry &registry = Controller::GetSpecControllerRegistry();
   // The registry is shared by the process, so the creator is saved here and put back before the
   // first fatal assertion. Later datastore sessions need it.
   Controller::SpecControllerCreator saved = registry.at(YOXRUVEDOD_SPEC_DATASTORE);
   registry.erase(YOXRUVEDOD_SPEC_DATASTORE);
   Pendrix::Service::ScopedLogCapture capture;
   std::vector<std::string> messages;
   for (int call = 0; call < 2; call++) {
      try {
         session.GetSpecController();
      } catch (const GrixZylAccess::ZylAccessException &e) {
         EXPECT_EQ(e.GetCode(), YOX_E_FAIL);
         messages.push_back(e.what());
      }
   }
   registry.emplace(YOXRUVEDOD_SPEC_DATASTORE, saved);
   // If either call returned without throwing, its message would be missing and the lists would
   // differ in length.
   EXPECT_EQ(messages, std::vector<std::string>(2, "Fail to create spec controller."));
   std::vector<std::string> lines = capture->GetLines();
   // One line for each failed call and nothing else. Only the beginning of the line is compared;
   // what follows "at " is left open.
   ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
   EXPECT_THAT(lines[0], testing::StartsWith("GrixZylAccess::SessionHandle::GetSpecController: "
                                             "Fail to create spec controller at "));
   GrixZylAccess_StopSession(started.session);
}

TEST_F(SessionTest, Ipv6LiteralWithItsThumbprintConnects)
{
   // The literal is passed without brackets and has to get them in the address, yet its thumbprint
   // is stored under plain "::1". The simulator listens for IPv6 on a port of its own.
   GrixZylAccess_ConnectParams params =
      UserPasswordParams("::1", sim->Thumbprint().c_str(), static_cast<uint32_t>(sim->Ipv6Port()));
   StartResult started = Start(&params);
   ASSERT_NE(started.session, nullptr) << started.code << " " << started.message;
   EXPECT_EQ(StoredThumbprint("::1"), sim->Thumbprint());
   EXPECT_EQ(Ops(), With(kConnectOps, {"Login"}));
   GrixZylAccess_StopSession(started.session);
}

TEST_F(SessionTest, WrongThumbprintSendsNothing)
{
   GrixZylAccess_ConnectParams params =
      UserPasswordParams("localhost", kOtherThumbprint, static_cast<uint32_t>(sim->Port()));
   StartResult started = Start(&params);
   EXPECT_EQ(started.session, nullptr);
   EXPECT_EQ(started.code, YOX_E_FAIL) << started.message;
   EXPECT_EQ(StoredThumbprint("localhost"), kOtherThumbprint);
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

TEST_F(SessionTest, BareHostIsDialledOverHttps)
{
   // Port 0 and a name beginning with "http": the error message shows the URL that was really
   // tried, so the host need not exist for this check.
   GrixZylAccess_ConnectParams params = UserPasswordParams("httpsrv01", kOtherThumbprint, 0);
   StartResult started = Start(&params);
   EXPECT_EQ(started.session, nullptr);
   EXPECT_THAT(started.message, testing::HasSubstr("https://httpsrv01:443"));
}

TEST_F(SessionTest, RefusedParametersSendNothing)
{
   const std::string name128(128, 'a');
   // Each case changes one thing in parameters that would otherwise connect, so the message can
   // come only from that change.
   struct Case {
      const char *name;
      std::function<void(GrixZylAccess_ConnectParams &)> edit;
      const char *message;
   };
   const std::vector<Case> cases = {
      {"kind 3", [](auto &p) { p.credType = 3; }, "Unsupported login credential type."},
      {"128-character name", [&](auto &p) { p.serverName = name128.c_str(); },
       "Invalid server name: it has 128 characters or more."},
      {"null name", [](auto &p) { p.serverName = nullptr; },
       "Invalid server name: no server name given."},
      {"thumbprint zz", [](auto &p) { p.thumbprint = "zz"; }, "Invalid server SSL thumbprint."},
   };
   std::vector<Case> all = cases;
   for (const char *cookie : {"abc\rdef", "abc\ndef", "abc;def"}) {
      all.push_back({cookie,
                     [cookie](auto &p) {
                        // The pointer is captured by value because the loop variable changes with
                        // each round; the string literal it points to lives on.
                        p.credType = GRIXZYLACCESS_CRED_SESSION_ID;
                        p.creds.sessionId = {cookie, kAdmin, nullptr};
                     },
                     "Invalid session cookie value: it holds a control character or \";\"."});
   }
   for (const Case &c : all) {
      SCOPED_TRACE(c.name);
      GrixZylAccess_ConnectParams params = SimParams();
      c.edit(params);
      StartResult started = Start(&params);
      EXPECT_EQ(started.session, nullptr);
      EXPECT_EQ(started.code, YOX_E_INVALID_ARG);
      EXPECT_EQ(started.message, c.message);
   }
   // With no parameters at all the start still reports an error record and does not read through
   // the pointer.
   StartResult started = Start(nullptr);
   EXPECT_EQ(started.session, nullptr);
   EXPECT_EQ(started.code, YOX_E_INVALID_ARG);
   EXPECT_EQ(started.message, "Invalid connection parameter.");
   // Checked once at the end, so it covers every case above: each refusal came before the first
   // request.
   EXPECT_TRUE(Ops().empty()) << testing::PrintToString(Ops());
}

/* Runs the call on a thread of the stack size given, as a host program's worker may have. */
void RunOnStackOf(size_t stackBytes, std::function<void()> call)
{
   // The assertions below return from this function only, so after a failed one the calling test
   // carries on without the call having run.
   pthread_attr_t attr;
   ASSERT_EQ(pthread_attr_init(&attr), 0);
   ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
   pthread_t thread;
   auto body = [](void *arg) -> void * {
      (*static_cast<std::function<void()> *>(arg))();
      return nullptr;
   };
   // The thread gets the address of this function's own parameter. Joining before the return keeps
   // that object alive for as long as the thread uses it.
   ASSERT_EQ(pthread_create(&thread, &attr, body, &call), 0);
   pthread_join(thread, nullptr);
   pthread_attr_destroy(&attr);
}

TEST_F(SessionTest, DeeplyNestedCeipDocumentIsAFailedQueryNotACrash)
{
   /* The CEIP request trusts the simulator through its test authority. */
   setenv("SSL_CERT_FILE", sim->Certificate().caFile.c_str(), 1);
   GrixZylAccess_ConnectParams params = SimParams();
   StartResult started = Start(&params);
   ASSERT_NE(started.session, nullptr) << started.message;
   /* 200 kB, well within the body limit; a parser that recursed per level would need 100,000
      frames. */
   sim->Configure(R"({"ceip": {"body": ")" + std::string(100000, '[') +
                  std::string(100000, ']') + "\"}}");

   Pendrix::Service::ScopedLogCapture capture;
   // Starts at 1 so that the 0 checked below must have come from the call.
   uint8_t enabled = 1;
   GrixZylAccess_ErrorRecord *error = nullptr;
   // A stack of 1 MiB, where running out of space would end the whole test process instead of
   // failing one check.
   RunOnStackOf(1 << 20, [&] { enabled = GrixZylAccess_IsCeipEnabled(started.session, &error); });
   EXPECT_EQ(enabled, 0);
   // A failed query counts as "not enabled" and leaves no error record; the reason appears only in
   // the log.
   EXPECT_EQ(error, nullptr);
   EXPECT_THAT(capture->GetLines(),
               Contains("GrixZylAccess::SessionHandle::IsCeipEnabled: Failed to convert passed "
                        "string to Json object: nested deeper than 64 levels."));
   // Shows that the document was really fetched, so the 0 is not from a request that never went
   // out.
   EXPECT_THAT(Ops(), Contains("GET /ceip/api/state"));
   GrixZylAccess_StopSession(started.session);
   unsetenv("SSL_CERT_FILE");
}

TEST_F(SessionTest, NullErrorArgumentStillGivesTheSession)
{
   GrixZylAccess_ConnectParams params = SimParams();
   GrixZylAccess_Session *session = GrixZylAccess_StartSession(&params, nullptr, nullptr);
   ASSERT_NE(session, nullptr);
   GrixZylAccess_StopSession(session);
   // The same null argument on the failing path: the error has nowhere to go, and the call simply
   // returns null.
   params.credType = 3;
   EXPECT_EQ(GrixZylAccess_StartSession(&params, nullptr, nullptr), nullptr);
}

/*
 * A server that accepts TCP and never starts TLS: the session fails on the connect time-out,
 * naming the server, and a session to a healthy server started meanwhile from another thread
 * waits for the application lock only until then.
 */
TEST_F(SessionTest, StalledServerTimesOutAndFreesTheLockForTheNextSession)
{
   using std::chrono::milliseconds;
   // Both limits are cut to one second so that the stalled start ends quickly. They are put back
   // only after both starts have finished.
   KltSdkClient::SetRequestTimeoutsForTest(
      Pendrix::Http::Timeouts{milliseconds(1000), milliseconds(1000)});
   GzaTest::TcpForwarder silent("127.0.0.1", GzaTest::TcpForwarder::kSilent);
   GrixZylAccess_ConnectParams stalledParams = UserPasswordParams(
      "127.0.0.1", sim->Thumbprint().c_str(), static_cast<uint32_t>(silent.Port()));
   StartResult stalled;
   // The thread writes its result into a local of this test, which is read only after the join.
   // Until then no fatal assertion is used, because leaving the test with the thread unjoined
   // would end the process.
   std::thread first([&] { stalled = Start(&stalledParams); });

   /* Once the silent server has the connection, the first session holds the lock. */
   EXPECT_TRUE(silent.WaitForAccepted(1, std::chrono::seconds(30)));
   GrixZylAccess_ConnectParams healthyParams = SimParams();
   auto start = std::chrono::steady_clock::now();
   // Called while the first start is still waiting for TLS, so it blocks on the lock and goes on
   // once the first one has timed out.
   StartResult healthy = Start(&healthyParams);
   auto took = std::chrono::steady_clock::now() - start;
   first.join();
   KltSdkClient::SetRequestTimeoutsForTest(std::nullopt);

   EXPECT_EQ(stalled.session, nullptr);
   EXPECT_NE(stalled.message.find("timed out connecting"), std::string::npos) << stalled.message;
   // The port belongs to the silent server, so the message must name the server that stalled and
   // not the healthy one at the same address.
   EXPECT_NE(stalled.message.find("127.0.0.1:" + std::to_string(silent.Port())),
             std::string::npos)
      << stalled.message;
   ASSERT_NE(healthy.session, nullptr) << healthy.message;
   // A wide margin over the one-second limit: it allows for a slow machine but still fails if the
   // lock is held long after the time-out.
   EXPECT_LT(took, std::chrono::seconds(20));
   GrixZylAccess_StopSession(healthy.session);
}

} // namespace
