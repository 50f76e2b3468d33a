/*
 * The server queries against the simulator: about-information, the API-version and
 * management-server tests, the CEIP state through the lookup service and the HTTPS GET, and
 * the analytics push endpoint.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "access/serverQueries.h"
#include "access/zylAccessException.h"
#include "base/utilMem.h"
#include "kltSdkClient/lookupService.h"
#include "kltSdkClient/rpcConnection.h"
#include "kltSdkClient/util/serverInfo.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"
#include "ssl/sslIdDb.h"
#include "tools/testsupport/zylsim_process.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using Pendrix::Ref;

// Runs the server queries over a logged-in connection to a simulated server and checks what they
// return, log and send. A typical test connects, changes the simulator's answers with Configure,
// calls a query and then looks at the result, the captured log lines or the simulator's list of
// requests. The fixture's tests share one simulator process, which is reset before each of them,
// and also the process-wide certificate settings. A log capture has to exist before the call whose
// lines it should hold. The nesting test works on plain strings and needs no simulator.
constexpr char kAdmin[] = "administrator@zyl.local";
constexpr char kAdminPassword[] = "demo-only-Pass1";

class ServerQueriesTest : public ::testing::Test {
protected:
   // One process serves the whole suite, so a test must not rely on answers configured by an
   // earlier one; SetUp resets them.
   static void SetUpTestSuite() { sim = new GzaTest::ZylsimProcess(); }
   static void TearDownTestSuite()
   {
      delete sim;
      sim = nullptr;
   }

   void SetUp() override
   {
      sim->Reset();
      SSLId *id = SSLId_FromString(1, sim->Thumbprint().c_str());
      ASSERT_NE(id, nullptr);
      SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
      SSLId_Free(id);
      /* The CEIP request trusts the simulator through its test authority. */
      setenv("SSL_CERT_FILE", sim->Certificate().caFile.c_str(), 1);
   }
   // The environment belongs to the process, so the variable would otherwise reach tests outside
   // this fixture. This also clears the value that CeipRequestTrustsOnlyItsTrustStore puts there.
   void TearDown() override { unsetenv("SSL_CERT_FILE"); }

   // Gives a connection that is already logged in. Tests call it before they configure special
   // answers, so the login itself meets the simulator's state after the reset.
   Ref<KltSdkClient::RpcConnection> Connect()
   {
      Ref<KltSdkClient::RpcConnection> conn;
      KltSdkClient::Connect(conn, sim->Address(), "zylaccess", "");
      conn->Login(kAdmin, kAdminPassword);
      return conn;
   }

   /* Replaces the lookup service's registrations with one push/CEIP registration. */
   static void OneRegistration(const std::string &endpoints)
   {
      // The argument is pasted unescaped between the square brackets, so it must be one complete
      // JSON object, or several separated by commas.
      sim->Configure(R"({"lookupRegistrations": [{"product": "com.tarnex.ph", "type": "phservice",
                         "endpoints": [)" + endpoints + "]}]}");
   }

   static GzaTest::ZylsimProcess *sim;
};

GzaTest::ZylsimProcess *ServerQueriesTest::sim = nullptr;

// The caller owns the record and each of its strings as separate allocations, so the strings go
// first and the record that points to them last.
void FreeAbout(GrixZylAccess::AboutInfo *info)
{
   Mem_Free(info->productName);
   Mem_Free(info->productVersion);
   Mem_Free(info->instanceId);
   Mem_Free(info);
}

// Also called with a null sslThumbprint, which is what a registration without a usable certificate
// gives.
void FreeEndpoint(GrixZylAccess::PushEndpoint *endpoint)
{
   Mem_Free(endpoint->url);
   Mem_Free(endpoint->sslThumbprint);
   Mem_Free(endpoint);
}

TEST_F(ServerQueriesTest, ApiVersion67IsExactlyTwoVersions)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   // 6.7.2 and 6.70 both begin with 6.7, so a prefix comparison would wrongly accept them.
   const std::pair<const char *, bool> cases[] = {
      {"6.7", true}, {"6.7.1", true}, {"6.7.2", false}, {"7.0", false}, {"6.5", false},
      {"6.70", false}};
   for (const auto &[version, expected] : cases) {
      // The version changes while the same connection stays open, so the query has to see the new
      // value and not one remembered from the login.
      sim->Configure(std::string(R"({"about": {"apiVersion": ")") + version + "\"}}");
      EXPECT_EQ(YoxRuveDodCommon::IsApiVersion67(conn), expected) << version;
   }
}

TEST_F(ServerQueriesTest, AboutInfoOfAManagementServer)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   EXPECT_TRUE(YoxRuveDodCommon::IsManagementServer(*conn));
   GrixZylAccess::AboutInfo *info = GrixZylAccess::GetKLTAboutInfo(*conn);
   EXPECT_STREQ(info->productName, "Kaltor Server");
   EXPECT_STREQ(info->productVersion, "8.0.0");
   EXPECT_STREQ(info->instanceId, "5f0c9a52-3c1e-4b7d-9a41-2d6e8f1b7c30");
   FreeAbout(info);

   // A server without an instance id must still give an allocated empty string and not a null
   // pointer.
   sim->Configure(R"({"about": {"instanceUuid": null}})");
   info = GrixZylAccess::GetKLTAboutInfo(*conn);
   ASSERT_NE(info->instanceId, nullptr);
   EXPECT_STREQ(info->instanceId, "");
   FreeAbout(info);
}

TEST_F(ServerQueriesTest, AHostIsNotAManagementServer)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   sim->Configure(R"({"about": {"apiType": "HostAgent"}})");
   EXPECT_FALSE(YoxRuveDodCommon::IsManagementServer(*conn));
   Pendrix::Service::ScopedLogCapture capture;
   // Caught by hand and not with EXPECT_THROW, because both the code and the text of the exception
   // are checked. ADD_FAILURE does not end the test, so the log check below still runs.
   try {
      GrixZylAccess::GetKLTAboutInfo(*conn);
      ADD_FAILURE() << "no exception";
   } catch (const GrixZylAccess::ZylAccessException &e) {
      EXPECT_EQ(e.GetCode(), 20u);
      EXPECT_STREQ(e.what(), "Not a Morhallen");
   }
   // Contains compares whole lines here, so the newline and the space at the end are part of the
   // expected text.
   EXPECT_THAT(capture->GetLines(),
               Contains("GrixZylAccess::SessionHandle::GetKLTAboutInfo: HostAgent is not a "
                        "Morhallen.\n "));
}

TEST_F(ServerQueriesTest, CeipStateValues)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   struct Case {
      // Pasted into the JSON as it stands: true is a boolean, while "\"true\"" arrives as a
      // string. The string true still counts as enabled, but yes and an object cannot be converted
      // and count as disabled.
      const char *value;
      bool expected;
      const char *line; /* a level-4 line that must be written, or null */
   };
   const Case cases[] = {
      {"true", true, nullptr},
      {"1", true, nullptr},
      {"false", false, nullptr},
      {"0", false, nullptr},
      {"\"true\"", true, nullptr},
      {"\"yes\"", false, "Failed to get Json object: unexpected exception."},
      {"{\"a\": 1}", false, "Failed to get Json object: unexpected exception."},
   };
   for (const Case &c : cases) {
      sim->Configure(std::string(R"({"ceip": {"enabled": )") + c.value + "}}");
      // A new capture for each case keeps a line logged by an earlier value from satisfying this
      // one.
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(GrixZylAccess::IsCeipEnabled(*conn), c.expected) << c.value;
      // A null line only skips the check; it does not assert that nothing was logged.
      if (c.line != nullptr) {
         EXPECT_THAT(capture->GetLines(),
                     Contains("GrixZylAccess::SessionHandle::IsCeipEnabled: " +
                              std::string(c.line)))
            << c.value;
      }
   }

   // The body setting replaces the whole response text. Valid JSON without the expected member
   // reads as disabled, as does text that is not JSON at all.
   sim->Configure(R"({"ceip": {"body": "{\"other\": true}"}})");
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   sim->Configure(R"({"ceip": {"body": "not json"}})");
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   EXPECT_THAT(capture->GetLines(),
               Contains(HasSubstr("GrixZylAccess::SessionHandle::IsCeipEnabled: Failed to "
                                  "convert passed string to Json object: ")));
   // Disabled is also the answer when no request can be made, so this confirms that the state was
   // really fetched.
   EXPECT_THAT(sim->Operations(), Contains("GET /ceip/api/state"));
}

// Wraps inner in the given number of arrays: Nested(2, "1") gives [[1]], and without inner the
// innermost array is empty.
std::string Nested(int levels, const std::string &inner = "")
{
   return std::string(static_cast<size_t>(levels), '[') + inner +
          std::string(static_cast<size_t>(levels), ']');
}

TEST(ReadCeipState, RefusesNestingDeeperThan64LevelsBeforeParsing)
{
   /* The state object is two levels; the extra member makes up the rest. */
   auto document = [](const std::string &extra) {
      return R"({"value": {"ceip_enabled": true, "extra": )" + extra + "}}";
   };
   struct Case {
      std::string document;
      bool expected;
      // Tells a refusal by the depth check from other causes, since the function returns false for
      // those as well.
      bool refusedAsTooDeep;
   };
   const std::string brackets(500, '[');
   const Case cases[] = {
      {document(Nested(62)), true, false},
      {document(Nested(63)), false, true},
      {document(R"({"a": )" + Nested(61) + "}"), true, false},
      {document(R"({"a": )" + Nested(62) + "}"), false, true},
      /* Brackets in strings do not count; an escaped quote ends no string, one after an
         escaped backslash does. */
      {document("\"" + brackets + "\""), true, false},
      {document(R"("\")" + brackets + "\""), true, false},
      {document(R"(["\\", )" + Nested(62) + "]"), false, true},
      {Nested(100000), false, true},
   };
   Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   for (const Case &c : cases) {
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(GrixZylAccess::ReadCeipState(c.document, logger, "M"), c.expected)
         << c.document.substr(0, 120);
      // The emptiness test comes first because accepted documents may log nothing, and then there
      // is no element 0. The refusal must be the first line, ahead of any message from the parser.
      bool refused = !capture->GetLines().empty() &&
                     capture->GetLines()[0] ==
                        "M: Failed to convert passed string to Json object: nested deeper than "
                        "64 levels.";
      EXPECT_EQ(refused, c.refusedAsTooDeep) << c.document.substr(0, 120);
   }
}

TEST_F(ServerQueriesTest, CeipRequestTrustsOnlyItsTrustStore)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   /* Without the test authority the simulator's certificate is not trusted. */
   unsetenv("SSL_CERT_FILE");
   const char *empty = "/dev/null";
   // An empty file offers no authority at all, whereas leaving the variable unset would fall back
   // to the default trust store. The connection was opened beforehand, so only the CEIP request
   // meets this setting.
   setenv("SSL_CERT_FILE", empty, 1);
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   EXPECT_THAT(capture->GetLines(),
               Contains(HasSubstr("GetResponse: Failed to execute CURL command, treat CEIP as "
                                  "disabled: ")));
}

TEST_F(ServerQueriesTest, CeipRequestSpeaksOnlyHttps)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   // Host, port and path are those of the simulator's own state page, so the plain http scheme is
   // the only reason to send nothing.
   OneRegistration(R"({"type": "com.tarnex.ph.ceip.api.state",
                       "url": "http://127.0.0.1:)" + std::to_string(sim->Port()) +
                   R"(/ceip/api/state"})");
   // Counted after the login and the configuration, so the check below looks only at requests made
   // by the query.
   size_t before = sim->Requests().size();
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   EXPECT_THAT(sim->OperationsSince(before), ::testing::Not(Contains("GET /ceip/api/state")));
}

TEST_F(ServerQueriesTest, CeipRequestTimesOut)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   sim->Configure(R"({"rules": [{"path": "/ceip/api/state", "delay": 3}]})");
   // The limits hold for the whole process. The call returns the previous ones, which are put back
   // below; EXPECT_FALSE does not end the test, so a wrong result does not skip that.
   GrixZylAccess::CeipRequestLimits old = GrixZylAccess::SetCeipRequestLimits({1000, 300});
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   GrixZylAccess::SetCeipRequestLimits(old);
}

TEST_F(ServerQueriesTest, NoRegistrationMeansDisabledAndNoEndpoint)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   sim->Configure(R"({"lookupRegistrations": []})");
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(GrixZylAccess::IsCeipEnabled(*conn));
   // A missing endpoint is reported as a null pointer, not as an exception.
   EXPECT_EQ(GrixZylAccess::GetOzuPushEndpointUrl(*conn), nullptr);
   std::vector<std::string> lines = capture->GetLines();
   // The lines name different endpoint types: telemetry.send belongs to the push query and the
   // ceip.api.state one to the CEIP query. Contains ignores their order.
   EXPECT_THAT(lines, Contains("Invalid ServiceRegistration info for ServiceProduct: "
                               "com.tarnex.ph ServiceType: phservice, EndPointType: "
                               "telemetry.send "));
   EXPECT_THAT(lines, Contains("Endpoint not found for Product: com.tarnex.ph, Type: "
                               "phservice, EndPointType: com.tarnex.ph.ceip.api.state"));
   EXPECT_THAT(lines, Contains("GrixZylAccess::SessionHandle::IsCeipEnabled: Could not get CCS "
                               "endpoint URL, treat CEIP as disabled.\n "));
}

TEST_F(ServerQueriesTest, PushEndpointThumbprint)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   GrixZylAccess::PushEndpoint *endpoint = GrixZylAccess::GetOzuPushEndpointUrl(*conn);
   ASSERT_NE(endpoint, nullptr);
   EXPECT_EQ(std::string(endpoint->url),
             "https://127.0.0.1:" + std::to_string(sim->Port()) + "/analytics/telemetry/send");
   // The registration in the simulator's default state carries a certificate, and its thumbprint
   // has to equal the simulator's own.
   ASSERT_NE(endpoint->sslThumbprint, nullptr);
   EXPECT_EQ(std::string(endpoint->sslThumbprint), sim->Thumbprint());
   FreeEndpoint(endpoint);

   // This registration has no sslTrust entry, so the thumbprint stays null while the URL is still
   // returned.
   OneRegistration(R"({"type": "telemetry.send", "url": "https://push.example/send"})");
   endpoint = GrixZylAccess::GetOzuPushEndpointUrl(*conn);
   ASSERT_NE(endpoint, nullptr);
   EXPECT_STREQ(endpoint->url, "https://push.example/send");
   EXPECT_EQ(endpoint->sslThumbprint, nullptr);
   FreeEndpoint(endpoint);

   /* An unreadable certificate still gives the URL, without thumbprint. */
   OneRegistration(R"({"type": "telemetry.send", "url": "https://push.example/send",
                       "sslTrust": ["not a certificate"]})");
   Pendrix::Service::ScopedLogCapture capture;
   endpoint = GrixZylAccess::GetOzuPushEndpointUrl(*conn);
   ASSERT_NE(endpoint, nullptr);
   EXPECT_EQ(endpoint->sslThumbprint, nullptr);
   FreeEndpoint(endpoint);
   EXPECT_THAT(capture->GetLines(), Contains(HasSubstr("cannot get thumbprint: SSL error code '")));
}

TEST_F(ServerQueriesTest, RegistrationWithoutEndpointOfTheType)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   // The product and service type match, but no endpoint has the wanted type. This logs a
   // different message from the one for a missing registration.
   OneRegistration(R"({"type": "other", "url": "https://x/"})");
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(GrixZylAccess::GetOzuPushEndpointUrl(*conn), nullptr);
   EXPECT_THAT(capture->GetLines(),
               Contains("Invalid ServiceRegistration endpoint for Type: telemetry.send"));
}

TEST_F(ServerQueriesTest, LookupClientReleaseShutsItsAdapterDown)
{
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   KltSdkClient::LookupClient *client = nullptr;
   conn->GetLookupServiceStub(client);
   ASSERT_NE(client, nullptr);
   // This reference of its own keeps the adapter alive after the client is released, so its state
   // can still be asked. The client pointer must not be used after Release.
   Ref<Ferun::StubAdapter> adapter = client->adapter;
   EXPECT_FALSE(adapter->IsShutDown());
   KltSdkClient::LookupClient::Release(client);
   EXPECT_TRUE(adapter->IsShutDown());
}

} // namespace
