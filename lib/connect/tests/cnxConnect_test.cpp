/*
 * The connect sequence over TCP against the test daemon (tools/hostsim/authdsim.py): greeting
 * and version, verified TLS, login, banner and thumbprint, service request, the hand-over of a
 * plain socket, and every refusal that the daemon's script can produce.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "connect/cnxInt.h"
#include "lib/connect/tests/support/cnxTestPeers.h"
#include "pendrix/captureSink.h"

namespace {

using CnxTest::AuthdSim;
using CnxTest::DaemonOptions;

// Lets a test leave early through a failed ASSERT without leaking its parameters.
struct ParamsDeleter {
   void operator()(CnxParams *p) const { Cnx_FreeParams(p); }
};
using Params = std::unique_ptr<CnxParams, ParamsDeleter>;

/* What a connect left behind. */
struct Outcome {
   bool ok = false;
   CnxError code = 0;
   std::string text;
   // Belongs to the test once Connect returns: close it, or pass it to Echo, which closes it. It
   // is -1 when there is no socket.
   int fd = -1;
   bool hasThumbprint = false;
   SSLVerifyParam thumbprint = {};
   std::string hostName;
};

// Holds what the tests share: a clean environment, parameters for a daemon on the loopback
// address, and Connect, which runs one whole connect and copies its results into an Outcome. Tests
// then compare the Outcome with the request lines that the simulated daemon recorded.
class CnxConnectTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      CnxTest::InitTlsOnce();
      // OpenSSL takes its trusted certificates from this variable, so the daemon's certificate
      // verifies without a pinned thumbprint. DaemonCertificateIsVerified replaces the value to
      // take that trust away.
      setenv("SSL_CERT_FILE", CnxTest::DaemonCertificate().caFile.c_str(), 1);
      // A proxy set in the environment of whoever runs the tests must not redirect connections
      // meant for the local daemon.
      unsetenv(CNX_PROXY_ENV);
   }
   void TearDown() override
   {
      // The test timeouts belong to no single connection, so the short one that TimeOuts sets
      // would otherwise carry over into later tests.
      Cnx_SetTimeoutsForTest(0, 0);
      unsetenv("SSL_CERT_FILE");
   }

   // Builds parameters for the global service by default; a test for another kind calls a
   // different setter afterwards. The record is passed by pointer and the connect may write to it,
   // so it must outlive the parameters' use.
   static Params Remote(int port, const char *user = "alice", const char *password = "secret",
                        const char *service = "nfcssl", SSLVerifyParam *record = nullptr)
   {
      Params p(Cnx_NewParams());
      Cnx_SetRemoteParams(p.get(), "127.0.0.1", static_cast<uint32_t>(port), record, user,
                          password, nullptr);
      Cnx_SetGlobalService(p.get(), service);
      return p;
   }

   // Runs one connect and gathers everything before the connection is freed. It also checks, for
   // success and failure alike, that the connection keeps neither a socket nor a TLS session once
   // the descriptor has been taken.
   static Outcome Connect(CnxParams *params)
   {
      Outcome o;
      CnxConnection *c = Cnx_NewConnection();
      o.ok = Cnx_Connect(params, c);
      // The error text is handed over as an allocated string, so it is copied into the Outcome and
      // then freed.
      char *text = nullptr;
      o.code = Cnx_GetError(c, &text);
      o.text = text != nullptr ? text : "";
      Mem_Free(text);
      o.hasThumbprint = Cnx_GetVerifyParam(c, &o.thumbprint);
      o.hostName = Cnx_GetHostName(c) != nullptr ? Cnx_GetHostName(c) : "";
      // This comes after the other queries because it takes the socket out of the connection; the
      // two checks below confirm that nothing stays behind.
      o.fd = Cnx_GetFd(c, true);
      EXPECT_EQ(c->workSocket, -1);
      EXPECT_EQ(c->ssl, nullptr);
      Cnx_FreeConnection(c);
      return o;
   }

   /* Starts the caller's own TLS session on the handed-over socket and has a line echoed. */
   static std::string Echo(int fd, SSLVerifyParam *record, bool *connected)
   {
      // With true the wrapper owns the descriptor, so SSLSock_Close also closes fd and callers of
      // Echo must not close it again.
      SSLSock *sock = SSLSock_New(fd, true);
      *connected = SSL_ConnectAndVerify(sock, record);
      std::string reply;
      if (*connected) {
         // Six bytes: the five letters and the line feed that ends the line for the peer.
         SSLSock_Write(sock, "hello\n", 6);
         reply = CnxTest::ReadLine(sock);
      }
      SSLSock_Close(sock);
      return reply;
   }

   // The daemon's thumbprints are brought into the upper-case form in which the connect code
   // reports them, so that plain string comparison works.
   static std::string Sha256() { return GzaTest::UpperThumbprint(CnxTest::DaemonCertificate().sha256Thumbprint); }
   static std::string Sha1() { return GzaTest::UpperThumbprint(CnxTest::DaemonCertificate().sha1Thumbprint); }

   Pendrix::Service::ScopedLogCapture capture;
};

// The full successful path: the lines the daemon saw, the thumbprint it reported, and a new TLS
// session on the socket afterwards.
TEST_F(CnxConnectTest, GlobalServiceHandsOverAPlainSocketWithThumbprintAndNonce)
{
   AuthdSim daemon;
   Params p = Remote(daemon.Port());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_EQ(o.code, CNX_ERR_NONE);
   EXPECT_EQ(o.hostName, "127.0.0.1");
   ASSERT_TRUE(o.hasThumbprint);
   EXPECT_EQ(std::string(o.thumbprint.expectedThumbprint), Sha256());

   const char *nonce = Cnx_ParamsGetNonce(p.get());
   ASSERT_NE(nonce, nullptr);
   // The nonce is random, so only its length can be fixed here; the same value must then appear in
   // the thumbprint request below.
   EXPECT_EQ(strlen(nonce), 16u);

   std::vector<CnxTest::DaemonEvent> events = daemon.Events();
   std::vector<std::string> lines = daemon.Lines();
   ASSERT_EQ(lines.size(), 5u);
   EXPECT_EQ(lines[0], "USER alice");
   // The scrambled password cannot be predicted, so the test checks the command and that the clear
   // text is absent. The login event further down shows that the daemon could still recover the
   // password.
   EXPECT_EQ(lines[1].rfind("XPAS ", 0), 0u);
   EXPECT_NE(lines[1], "XPAS secret");
   EXPECT_EQ(lines[2], "BANNER ");
   EXPECT_EQ(lines[3], std::string("THUMBPRINT_SHA2 ") + nonce);
   EXPECT_EQ(lines[4], "GLOBAL nfcssl");
   // The record of events shows how each line arrived: every request, the user name included, must
   // have come inside TLS.
   for (const CnxTest::DaemonEvent &e : events) {
      if (e.event == "line") {
         EXPECT_TRUE(e.tls) << e.text;
      }
      if (e.event == "login") {
         EXPECT_TRUE(e.scrambled);
         EXPECT_TRUE(e.ok) << "the daemon could not read the scrambled password";
      }
   }

   /* The socket is plain again: the caller's TLS session, pinned to the daemon's thumbprint. */
   bool connected = false;
   // Succeeds only if the connect code ended its own TLS session cleanly and left no bytes of it
   // unread, since a new handshake starts on the same socket.
   EXPECT_EQ(Echo(o.fd, &o.thumbprint, &connected), "echo: hello");
   EXPECT_TRUE(connected) << o.thumbprint.problemText;
}

/*
 * Each line waits for its answer, and so do the NFC messages that follow on the handed-over
 * socket: with Nagle on, a second small write waits for the peer's delayed acknowledgement.
 */
TEST_F(CnxConnectTest, HandedOverSocketHasNagleOff)
{
   AuthdSim daemon;
   Params p = Remote(daemon.Port());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   int noDelay = 0;
   socklen_t length = sizeof noDelay;
   ASSERT_EQ(getsockopt(o.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
   EXPECT_NE(noDelay, 0);
   close(o.fd);
}

// Runs each kind of service against its own daemon and compares the complete list of requests, so
// an extra, missing or misplaced line fails the case.
TEST_F(CnxConnectTest, RequestOrderOfEachServiceKind)
{
   struct Case {
      std::string name;
      CnxServiceKind kind;
      std::string service;
      bool ticket;
      std::vector<std::string> lines; /* "<nonce>" stands for the nonce sent */
      std::string nonce;              /* expected nonce; "random" for 16 random characters */
   };
   // The plain "qela-nfc" goes straight from login to its request, while its secure form asks for
   // banner and thumbprint first. The plain global service sends the fixed word "PlainText" in
   // place of a nonce, and the plain nostart service sends an empty one. A ticket replaces the
   // user and password lines with a single SESSION line.
   const Case cases[] = {
      {"qela plain", CNX_SERVICE_QELA, "qela-nfc", false,
       {"USER alice", "XPAS", "CONNECT_QELA qela-nfc"}, ""},
      {"qela secure", CNX_SERVICE_QELA, "qela-nfcssl", false,
       {"USER alice", "XPAS", "BANNER ", "THUMBPRINT_SHA2 <nonce>", "CONNECT_QELA qela-nfcssl"},
       "random"},
      {"global plain", CNX_SERVICE_GLOBAL, "ha-nfc", false,
       {"USER alice", "XPAS", "BANNER ", "THUMBPRINT_SHA2 PlainText", "GLOBAL ha-nfc"},
       "PlainText"},
      {"proxy ticket", CNX_SERVICE_PROXY, "nfcssl", true,
       {"SESSION ticket-1", "BANNER ", "THUMBPRINT_SHA2 <nonce>", "PROXY nfcssl"}, "random"},
      {"connect nostart", CNX_SERVICE_CONNECT_NOSTART, "echo", false,
       {"USER alice", "XPAS", "BANNER ", "THUMBPRINT_SHA2 <nonce>",
        "CONNECT_NOSTART /vm/a/a.cfg echo,id:7"},
       "random"},
      {"connect nostart plain", CNX_SERVICE_CONNECT_NOSTART, "ha-nfc", false,
       {"USER alice", "XPAS", "BANNER ", "THUMBPRINT_SHA2 ",
        "CONNECT_NOSTART /vm/a/a.cfg ha-nfc,id:7"},
       ""},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      AuthdSim daemon;
      Params p = Remote(daemon.Port());
      if (c.kind == CNX_SERVICE_QELA) {
         Cnx_SetQelaService(p.get(), c.service.c_str());
      } else if (c.kind == CNX_SERVICE_PROXY) {
         // Remote always fills in a user and password, so the ticket case starts from fresh
         // parameters that have neither.
         Params t(Cnx_NewParams());
         Cnx_SetRemoteParams(t.get(), "127.0.0.1", static_cast<uint32_t>(daemon.Port()), nullptr,
                             nullptr, nullptr, nullptr);
         p = std::move(t);
         Cnx_SetProxyService(p.get(), c.service.c_str(), "ticket-1");
      } else if (c.kind == CNX_SERVICE_CONNECT_NOSTART) {
         Cnx_SetConnectNoStartService(p.get(), "/vm/a/a.cfg", c.service.c_str(), 7);
      } else {
         Cnx_SetGlobalService(p.get(), c.service.c_str());
      }
      Outcome o = Connect(p.get());
      ASSERT_TRUE(o.ok) << o.text;
      std::string nonce = Cnx_ParamsGetNonce(p.get()) != nullptr ? Cnx_ParamsGetNonce(p.get()) : "";
      if (c.nonce == "random") {
         // For the QELA kind the nonce is checked only where a random one is expected; for the
         // other kinds it must equal the table's value.
         EXPECT_EQ(nonce.size(), 16u);
      } else if (c.kind != CNX_SERVICE_QELA) {
         EXPECT_EQ(nonce, c.nonce);
      }
      std::vector<std::string> lines = daemon.Lines();
      ASSERT_EQ(lines.size(), c.lines.size());
      for (size_t i = 0; i < lines.size(); i++) {
         std::string expected = c.lines[i];
         size_t at = expected.find("<nonce>");
         if (at != std::string::npos) {
            // The seven characters of "<nonce>" give way to the value just read from the
            // parameters, which ties the line the daemon received to the nonce the caller will
            // use.
            expected.replace(at, 7, nonce);
         }
         if (expected == "XPAS") {
            EXPECT_EQ(lines[i].rfind("XPAS ", 0), 0u);
         } else {
            EXPECT_EQ(lines[i], expected);
         }
      }
      close(o.fd);
   }
}

TEST_F(CnxConnectTest, ClearPasswordWhenScramblingIsOffAndEmptyPassword)
{
   AuthdSim daemon(DaemonOptions{R"({"users": {"alice": "secret", "bob": ""}})", false});
   Params p = Remote(daemon.Port());
   p->scramblePassword = 0;
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   close(o.fd);

   // A null password is sent as an empty one: XPAS with nothing after the blank, which matches
   // bob's empty password at the daemon.
   Params empty = Remote(daemon.Port(), "bob", nullptr);
   o = Connect(empty.get());
   ASSERT_TRUE(o.ok) << o.text;
   close(o.fd);
   std::vector<std::string> lines = daemon.Lines();
   EXPECT_EQ(lines[1], "PASS secret");
   EXPECT_EQ(lines[6], "XPAS ");
}

// The major version must be 1 and the minor at most 10. Versions are compared as numbers, not as
// decimals: 1.10 has minor ten and is newer than 1.0, and 1.11 is already too new. A different
// product name is refused even with an acceptable number.
TEST_F(CnxConnectTest, GreetingVersions)
{
   struct Case {
      std::string greeting;
      bool accepted;
   };
   const std::string prefix = "220 Tarnex Authentication Daemon Version ";
   const Case cases[] = {
      {prefix + "1.10 SSL NFCSSL supported/t SHA256 supported", true},
      {prefix + "1.0 SSL NFCSSL supported/t SHA256 supported", true},
      {prefix + "1.11 SSL", false},
      {prefix + "2.0 SSL", false},
      {prefix + "0.9 SSL", false},
      {"220 Other Authentication Daemon Version 1.0 SSL", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.greeting);
      AuthdSim daemon(DaemonOptions{"{\"greeting\": \"" + c.greeting + "\"}", false});
      Params p = Remote(daemon.Port());
      Outcome o = Connect(p.get());
      EXPECT_EQ(o.ok, c.accepted) << o.text;
      if (!c.accepted) {
         EXPECT_EQ(o.code, CNX_ERR_VERSION);
         EXPECT_NE(o.text.find("does not match that of client (1.10)"), std::string::npos);
         // The refusal comes before login, so a daemon of the wrong version never learns the user
         // name.
         EXPECT_TRUE(daemon.Lines().empty());
      } else {
         close(o.fd);
      }
   }
}

// The greeting has an acceptable version but does not offer SSL, so the refusal can only come from
// the missing TLS. A verification record given by the caller changes nothing.
TEST_F(CnxConnectTest, PlainGreetingOverTcpIsRefusedWithOrWithoutARecord)
{
   AuthdSim daemon(DaemonOptions{
      R"({"greeting": "220 Tarnex Authentication Daemon Version 1.10 PlixDisplayProtocol: VNC"})", false});
   SSLVerifyParam record = {};
   for (SSLVerifyParam *r : {static_cast<SSLVerifyParam *>(nullptr), &record}) {
      Params p = Remote(daemon.Port(), "alice", "secret", "nfcssl", r);
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_VERSION);
      EXPECT_EQ(o.text, "SSL required");
      EXPECT_EQ(o.fd, -1);
   }
   EXPECT_TRUE(daemon.Lines().empty()) << "nothing may be sent in clear";
}

// A certificate is accepted through a trusted chain or through a matching pinned thumbprint. Both
// refusals must happen before login, as the empty list of lines shows.
TEST_F(CnxConnectTest, DaemonCertificateIsVerified)
{
   AuthdSim daemon;
   GzaTest::TempDir otherDir;
   GzaTest::TestCertificate other = GzaTest::MakeTestCertificate(otherDir.Path());
   // From here on the trusted file holds an unrelated certificate, so the daemon's chain no longer
   // verifies for the rest of this test.
   setenv("SSL_CERT_FILE", other.caFile.c_str(), 1);

   /* An untrusted chain without a thumbprint, and a wrong pinned thumbprint, are refused. */
   SSLVerifyParam wrong = {};
   // A well-formed thumbprint of a different certificate, so the refusal comes from the mismatch
   // and not from the format.
   strcpy(wrong.expectedThumbprint, GzaTest::UpperThumbprint(other.sha256Thumbprint).c_str());
   for (SSLVerifyParam *r : {static_cast<SSLVerifyParam *>(nullptr), &wrong}) {
      Params p = Remote(daemon.Port(), "alice", "secret", "nfcssl", r);
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_TRANSPORT);
      EXPECT_FALSE(o.text.empty());
   }
   EXPECT_TRUE(daemon.Lines().empty());

   /* The right thumbprint needs no trusted chain. */
   SSLVerifyParam pinned = {};
   strcpy(pinned.expectedThumbprint, Sha256().c_str());
   Params p = Remote(daemon.Port(), "alice", "secret", "nfcssl", &pinned);
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   // The connect writes the host name into the caller's own record, not just into a private copy.
   EXPECT_STREQ(pinned.hostName, "127.0.0.1");
   close(o.fd);
}

// The connect code passes on what the daemon reports without comparing it with the certificate it
// has seen, so the connect succeeds. The false value is caught only when the caller starts its own
// session.
TEST_F(CnxConnectTest, WrongThumbprintFromTheDaemonFailsTheCallersSession)
{
   AuthdSim daemon(DaemonOptions{R"({"thumbprint": "AA:BB:CC:DD"})", false});
   Params p = Remote(daemon.Port());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_STREQ(o.thumbprint.expectedThumbprint, "AA:BB:CC:DD");
   // SetUp has made the daemon's chain trusted, so the thumbprint alone must decide here.
   o.thumbprint.verificationMode = SSL_VERIFY_MODE_THUMBPRINT_ONLY;
   // Starts as true so that the final check proves that Echo changed it.
   bool connected = true;
   Echo(o.fd, &o.thumbprint, &connected);
   EXPECT_FALSE(connected);
}

// The banner, not the greeting, selects the request: without "SHA256 supported" the client sends
// THUMBPRINT and receives the SHA-1 value instead of the SHA-256 one.
TEST_F(CnxConnectTest, ThumbprintRequestFollowsTheBanner)
{
   const std::string banner = "220 Tarnex Authentication Daemon Version 1.10 SSL NFCSSL supported/t";
   AuthdSim daemon(DaemonOptions{"{\"banner\": \"" + banner + "\"}", false});
   Params p = Remote(daemon.Port());
   Outcome o = Connect(p.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_STREQ(o.thumbprint.expectedThumbprint, Sha1().c_str());
   EXPECT_EQ(daemon.Lines()[3].rfind("THUMBPRINT ", 0), 0u);
   close(o.fd);

   /* A banner without NFCSSL support ends the exchange before the thumbprint. */
   AuthdSim old(DaemonOptions{
      R"({"banner": "220 Tarnex Authentication Daemon Version 1.10 SSL PlixDisplayProtocol: IPC"})",
      false});
   Params q = Remote(old.Port());
   o = Connect(q.get());
   ASSERT_TRUE(o.ok) << o.text;
   EXPECT_FALSE(o.hasThumbprint);
   // USER, XPAS, BANNER and GLOBAL: the thumbprint line is left out, yet the service is still
   // requested.
   EXPECT_EQ(old.Lines().size(), 4u);
   close(o.fd);
}

// One scripted answer and the result it must give. The replies replace the daemon's normal answer
// to the named command, and the other commands keep theirs.
struct BranchCase {
   std::string name;
   CnxServiceKind kind;
   std::string replies; /* the daemon's "replies" object */
   bool ok;
   CnxError code;
   std::string text;
};

// Derives from the fixture so that the table-driven cases share its environment and helpers.
class CnxReplyBranches : public CnxConnectTest,
                         public ::testing::WithParamInterface<BranchCase> {};

// Sets the service under test, connects once, and compares success, error code and the exact text.
TEST_P(CnxReplyBranches, DaemonScriptDrivesTheOutcome)
{
   const BranchCase &c = GetParam();
   AuthdSim daemon(DaemonOptions{"{\"replies\": " + c.replies + "}", false});
   Params p = Remote(daemon.Port());
   switch (c.kind) {
   case CNX_SERVICE_QELA:
      Cnx_SetQelaService(p.get(), "qela-nfcssl");
      break;
   case CNX_SERVICE_CONNECT_NOSTART:
      Cnx_SetConnectNoStartService(p.get(), "/vm/a/a.cfg", "echo", 0);
      break;
   case CNX_SERVICE_PROXY: {
      Params t(Cnx_NewParams());
      Cnx_SetRemoteParams(t.get(), "127.0.0.1", static_cast<uint32_t>(daemon.Port()), nullptr,
                          nullptr, nullptr, nullptr);
      p = std::move(t);
      Cnx_SetProxyService(p.get(), "nfcssl", "ticket-1");
      break;
   }
   // The global service is already set by Remote.
   default:
      break;
   }
   Outcome o = Connect(p.get());
   EXPECT_EQ(o.ok, c.ok) << o.text;
   EXPECT_EQ(o.code, c.code);
   EXPECT_EQ(o.text, c.text);
   // Checked in both directions: a success must deliver a socket, and a failure must not leave one
   // behind.
   EXPECT_EQ(o.ok, o.fd != -1);
   if (o.fd != -1) {
      close(o.fd);
   }
}

// The same reply can mean different errors. 550 is a login error for GLOBAL, CONNECT_QELA and
// CONNECT_NOSTART but unexpected for PROXY, and 500 is a version error only for CONNECT_QELA. A
// banner refused with 500 or 530 is tolerated, a refused thumbprint is not. A 200 that does not
// say Connect fails too. For CONNECT_NOSTART the code is removed from each line of the text, so
// "551-No such" and "551 config" become "No such\nconfig", while 552 and 553 have fixed texts.
INSTANTIATE_TEST_SUITE_P(
   Replies, CnxReplyBranches,
   ::testing::Values(
      BranchCase{"userLoggedInAtOnce", CNX_SERVICE_GLOBAL, R"({"USER": "230 Welcome"})", true, 0, ""},
      BranchCase{"loginRefused", CNX_SERVICE_GLOBAL, R"({"XPAS": "530 No"})", false, CNX_ERR_LOGIN,
                 "Login (username/password) incorrect"},
      BranchCase{"loginOther", CNX_SERVICE_GLOBAL, R"({"USER": "421 Try later"})", false,
                 CNX_ERR_UNEXPECTED, "421 Try later"},
      BranchCase{"bannerRefused500", CNX_SERVICE_GLOBAL, R"({"BANNER": "500 What"})", true, 0, ""},
      BranchCase{"bannerRefused530", CNX_SERVICE_GLOBAL, R"({"BANNER": "530 No"})", true, 0, ""},
      BranchCase{"bannerOther", CNX_SERVICE_GLOBAL, R"({"BANNER": "421 Busy"})", false,
                 CNX_ERR_UNEXPECTED, "421 Busy"},
      BranchCase{"bannerOldVersion", CNX_SERVICE_GLOBAL,
                 R"({"BANNER": "220 Tarnex Authentication Daemon Version 2.0 SSL"})", false,
                 CNX_ERR_VERSION, "tarnex-authd version (2.0 SSL) does not match that of client (1.10)"},
      BranchCase{"thumbprintRefused", CNX_SERVICE_GLOBAL, R"({"THUMBPRINT_SHA2": "550 No thumbprint"})",
                 false, CNX_ERR_UNEXPECTED, "550 No thumbprint"},
      BranchCase{"thumbprintMalformed", CNX_SERVICE_GLOBAL, R"({"THUMBPRINT_SHA2": "200 "})", false,
                 CNX_ERR_MALFORMED, "Malformed response from server"},
      BranchCase{"global550", CNX_SERVICE_GLOBAL, R"({"GLOBAL": "550 Denied"})", false,
                 CNX_ERR_LOGIN, "550 Denied"},
      BranchCase{"global200NotConnect", CNX_SERVICE_GLOBAL, R"({"GLOBAL": "200 Fine"})", false,
                 CNX_ERR_UNEXPECTED, "200 Fine"},
      BranchCase{"global500", CNX_SERVICE_GLOBAL, R"({"GLOBAL": "500 What"})", false,
                 CNX_ERR_UNEXPECTED, "500 What"},
      BranchCase{"qela550", CNX_SERVICE_QELA, R"({"CONNECT_QELA": "550 Denied"})", false,
                 CNX_ERR_LOGIN, "550 Denied"},
      BranchCase{"qela500", CNX_SERVICE_QELA, R"({"CONNECT_QELA": "500 Unknown"})", false,
                 CNX_ERR_VERSION, "500 Unknown"},
      BranchCase{"qela200NotConnect", CNX_SERVICE_QELA, R"({"CONNECT_QELA": "200 Hm"})", false,
                 CNX_ERR_UNEXPECTED, "200 Hm"},
      BranchCase{"nostart550", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "550 Denied"})",
                 false, CNX_ERR_LOGIN, "Denied"},
      BranchCase{"nostart551", CNX_SERVICE_CONNECT_NOSTART,
                 R"({"CONNECT_NOSTART": "551-No such\n551 config"})", false, CNX_ERR_NOT_FOUND,
                 "No such\nconfig"},
      BranchCase{"nostart511", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "511 Busy"})",
                 false, CNX_ERR_UNEXPECTED, "Busy"},
      BranchCase{"nostart552", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "552 Console"})",
                 false, CNX_ERR_CONSOLE, "Check to see if it is running in a Local Console."},
      BranchCase{"nostart553", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "553 Gone"})",
                 false, CNX_ERR_NOT_FOUND, "Virtual machine config file does not exist."},
      BranchCase{"nostart513", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "513 Other"})",
                 false, CNX_ERR_REPLY_513, "Other"},
      BranchCase{"nostart400", CNX_SERVICE_CONNECT_NOSTART, R"({"CONNECT_NOSTART": "400 Bad"})",
                 false, CNX_ERR_UNEXPECTED, "Bad"},
      BranchCase{"nostart200NotConnect", CNX_SERVICE_CONNECT_NOSTART,
                 R"({"CONNECT_NOSTART": "200 Hm"})", false, CNX_ERR_UNEXPECTED, "200 Hm"},
      BranchCase{"proxy550", CNX_SERVICE_PROXY, R"({"PROXY": "550 Bad ticket"})", false,
                 CNX_ERR_UNEXPECTED, "550 Bad ticket"},
      BranchCase{"malformedLine", CNX_SERVICE_GLOBAL, R"({"GLOBAL": {"raw": "200 Connect x\n"}})",
                 false, CNX_ERR_MALFORMED, "Malformed response from server"}),
   [](const ::testing::TestParamInfo<BranchCase> &info) { return info.param.name; });

// The refusal is remembered in the parameters, not in the connection, so a second connect with the
// same parameters leaves out the banner and, with it, the thumbprint.
TEST_F(CnxConnectTest, RefusedBannerIsNotAskedAgainWithTheSameParameters)
{
   AuthdSim daemon(DaemonOptions{R"({"replies": {"BANNER": "500 Unknown command"}})", false});
   Params p = Remote(daemon.Port());
   Outcome first = Connect(p.get());
   ASSERT_TRUE(first.ok) << first.text;
   EXPECT_FALSE(first.hasThumbprint);
   EXPECT_EQ(p->bannerUnsupported, 1);
   Outcome second = Connect(p.get());
   ASSERT_TRUE(second.ok) << second.text;
   close(first.fd);
   close(second.fd);
   std::vector<std::string> lines = daemon.Lines();
   ASSERT_EQ(lines.size(), 7u);
   EXPECT_EQ(lines[2], "BANNER ");
   EXPECT_EQ(lines[6], "GLOBAL nfcssl");
}

// Covers two separate limits that report the same error: the connect timeout set in the
// parameters, and the reply timeout once the dialogue has begun.
TEST_F(CnxConnectTest, TimeOuts)
{
   {
      AuthdSim silent(DaemonOptions{R"({"silent": true})", false});
      Params p = Remote(silent.Port());
      Cnx_SetConnectTimeout(p.get(), 300);
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_TIMEOUT);
      EXPECT_EQ(o.text, "Timeout while attempting read");
   }
   {
      // The daemon greets and completes TLS but goes silent after USER, so the wait for the login
      // reply is the one that runs out.
      AuthdSim stalls(DaemonOptions{R"({"silent_after": "USER"})", false});
      Cnx_SetTimeoutsForTest(300, 0);
      Params p = Remote(stalls.Port());
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, CNX_ERR_TIMEOUT);
      EXPECT_EQ(o.text, "Timeout while attempting read");
   }
}

// A peer that closes must be told apart from one that is slow: the error is CNX_ERR_CLOSED, not a
// timeout. Only the start of the text is compared.
TEST_F(CnxConnectTest, DaemonThatClosesInsideTlsEndsTheConnectAtOnce)
{
   AuthdSim daemon(DaemonOptions{R"({"close_after": "USER"})", false});
   Params p = Remote(daemon.Port());
   Outcome o = Connect(p.get());
   EXPECT_FALSE(o.ok);
   EXPECT_EQ(o.code, CNX_ERR_CLOSED);
   EXPECT_EQ(o.text.rfind("Connection terminated by server", 0), 0u) << o.text;
}

TEST_F(CnxConnectTest, TransportFailures)
{
   struct Case {
      std::string name;
      const char *user;
      int port;
      CnxError code;
      std::string text;
   };
   GzaTest::ClosedPort closed;
   int closedPort = closed.Port();
   // Both cases use the closed port. The first still reports missing credentials, which shows that
   // they are checked before any attempt to connect.
   const Case cases[] = {
      {"no credentials", nullptr, closedPort, CNX_ERR_CREDENTIALS,
       "Must specify username and password"},
      {"nobody listens", "alice", closedPort, CNX_ERR_TRANSPORT,
       "Failed to connect to server 127.0.0.1:" + std::to_string(closedPort)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Params p = Remote(c.port, c.user);
      Outcome o = Connect(p.get());
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.text, c.text);
   }
}

} // namespace
