/*
 * Problem texts, the translation of OpenSSL chain errors, and the bounded problem text.
 */
#include "ssl/sslVerify.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cstring>
#include <string>

namespace {

// The shift is done in 64 bits because the tests go up to bit 63, which would overflow an int.
constexpr uint64_t Bit(int n) { return uint64_t{1} << n; }

// Several errors share a bit: an expired certificate and a CRL that is not yet valid both raise
// bit 22. Errors without a bit of their own, such as a host name mismatch, fall to bit 63.
TEST(SSLErrorToProblemBit, ChainErrorsRaiseTheirBits)
{
   struct Case {
      int error;
      int bit;
   };
   const Case cases[] = {
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, 0},
      {X509_V_ERR_CERT_HAS_EXPIRED, 22},
      {X509_V_ERR_CRL_NOT_YET_VALID, 22},
      {X509_V_ERR_CERT_REVOKED, 24},
      {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, 25},
      {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, 25},
      {X509_V_ERR_INVALID_PURPOSE, 26},
      {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, 26},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, 27},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, 27},
      {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, 28},
      {X509_V_ERR_PATH_LENGTH_EXCEEDED, 29},
      {X509_V_ERR_CERT_REJECTED, 30},
      {X509_V_ERR_OUT_OF_MEM, 35},
      {X509_V_ERR_APPLICATION_VERIFICATION, 35},
      {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, 40},
      {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, 40},
      {X509_V_ERR_UNSPECIFIED, 63},
      {X509_V_ERR_HOSTNAME_MISMATCH, 63},
      {X509_V_ERR_CA_MD_TOO_WEAK, 63},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(SSLErrorToProblemBit(c.error), Bit(c.bit)) << "error " << c.error;
   }
   // Success must give no bit at all, not the catch-all.
   EXPECT_EQ(SSLErrorToProblemBit(X509_V_OK), 0u);
}

TEST(SSLProblemText, EveryBitUpTo39HasATextAnd63IsTheCatchAll)
{
   for (int bit = 0; bit < 40; bit++) {
      ASSERT_NE(SSLProblemText(bit), nullptr) << bit;
   }
   EXPECT_STREQ(SSLProblemText(0), "The host's certificate is self-signed.");
   EXPECT_STREQ(SSLProblemText(28), "The revocation status of the certificate is unknown.");
   // Bit 40 is raised for unhandled critical extensions yet has no text, so callers must expect
   // null for it.
   EXPECT_EQ(SSLProblemText(40), nullptr);
   EXPECT_EQ(SSLProblemText(62), nullptr);
   EXPECT_STREQ(SSLProblemText(63), "Other certificate trust error.");
}

TEST(SSLAddVerifyProblem, BulletsUnderOneHeadingCutAt511Characters)
{
   SSLVerifyParam record;
   // Zeroing gives an empty text and no bits, the state from which the first problem writes the
   // heading.
   memset(&record, 0, sizeof record);

   SSLAddVerifyProblem(&record, "first", Bit(1));
   SSLAddVerifyProblem(&record, "second", Bit(38));
   EXPECT_STREQ(record.problemText,
                "The remote host certificate has these problems:\n\n* first\n\n* second");
   EXPECT_EQ(record.problemBits, Bit(1) | Bit(38));

   std::string longText(100, 'x');
   // The text so far has 66 characters and each round adds 104: a blank line, the bullet and 100
   // letters. Four rounds reach 482, so the fifth is cut after 29 characters and the remaining
   // ones add nothing but their bit.
   for (int i = 0; i < 10; i++) {
      SSLAddVerifyProblem(&record, longText.c_str(), Bit(63));
   }
   EXPECT_EQ(strlen(record.problemText), 511u);
   EXPECT_EQ(record.problemBits, Bit(1) | Bit(38) | Bit(63));

   /* Once full, only the bits grow. */
   SSLAddVerifyProblem(&record, "more", Bit(2));
   EXPECT_EQ(strlen(record.problemText), 511u);
   EXPECT_NE(record.problemBits & Bit(2), 0u);
}

} // namespace
