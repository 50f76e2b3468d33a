/*
 * Checks certificate thumbprints, PEM certificates and keys, key stores and the TLS contexts built
 * on them. The thumbprint tests work on fixed texts, while the certificate tests share one
 * generated set of files and compare the results with the thumbprints delivered along with it. A
 * key store is put together from parsed parts and then handed to a client context, so the parts
 * are checked in the order in which a caller would use them.
 */
#include "pendrix/crypto.h"
#include "pendrix/exception.h"
#include "pendrix/ssl.h"

#include "tools/testsupport/server_process.h"
#include "tools/testsupport/test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

namespace {

using namespace Pendrix;
using Crypto::ThumbprintKind;

// Twenty bytes in upper case, so that the lower-case result of FormatThumbprint is a real
// conversion.
const char kSha1Upper[] = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:11:22:FF";

TEST(Thumbprint, ReadsEitherCaseWithBlanksAndShortValues)
{
   Crypto::Thumbprint t = Crypto::ParseThumbprint(kSha1Upper);
   EXPECT_EQ(t.kind, ThumbprintKind::Sha1);
   ASSERT_EQ(t.bytes.size(), 20u);
   EXPECT_EQ(t.bytes[0], 0x0a);
   EXPECT_EQ(t.bytes[19], 0xff);
   EXPECT_EQ(Crypto::FormatThumbprint(t.bytes),
             "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:00:11:22:ff");

   // The same bytes as above written loosely: " a " must read as 0x0a, the single "0" as 0x00, and
   // blanks at both ends are ignored.
   std::string blanksAndShort = " a : 1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0:11:22:ff ";
   Crypto::Thumbprint same = Crypto::ParseThumbprint(blanksAndShort);
   EXPECT_EQ(same, t);

   // Builds "ab:ab:...:ab" with 32 bytes. No algorithm is named in the text; the byte count alone
   // selects SHA-256 here and SHA-1 for 20 bytes.
   std::string sha256;
   for (int i = 0; i < 32; i++) {
      sha256 += i ? ":ab" : "ab";
   }
   Crypto::Thumbprint t256 = Crypto::ParseThumbprint(sha256);
   EXPECT_EQ(t256.kind, ThumbprintKind::Sha256);
   EXPECT_EQ(Crypto::FormatThumbprint(t256.bytes), sha256);
}

TEST(Thumbprint, RefusesMalformedTexts)
{
   std::string twenty(kSha1Upper);
   // Most cases break one rule of the valid text. In the last one the blank stands where a colon
   // belongs, and an extra ":00" brings the colon-separated fields back to 20, so it cannot be
   // refused for its count alone.
   const std::string cases[] = {
      "",
      "   ",
      twenty.substr(0, twenty.size() - 3),               /* 19 bytes */
      twenty + ":00",                                     /* 21 bytes */
      twenty + ":",                                       /* trailing separator */
      ":" + twenty,
      "0A::1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:11:22:FF",
      "0G:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:11:22:FF",
      "100:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:11:22:FF",
      "0A;1B;2C;3D;4E;5F;60;71;82;93;A4;B5;C6;D7;E8;F9;00;11;22;FF",
      "0A1B2C3D4E5F60718293A4B5C6D7E8F9001122FF",
      "0a 1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:00:11:22:ff:00",
   };
   for (const std::string &text : cases) {
      SCOPED_TRACE(text);
      // Written out instead of EXPECT_THROW so that the message can be checked too. ADD_FAILURE
      // does not end the test, so the remaining cases still run.
      try {
         Crypto::ParseThumbprint(text);
         ADD_FAILURE() << "accepted";
      } catch (const Exception &e) {
         EXPECT_NE(std::string(e.what()).find("Malformed certificate thumbprint"),
                   std::string::npos);
      }
   }
}

// Generates one certificate set for the whole suite, and the tests only read its files.
class CertificateTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      sDir = new GzaTest::TempDir();
      // An exception is kept as text rather than let out of the suite setup. sCert then stays
      // null, and SetUp reports the reason for each test.
      try {
         sCert = new GzaTest::TestCertificate(GzaTest::MakeTestCertificate(sDir->Path()));
      } catch (const std::exception &e) {
         sStartError = e.what();
      }
   }
   // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may dereference
   // sCert without checking it.
   void SetUp() override { ASSERT_NE(sCert, nullptr) << sStartError; }
   static void TearDownTestSuite()
   {
      // If generating the certificate failed this pointer is still null, and deleting null does
      // nothing.
      delete sCert;
      delete sDir;
   }
   static std::string Text(const std::string &path) { return GzaTest::ReadFileText(path); }

   static GzaTest::TempDir *sDir;
   static GzaTest::TestCertificate *sCert;
   static std::string sStartError;
};

std::string CertificateTest::sStartError;
GzaTest::TempDir *CertificateTest::sDir;
GzaTest::TestCertificate *CertificateTest::sCert;

TEST_F(CertificateTest, ThumbprintsMatchOpenssl)
{
   std::string pem = Text(sCert->certFile);
   Ref<Crypto::Certificate> cert = Crypto::CreatePEMCertificate(pem.data(), pem.size());
   EXPECT_EQ(cert->GetThumbprint(), sCert->sha1Thumbprint);
   EXPECT_EQ(Crypto::FormatThumbprint(cert->GetDigest(ThumbprintKind::Sha256).bytes),
             sCert->sha256Thumbprint);
   // The text comes back exactly as it was read, not encoded anew.
   EXPECT_EQ(cert->GetPEM(), pem);
}

TEST_F(CertificateTest, BareBase64DerReadsAsTheSameCertificate)
{
   std::string pem = Text(sCert->certFile);
   // Cuts out what lies between the BEGIN line and the END marker. The line breaks inside stay, so
   // the reader has to accept Base64 spread over several lines.
   size_t begin = pem.find('\n') + 1;
   size_t end = pem.find("-----END");
   std::string bare = pem.substr(begin, end - begin);
   Ref<Crypto::Certificate> cert = Crypto::CreatePEMCertificate(bare.data(), bare.size());
   EXPECT_EQ(cert->GetThumbprint(), sCert->sha1Thumbprint);
}

TEST_F(CertificateTest, UnreadableTextsRaiseAndLeaveTheTlsErrorQueued)
{
   const std::string cases[] = {
      "",
      "not base64 at all!",
      "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
      "QUJDRA==", /* Base64 of "ABCD", no DER certificate */
   };
   for (const std::string &text : cases) {
      SCOPED_TRACE(text);
      ERR_clear_error();
      EXPECT_THROW(Crypto::CreatePEMCertificate(text.data(), text.size()), Exception);
   }
   std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
   // OpenSSL keeps a queue of errors per thread. Clearing it first means that a non-zero code
   // afterwards can only come from this call.
   ERR_clear_error();
   EXPECT_THROW(Crypto::CreatePEMCertificate(broken.data(), broken.size()), Exception);
   EXPECT_NE(ERR_get_error(), 0u);
   // A null pointer with length zero is refused with the same exception as an unreadable text.
   EXPECT_THROW(Crypto::CreatePEMCertificate(nullptr, 0), Exception);
}

TEST_F(CertificateTest, KeyStoreChecksItsParts)
{
   std::string pem = Text(sCert->certFile);
   std::string key = Text(sCert->keyFile);
   std::string caPem = Text(sCert->caFile);
   Ref<Crypto::Certificate> cert = Crypto::CreatePEMCertificate(pem.data(), pem.size());
   Ref<Crypto::Certificate> ca = Crypto::CreatePEMCertificate(caPem.data(), caPem.size());
   Ref<Crypto::PrivateKey> privateKey = Crypto::CreatePEMPrivateKey(key.data(), key.size());

   // Key and certificate go together: both or neither. A chain without them is refused, and so is
   // a key that does not belong to the certificate. A store with nothing in it is valid and serves
   // a client without a certificate.
   EXPECT_TRUE(Crypto::CreateKeyStore(nullptr, nullptr, {}));
   Ref<Crypto::KeyStore> full = Crypto::CreateKeyStore(privateKey, cert, {ca});
   EXPECT_EQ(full->GetChain().size(), 1u);
   EXPECT_THROW(Crypto::CreateKeyStore(privateKey, nullptr, {}), Exception);
   EXPECT_THROW(Crypto::CreateKeyStore(nullptr, cert, {}), Exception);
   EXPECT_THROW(Crypto::CreateKeyStore(nullptr, nullptr, {ca}), Exception);
   EXPECT_THROW(Crypto::CreateKeyStore(privateKey, ca, {}), Exception); /* key of another cert */
   // The text is valid PEM but holds a certificate, so the key reader must look at the kind of
   // block and not just at the encoding.
   EXPECT_THROW(Crypto::CreatePEMPrivateKey(pem.data(), pem.size()), Exception);

   /* A client context presents what its store holds. */
   EXPECT_TRUE(Ssl::CreateSSLContext(full, false));
}

TEST(SslContext, ClientOnlyAndLinkedLibrary)
{
   EXPECT_NO_THROW(Ssl::InitSSL(""));
   // The repeated call covers the path taken once the libraries are already up.
   EXPECT_NO_THROW(Ssl::InitSSL(""));
   EXPECT_THROW(Ssl::InitSSL("/opt/ssl"), Exception);
   EXPECT_TRUE(Ssl::CreateSSLContext(nullptr, false));
   // An empty store is accepted elsewhere in these tests, so the refusal here comes from
   // serverSide alone.
   EXPECT_THROW(Ssl::CreateSSLContext(Crypto::CreateKeyStore(nullptr, nullptr, {}), true),
                Exception);
}

} // namespace
