/*
 * The lazily read trust file: the subject found in a certificate's encoding, and a bundle of
 * authorities of which a check decodes only those its chain reaches, intermediates included.
 */
#include "ssl/sslTrustFile.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "pendrix/captureSink.h"
#include "ssl/sslSysVerify.h"

namespace {

std::string ReadText(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

/* An authority whose certificate was issued by another: it can issue certificates itself. */
GzaTest::TestCA IntermediateOf(const GzaTest::TestCA &root, const std::string &dir)
{
   GzaTest::RunCommand({"mkdir", "-p", dir});
   GzaTest::LeafSpec spec;
   spec.commonName = "Intermediate CA";
   spec.extensions = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
   GzaTest::TestCertificate issued = GzaTest::IssueCertificate(root, "intermediate", spec);
   std::ofstream(dir + "/index.txt").flush();
   return {dir, issued.certFile, issued.keyFile};
}

class SSLTrustFileTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      SSLTest::InitTlsOnce();
      dir = new GzaTest::TempDir();
      for (const char *name : {"Alpha CA", "Beta CA", "Root CA"}) {
         cas.push_back(GzaTest::MakeTestCA(dir->Path(), name));
      }
      intermediate = IntermediateOf(cas[2], dir->File("intermediate"));
      betaLeaf = GzaTest::IssueCertificate(cas[1], "beta-leaf", GzaTest::LeafSpec());
      deepLeaf = GzaTest::IssueCertificate(intermediate, "deep-leaf", GzaTest::LeafSpec());
      GzaTest::LeafSpec v1;
      v1.extensions = "";
      versionOne = GzaTest::IssueCertificate(cas[0], "v1-leaf", v1);
      bundle = dir->File("bundle.pem");
      std::ofstream out(bundle);
      out << ReadText(cas[0].caFile) << "# a comment between blocks\n"
          << ReadText(cas[1].caFile) << ReadText(intermediate.caFile)
          << ReadText(cas[2].caFile);
   }
   static void TearDownTestSuite()
   {
      cas.clear();
      delete dir;
   }

   static X509 *Cert(const std::string &pemFile)
   {
      std::vector<uint8_t> der = SSLTest::DerOf(pemFile);
      const unsigned char *p = der.data();
      return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
   }

   /* Decoded after one check of the leaf against a fresh store, and whether it verified. */
   static size_t DecodedFor(const std::string &leafFile, bool *verified)
   {
      SSLTrustFile *file = SSLTrustFile_Load(bundle.c_str());
      EXPECT_NE(file, nullptr);
      X509_STORE *store = X509_STORE_new();
      X509 *leaf = Cert(leafFile);
      SSLTrustFile_AddReachable(file, store, leaf, nullptr);
      X509_STORE_CTX *ctx = X509_STORE_CTX_new();
      X509_STORE_CTX_init(ctx, store, leaf, nullptr);
      *verified = X509_verify_cert(ctx) == 1;
      X509_STORE_CTX_free(ctx);
      X509_free(leaf);
      X509_STORE_free(store);
      EXPECT_EQ(SSLTrustFile_Count(file), 4u);
      size_t decoded = SSLTrustFile_DecodedCount(file);
      SSLTrustFile_Free(file);
      return decoded;
   }

   static inline GzaTest::TempDir *dir;
   static inline std::vector<GzaTest::TestCA> cas;
   static inline GzaTest::TestCA intermediate;
   static inline GzaTest::TestCertificate betaLeaf;
   static inline GzaTest::TestCertificate deepLeaf;
   static inline GzaTest::TestCertificate versionOne;
   static inline std::string bundle;
};

TEST_F(SSLTrustFileTest, SubjectIsFoundInTheEncodingAndDamageIsRefused)
{
   for (const std::string &pem : {betaLeaf.certFile, versionOne.certFile, cas[2].caFile}) {
      std::vector<uint8_t> der = SSLTest::DerOf(pem);
      X509 *cert = Cert(pem);
      unsigned char *expected = nullptr;
      int expectedLength = i2d_X509_NAME(X509_get_subject_name(cert), &expected);
      const uint8_t *subject = nullptr;
      size_t length = 0;
      ASSERT_TRUE(SSLCertSubjectDer(der.data(), der.size(), &subject, &length)) << pem;
      EXPECT_EQ(std::vector<uint8_t>(subject, subject + length),
                std::vector<uint8_t>(expected, expected + expectedLength))
         << pem;
      /* Cut anywhere before the subject's end: never read past the bytes given. */
      const size_t subjectEnd = static_cast<size_t>(subject - der.data()) + length;
      for (size_t cut = 0; cut < subjectEnd; cut++) {
         std::vector<uint8_t> shorter(der.begin(), der.begin() + static_cast<long>(cut));
         EXPECT_FALSE(SSLCertSubjectDer(shorter.data(), shorter.size(), &subject, &length))
            << pem << " cut at " << cut;
      }
      OPENSSL_free(expected);
      X509_free(cert);
   }
   const std::vector<std::vector<uint8_t>> damaged = {
      {},
      {0x30},
      {0x30, 0x80, 0x30, 0x00},             /* indefinite length */
      {0x30, 0x85, 1, 0, 0, 0, 0},          /* length of five bytes */
      {0x30, 0x03, 0x31, 0x01, 0x00},       /* a set where the signed part belongs */
      {0x30, 0x04, 0x30, 0x02, 0x04, 0x00}, /* no serial number */
      {0x1f, 0x81, 0x01, 0x00},             /* long-form tag */
   };
   for (const std::vector<uint8_t> &bytes : damaged) {
      const uint8_t *subject = nullptr;
      size_t length = 0;
      EXPECT_FALSE(SSLCertSubjectDer(bytes.data(), bytes.size(), &subject, &length));
   }
}

TEST_F(SSLTrustFileTest, CheckDecodesOnlyWhatItsChainReaches)
{
   bool verified = false;
   EXPECT_EQ(DecodedFor(betaLeaf.certFile, &verified), 1u);
   EXPECT_TRUE(verified);
   /* The intermediate is not sent: it is found in the file, and its issuer after it. */
   EXPECT_EQ(DecodedFor(deepLeaf.certFile, &verified), 2u);
   EXPECT_TRUE(verified);
   /* A root of the file presented as the server's certificate is itself trusted. */
   EXPECT_EQ(DecodedFor(cas[2].caFile, &verified), 1u);
   EXPECT_TRUE(verified);
}

/* Through the system check, as a handshake asks it: the same answers as a whole-file load. */
TEST_F(SSLTrustFileTest, SystemCheckAgainstABundle)
{
   Pendrix::Service::ScopedLogCapture capture;
   GzaTest::ScopedEnv file("SSL_CERT_FILE", bundle);
   GzaTest::ScopedEnv certDir("SSL_CERT_DIR", dir->File("no-such-dir"));
   GzaTest::TestCA stranger = GzaTest::MakeTestCA(dir->Path(), "Stranger CA");
   GzaTest::TestCertificate strangerLeaf =
      GzaTest::IssueCertificate(stranger, "stranger-leaf", GzaTest::LeafSpec());
   for (const auto &[pem, mask] : std::vector<std::pair<std::string, uint64_t>>{
           {betaLeaf.certFile, 0},
           {deepLeaf.certFile, 0},
           {versionOne.certFile, 0},
           {strangerLeaf.certFile, uint64_t{1} << 31},
        }) {
      std::vector<uint8_t> der = SSLTest::DerOf(pem);
      EXPECT_EQ(SSLSystemVerifyDERCert(der.data(), static_cast<uint32_t>(der.size()), nullptr),
                mask)
         << pem;
   }
}

TEST_F(SSLTrustFileTest, TrustedCertificateBlocksAreRead)
{
   const std::string trusted = dir->File("trusted.pem");
   GzaTest::RunOpenssl({"x509", "-in", cas[1].caFile, "-trustout", "-addtrust", "serverAuth",
                        "-out", trusted});
   ASSERT_NE(ReadText(trusted).find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
   SSLTrustFile *file = SSLTrustFile_Load(trusted.c_str());
   ASSERT_NE(file, nullptr);
   EXPECT_EQ(SSLTrustFile_Count(file), 1u);
   SSLTrustFile_Free(file);

   Pendrix::Service::ScopedLogCapture capture;
   GzaTest::ScopedEnv named("SSL_CERT_FILE", trusted);
   GzaTest::ScopedEnv certDir("SSL_CERT_DIR", dir->File("no-such-dir"));
   std::vector<uint8_t> der = SSLTest::DerOf(betaLeaf.certFile);
   /* Its settings trust it for server authentication alone, and a check that names no purpose
    * refuses it as explicitly distrusted, as with OpenSSL's own file lookup: the settings were
    * read with the certificate (without them the chain would be trusted). */
   EXPECT_EQ(SSLSystemVerifyDERCert(der.data(), static_cast<uint32_t>(der.size()), nullptr),
             uint64_t{1} << 10);
   EXPECT_EQ(SSLTrustFile_Load(dir->File("missing.pem").c_str()), nullptr);
}

} // namespace
