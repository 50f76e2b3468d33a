/*
 * Loading the server certificate and key ("rui.crt", "rui.key") into contexts.
 */
#include "ssl/sslServerCerts.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "pendrix/captureSink.h"
#include "ssl/ssl.h"

namespace {

// Compares whole lines, so a message with a variable part needs a prefix search instead.
bool
HasLine(const std::vector<std::string> &lines, const std::string &line)
{
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class SSLServerCertsTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Has to come first, because SetUp creates a context for every test.
      SSLTest::InitTlsOnce();
      dir = new GzaTest::TempDir();
      GzaTest::TestCA ca = GzaTest::MakeTestCA(dir->Path(), "Server Cert CA");
      // Both certificates come from one CA but have their own keys, so the certificate of one with
      // the key of the other is well formed and still does not match.
      first = GzaTest::IssueCertificate(ca, "first", GzaTest::LeafSpec());
      second = GzaTest::IssueCertificate(ca, "second", GzaTest::LeafSpec());
   }
   static void TearDownTestSuite() { delete dir; }

   void SetUp() override
   {
      certPath = SSLTest::ServerCertDir() + "/rui.crt";
      keyPath = SSLTest::ServerCertDir() + "/rui.key";
      ctx = SSL_NewConfiguredCtx();
   }
   void TearDown() override
   {
      SSL_FreeCtx(ctx);
      // The files lie at fixed paths in a directory that outlives the test. Left behind, they
      // would let the missing-file test find a certificate. The result is ignored, since a test
      // may have installed nothing.
      unlink(certPath.c_str());
      unlink(keyPath.c_str());
   }

   void Install(const std::string &certSource, const std::string &keySource)
   {
      GzaTest::RunCommand({"cp", certSource, certPath});
      GzaTest::RunCommand({"cp", keySource, keyPath});
   }

   static GzaTest::TempDir *dir;
   static GzaTest::TestCertificate first;
   static GzaTest::TestCertificate second;
   std::string certPath;
   std::string keyPath;
   SSL_CTX *ctx = nullptr;
};

// Static members that are not inline need a definition outside the class, or the program does not
// link.
GzaTest::TempDir *SSLServerCertsTest::dir;
GzaTest::TestCertificate SSLServerCertsTest::first;
GzaTest::TestCertificate SSLServerCertsTest::second;

TEST_F(SSLServerCertsTest, MatchingPairLoadsWithBothFileMechanisms)
{
   Install(first.certFile, first.keyFile);
   EXPECT_TRUE(SSL_LoadServerCertsIntoCtx(ctx));
   // Loads into the same context again, so this also shows that a certificate and key already set
   // do not stand in the way.
   EXPECT_TRUE(SSLLoadCertificates(ctx, SSL_CERT_LOAD_PEM_FILES));
}

TEST_F(SSLServerCertsTest, KeyOfAnotherCertificateFailsTheCheck)
{
   Install(first.certFile, second.keyFile);
   for (int mechanism : {SSL_CERT_LOAD_SECURE_FILES, SSL_CERT_LOAD_PEM_FILES}) {
      // A new context for each mechanism, so that nothing loaded by the first round can affect the
      // second.
      SSL_CTX *fresh = SSL_NewConfiguredCtx();
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_FALSE(SSLLoadCertificates(fresh, mechanism)) << mechanism;
      std::vector<std::string> lines = capture->GetLines();
      /* OpenSSL refuses the key at once, or the final check refuses the pair. */
      EXPECT_TRUE(HasLine(lines, "Error reading server private key") ||
                  HasLine(lines, "Error verifying server certificate"))
         << mechanism;
      SSL_FreeCtx(fresh);
   }
}

TEST_F(SSLServerCertsTest, EmptyCertificateFileFailsAtTheBioWrite)
{
   // Copying /dev/null leaves an empty regular file: it opens, so the failure comes later than for
   // a missing one. Both the low-level cause and the summary are expected in the log.
   Install("/dev/null", first.keyFile);
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(SSLLoadCertificatesSecure(ctx));
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(HasLine(lines, "Unable to write to BIO."));
   EXPECT_TRUE(HasLine(lines, "Error reading server certificate data"));
}

TEST_F(SSLServerCertsTest, OversizedFileIsRefusedBeforeItIsRead)
{
   Install(first.certFile, first.keyFile);
   // One byte over the limit of 10 * 1024 * 1024 = 10485760. The call extends the file with zeros,
   // so no large file has to be written.
   ASSERT_EQ(truncate(certPath.c_str(), 10485761), 0);
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(SSLLoadCertificatesSecure(ctx));
   std::vector<std::string> lines = capture->GetLines();
   auto limit = std::find(lines.begin(), lines.end(),
                          "Size of SSL certs file is larger than 10485760 bytes.");
   ASSERT_NE(limit, lines.end());
   // Checked before the dereference below, which would otherwise read past the end. The two
   // messages must also be neighbours in this order.
   ASSERT_NE(limit + 1, lines.end());
   EXPECT_EQ(*(limit + 1), "Unable to read file.");
}

TEST_F(SSLServerCertsTest, MissingFilesAndOtherMechanismsFail)
{
   Pendrix::Service::ScopedLogCapture capture;
   // Nothing was installed, so the certificate file does not exist. The next two calls fail
   // without regard to files: one finds no certificate in the store, the other names a mechanism
   // that is not supported.
   EXPECT_FALSE(SSLLoadCertificatesSecure(ctx));
   EXPECT_FALSE(SSLLoadCertificates(ctx, SSL_CERT_LOAD_SYSTEM_STORE));
   EXPECT_FALSE(SSLLoadCertificates(ctx, 7));
   std::vector<std::string> lines = capture->GetLines();
   EXPECT_TRUE(HasLine(lines, "Error opening server certificate " + certPath));
   // Only the start of the line is compared, because the error code after "0x" is not fixed here.
   EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
      return line.rfind("SSLLoadCertificatesFromWindowsStore: Unable to find certificate in "
                        "store error 0x",
                        0) == 0;
   }));
   EXPECT_TRUE(HasLine(lines, "SSLLoadCertificates: Unsupported load mechanism: 7"));
}

TEST_F(SSLServerCertsTest, MemoryBioFromBufferCopiesTheBytes)
{
   BIO *bio = SSLMemBioFromBuffer("abc", 3);
   ASSERT_NE(bio, nullptr);
   // Zeroed and larger than the data, so the three bytes read are followed by a terminator and can
   // be compared as a string.
   char buffer[8] = {};
   EXPECT_EQ(BIO_read(bio, buffer, sizeof buffer), 3);
   EXPECT_STREQ(buffer, "abc");
   BIO_free(bio);

   // A null buffer with length zero is valid input and gives an empty BIO, not a failure. The
   // caller frees it like any other.
   BIO *empty = SSLMemBioFromBuffer(nullptr, 0);
   ASSERT_NE(empty, nullptr);
   EXPECT_EQ(BIO_pending(empty), 0);
   BIO_free(empty);
}

} // namespace
