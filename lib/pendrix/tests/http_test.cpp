/*
 * The HTTP user agent against the HTTPS test peer on loopback (tools/testsupport).
 */
#include "pendrix/http.h"

#include "pendrix/exception.h"
#include "pendrix/tests/support/http_test_agents.h"

#include "tools/testsupport/https_test_server.h"
#include "tools/testsupport/tcp_forwarder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>

namespace {

using namespace Pendrix;
using GzaTest::Get;
using GzaTest::MakeAgent;
using GzaTest::ReadBody;

// Runs one HTTPS server for all tests of the suite. Its request log is shared as well and keeps
// growing, so a count is only right if no other test uses the same path.
class HttpTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      try {
         sServer = new GzaTest::HttpsTestServer();
      } catch (const std::exception &e) {
         sStartError = e.what();
      }
   }
   void SetUp() override { ASSERT_NE(sServer, nullptr) << sStartError; }
   static void TearDownTestSuite()
   {
      delete sServer;
      sServer = nullptr;
   }

   /* The logged requests for one path: each test uses paths of its own. */
   static std::vector<GzaTest::LoggedRequest> Logged(const std::string &path)
   {
      // Entries keep the order of the log, which tests rely on when they address a request by its
      // index.
      std::vector<GzaTest::LoggedRequest> result;
      for (GzaTest::LoggedRequest &r : sServer->Requests()) {
         if (r.path == path) {
            result.push_back(r);
         }
      }
      return result;
   }

   static std::string Sha1() { return sServer->Certificate().sha1Thumbprint; }
   static std::string Url(const std::string &host = "127.0.0.1") { return sServer->Url("/", host); }

   // Turns the expected exception into its text. When nothing is thrown the result contains none
   // of the texts the tests search for, so a missing error shows up as a failed search.
   static std::string ErrorOf(const Ref<Http::UserAgent> &agent, const std::string &path)
   {
      try {
         Get(agent, path);
      } catch (const Exception &e) {
         return e.what();
      }
      return "(no exception)";
   }

   static GzaTest::HttpsTestServer *sServer;
   static std::string sStartError;
};

GzaTest::HttpsTestServer *HttpTest::sServer;
std::string HttpTest::sStartError;

std::string Upper(std::string text)
{
   for (char &c : text) {
      // std::toupper is defined only for values of unsigned char and EOF. A plain char may be
      // negative, hence the cast.
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   }
   return text;
}

/* The same thumbprint with its last byte changed. */
std::string Wrong(std::string thumbprint)
{
   // Swaps just the last hex digit, so "...ff" becomes "...f0" and "...10" becomes "...11". The
   // result stays well formed, so it passes parsing and can only be refused by the comparison in
   // the handshake. The text must not be empty.
   char &last = thumbprint.back();
   last = last == '0' ? '1' : '0';
   return thumbprint;
}

TEST_F(HttpTest, GetWithPinnedThumbprintOverIpv4AndIpv6)
{
   std::vector<std::string> hosts{"127.0.0.1"};
   // The IPv6 address joins only when the server listens on it, so the test also runs on machines
   // without IPv6.
   if (sServer->HasIpv6()) {
      hosts.push_back("[::1]");
   }
   // One thumbprint of each digest kind, since CheckPinnedLeaf picks SHA-1 or SHA-256 by the kind
   // expected. The upper-case one shows that the spelling of the hex digits does not matter.
   const std::string thumbprints[] = {Sha1(), Upper(sServer->Certificate().sha256Thumbprint)};
   for (const std::string &host : hosts) {
      for (const std::string &thumbprint : thumbprints) {
         SCOPED_TRACE(host + " " + thumbprint);
         Ref<Http::Response> r = Get(MakeAgent(Url(host), thumbprint), "/pinned");
         EXPECT_EQ(r->GetStatusCode(), Http::ResponseCode::Ok);
         EXPECT_EQ(r->GetReason(), "OK");
         EXPECT_EQ(ReadBody(r), "hello /pinned");
      }
   }
   // Two thumbprints per host make 2 requests, or 4 with IPv6.
   EXPECT_EQ(Logged("/pinned").size(), hosts.size() * 2);
   if (sServer->HasIpv6()) {
      // The IPv6 host was added last, so the last logged request must have come from it.
      EXPECT_EQ(Logged("/pinned").back().peer.rfind("::1:", 0), 0u);
   }
}

TEST_F(HttpTest, WrongThumbprintIsRefusedBeforeAnyRequestLine)
{
   // Both digest kinds are tried, because each takes its own branch when the leaf certificate is
   // hashed.
   const std::string wrong[] = {Wrong(Sha1()), Wrong(sServer->Certificate().sha256Thumbprint)};
   for (const std::string &thumbprint : wrong) {
      SCOPED_TRACE(thumbprint);
      std::string error = ErrorOf(MakeAgent(Url(), thumbprint), "/must-not-arrive");
      EXPECT_NE(error.find("refused"), std::string::npos) << error;
      // The message has to quote the expected thumbprint, so that a caller can compare it with the
      // one presented.
      EXPECT_NE(error.find("expected " + thumbprint), std::string::npos) << error;
   }
   /* A request that is let through shows the log works, and it is the only one. */
   Get(MakeAgent(Url(), Sha1()), "/after-refusal");
   EXPECT_EQ(Logged("/after-refusal").size(), 1u);
   EXPECT_TRUE(Logged("/must-not-arrive").empty());
}

TEST_F(HttpTest, NullTlsContextRefusesToConnect)
{
   Http::HttpURL u = Http::ParseHttpURL(Url());
   // The specification is built by hand because this test needs a null TLS context. Creating the
   // agent succeeds; the refusal comes when it is told to send.
   Ref<Http::UserAgent> agent = Http::CreateHttpUserAgent(
      Http::CreateSSLConnectionSpec(Http::CreateTCPConnectionSpec(u.host, u.port, false, nullptr),
                                    nullptr, u.host, Sha1()),
      nullptr);
   std::string error = ErrorOf(agent, "/no-context");
   EXPECT_NE(error.find("no TLS context"), std::string::npos) << error;
   Get(MakeAgent(Url(), Sha1()), "/no-context-marker");
   EXPECT_TRUE(Logged("/no-context").empty());
}

TEST_F(HttpTest, KeepsOneConnectionAliveAcrossRequests)
{
   int socketsOpened = 0;
   Http::HttpURL u = Http::ParseHttpURL(Url());
   Ref<Ssl::SSLContext> context = Ssl::CreateSSLContext(nullptr, false);
   Ref<Http::UserAgent> agent = Http::CreateHttpUserAgent(
      Http::CreateSSLConnectionSpec(
         Http::CreateTCPConnectionSpec(u.host, u.port, true, [&](int fd) {
            EXPECT_GE(fd, 0);
            socketsOpened++;
         }),
         context, u.host, Sha1()),
      nullptr);
   for (int i = 0; i < 4; i++) {
      // The body is read to its end in each round before the next request goes out on the same
      // connection.
      EXPECT_EQ(ReadBody(Get(agent, "/keepalive")), "hello /keepalive");
   }
   Get(MakeAgent(Url(), Sha1()), "/keepalive");

   std::vector<GzaTest::LoggedRequest> logged = Logged("/keepalive");
   ASSERT_EQ(logged.size(), 5u);
   std::set<std::string> peersOfAgent;
   for (int i = 0; i < 4; i++) {
      peersOfAgent.insert(logged[i].peer);
   }
   // The peer text identifies the client's end of a connection. One distinct value over four
   // requests means that they shared a connection.
   EXPECT_EQ(peersOfAgent.size(), 1u);
   // Index 4 is the request of the second agent, as the log keeps the order of arrival.
   EXPECT_EQ(peersOfAgent.count(logged[4].peer), 0u) << "another agent, another connection";
   EXPECT_EQ(socketsOpened, 1);
}

TEST_F(HttpTest, PutBodyArrivesWholeAndReadsBack)
{
   std::string body;
   for (int i = 0; i < 300000; i++) {
      // Since 31 is odd, the pattern runs through all 256 byte values before it repeats: 0, 31, 62
      // and so on, with i = 9 giving 279 % 256 = 23. A zero byte would cut the body short wherever
      // it was treated as a C string.
      body += static_cast<char>((i * 31) % 256); /* zero bytes included */
   }
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1());
   Ref<Http::Request> put = Http::CreateHttpRequest(Http::Method::Put, "/store/disk.tvdk");
   put->Write(body.data(), static_cast<int32_t>(body.size()));
   Ref<Http::Response> r = agent->Send(put);
   EXPECT_EQ(r->GetStatusCode(), Http::ResponseCode::Ok);
   EXPECT_EQ(ReadBody(r), "stored 300000");

   std::vector<GzaTest::LoggedRequest> logged = Logged("/store/disk.tvdk");
   ASSERT_EQ(logged.size(), 1u);
   EXPECT_EQ(logged[0].method, "PUT");
   EXPECT_EQ(logged[0].bodyLength, body.size());
   // The digest is taken over what the server received, so changed or reordered bytes are noticed
   // even when the length is right.
   EXPECT_EQ(logged[0].bodySha256, GzaTest::Sha256Hex(body));

   EXPECT_EQ(ReadBody(Get(agent, "/store/disk.tvdk")), body);

   // Write is never called here. A PUT without a body must still be sent and must store an empty
   // file.
   Ref<Http::Request> empty = Http::CreateHttpRequest(Http::Method::Put, "/store/empty");
   EXPECT_EQ(agent->Send(empty)->GetStatusCode(), Http::ResponseCode::Ok);
   Ref<Http::Response> emptyBack = Get(agent, "/store/empty");
   // Read returns -1 at the end of the body. For an empty body that is the first call, even with a
   // null buffer of size 0.
   EXPECT_EQ(emptyBack->GetBodyReader()->Read(nullptr, 0), -1);
}

TEST_F(HttpTest, ServerCookieIsSentBackAndSurvivesTheTextForm)
{
   Ref<Http::CookieStore> cookies =
      Http::CreateCookieStore("tarnex_soap_session=\"abc123\";$Path=/");
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1(), cookies);
   Get(agent, "/set-cookie/ticket/42");
   Get(agent, "/cookie/after-set");
   ASSERT_EQ(Logged("/set-cookie/ticket/42").size(), 1u);
   // The ticket cookie is missing here because it arrives only with the response to this very
   // request.
   EXPECT_EQ(Logged("/set-cookie/ticket/42")[0].cookie, "tarnex_soap_session=\"abc123\"");
   ASSERT_EQ(Logged("/cookie/after-set").size(), 1u);
   // "/cookie/after-set" lies outside the directory of the request that set the ticket, so it is
   // sent only because the cookie was stored with the path "/". The cookies appear in the order in
   // which they were stored.
   EXPECT_EQ(Logged("/cookie/after-set")[0].cookie, "tarnex_soap_session=\"abc123\"; ticket=42");

   /* A copy made from the text carries the same cookies; what it learns stays with it. */
   Ref<Http::CookieStore> copy = Http::CreateCookieStore(cookies->ToString());
   Ref<Http::UserAgent> other = MakeAgent(Url(), Sha1(), copy);
   Get(other, "/set-cookie/only-copy/1");
   Get(other, "/cookie/copy");
   EXPECT_EQ(Logged("/cookie/copy")[0].cookie,
             "tarnex_soap_session=\"abc123\"; ticket=42; only-copy=1");
   // The original store lacks only-copy, so the two stores share nothing after the copy. The
   // ticket learned from the server is written with its path.
   EXPECT_EQ(cookies->ToString(), "tarnex_soap_session=\"abc123\";$Path=/; ticket=42;$Path=/");
}

TEST_F(HttpTest, StatusOtherThanOkComesBackWithItsReason)
{
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1());
   // A status such as 404 is an answer and not an error: Send returns it with reason and body, and
   // the caller has to check the code. Exceptions are left to failed transfers.
   Ref<Http::Response> missing = Get(agent, "/store/missing");
   EXPECT_EQ(missing->GetStatusCode(), 404);
   EXPECT_EQ(missing->GetReason(), "Not Found");
   EXPECT_EQ(ReadBody(missing), "no such file");
   Ref<Http::Response> error = Get(agent, "/status/503");
   EXPECT_EQ(error->GetStatusCode(), 503);
   EXPECT_EQ(error->GetReason(), "Service Unavailable");
}

TEST_F(HttpTest, PostCarriesHeadersAndBody)
{
   Ref<Http::Request> post = Http::CreateHttpRequest(Http::Method::Post, "/sdk");
   post->AddHeader("Content-Type", "text/xml; charset=utf-8");
   post->AddHeader("SOAPAction", "urn:zyl/8.0");
   // The accented letter takes two bytes in UTF-8, so the envelope has 25 characters but 26 bytes.
   // The length given to Write counts bytes.
   std::string envelope = "<Envelope>caf\xc3\xa9</Envelope>";
   post->Write(envelope.data(), static_cast<int32_t>(envelope.size()));
   Ref<Http::Response> r = MakeAgent(Url(), Sha1())->Send(post);
   EXPECT_EQ(ReadBody(r), envelope);
   EXPECT_EQ(r->GetHeader("content-type"), "text/xml; charset=utf-8");
   EXPECT_EQ(Logged("/sdk").at(0).method, "POST");
}

TEST_F(HttpTest, NothingOfARequestStaysForTheNextOnTheSameAgent)
{
   // The order matters: PUT with 3 bytes, POST with 2, then GET with none. A method or body left
   // over from one request would show as a wrong method or length in the next, since all three go
   // through one agent.
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1());
   Ref<Http::Request> put = Http::CreateHttpRequest(Http::Method::Put, "/store/sequence");
   put->AddHeader("X-Only-Put", "1");
   put->Write("abc", 3);
   agent->Send(put);
   Ref<Http::Request> post = Http::CreateHttpRequest(Http::Method::Post, "/sequence/post");
   post->Write("de", 2);
   agent->Send(post);
   Get(agent, "/sequence/get");

   struct Case {
      std::string path;
      std::string method;
      size_t bodyLength;
   };
   const Case cases[] = {
      {"/store/sequence", "PUT", 3}, {"/sequence/post", "POST", 2}, {"/sequence/get", "GET", 0}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      std::vector<GzaTest::LoggedRequest> logged = Logged(c.path);
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].method, c.method);
      EXPECT_EQ(logged[0].bodyLength, c.bodyLength);
   }
}

TEST_F(HttpTest, BrokenResponsesRaiseClearErrorsAndTheAgentRecovers)
{
   struct Case {
      const char *path;
      const char *text;
   };
   const Case cases[] = {
      {"/raw/truncated", "response cut short"},
      {"/raw/bad-status", "no valid HTTP status line"},
      {"/raw/bad-code", "no valid HTTP status line"},
      {"/raw/no-response", "without a response"},
   };
   // One agent goes through all the cases, so each broken response is followed by a normal request
   // on that same agent. A connection left in a bad state would make the request for "/recovered"
   // fail.
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1());
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      std::string error = ErrorOf(agent, c.path);
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      // The message must also carry the path, so that the failed request can be told from others.
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
      EXPECT_EQ(ReadBody(Get(agent, "/recovered")), "hello /recovered");
   }
}

TEST_F(HttpTest, TrustedChainModeChecksTheHostName)
{
   // OpenSSL takes the file of its default trusted authorities from this variable. Pointing it at
   // the test authority lets the chain verify without touching the system store.
   ASSERT_EQ(setenv("SSL_CERT_FILE", sServer->Certificate().caFile.c_str(), 1), 0);
   // An empty thumbprint selects verification by trusted chain and host name. The certificate has
   // to cover both the name and the address for these two requests to succeed.
   EXPECT_EQ(Get(MakeAgent(Url("localhost"), ""), "/chain")->GetStatusCode(), 200);
   EXPECT_EQ(Get(MakeAgent(Url("127.0.0.1"), ""), "/chain")->GetStatusCode(), 200);

   /* Dial 127.0.0.1 but expect a name the certificate does not carry. */
   std::string error = ErrorOf(MakeAgent(Url(), "", nullptr, "kaltor.example"), "/chain-wrong");
   EXPECT_NE(error.find("verification"), std::string::npos) << error;

   /* Without the test authority the system store does not vouch for the peer. */
   ASSERT_EQ(unsetenv("SSL_CERT_FILE"), 0);
   error = ErrorOf(MakeAgent(Url("localhost"), ""), "/chain-untrusted");
   EXPECT_NE(error.find("verification"), std::string::npos) << error;

   // Just the two accepted requests were logged; the refused peers never saw a request line.
   EXPECT_EQ(Logged("/chain").size(), 2u);
   EXPECT_TRUE(Logged("/chain-wrong").empty());
   EXPECT_TRUE(Logged("/chain-untrusted").empty());
}

TEST_F(HttpTest, ClosedPortFailsToConnect)
{
   // Starting a server of its own and stopping it yields a port on which nothing listens any more.
   // URL and thumbprint are fetched while it is still running, and the shared server stays
   // untouched.
   GzaTest::HttpsTestServer gone;
   std::string url = gone.Url("/");
   std::string thumbprint = gone.Certificate().sha1Thumbprint;
   gone.Stop();
   std::string error = ErrorOf(MakeAgent(url, thumbprint), "/");
   EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
}

TEST_F(HttpTest, StalledServersTimeOutNamingTheServerAndTheLimit)
{
   using std::chrono::milliseconds;
   using std::chrono::seconds;
   // One second each for connecting and for a stalled transfer keeps the test short.
   const Http::Timeouts quick{milliseconds(1000), milliseconds(1000)};
   GzaTest::TcpForwarder silent("127.0.0.1", GzaTest::TcpForwarder::kSilent);
   const std::string silentUrl = "https://127.0.0.1:" + std::to_string(silent.Port()) + "/";
   struct Case {
      const char *name;
      std::string url;
      const char *path;
      const char *text;
   };
   // Each case stalls at a later stage: handshake, status line, body. The trickling server leaves
   // 2000 ms between bytes, twice the limit, so a transfer that still makes slow progress counts
   // as stalled too.
   const Case cases[] = {
      /* TCP connects, the TLS handshake never gets an answer. */
      {"silent after accept", silentUrl, "/never", "timed out connecting"},
      /* Connected and sent, no status line ever comes. */
      {"silent after the request", Url(), "/raw/silent", "stall time-out of 1 s"},
      /* Headers, then one body byte every two seconds. */
      {"trickling body", Url(), "/raw/trickle/2000", "stall time-out of 1 s"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Each case gets a fresh agent, so a connection spoiled by one stall cannot influence the
      // next measurement.
      Ref<Http::UserAgent> agent = MakeAgent(c.url, Sha1(), nullptr, "", quick);
      auto start = std::chrono::steady_clock::now();
      std::string error = ErrorOf(agent, c.path);
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
      EXPECT_NE(error.find(c.url.substr(0, c.url.size() - 1) + c.path), std::string::npos)
         << error;
      // The bound leaves slow machines plenty of room above the one-second limits, yet is far
      // below the default stall limit of 120 s, so an ignored setting would be noticed.
      EXPECT_LT(took, seconds(15));
   }
   /* A time-out ends the connection, not the agent. */
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1(), nullptr, "", quick);
   EXPECT_NE(ErrorOf(agent, "/raw/silent").find("timed out"), std::string::npos);
   EXPECT_EQ(ReadBody(Get(agent, "/after-stall")), "hello /after-stall");
}

TEST_F(HttpTest, ResponseBodyLimitStopsTheTransfer)
{
   Ref<Http::UserAgent> agent = MakeAgent(Url(), Sha1());
   // The limit belongs to the request and not to the agent, so each call builds a new request and
   // the shared agent carries nothing over.
   auto limited = [&](const std::string &path, size_t limit) {
      Ref<Http::Request> request = Http::CreateHttpRequest(Http::Method::Get, path);
      request->SetMaxResponseBodySize(limit);
      return agent->Send(request);
   };
   /* Announced by Content-Length, or found while the bytes arrive. */
   for (const char *path : {"/bytes/5000", "/raw/unsized/3000000"}) {
      SCOPED_TRACE(path);
      try {
         // Both bodies exceed 4096 bytes. The first states its size in advance; the second does
         // not, so the bytes have to be counted as they come in.
         limited(path, 4096);
         ADD_FAILURE() << "no exception";
      } catch (const Exception &e) {
         EXPECT_NE(std::string(e.what()).find("response body larger than 4096 bytes"),
                   std::string::npos)
            << e.what();
      }
   }
   // The limit is inclusive: a body of exactly 4096 bytes passes, with or without an announced
   // length.
   EXPECT_EQ(ReadBody(limited("/bytes/4096", 4096)).size(), 4096u);
   EXPECT_EQ(ReadBody(limited("/raw/unsized/4096", 4096)).size(), 4096u);

   Ref<Http::Response> response = Get(agent, "/bytes/300");
   char first[100];
   ASSERT_EQ(response->GetBodyReader()->Read(first, sizeof first), 100);
   // TakeRest continues where Read stopped: 300 bytes less the 100 already read leave 200.
   std::string rest = response->GetBodyReader()->TakeRest();
   EXPECT_EQ(rest.size(), 200u);
   // The bytes of this body follow their index modulo 251, so the first one left has the value
   // 100. A rest that started again at the beginning would give 0.
   EXPECT_EQ(rest[0], static_cast<char>(100 % 251));
   // TakeRest uses up the body, so any later Read reports the end with -1.
   EXPECT_EQ(response->GetBodyReader()->Read(first, sizeof first), -1);
}

TEST(HttpSpecs, RefuseBadHostsPortsAndThumbprints)
{
   // Host and port are checked when the specification is made, before any connection. A TCP port
   // has 16 bits, so 70000 is beyond the highest value, 65535, and 0 names no port to connect to.
   EXPECT_THROW(Http::CreateTCPConnectionSpec("", 443, false, nullptr), Exception);
   EXPECT_THROW(Http::CreateTCPConnectionSpec("host", 0, false, nullptr), Exception);
   EXPECT_THROW(Http::CreateTCPConnectionSpec("host", 70000, false, nullptr), Exception);
   EXPECT_THROW(Http::CreateTCPConnectionSpec("ho st", 443, false, nullptr), Exception);
   EXPECT_THROW(Http::CreateTCPConnectionSpec("host\r\n", 443, false, nullptr), Exception);
   // An IPv6 address is accepted with or without the brackets it has in a URL.
   EXPECT_NO_THROW(Http::CreateTCPConnectionSpec("::1", 443, false, nullptr));
   EXPECT_NO_THROW(Http::CreateTCPConnectionSpec("[::1]", 443, false, nullptr));
   // Each entry has one bad value: the first sets one limit to zero and leaves the other at its
   // default, the second makes the other negative. Both fields are therefore checked, and zero
   // does not mean "no limit".
   for (Http::Timeouts bad : {Http::Timeouts{std::chrono::milliseconds(0)},
                              Http::Timeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(-1)}}) {
      EXPECT_THROW(Http::CreateTCPConnectionSpec("host", 443, false, nullptr, bad), Exception);
   }
   EXPECT_EQ(Http::CreateTCPConnectionSpec("host", 443, false, nullptr)->GetTimeouts().stall,
             std::chrono::seconds(120));

   Ref<Http::TCPConnectionSpec> tcp = Http::CreateTCPConnectionSpec("host", 443, false, nullptr);
   Ref<Ssl::SSLContext> context = Ssl::CreateSSLContext(nullptr, false);
   // "aa:bb" is proper hex but has two bytes, which fits neither digest. The thumbprint is parsed
   // here already, so a wrong one is reported before connecting.
   EXPECT_THROW(Http::CreateSSLConnectionSpec(tcp, context, "host", "aa:bb"), Exception);
   EXPECT_THROW(Http::CreateSSLConnectionSpec(tcp, context, "host", "not a thumbprint"), Exception);
   EXPECT_THROW(Http::CreateSSLConnectionSpec(nullptr, context, "host", ""), Exception);
   // A null context is accepted at this point; the agent refuses it later, when it would have to
   // connect.
   EXPECT_NO_THROW(Http::CreateSSLConnectionSpec(tcp, nullptr, "host", ""));
   EXPECT_THROW(Http::CreateHttpUserAgent(nullptr, nullptr), Exception);
}

TEST(HttpRequests, RefuseWhatWouldChangeTheRequestShape)
{
   // Each path would damage the request line: an empty one, one without the leading slash, or one
   // with a blank, a line break, a tab or the DEL character.
   const char *paths[] = {"", "sdk", "/a b", "/a\r\nHost: evil", "/a\tb", "/\x7f"};
   for (const char *path : paths) {
      SCOPED_TRACE(path);
      EXPECT_THROW(Http::CreateHttpRequest(Http::Method::Get, path), Exception);
   }
   // A blank written as %20 is allowed, which shows that only the raw character is refused.
   Ref<Http::Request> r = Http::CreateHttpRequest(Http::Method::Put, "/x?dcPath=a%20b&dsName=c");
   EXPECT_THROW(r->AddHeader("", "v"), Exception);
   EXPECT_THROW(r->AddHeader("Bad Name", "v"), Exception);
   EXPECT_THROW(r->AddHeader("X-Ok", "v\r\nX-Evil: 1"), Exception);
   // Cookie and Host are refused as extra headers, since the cookie store and the connection
   // supply them. The lower-case spelling shows that the name is compared without regard to case.
   EXPECT_THROW(r->AddHeader("cookie", "a=b"), Exception);
   EXPECT_THROW(r->AddHeader("Host", "evil"), Exception);
   EXPECT_THROW(r->Write("abc", -1), Exception);
   EXPECT_THROW(r->Write(nullptr, 3), Exception);
   // Null is allowed only together with length 0, where there is nothing to read.
   EXPECT_NO_THROW(r->Write(nullptr, 0));
   // The refused writes before this must not have added anything to the body.
   EXPECT_TRUE(r->GetBody().empty());
}

} // namespace
