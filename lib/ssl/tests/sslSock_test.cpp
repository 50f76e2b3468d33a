/*
 * The SSL socket against real peers: `openssl s_server` for the client side, `openssl
 * s_client` for the accepting side, on loopback with certificates made by the openssl command.
 */
#include "ssl/sslSock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "pendrix/captureSink.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/ssl.h"
#include "ssl/sslServerCerts.h"
#include "tools/testsupport/server_process.h"

namespace {

using GzaTest::TestCertificate;
using GzaTest::LeafSpec;
using SSLTest::OpensslServer;
using SSLTest::PeerOptions;
using GzaTest::ScopedEnv;

// The operand is widened to 64 bits before the shift because the tests use problem bits above 31,
// such as 38 and 39, which a shift of a plain int could not reach. n must lie in 0 to 63. For
// example, Bit(31) | Bit(27) is 0x88000000.
constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

bool
Contains(const std::string &text, const std::string &part)
{
   return text.find(part) != std::string::npos;
}

/* Certificates shared by the tests: two authorities and leaves of the trusted one. */
struct Certificates {
   // Both authorities, their leaves and the empty certificate directory are made under this
   // directory, so it has to live as long as any path stored in the members below.
   GzaTest::TempDir dir;
   GzaTest::TestCA trusted;
   GzaTest::TestCA other;
   TestCertificate good;
   TestCertificate wrongSan;
   TestCertificate expired;
   TestCertificate version1;
   TestCertificate clientAuthOnly;
   std::string emptyCertDir;

   // The leaves share one issuer and differ from the default LeafSpec in one respect each: the
   // name, the validity period, the extensions or the key usage. A refusal in a test can therefore
   // be put down to that one difference. Keep this when adding a leaf.
   Certificates()
   {
      trusted = GzaTest::MakeTestCA(dir.Path(), "Trusted Test CA");
      other = GzaTest::MakeTestCA(dir.Path(), "Other Test CA");
      good = GzaTest::IssueCertificate(trusted, "good", LeafSpec());

      LeafSpec wrongName;
      // Setting extensions replaces the whole text, so serverAuth is repeated here. Without it the
      // leaf could also be refused for its usage, and the name mismatch would no longer be the
      // single cause.
      wrongName.extensions = "extendedKeyUsage = serverAuth\n"
                             "subjectAltName = DNS:other.example\n";
      wrongSan = GzaTest::IssueCertificate(trusted, "wrongsan", wrongName);

      LeafSpec past;
      past.startDate = "20200101000000Z";
      past.endDate = "20200102000000Z";
      expired = GzaTest::IssueCertificate(trusted, "expired", past);

      LeafSpec v1;
      v1.extensions = "";
      version1 = GzaTest::IssueCertificate(trusted, "version1", v1);

      LeafSpec client;
      // The alternative names cover both hosts that the tests dial, so the name check passes and
      // just the key usage can cause a refusal.
      client.extensions = "extendedKeyUsage = clientAuth\n"
                          "subjectAltName = IP:127.0.0.1,DNS:localhost\n";
      clientAuthOnly = GzaTest::IssueCertificate(trusted, "clientauth", client);

      // The directory exists but stays empty. With SSL_CERT_DIR pointing here, OpenSSL's directory
      // lookup finds no certificate, and trust comes from SSL_CERT_FILE alone.
      emptyCertDir = dir.File("no-certs");
      GzaTest::RunCommand({"mkdir", "-p", emptyCertDir});
   }
};

class SSLSockTest : public ::testing::Test {
protected:
   // GoogleTest runs this once per suite, and the accept and local suites derived from this class
   // inherit it. Each of them thus makes a fresh set of certificates, which TearDownTestSuite
   // deletes before the next suite assigns the pointer.
   static void SetUpTestSuite()
   {
      SSLTest::InitTlsOnce();
      certs = new Certificates();
   }
   static void TearDownTestSuite()
   {
      delete certs;
      certs = nullptr;
   }

   void SetUp() override
   {
      /* The system store of these tests is exactly one authority's certificate. */
      certDir = std::make_unique<ScopedEnv>("SSL_CERT_DIR", certs->emptyCertDir);
      // The leaves come from the trusted authority while the store holds the other one, so by
      // default no leaf has a trusted chain. A test that needs one calls TrustSystemStore again
      // with the trusted authority's file.
      TrustSystemStore(certs->other.caFile);
   }
   void TearDown() override
   {
      // The environment overrides go in the reverse order of SetUp. The hooks after them are
      // process-wide and are cleared here for every test, so one that leaves early through an
      // ASSERT cannot pass a fake clock, digest or system call on to the next.
      certFile.reset();
      certDir.reset();
      SSLSock_SetHandshakePacingForTest(nullptr, nullptr);
      SSL_SetCertDigestForTest(nullptr);
      Platform_SyscallRestoreAll();
   }

   void TrustSystemStore(const std::string &caFile)
   {
      // The old override must be gone before the new one is built. Plain assignment would
      // construct the new object first and run the old destructor last, which would let the old
      // object have the final word on the variable.
      certFile.reset();
      certFile = std::make_unique<ScopedEnv>("SSL_CERT_FILE", caFile);
   }

   // Builds a record for one connection. Zeroing it first leaves the verification mode, the
   // revocation flags and the trust list off, so a test sets just the fields it is about. snprintf
   // cuts an overlong host or thumbprint and still terminates it.
   static SSLVerifyParam Record(const std::string &host, const std::string &thumbprint = "")
   {
      SSLVerifyParam record;
      memset(&record, 0, sizeof record);
      snprintf(record.hostName, sizeof record.hostName, "%s", host.c_str());
      snprintf(record.expectedThumbprint, sizeof record.expectedThumbprint, "%s",
               thumbprint.c_str());
      return record;
   }

   static PeerOptions Peer(const TestCertificate &cert)
   {
      PeerOptions options;
      options.certFile = cert.certFile;
      options.keyFile = cert.keyFile;
      return options;
   }

   /* A verified connect to the server; the socket stays open for the test. */
   static SSLSock *Connect(int port, SSLVerifyParam *record, bool *connected)
   {
      int fd = GzaTest::ConnectLoopback(port);
      // This is EXPECT because an ASSERT macro returns without a value and cannot be used in a
      // function that returns a pointer. The socket is returned after a refusal as well, so
      // callers can inspect it and must close it in both cases.
      EXPECT_GE(fd, 0);
      SSLSock *sock = SSLSock_New(fd, true);
      *connected = SSL_ConnectAndVerify(sock, record);
      return sock;
   }

   /* Reads one line (without its line feed) from a TLS socket. */
   static std::string ReadLine(SSLSock *sock)
   {
      // Reading one byte at a time leaves anything after the line feed for the next read. An error
      // or the end of the stream also ends the loop and returns what was gathered so far. The
      // result is tested before c, which has no value until a read succeeds.
      std::string line;
      char c;
      while (SSLSock_Read(sock, &c, 1) == 1 && c != '\n') {
         line += c;
      }
      return line;
   }

   static Certificates *certs;
   std::unique_ptr<ScopedEnv> certDir;
   std::unique_ptr<ScopedEnv> certFile;
};

Certificates *SSLSockTest::certs = nullptr;

// The system store does not trust the issuer and the record names no host, so acceptance can come
// only from the thumbprint. The digest type follows from the expected text: the SHA-1 thumbprint
// in either letter case gives SHA-1, the longer one SHA-256.
TEST_F(SSLSockTest, MatchingThumbprintConnectsWithoutATrustedChain)
{
   PeerOptions options = Peer(certs->good);
   options.sendAfterHandshake = "hello from the server";
   OpensslServer server(options);

   struct Case {
      std::string expected;
      uint32_t digestType;
   };
   const Case cases[] = {
      {certs->good.sha1Thumbprint, SSL_DIGEST_SHA1},
      {GzaTest::UpperThumbprint(certs->good.sha1Thumbprint), SSL_DIGEST_SHA1},
      {certs->good.sha256Thumbprint, SSL_DIGEST_SHA256},
   };
   for (const Case &c : cases) {
      SSLVerifyParam record = Record("", c.expected);
      bool connected;
      SSLSock *sock = Connect(server.Port(), &record, &connected);
      // This has to be an ASSERT: the read and write further down need an established session.
      ASSERT_TRUE(connected) << record.problemText;
      EXPECT_EQ(record.result, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED);
      EXPECT_EQ(record.digestType, c.digestType);
      // The computed thumbprint comes back in upper case even when the expected one was given in
      // lower case, so the comparison ignores case and the record holds one fixed form.
      EXPECT_EQ(std::string(record.computedThumbprint), GzaTest::UpperThumbprint(c.expected));
      EXPECT_STREQ(record.problemText, "");
      EXPECT_EQ(record.problemBits, 0u);
      EXPECT_FALSE(record.chainTrusted);

      // Data is exchanged in both directions to show that the session stays usable after the
      // verification, and not merely that the verdict was positive.
      EXPECT_EQ(ReadLine(sock), "hello from the server");
      EXPECT_EQ(SSLSock_Write(sock, "ping\n", 5), 5);
      EXPECT_EQ(SSLSock_Close(sock), 0);
   }
}

TEST_F(SSLSockTest, WrongThumbprintOfAnUntrustedPeerIsRefusedWithItsProblems)
{
   OpensslServer server(Peer(certs->good));
   // The expected thumbprint belongs to another leaf while the host is one the peer's certificate
   // does name. The name therefore adds no problem bit, and the exact comparison below can list
   // the trust problems alone.
   SSLVerifyParam record = Record("127.0.0.1", certs->wrongSan.sha1Thumbprint);
   Pendrix::Service::ScopedLogCapture capture;

   bool connected;
   SSLSock *sock = Connect(server.Port(), &record, &connected);
   EXPECT_FALSE(connected);
   EXPECT_EQ(record.result, SSL_VERIFY_RESULT_EVALUATED);
   /* Not in the system store (chain incomplete) and no issuer for OpenSSL's own check. */
   EXPECT_EQ(record.problemBits, Bit(31) | Bit(27));
   std::string problems = record.problemText;
   // rfind with position 0 can match at index 0 alone, so a result of 0 means that the text starts
   // with this heading. The same idiom is used on system call entries further down.
   EXPECT_EQ(problems.rfind("The remote host certificate has these problems:\n\n* ", 0), 0u);
   EXPECT_TRUE(Contains(problems, "* The host certificate chain is incomplete."));
   EXPECT_TRUE(Contains(problems, "* unable to get local issuer certificate"));
   // The record reports the thumbprint of the certificate that the peer presented, not the one
   // that was asked for, even when the connection is refused.
   EXPECT_EQ(std::string(record.computedThumbprint), GzaTest::UpperThumbprint(certs->good.sha1Thumbprint));

   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(std::count(lines.begin(), lines.end(), "SSL: connect failed (1)") == 1);

   char byte;
   // The last error is cleared first, so the WSAEACCES seen after the read must have been set by
   // that read and cannot be left over from the failed connect.
   Platform_SetLastError(0);
   EXPECT_EQ(SSLSock_Read(sock, &byte, 1), -1);
   EXPECT_EQ(Platform_GetLastError(), WSAEACCES);
   EXPECT_EQ(SSLSock_Write(sock, "x", 1), -1);
   SSLSock_Close(sock);
}

TEST_F(SSLSockTest, TrustedChainMustNameTheDialledHost)
{
   TrustSystemStore(certs->trusted.caFile);

   struct Case {
      const char *name;
      const TestCertificate *cert;
      std::string host;
      std::string thumbprint;
      uint32_t verificationMode;
      bool accepted;
      uint32_t result;
      uint64_t requiredBits; /* problem bits that must be present on refusal */
      // Bits that must be absent on refusal. They show that a certificate was turned down for the
      // intended reason: the wrong name row, for instance, forbids the expiry bits 2 and 22 and
      // the incomplete chain bit 31.
      uint64_t forbiddenBits;
   };
   // The rows pair each defect with and without a matching thumbprint where that matters. An
   // expired leaf is refused with bits 2 and 22, yet accepted with no bits at all once its
   // thumbprint is given. In thumbprint mode the reverse holds too: a good chain without a
   // thumbprint is refused.
   const Case cases[] = {
      {"right IP", &certs->good, "127.0.0.1", "", 0, true, SSL_VERIFY_RESULT_CHAIN_TRUSTED, 0, 0},
      {"right name", &certs->good, "localhost", "", 0, true, SSL_VERIFY_RESULT_CHAIN_TRUSTED, 0,
       0},
      {"wrong SAN", &certs->wrongSan, "127.0.0.1", "", 0, false, 1, Bit(1),
       Bit(2) | Bit(22) | Bit(31)},
      {"no host to match", &certs->good, "", "", 0, false, 1, 0, Bit(1)},
      {"expired", &certs->expired, "127.0.0.1", "", 0, false, 1, Bit(2) | Bit(22), Bit(1)},
      {"expired but pinned", &certs->expired, "127.0.0.1", certs->expired.sha1Thumbprint, 0,
       true, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED, 0, 0},
      {"version 1", &certs->version1, "localhost", "", 0, false, 1, Bit(38), Bit(1)},
      {"version 1 pinned", &certs->version1, "localhost", certs->version1.sha1Thumbprint, 0,
       true, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED, 0, 0},
      {"client auth only", &certs->clientAuthOnly, "127.0.0.1", "", 0, false, 1, Bit(39), 0},
      {"thumbprint mode ignores a trusted chain", &certs->good, "127.0.0.1", "",
       SSL_VERIFY_MODE_THUMBPRINT_ONLY, false, 1, 0, 0},
      {"thumbprint mode ignores usage", &certs->clientAuthOnly, "", certs->clientAuthOnly
                                                                            .sha256Thumbprint,
       SSL_VERIFY_MODE_THUMBPRINT_ONLY, true, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED, 0, 0},
   };
   for (const Case &c : cases) {
      // Each row needs a server of its own because the certificate is fixed when the server
      // starts.
      OpensslServer server(Peer(*c.cert));
      SSLVerifyParam record = Record(c.host, c.thumbprint);
      record.verificationMode = c.verificationMode;
      bool connected;
      SSLSock *sock = Connect(server.Port(), &record, &connected);
      EXPECT_EQ(connected, c.accepted) << c.name << ": " << record.problemText;
      EXPECT_EQ(record.result, c.result) << c.name;
      if (c.accepted) {
         EXPECT_EQ(record.problemBits, 0u) << c.name;
      } else {
         // Comparing with the mask itself demands every required bit. For the expired row the mask
         // is 0x400004, so bit 2 alone would give 4 and fail. A mask of zero demands nothing, and
         // bits in neither mask are ignored.
         EXPECT_EQ(record.problemBits & c.requiredBits, c.requiredBits)
            << c.name << ": " << record.problemText;
         EXPECT_EQ(record.problemBits & c.forbiddenBits, 0u) << c.name << ": " << record.problemText;
      }
      SSLSock_Close(sock);
   }
}

TEST_F(SSLSockTest, HostMismatchNamesTheProblem)
{
   TrustSystemStore(certs->trusted.caFile);
   OpensslServer server(Peer(certs->wrongSan));
   SSLVerifyParam record = Record("127.0.0.1");

   bool connected;
   SSLSock *sock = Connect(server.Port(), &record, &connected);
   EXPECT_FALSE(connected);
   EXPECT_TRUE(Contains(record.problemText,
                        "* Host name does not match the subject name(s) in certificate."));
   EXPECT_EQ(record.problemBits & Bit(1), Bit(1));
   SSLSock_Close(sock);
}

// Stands in for X509_digest, whose return value of 0 means failure. The output buffer and length
// are left untouched, so a caller that ignored the result would work with unset data.
int FailingDigest(const X509 *, const EVP_MD *, unsigned char *, unsigned int *)
{
   return 0;
}

TEST_F(SSLSockTest, CertificateWithoutADigestIsRefusedNotFatal)
{
   TrustSystemStore(certs->trusted.caFile);
   OpensslServer server(Peer(certs->good));
   /* Both would be accepted with a digest: one pinned, one by its trusted chain and host. */
   const std::string expectations[] = {certs->good.sha256Thumbprint, ""};
   SSL_SetCertDigestForTest(FailingDigest);
   for (const std::string &thumbprint : expectations) {
      SSLVerifyParam record = Record("127.0.0.1", thumbprint);
      // The capture is made anew in each round, so a log line from the first round cannot satisfy
      // the check in the second.
      Pendrix::Service::ScopedLogCapture capture;
      bool connected;
      SSLSock *sock = Connect(server.Port(), &record, &connected);
      EXPECT_FALSE(connected) << thumbprint;
      EXPECT_EQ(record.result, SSL_VERIFY_RESULT_EVALUATED);
      // The comparison is exact: a digest failure is reported as a failed check alone, with no
      // host or chain problem added, although the store trusts the issuer.
      EXPECT_EQ(record.problemBits, Bit(SSL_PROBLEM_CHECK_ERROR)) << record.problemText;
      EXPECT_TRUE(Contains(record.problemText,
                           "* There was an error when trying to check the server's SSL "
                           "certificate."));
      EXPECT_STREQ(record.computedThumbprint, "");
      EXPECT_FALSE(record.chainTrusted);
      std::vector<std::string> lines = capture->GetLines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
         return Contains(line, "x509_digest failed");
      }));
      SSLSock_Close(sock);
   }
   // With the hook removed, the same server and thumbprint are accepted. This shows that the
   // refusals above came from the digest and not from the certificate or the setup.
   SSL_SetCertDigestForTest(nullptr);

   SSLVerifyParam record = Record("127.0.0.1", certs->good.sha256Thumbprint);
   bool connected;
   SSLSock_Close(Connect(server.Port(), &record, &connected));
   EXPECT_TRUE(connected) << record.problemText;
}

TEST_F(SSLSockTest, TrustListAppliesToItsOwnConnectionOnly)
{
   OpensslServer server(Peer(certs->good));
   // The trust list holds plain pointers into these strings, so both must stay alive and unchanged
   // while a connection uses them.
   std::string caPem = GzaTest::ReadFileText(certs->trusted.caFile);
   std::string otherPem = GzaTest::ReadFileText(certs->other.caFile);

   char *trusting[] = {caPem.data()};
   SSLVerifyParam withList = Record("127.0.0.1");
   withList.trustList = trusting;
   withList.trustListCount = 1;
   withList.checkRevocation = 1; /* the connection's own store then carries the revocation hook */
   bool connected;
   // The connection with the list runs before the one without it. If the list leaked into the
   // shared default context, the second connect would be accepted and the test would notice; in
   // the opposite order it would not.
   SSLSock *sock = Connect(server.Port(), &withList, &connected);
   EXPECT_TRUE(connected) << withList.problemText;
   EXPECT_EQ(withList.result, SSL_VERIFY_RESULT_CHAIN_TRUSTED);
   SSLSock_Close(sock);

   /* The next connection on the same default context has no such trust. */
   SSLVerifyParam without = Record("127.0.0.1");
   sock = Connect(server.Port(), &without, &connected);
   EXPECT_FALSE(connected);
   EXPECT_EQ(without.problemBits, Bit(31) | Bit(27));
   SSLSock_Close(sock);

   /* A list of other authorities trusts nothing here, and the system store is not asked. */
   TrustSystemStore(certs->trusted.caFile);
   char *notTrusting[] = {otherPem.data(), const_cast<char *>("not a certificate")};
   SSLVerifyParam wrongList = Record("127.0.0.1");
   wrongList.trustList = notTrusting;
   wrongList.trustListCount = 2;
   sock = Connect(server.Port(), &wrongList, &connected);
   EXPECT_FALSE(connected);
   // Bit 31 was set in the previous refusal and is missing here. The system store trusts the
   // issuer by now, so a fallback to it would have led to acceptance. The second list entry, which
   // is no certificate, does not change the outcome.
   EXPECT_EQ(wrongList.problemBits, Bit(27));
   SSLSock_Close(sock);
}

// Three connections to one server separate the two flags. Checking with a required status refuses
// the trusted chain, a matching thumbprint is accepted in spite of the requirement, and checking
// without the requirement lets the chain through.
TEST_F(SSLSockTest, RequiredRevocationStatusDefeatsTheChainRule)
{
   TrustSystemStore(certs->trusted.caFile);
   OpensslServer server(Peer(certs->good));
   Pendrix::Service::ScopedLogCapture capture;

   SSLVerifyParam record = Record("127.0.0.1");
   record.checkRevocation = 1;
   record.crlRequired = 1;
   bool connected;
   SSLSock *sock = Connect(server.Port(), &record, &connected);
   EXPECT_FALSE(connected);
   EXPECT_EQ(record.problemBits & Bit(28), Bit(28));
   EXPECT_EQ(record.chainTrusted, 0);
   EXPECT_TRUE(Contains(record.problemText, "* The revocation status of the certificate is unknown."));
   EXPECT_EQ(record.crlMode, SSL_CRL_MODE_LENIENT);
   SSLSock_Close(sock);

   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return Contains(line, "revocation status of the peer certificate is not checked");
   }));

   SSLVerifyParam pinned = Record("127.0.0.1", certs->good.sha1Thumbprint);
   pinned.crlRequired = 1;
   sock = Connect(server.Port(), &pinned, &connected);
   EXPECT_TRUE(connected);
   EXPECT_EQ(pinned.result, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED);
   SSLSock_Close(sock);

   /* Revocation checking without the requirement: the chain rule still holds. */
   SSLVerifyParam lenient = Record("127.0.0.1");
   lenient.checkRevocation = 1;
   sock = Connect(server.Port(), &lenient, &connected);
   EXPECT_TRUE(connected) << lenient.problemText;
   SSLSock_Close(sock);
}

TEST_F(SSLSockTest, Tls13OnlyServerIsRefused)
{
   PeerOptions options = Peer(certs->good);
   options.protocol = "-tls1_3";
   OpensslServer server(options);
   // The thumbprint matches on purpose. The refusal then cannot come from the certificate and must
   // come from the handshake, which finds no common protocol version.
   SSLVerifyParam record = Record("127.0.0.1", certs->good.sha1Thumbprint);

   bool connected;
   SSLSock *sock = Connect(server.Port(), &record, &connected);
   EXPECT_FALSE(connected);
   EXPECT_EQ(sock->lastSslError, SSL_ERROR_SSL);
   EXPECT_TRUE(sock->failed);
   SSLSock_Close(sock);
}

TEST_F(SSLSockTest, RenegotiationRequestIsRefused)
{
   PeerOptions options = Peer(certs->good);
   options.renegotiate = true;
   OpensslServer server(options);
   SSLVerifyParam record = Record("127.0.0.1", certs->good.sha1Thumbprint);

   bool connected;
   SSLSock *sock = Connect(server.Port(), &record, &connected);
   ASSERT_TRUE(connected);
   // The state is kept for comparison after the read below, to show that the refused renegotiation
   // leaves the result of the first handshake in place.
   uint32_t stateAfterHandshake = record.state;

   /* The server's hello request is answered with a refusal; the server then gives up. */
   char buffer[64];
   // OpenSSL handles handshake messages while it reads, so this read is what meets the server's
   // request. It ends in an error because no application data follows.
   EXPECT_EQ(SSLSock_Read(sock, buffer, sizeof buffer), -1);
   EXPECT_EQ(sock->lastSslError, SSL_ERROR_SSL);
   EXPECT_EQ(record.state, stateAfterHandshake);
   EXPECT_EQ(record.result, SSL_VERIFY_RESULT_THUMBPRINT_MATCHED);
   SSLSock_Close(sock);
   /* The server writes its side of the story a moment later; give it that moment. */
   for (int i = 0; i < 60 && !Contains(server.Log(), "no renegotiation"); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
   }
   server.Stop();
   EXPECT_TRUE(Contains(server.Log(), "no renegotiation")) << server.Log();
}

TEST_F(SSLSockTest, UnverifiedConnectWarns)
{
   // This certificate has the wrong name and an issuer outside the store, so a verified connect
   // would refuse it. SSL_Connect succeeds all the same, which is why its warning has to be the
   // first line logged.
   OpensslServer server(Peer(certs->wrongSan));
   Pendrix::Service::ScopedLogCapture capture;
   SSLSock *sock = SSLSock_New(GzaTest::ConnectLoopback(server.Port()), true);

   EXPECT_TRUE(SSL_Connect(sock));
   EXPECT_TRUE(sock->encrypted);
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines[0], "SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead");
   SSLSock_Close(sock);
}

/* The accepting side, checked by `openssl s_client`. */
class SSLSockAcceptTest : public SSLSockTest {
protected:
   void SetUp() override
   {
      SSLSockTest::SetUp();
      certPath = SSLTest::ServerCertDir() + "/rui.crt";
      keyPath = SSLTest::ServerCertDir() + "/rui.key";
   }
   void TearDown() override
   {
      // The results are ignored because the files are absent when a test installed none. Removing
      // them after each test is what lets the missing certificate test find an empty place,
      // whatever ran before it.
      unlink(certPath.c_str());
      unlink(keyPath.c_str());
      SSLSockTest::TearDown();
   }

   void InstallServerCertificate(const TestCertificate &cert)
   {
      // The files are copied, not moved, because the originals are shared by the whole suite.
      GzaTest::RunCommand({"cp", cert.certFile, certPath});
      GzaTest::RunCommand({"cp", cert.keyFile, keyPath});
   }

   // The defaults are what a failed accept() leaves behind. A readResult of -1 thus proves that a
   // connection arrived and that a read on its failed socket was tried.
   struct AcceptOutcome {
      bool accepted = false;
      int64_t readResult = 0;
      uint32_t readError = 0;
   };

   /* Accepts one connection on the default context and writes a line when it succeeded. */
   static AcceptOutcome AcceptOne(int listener)
   {
      AcceptOutcome outcome;
      int fd = Platform_Accept(listener, nullptr, nullptr, 0);
      if (fd < 0) {
         return outcome;
      }
      SSLSock *sock = SSLSock_New(fd, true);
      outcome.accepted = SSLSock_Accept(sock, SSL_DefaultContext());
      if (outcome.accepted) {
         SSLSock_Write(sock, "accepted\n", 9);
      } else {
         // After a failed handshake one read is made to see how the socket reports its failure.
         // The error is saved at once, before SSLSock_Close can change it.
         char byte;
         outcome.readResult = SSLSock_Read(sock, &byte, 1);
         outcome.readError = Platform_GetLastError();
      }
      SSLSock_Close(sock);
      return outcome;
   }

   std::string certPath;
   std::string keyPath;
};

TEST_F(SSLSockAcceptTest, OpensslClientVerifiesTheServerCertificate)
{
   InstallServerCertificate(certs->good);
   int port;
   int listener = GzaTest::ListenLoopback(&port);
   // Accepting blocks, so it runs on its own thread while the client command runs here. The
   // certificate is installed and the listener open before the thread starts, which lets the
   // client connect at any moment after that.
   std::future<AcceptOutcome> server = std::async(std::launch::async, AcceptOne, listener);

   GzaTest::CommandResult client = GzaTest::RunCommand(
      {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
       certs->trusted.caFile, "-verify_return_error", "-verify_hostname", "localhost"});
   // get() waits for the accepting thread to finish, so the listener is closed when nobody uses it
   // any more.
   AcceptOutcome outcome = server.get();
   Platform_Close(listener);

   EXPECT_TRUE(outcome.accepted);
   EXPECT_TRUE(Contains(client.output, "Verify return code: 0 (ok)")) << client.output;
   EXPECT_TRUE(Contains(client.output, "Protocol  : TLSv1.2")) << client.output;
}

TEST_F(SSLSockAcceptTest, FailedHandshakeFailsTheAccept)
{
   InstallServerCertificate(certs->good);
   int port;
   int listener = GzaTest::ListenLoopback(&port);
   std::future<AcceptOutcome> server = std::async(std::launch::async, AcceptOne, listener);

   // The client offers TLS 1.3 alone, which the accepting side does not take. The handshake fails
   // even though the certificate is in place.
   GzaTest::RunCommand({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                        "-tls1_3"});
   AcceptOutcome outcome = server.get();
   Platform_Close(listener);

   EXPECT_FALSE(outcome.accepted);
   EXPECT_EQ(outcome.readResult, -1);
   EXPECT_EQ(outcome.readError, WSAEACCES);
}

TEST_F(SSLSockAcceptTest, CloseNotifyFromThePeerReadsAsZeroReturn)
{
   InstallServerCertificate(certs->good);
   /* A context of the test's own that sends a close alert when the socket closes. */
   SSL_CTX *ctx = SSL_NewConfiguredCtx();
   // With quiet shutdown on, OpenSSL sends no close alert. Turning it off makes the server's close
   // visible to the client as an orderly end.
   SSL_CTX_set_quiet_shutdown(ctx, 0);
   ASSERT_TRUE(SSL_LoadServerCertsIntoCtx(ctx));
   int port;
   int listener = GzaTest::ListenLoopback(&port);
   std::future<bool> server = std::async(std::launch::async, [listener, ctx] {
      SSLSock *sock = SSLSock_New(Platform_Accept(listener, nullptr, nullptr, 0), true);
      bool accepted = SSLSock_Accept(sock, ctx);
      SSLSock_Close(sock);
      return accepted;
   });

   SSLVerifyParam record = Record("localhost");
   TrustSystemStore(certs->trusted.caFile);
   bool connected;
   SSLSock *sock = Connect(port, &record, &connected);
   EXPECT_TRUE(connected) << record.problemText;
   // Waiting here ensures that the server has closed its socket, and so sent the alert, before the
   // read below. It also ends the thread's use of ctx, which is freed afterwards.
   EXPECT_TRUE(server.get());
   char buffer[16];
   EXPECT_EQ(SSLSock_Read(sock, buffer, sizeof buffer), -1);
   // The read returns -1 for an orderly close just as for a failure. The stored OpenSSL error is
   // what tells the two apart.
   EXPECT_EQ(sock->lastSslError, SSL_ERROR_ZERO_RETURN);
   SSLSock_Close(sock);
   SSL_FreeCtx(ctx);
   Platform_Close(listener);
}

TEST_F(SSLSockAcceptTest, MissingServerCertificateFailsBeforeTheHandshake)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   Pendrix::Service::ScopedLogCapture capture;
   // The recording covers the creation of the socket and the accept, and stops before the entries
   // are scanned. An entry starting with "send" or "recv" would mean that the handshake had begun
   // before the certificate was found missing.
   Platform_SyscallLogStart();

   SSLSock *sock = SSLSock_New(pair[0], true);
   EXPECT_FALSE(SSLSock_Accept(sock, SSL_DefaultContext()));
   EXPECT_TRUE(sock->failed);
   Platform_SyscallLogStop();
   for (const std::string &call : Platform_SyscallLog()) {
      EXPECT_NE(call.rfind("send", 0), 0u) << call;
      EXPECT_NE(call.rfind("recv", 0), 0u) << call;
   }
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(std::count(lines.begin(), lines.end(),
                          "Error opening server certificate " + certPath) == 1);
   SSLSock_Close(sock);
   Platform_Close(pair[1]);
}

/* Socket behaviour that needs no TLS peer. */
class SSLSockLocalTest : public SSLSockTest {};

TEST_F(SSLSockLocalTest, PlainSocketPassesStraightThrough)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   // The second argument is false, so the descriptor stays with the test, which must close it
   // itself. No handshake is made on this socket, and bytes pass unencrypted in both directions.
   SSLSock *sock = SSLSock_New(pair[0], false);

   EXPECT_EQ(SSLSock_Write(sock, "abc", 3), 3);
   // The zeroed buffer supplies the terminator after the three received bytes, which the string
   // comparison needs.
   char buffer[8] = {};
   EXPECT_EQ(recv(pair[1], buffer, sizeof buffer, 0), 3);
   EXPECT_STREQ(buffer, "abc");
   EXPECT_EQ(send(pair[1], "xy", 2, 0), 2);
   EXPECT_EQ(SSLSock_Read(sock, buffer, sizeof buffer), 2);
   EXPECT_EQ(SSLSock_Pending(sock), 0);

   EXPECT_EQ(SSLSock_Close(sock), 0);
   // fcntl returns -1 for a closed descriptor, so any other result shows that SSLSock_Close left
   // it open.
   EXPECT_NE(fcntl(pair[0], F_GETFD), -1) << "a socket it does not own stays open";
   close(pair[0]);
   close(pair[1]);
}

TEST_F(SSLSockLocalTest, RefusedServerNameFailsBeforeAnyByteIsSent)
{
   int pair[2];
   ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
   Pendrix::Service::ScopedLogCapture capture;
   Platform_SyscallLogStart();

   // OpenSSL accepts a server name of at most 255 bytes, so 300 is refused when the name is set,
   // before any handshake message is written.
   std::string tooLong(300, 'a');
   SSLSock *sock = SSLSock_New(pair[0], true);
   SSLVerifyParam record = Record("");
   EXPECT_FALSE(SSL_ConnectAndVerifyUsingCtx(sock, &record, tooLong.c_str(),
                                             SSL_DefaultContext()));
   char byte;
   Platform_SetLastError(0);
   EXPECT_EQ(SSLSock_Read(sock, &byte, 1), -1);
   EXPECT_EQ(Platform_GetLastError(), WSAEACCES);
   EXPECT_EQ(SSLSock_Write(sock, &byte, 1), -1);
   EXPECT_EQ(Platform_GetLastError(), WSAEACCES);

   Platform_SyscallLogStop();
   for (const std::string &call : Platform_SyscallLog()) {
      EXPECT_NE(call.rfind("send", 0), 0u) << call;
      EXPECT_NE(call.rfind("recv", 0), 0u) << call;
   }
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(std::count(lines.begin(), lines.end(),
                          "Cannot set SNI hostame \"" + tooLong + "\"") == 1);
   SSLSock_Close(sock);
   close(pair[1]);
}

std::atomic<int> recvCalls{0};

/* The first read of the handshake would block, as on a non-blocking socket before the reply. */
ssize_t
RecvBlocksOnce(int fd, void *buffer, size_t count, int flags)
{
   // The increment yields the old value, so just the first call fails with EAGAIN and later ones
   // go to the standard recv. The test sets the counter to zero before it installs this function.
   if (recvCalls++ == 0) {
      errno = EAGAIN;
      return -1;
   }
   return Platform_SyscallStandard<PlatformRecvFn>("recv")(fd, buffer, count, flags);
}

TEST_F(SSLSockTest, HandshakeThatWouldBlockWaitsOnTheSocketNotASleep)
{
   OpensslServer server(Peer(certs->good));
   int fd = GzaTest::ConnectLoopback(server.Port());
   ASSERT_GE(fd, 0);
   // The descriptor must be non-blocking, so that later reads that find no data return at once and
   // lead to the same wait as the simulated one.
   ASSERT_EQ(Platform_Fcntl(fd, F_SETFL, O_NONBLOCK), 0);
   recvCalls = 0;
   ASSERT_TRUE(Platform_SyscallReplace("recv", RecvBlocksOnce));

   Platform_SyscallLogStart();
   SSLSock *sock = SSLSock_New(fd, true);
   SSLVerifyParam record = Record("", certs->good.sha1Thumbprint);
   EXPECT_TRUE(SSL_ConnectAndVerify(sock, &record)) << record.problemText;
   Platform_SyscallLogStop();

   int polls = 0;
   for (const std::string &call : Platform_SyscallLog()) {
      EXPECT_NE(call.rfind("nanosleep", 0), 0u) << call;
      // With descriptor 7 the entry looked for starts with "poll 1 7 100". At least one is
      // required, not exactly one, because the real reply may also be late and cause further
      // waits.
      if (call.rfind("poll 1 " + std::to_string(fd) + " 100", 0) == 0) {
         polls++;
      }
   }
   EXPECT_GE(polls, 1);
   EXPECT_EQ(SSLSock_Close(sock), 0);
}

std::atomic<uint64_t> fakeNow{0};
std::atomic<int> sleeps{0};

uint64_t
FakeClock(void)
{
   return fakeNow.load();
}

void
FakeSleep(uint64_t microseconds)
{
   sleeps++;
   // Time moves only here, since FakeClock returns the stored value. A pause of 100000
   // microseconds adds 1000000, so two minutes pass in 120 calls without any real waiting.
   fakeNow += microseconds * 10; /* each pause stands for a second */
}

TEST_F(SSLSockLocalTest, SilentPeerTimesOutAfterTwoMinutesOfRetries)
{
   int port;
   // Nobody accepts from this listener. The kernel still completes the connection through the
   // backlog, so the client can send its hello but gets no answer.
   int listener = GzaTest::ListenLoopback(&port);
   int fd = GzaTest::ConnectLoopback(port);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(Platform_Fcntl(fd, F_SETFL, O_NONBLOCK), 0);
   SSLSock_SetHandshakePacingForTest(FakeClock, FakeSleep);
   Pendrix::Service::ScopedLogCapture capture;

   SSLSock *sock = SSLSock_New(fd, true);
   SSLVerifyParam record = Record("", certs->good.sha1Thumbprint);
   EXPECT_FALSE(SSL_ConnectAndVerify(sock, &record));
   EXPECT_EQ(sock->lastSslError, SSL_ERROR_WANT_READ);
   // At one simulated second per pause, the limit of two minutes is reached after exactly 120. The
   // count holds because the counter starts at zero and no other test uses it.
   EXPECT_EQ(sleeps.load(), 120);
   std::vector<std::string> lines = capture->GetLines();
   // The number in the message is the OpenSSL error: 2 is SSL_ERROR_WANT_READ, the value checked
   // above. The handshake was still waiting for data when it was given up.
   EXPECT_TRUE(std::count(lines.begin(), lines.end(), "SSL: connect failed (2)") == 1);
   SSLSock_Close(sock);
   Platform_Close(listener);
}

} // namespace
