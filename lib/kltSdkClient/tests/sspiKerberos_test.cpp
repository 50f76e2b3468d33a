/*
 * The login with the current user's identity over real Kerberos: the built-in provider's
 * SPNEGO tokens, made from a ticket of a test KDC, go to the simulator, whose GSSAPI acceptor
 * checks them against its keytab and replay cache. A token the test hands to the login in
 * place of a fresh one (a replayed token, or one made before its ticket expired) goes through
 * the same login code to the same acceptor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "kltSdkClient/kltSdkException.h"
#include "support/testKdc.h"
#include "support/zylsimFixture.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {
namespace {

namespace Sspi = KltSdkClient::Sspi;
using Pendrix::Ref;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr char kClient[] = "backup";
constexpr char kClientPrincipal[] = "backup@GZA.TEST";
/* The login's target is the host it dialled: the acceptor has the key of the first only. */
constexpr char kService[] = "HTTP/127.0.0.1";
constexpr char kServiceWithoutKey[] = "HTTP/localhost";

/*
 * The built-in provider with a tap on its tokens: it keeps the last token it made, and while
 * a token is set to hand out it makes none and hands out that one instead.
 */
struct TokenTap {
   std::vector<uint8_t> last;
   std::optional<std::vector<uint8_t>> handOut;
};
TokenTap gTap;

Sspi::SecurityStatus TappedInitialize(Sspi::SecHandle *credential, Sspi::SecHandle *context,
                                      const char *target, uint32_t requirements, uint32_t r1,
                                      uint32_t representation, Sspi::SecBufferDesc *input,
                                      uint32_t r2, Sspi::SecHandle *newContext,
                                      Sspi::SecBufferDesc *output, uint32_t *attributes,
                                      int64_t *expiry)
{
   Sspi::SecBuffer &out = output->pBuffers[0];
   if (gTap.handOut) {
      memcpy(out.pvBuffer, gTap.handOut->data(), gTap.handOut->size());
      out.cbBuffer = static_cast<uint32_t>(gTap.handOut->size());
      return Sspi::SEC_E_OK;
   }
   Sspi::SecurityStatus status = Sspi::GssapiInitSecurityInterface()->InitializeSecurityContextA(
      credential, context, target, requirements, r1, representation, input, r2, newContext,
      output, attributes, expiry);
   if (status >= 0) {
      const auto *bytes = static_cast<const uint8_t *>(out.pvBuffer);
      gTap.last.assign(bytes, bytes + out.cbBuffer);
   }
   return status;
}

const Sspi::SecurityFunctionTable *TappedInterface()
{
   static const Sspi::SecurityFunctionTable table = [] {
      Sspi::SecurityFunctionTable t = *Sspi::GssapiInitSecurityInterface();
      t.InitializeSecurityContextA = &TappedInitialize;
      return t;
   }();
   return &table;
}

/* The interpreter that has the GSSAPI binding: Debian's, when PATH leads to another one. */
std::string PythonWithGssapi()
{
   for (const char *python : {"python3", "/usr/bin/python3"}) {
      try {
         if (GzaTest::RunCommand({python, "-c", "import gssapi"}).exitCode == 0) {
            return python;
         }
      } catch (const std::runtime_error &) {
      }
   }
   return "";
}

class SspiKerberosTest : public ZylsimTest {
protected:
   static void SetUpTestSuite()
   {
      std::string missing = TestKdc::MissingTools();
      std::string python = PythonWithGssapi();
      if (missing.empty() && python.empty()) {
         missing = "Kerberos tools not installed: no python3 with the gssapi module (Debian "
                   "package python3-gssapi; scripts/setup installs it)";
      }
      if (!missing.empty()) {
         sSkip = missing;
         return;
      }
      kdc = new TestKdc();
      for (const char *principal : {kClient, kService, kServiceWithoutKey}) {
         kdc->AddPrincipal(principal);
      }
      GzaTest::ZylsimOptions options;
      options.python = python;
      options.arguments = {"--keytab", kdc->Keytab({kService})};
      sim = new GzaTest::ZylsimProcess(options);
   }
   static void TearDownTestSuite()
   {
      delete sim;
      sim = nullptr;
      delete kdc;
      kdc = nullptr;
   }
   void SetUp() override
   {
      if (!sSkip.empty()) {
         GTEST_SKIP() << sSkip;
      }
      ZylsimTest::SetUp();
      RegisterThumbprint("localhost", sim->Thumbprint());
      gTap = {};
      Sspi::SetSecurityInterfaceForTest(&TappedInterface);
   }
   void TearDown() override { Sspi::SetSecurityInterfaceForTest(nullptr); }

   /* A connection to the simulator under that host name, logged in with the marker. */
   Ref<KltSdkClient::RpcConnection> LogIn(const std::string &host = "127.0.0.1")
   {
      Ref<KltSdkClient::RpcConnection> connection;
      KltSdkClient::Connect(connection, sim->Address(host), kLoggerName, "");
      MarkLog();
      connection->Login(KltSdkClient::kSspiUserName, "never sent");
      return connection;
   }

   /* The simulator's reason for refusing the login, which must be an InvalidLogin fault. */
   std::string RefusedLogin(const std::string &host = "127.0.0.1")
   {
      try {
         LogIn(host);
      } catch (const Zyl::Fault::InvalidLogin::Exception &e) {
         EXPECT_THAT(Ops(), ElementsAreArray({"LoginBySSPI"}));
         return e.what();
      }
      ADD_FAILURE() << "logged in on " << host;
      return "";
   }

   static TestKdc *kdc;
   static std::string sSkip;
};

TestKdc *SspiKerberosTest::kdc = nullptr;
std::string SspiKerberosTest::sSkip;

TEST_F(SspiKerberosTest, TicketLogsInAsItsPrincipalAndEachLoginIsFresh)
{
   kdc->Kinit(kClient);
   for (int login = 0; login < 2; login++) {
      SCOPED_TRACE(login);
      Ref<KltSdkClient::RpcConnection> conn = LogIn();
      EXPECT_EQ(conn->GetUserSession()->GetUserName(), kClientPrincipal);
      EXPECT_TRUE(IsLoggedIn(conn));
      /* One round: the acceptor completes on the first token, so no challenge comes back. */
      EXPECT_THAT(Ops(), ElementsAreArray({"LoginBySSPI"}));
   }
}

TEST_F(SspiKerberosTest, ReplayedTokenIsRefused)
{
   kdc->Kinit(kClient);
   LogIn();
   ASSERT_FALSE(gTap.last.empty());
   gTap.handOut = gTap.last;
   EXPECT_THAT(RefusedLogin(), HasSubstr("Request is a replay"));
}

TEST_F(SspiKerberosTest, TicketForAServiceTheServerHasNoKeyForIsRefused)
{
   kdc->Kinit(kClient);
   EXPECT_THAT(RefusedLogin("localhost"),
               HasSubstr(std::string(kServiceWithoutKey) + "@GZA.TEST not found in keytab"));
}

/*
 * A ticket of one second, and more than that plus the allowed skew later: the client's own
 * library makes no token of it (the login sends the empty one, which the server refuses), and
 * a token made while it was valid is refused by the acceptor.
 */
TEST_F(SspiKerberosTest, ExpiredTicketIsRefusedByTheClientAndByTheServer)
{
   kdc->Kinit(kClient, "1s");
   const Sspi::SecurityFunctionTable *provider = Sspi::GssapiInitSecurityInterface();
   Sspi::SecHandle credentials;
   Sspi::SecHandle context;
   int64_t expiry = 0;
   ASSERT_EQ(provider->AcquireCredentialsHandleA(nullptr, Sspi::kNegotiatePackage,
                                                 Sspi::SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                                 nullptr, nullptr, &credentials, &expiry),
             Sspi::SEC_E_OK);
   std::vector<uint8_t> token(12000);
   Sspi::SecBuffer out = {static_cast<uint32_t>(token.size()), Sspi::SECBUFFER_TOKEN,
                          token.data()};
   Sspi::SecBufferDesc outDesc = {Sspi::SECBUFFER_VERSION, 1, &out};
   uint32_t attributes = 0;
   EXPECT_GE(provider->InitializeSecurityContextA(&credentials, nullptr, "127.0.0.1", 0, 0,
                                                  Sspi::SECURITY_NATIVE_DREP, nullptr, 0,
                                                  &context, &outDesc, &attributes, &expiry),
             0);
   token.resize(out.cbBuffer);
   provider->DeleteSecurityContext(&context);
   provider->FreeCredentialsHandle(&credentials);
   ASSERT_FALSE(token.empty());

   /* Only the passing of time matters here: waiting longer can only make it more expired. */
   std::this_thread::sleep_for(std::chrono::milliseconds(3500));

   EXPECT_THAT(RefusedLogin(), HasSubstr("the SSPI token is empty"));
   gTap.handOut = token;
   EXPECT_THAT(RefusedLogin(), HasSubstr("Ticket expired"));
}

} // namespace
} // namespace KltSdkClientTest
