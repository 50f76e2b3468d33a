/*
 * The system trust store check: the trust-status translation as a table, and real chains
 * against the default verify paths moved with SSL_CERT_FILE.
 */
#include "ssl/sslSysVerify.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/ssl/tests/support/sslTestPeer.h"
#include "pendrix/captureSink.h"

namespace {

// The 64-bit operand matters because the tests go up to bit 63, which a shift of a plain int could
// not produce.
constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

TEST(SSLSysProblemMap, ChainAndEndCertificateColumns)
{
   // One translation: a trust status and the level it was found at go in, the problem mask and the
   // status bits that have no problem at that level come out.
   struct Case {
      uint32_t status;
      SSLTrustLevel level;
      uint64_t mask;
      uint32_t remaining;
   };
   // The same status maps to a different bit at each level: an untrusted root is bit 7 for the
   // chain and 27 for the end certificate. In the combined row the revoked flag becomes bit 4,
   // while the two unknown flags come back together as 0x10200000.
   const Case cases[] = {
      {CERT_TRUST_IS_UNTRUSTED_ROOT, SSL_TRUST_LEVEL_CHAIN, Bit(7), 0},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, SSL_TRUST_LEVEL_END_CERT, Bit(27), 0},
      {CERT_TRUST_IS_NOT_TIME_VALID, SSL_TRUST_LEVEL_CHAIN, Bit(2), 0},
      {CERT_TRUST_IS_NOT_TIME_VALID, SSL_TRUST_LEVEL_END_CERT, Bit(22), 0},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, SSL_TRUST_LEVEL_CHAIN, Bit(10), 0},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST, SSL_TRUST_LEVEL_END_CERT, Bit(30), 0},
      {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, SSL_TRUST_LEVEL_END_CERT, Bit(13), 0},
      {CERT_TRUST_HAS_WEAK_SIGNATURE, SSL_TRUST_LEVEL_CHAIN, Bit(37), 0},
      {CERT_TRUST_IS_OFFLINE_REVOCATION, SSL_TRUST_LEVEL_CHAIN, Bit(19), 0},
      {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, SSL_TRUST_LEVEL_END_CERT, Bit(21), 0},
      {CERT_TRUST_IS_PARTIAL_CHAIN, SSL_TRUST_LEVEL_CHAIN, Bit(31), 0},
      {CERT_TRUST_IS_PARTIAL_CHAIN, SSL_TRUST_LEVEL_END_CERT, 0, CERT_TRUST_IS_PARTIAL_CHAIN},
      {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, SSL_TRUST_LEVEL_END_CERT, 0, 0x80000},
      {0x200000 | 0x10000000 | CERT_TRUST_IS_REVOKED, SSL_TRUST_LEVEL_CHAIN, Bit(4),
       0x200000 | 0x10000000},
      {CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC, SSL_TRUST_LEVEL_END_CERT,
       Bit(25) | Bit(29), 0},
      {0, SSL_TRUST_LEVEL_CHAIN, 0, 0},
   };
   for (const Case &c : cases) {
      // The variable starts with a non-zero pattern, so a translation that forgot to write it
      // would fail even in the rows that expect zero.
      uint32_t remaining = 0xdeadbeef;
      EXPECT_EQ(SSLSysProblemMap(c.status, c.level, &remaining), c.mask)
         << std::hex << c.status << " level " << c.level;
      EXPECT_EQ(remaining, c.remaining) << std::hex << c.status << " level " << c.level;
   }
}

// Errors that describe the certificate or its chain turn into a trust status. Running out of
// memory says nothing about either, so it gives 0, and a caller cannot take 0 alone as proof of a
// good chain.
TEST(SSLTrustStatusFromX509Error, VerificationErrorsBecomeTrustStatus)
{
   EXPECT_EQ(SSLTrustStatusFromX509Error(X509_V_ERR_CERT_HAS_EXPIRED), CERT_TRUST_IS_NOT_TIME_VALID);
   EXPECT_EQ(SSLTrustStatusFromX509Error(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
             CERT_TRUST_IS_UNTRUSTED_ROOT);
   EXPECT_EQ(SSLTrustStatusFromX509Error(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
             CERT_TRUST_IS_PARTIAL_CHAIN);
   EXPECT_EQ(SSLTrustStatusFromX509Error(X509_V_ERR_CERT_REJECTED), CERT_TRUST_IS_EXPLICIT_DISTRUST);
   EXPECT_EQ(SSLTrustStatusFromX509Error(X509_V_ERR_OUT_OF_MEM), 0u);
}

TEST(SSLAddSystemProblems, OneTextPerBitInRisingOrder)
{
   SSLVerifyParam record;
   memset(&record, 0, sizeof record);

   // The bits are passed out of order and the text lists 7 before 27. Bit 45 has no text of its
   // own: it appears as the general trust error at the end and is recorded as bit 63 instead of
   // 45.
   SSLAddSystemProblems(&record, Bit(27) | Bit(7) | Bit(45));
   EXPECT_STREQ(record.problemText,
                "The remote host certificate has these problems:"
                "\n\n* A certificate in the host's chain is based on an untrusted root."
                "\n\n* The certificate is based on an untrusted root."
                "\n\n* Other certificate trust error.");
   EXPECT_EQ(record.problemBits, Bit(7) | Bit(27) | Bit(63));
}

class SSLSystemVerifyTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      SSLTest::InitTlsOnce();
      dir = new GzaTest::TempDir();
      trusted = GzaTest::MakeTestCA(dir->Path(), "System Store CA");
      GzaTest::LeafSpec leaf;
      good = GzaTest::IssueCertificate(trusted, "good", leaf);
      // The same LeafSpec is used again, so the past dates must be set after the good certificate
      // has been issued, or that one would be expired as well.
      leaf.startDate = "20200101000000Z";
      leaf.endDate = "20200102000000Z";
      expired = GzaTest::IssueCertificate(trusted, "expired", leaf);
      untrusted = GzaTest::MakeTestCA(dir->Path(), "Unknown CA");
      emptyDir = dir->File("empty");
      GzaTest::RunCommand({"mkdir", "-p", emptyDir});
   }
   static void TearDownTestSuite() { delete dir; }

   // Checks one certificate against a store that holds the trusted authority alone. The overrides
   // are local objects, so they stay in force until the call in the return statement has finished
   // and end with the function.
   uint64_t Check(const std::string &pemFile)
   {
      GzaTest::ScopedEnv file("SSL_CERT_FILE", trusted.caFile);
      GzaTest::ScopedEnv certDir("SSL_CERT_DIR", emptyDir);
      std::vector<uint8_t> der = SSLTest::DerOf(pemFile);
      return SSLSystemVerifyDERCert(der.data(), static_cast<uint32_t>(der.size()), nullptr);
   }

   static GzaTest::TempDir *dir;
   static GzaTest::TestCA trusted;
   static GzaTest::TestCA untrusted;
   static GzaTest::TestCertificate good;
   static GzaTest::TestCertificate expired;
   static std::string emptyDir;
};

GzaTest::TempDir *SSLSystemVerifyTest::dir;
GzaTest::TestCA SSLSystemVerifyTest::trusted;
GzaTest::TestCA SSLSystemVerifyTest::untrusted;
GzaTest::TestCertificate SSLSystemVerifyTest::good;
GzaTest::TestCertificate SSLSystemVerifyTest::expired;
std::string SSLSystemVerifyTest::emptyDir;

TEST_F(SSLSystemVerifyTest, ChainsAgainstTheStoreNamedBySslCertFile)
{
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(Check(good.certFile), 0u);
   // An expired end certificate is reported at both levels, as bit 2 for the chain and bit 22 for
   // the certificate itself, which together make 0x400004.
   EXPECT_EQ(Check(expired.certFile), Bit(2) | Bit(22));
   /* A root nobody trusts, presented as the server certificate itself. */
   EXPECT_EQ(Check(untrusted.caFile), Bit(7) | Bit(27));
}

TEST_F(SSLSystemVerifyTest, IssuerOutsideTheStoreIsAnIncompleteChain)
{
   // This authority is made for the test and not named in the environment, so the check has no way
   // to find the leaf's issuer.
   GzaTest::TestCA stranger = GzaTest::MakeTestCA(dir->Path(), "Stranger CA");
   GzaTest::TestCertificate leaf = GzaTest::IssueCertificate(stranger, "leaf", GzaTest::LeafSpec());
   Pendrix::Service::ScopedLogCapture capture;

   EXPECT_EQ(Check(leaf.certFile), Bit(31));
   std::vector<std::string> lines = capture->GetLines();
   // A partial chain has a problem bit at chain level, 31, but none for the end certificate. There
   // the status 0x10000 is left over, and this line logs it.
   EXPECT_NE(std::find(lines.begin(), lines.end(),
                       "SSLSystemVerifyDERCert: Remaining certErrors: 0x10000"),
             lines.end());
}

/*
 * The store is kept between checks: a trust file replaced or removed under the same name must
 * still apply to the next check, and a file named anew by SSL_CERT_FILE too.
 */
TEST_F(SSLSystemVerifyTest, ChangedTrustFileAppliesToTheNextCheck)
{
   Pendrix::Service::ScopedLogCapture capture;
   const std::string store = dir->File("replaced-store.pem");
   // The new content is copied beside the store and then renamed over it, so the path changes from
   // one complete file to another in a single step. An ASSERT in the lambda leaves the lambda
   // alone, not the test.
   auto replace = [&](const std::string &from) {
      const std::string next = store + ".new";
      GzaTest::RunCommand({"cp", from, next});
      ASSERT_EQ(rename(next.c_str(), store.c_str()), 0);
   };
   std::vector<uint8_t> der = SSLTest::DerOf(good.certFile);
   auto check = [&](const std::string &file) {
      GzaTest::ScopedEnv named("SSL_CERT_FILE", file);
      GzaTest::ScopedEnv certDir("SSL_CERT_DIR", emptyDir);
      return SSLSystemVerifyDERCert(der.data(), static_cast<uint32_t>(der.size()), nullptr);
   };

   replace(trusted.caFile);
   EXPECT_EQ(check(store), 0u);
   // The repeated check with nothing changed covers the kept store; the replacements that follow
   // cover its renewal.
   EXPECT_EQ(check(store), 0u);
   replace(untrusted.caFile);
   EXPECT_EQ(check(store), Bit(31));
   replace(trusted.caFile);
   EXPECT_EQ(check(store), 0u);
   ASSERT_EQ(remove(store.c_str()), 0);
   // A trust file that is gone counts as a store without authorities. The result is an incomplete
   // chain, not the earlier success from the kept store and not a failed check.
   EXPECT_EQ(check(store), Bit(31));
   EXPECT_EQ(check(untrusted.caFile), Bit(31));
   EXPECT_EQ(check(trusted.caFile), 0u);
}

TEST_F(SSLSystemVerifyTest, UnreadableCertificateIsACheckError)
{
   Pendrix::Service::ScopedLogCapture capture;
   const uint8_t garbage[] = {0x30, 0x03, 0x01, 0x02, 0x03};
   // Bytes that do not parse and an absent certificate give the same single bit. The exact
   // comparison also shows that no chain problem is reported for input that never became a
   // certificate.
   EXPECT_EQ(SSLSystemVerifyDERCert(garbage, sizeof garbage, nullptr), Bit(35));
   EXPECT_EQ(SSLSystemVerifyDERCert(nullptr, 0, nullptr), Bit(35));
}

} // namespace
