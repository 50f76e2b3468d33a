/*
 * The login with the current user's identity ("__sspi__") against the simulator's scripted
 * challenges, through the fake security provider.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>

#include "kltSdkClient/kltSdkException.h"
#include "pendrix/captureSink.h"
#include "support/fakeSspi.h"
#include "support/zylsimFixture.h"
#include "zyl/zylTypes.h"

namespace KltSdkClientTest {
namespace {

using Pendrix::Ref;
using ::testing::Contains;
using ::testing::ElementsAreArray;

// The tests log in with the marker user name and compare three views of each login: the operations
// and token hashes the simulator recorded, the lines the client logged, and the calls the fake
// provider counted. Each test installs the fake before it connects, so the token exchange inside
// Login runs against it. The helpers rebuild what the two sides should have exchanged: the text of
// the n-th challenge and the hash under which a token shows in the simulator's state.
std::string Sha256Hex(const std::string &text)
{
   unsigned char digest[SHA256_DIGEST_LENGTH];
   SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
   std::string hex;
   // Two hex digits and the terminating NUL; %02x keeps the leading zero, so byte 0x0a gives "0a"
   // and the text is 64 characters long.
   char pair[3];
   for (unsigned char b : digest) {
      snprintf(pair, sizeof pair, "%02x", b);
      hex += pair;
   }
   return hex;
}

// Challenges are numbered from 1, so Challenge(1) is "zylsim-sspi-challenge-1", 23 bytes. The text
// must match the simulator's byte for byte, because it goes into the expected token hashes.
std::string Challenge(int n)
{
   return "zylsim-sspi-challenge-" + std::to_string(n);
}

class SspiLoginTest : public ZylsimTest {};

// Runs the login with 0, 1, 2 and 3 scripted challenges. The client sends at most three requests,
// so two challenges can be answered and a third ends the login with an exception.
TEST_F(SspiLoginTest, AnswersUpToTwoChallengesAndGivesUpAfterTheThird)
{
   for (int challenges = 0; challenges <= 3; challenges++) {
      SCOPED_TRACE(challenges);
      // SetUp runs once for the whole test, so each round has to clear the simulator itself before
      // setting its own challenge count.
      sim->Reset();
      sim->Configure("{\"sspiChallenges\": " + std::to_string(challenges) + "}");
      // A new fake per round starts the counts from zero. It is declared before the connection and
      // so outlives it: the provider stays installed while the connection is torn down.
      ScopedFakeSspi fake;
      Ref<KltSdkClient::RpcConnection> conn = Connect();
      MarkLog();
      Pendrix::Service::ScopedLogCapture capture;

      // The first request carries no answer and each answered challenge adds one: 0, 1 and 2
      // challenges give 1, 2 and 3 requests. With 3 it stays at 3, as the last challenge gets no
      // answer.
      int requests = challenges < 3 ? challenges + 1 : 3;
      if (challenges < 3) {
         conn->Login(KltSdkClient::kSspiUserName, "never sent");
         EXPECT_EQ(conn->GetUserSession()->GetUserName(), "ZYL\\backup");
         EXPECT_TRUE(Impl(conn).IsLoggedIn());
      } else {
         try {
            conn->Login(KltSdkClient::kSspiUserName, "never sent");
            ADD_FAILURE() << "logged in";
         } catch (const KltSdkClient::KltSdkException &e) {
            EXPECT_STREQ(e.what(), "Exceeded maximum supported challenge token requests via SSPI.");
         }
         EXPECT_FALSE(Impl(conn).IsLoggedIn());
         EXPECT_THAT(capture->GetLines(kLoggerName),
                     Contains("Exceeded maximum supported challenge token requests via SSPI."));
      }
      // The match is on the exact list, so an extra request after the limit, or a plain Login as a
      // fallback, would fail here.
      EXPECT_THAT(Ops(), ElementsAreArray(std::vector<std::string>(requests, "LoginBySSPI")));

      /* Each token answers the challenge of the round before. */
      std::string state = sim->State();
      // Each search starts where the previous hash was found, so the tokens must appear in the
      // order they were sent. Once one is missing, the position is npos and the later searches
      // fail too.
      size_t at = 0;
      for (int i = 0; i < requests; i++) {
         std::string token = i == 0 ? kFakeInitialToken : kFakeResponsePrefix + Challenge(i);
         at = state.find(Sha256Hex(token), at);
         EXPECT_NE(at, std::string::npos) << "token " << i << ": " << token;
      }
      for (int i = 1; i < requests; i++) {
         // The 23 bytes of a challenge take 32 characters in base64, which is the size expected in
         // the log line.
         std::string text = "SSPI Challenge buffer received, size 32, buffer = ";
         EXPECT_THAT(capture->GetLines(kLoggerName), Contains(::testing::StartsWith(text)));
      }

      FakeSspiRecord record = fake.Record();
      EXPECT_THAT(record.targets, ::testing::Each(std::string("127.0.0.1")));
      // Credentials are acquired anew for each request, not once per login, and each handle must
      // be released, also when the login fails.
      EXPECT_EQ(record.credentialsAcquired, requests);
      EXPECT_EQ(record.credentialsFreed, record.credentialsAcquired);
      EXPECT_EQ(record.contextsDeleted, record.contextsMade);
      // The first request has no challenge to pass on. With three challenges the provider sees
      // only two, since the third is refused before it gets there.
      EXPECT_EQ(record.challenges.size(), static_cast<size_t>(requests - 1));
   }
}

// The marker is compared whole and with its case: other capitals, a suffix or a prefix make an
// ordinary user name. Such names go out as a plain Login, and the empty target list shows that the
// provider was not asked for a token.
TEST_F(SspiLoginTest, OnlyTheExactMarkerSelectsIt)
{
   ScopedFakeSspi fake;
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   MarkLog();
   for (const char *user : {"__SSPI__", "__sspi__x", "x__sspi__"}) {
      EXPECT_THROW(conn->Login(user, "pw"), Zyl::Fault::InvalidLogin::Exception) << user;
   }
   EXPECT_THAT(Ops(), ElementsAreArray(std::vector<std::string>(3, "Login")));
   EXPECT_TRUE(fake.Record().targets.empty());
}

// A provider that cannot make a token does not stop the client: it logs the failure and still
// sends one request. The login therefore ends with the server's InvalidLogin fault, not with a
// client exception. The challenge size is 0 because this is the first round.
TEST_F(SspiLoginTest, FailedTokenIsLoggedAndTheServerRefusesTheEmptyOne)
{
   ScopedFakeSspi fake({.initializeStatus = KltSdkClient::Sspi::SEC_E_NO_CREDENTIALS});
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   MarkLog();
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_THROW(conn->Login(KltSdkClient::kSspiUserName, ""), Zyl::Fault::InvalidLogin::Exception);
   EXPECT_THAT(Ops(), ElementsAreArray({"LoginBySSPI"}));
   std::vector<std::string> lines = capture->GetLines(kLoggerName);
   EXPECT_THAT(lines, Contains("Cannot initialize security context, challengeBytes = 0, error 0x8009030e."));
   EXPECT_THAT(lines, Contains("Cannot generate client context."));
}

// Unlike a failed token, failed credentials end the login in the client, before a request is sent.
// No handle was obtained, so none may be freed.
TEST_F(SspiLoginTest, FailedCredentialsFailTheLoginWithTheProvidersError)
{
   ScopedFakeSspi fake({.acquireStatus = KltSdkClient::Sspi::SEC_E_NO_CREDENTIALS});
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   MarkLog();
   Pendrix::Service::ScopedLogCapture capture;
   try {
      conn->Login(KltSdkClient::kSspiUserName, "");
      ADD_FAILURE() << "logged in";
   } catch (const KltSdkClient::KltSdkException &e) {
      EXPECT_STREQ(e.what(), "Cannot acquire credentials handle, error 0x8009030e.");
   }
   EXPECT_FALSE(Impl(conn).IsLoggedIn());
   EXPECT_TRUE(Ops().empty());
   EXPECT_THAT(capture->GetLines(kLoggerName),
               Contains("Cannot acquire credentials handle, error 0x8009030e."));
   FakeSspiRecord record = fake.Record();
   EXPECT_TRUE(record.targets.empty()) << "a context was asked for without credentials";
   EXPECT_EQ(record.credentialsFreed, 0);
}

TEST_F(SspiLoginTest, ChallengeCopyIsWipedOnceTheProviderHasIt)
{
   sim->Configure("{\"sspiChallenges\": 1}");
   // This status asks the caller to complete the token, and that call is the moment at which the
   // fake reads the challenge buffer again.
   ScopedFakeSspi fake({.initializeStatus = KltSdkClient::Sspi::SEC_I_COMPLETE_AND_CONTINUE});
   Ref<KltSdkClient::RpcConnection> conn = Connect();
   conn->Login(KltSdkClient::kSspiUserName, "");
   FakeSspiRecord record = fake.Record();
   // Shows first that the provider received the real bytes; without this, zeros at completion
   // could also mean that the challenge never arrived.
   ASSERT_THAT(record.challenges, ElementsAreArray({Challenge(1)}));
   // The buffer must keep its length of 23 bytes with each byte zero. There is one entry because
   // the first round had no challenge to look at.
   EXPECT_THAT(record.challengesAtCompletion,
               ElementsAreArray({std::string(Challenge(1).size(), '\0')}));
}

} // namespace
} // namespace KltSdkClientTest
