/*
 * The certificate problems a verification can report: their texts, the translation of
 * OpenSSL's chain errors into them, and the record's problem text.
 *
 * The texts are those the system trust store check writes for each bit; verification adds a
 * few bits under texts of its own (host name, version, usage).
 */
#include "ssl/sslVerify.h"

#include <cstring>

#include <openssl/x509_vfy.h>

namespace {

// Turns OpenSSL's verification error numbers into problem masks, gives the wording for a problem
// index, and builds up the readable list kept in a verification record. SSLErrorToProblemBit
// searches one constant table by error and SSLProblemText indexes another by bit, so neither keeps
// state of its own. SSLAddVerifyProblem takes wording and mask as separate arguments and does not
// check that they agree; pairing them is the caller's job. The record is the only data written
// here and no lock is taken around it, so calls on one record must not overlap.
const char kProblemHeading[] = "The remote host certificate has these problems:";
// Four characters, written before each problem's text; the leading blank line also separates the
// first problem from the heading.
const char kProblemBullet[] = "\n\n* ";
// Counts characters without the terminating NUL: the last byte of problemText stays reserved for
// it, so length plus room never goes past this limit.
constexpr size_t kProblemTextLimit = SSL_VERIFY_PROBLEM_TEXT_SIZE - 1;

/* Texts of bits 0 to 39; bit 40 has none, bit 63 is the catch-all. */
const char *const kProblemTexts[] = {
   /* 0 */ "The host's certificate is self-signed.",
   /* 1 */ "The host name used for the connection does not match the subject name on the host "
           "certificate.",
   /* 2 */ "A certificate in the host's chain is not time-valid.",
   /* 3 */ "Certificates in the host's certificate chain are not properly time-nested.",
   /* 4 */ "Trust for a certificate in the host's chain has been revoked.",
   /* 5 */ "A certificate in the host's chain does not have a valid signature.",
   /* 6 */ "A certificate in the host's chain is not valid in its proposed usage.",
   /* 7 */ "A certificate in the host's chain is based on an untrusted root.",
   /* 8 */ "A certificate in the host's chain has an unknown revocation status.",
   /* 9 */ "A cycle in the certificate chain of trust was detected.",
   /* 10 */ "A certificate in the host's chain is explicitly not trusted.",
   /* 11 */ "One of the certificates has an invalid extension.",
   /* 12 */ "The certificate or one of the certificates in the certificate chain has a policy "
            "constraints extension, and one of the issued certificates has a disallowed policy "
            "mapping extension or a missing required issuance policies extension.",
   /* 13 */ "The certificate or one of the certificates in the certificate chain has a basic "
            "constraints extension, and either the certificate cannot be used to issue other "
            "certificates, or the chain path length has been exceeded.",
   /* 14 */ "The certificate or one of the certificates in the certificate chain has an invalid "
            "name constraints extension.",
   /* 15 */ "The name constraints extension of the certificate or one of the certificates in the "
            "certificate chain contains unsupported fields. The minimum and maximum fields are "
            "not supported. Minimum must always be zero and maximum must always be absent.",
   /* 16 */ "The certificate or one of the certificates in the certificate chain has a name "
            "constraints extension and there is no name constraint for one of the name choices "
            "in the end certificate.",
   /* 17 */ "The certificate or one of the certificates in the certificate chain has a name "
            "constraints extension, and a permitted name constraint is missing for one of the "
            "name choices in the end certificate.",
   /* 18 */ "The certificate or one of the certificates in the certificate chain has a name "
            "constraints extension, and there is a name choice in the end certificate that is "
            "explicitly excluded.",
   /* 19 */ "The certificate or one of the certificates in the certificate chain has an offline "
            "or stale revocation status.",
   /* 20 */ "The end certificate has no resultant issuance policies, and there is an issuing "
            "certification authority certificate that has a policy constraints extension "
            "requiring it.",
   /* 21 */ "The certificate does not support a critical extension.",
   /* 22 */ "The certificate is not time-valid.",
   /* 23 */ "The certificate is not properly time-nested.",
   /* 24 */ "Trust for the certificate has been revoked.",
   /* 25 */ "The certificate has no valid signature.",
   /* 26 */ "The certificate is invalid for its proposed usage.",
   /* 27 */ "The certificate is based on an untrusted root.",
   /* 28 */ "The revocation status of the certificate is unknown.",
   /* 29 */ "The certificate is part of a cycle in its chain of trust.",
   /* 30 */ "The certificate is explicitly not trusted.",
   /* 31 */ "The host certificate chain is incomplete.",
   /* 32 */ "A certificate trust list used to create this chain was not time-valid.",
   /* 33 */ "A certificate trust list used to create this chain did not have a valid signature.",
   /* 34 */ "A certificate trust list used to create this chain is not valid for this usage.",
   /* 35 */ "There was an error when trying to check the server's SSL certificate.",
   /* 36 */ "The length of the certificate key is too short.",
   /* 37 */ "The certificate uses an unsafe digest algorithm.",
   /* 38 */ "The certificate version is invalid.",
   /* 39 */ "This certificate's extended key usage extension does not allow it to be used for "
            "server authentication.",
};

// Kept outside the table because that is indexed directly by bit; a row for bit 63 would need
// filler entries for 40 to 62.
const char kOtherProblemText[] = "Other certificate trust error.";

/* OpenSSL chain errors by the problem bit they raise; errors not listed raise bit 63. */
struct ErrorBitRow {
   // An X509_V_ERR_* value, the key of the search; no error has two rows, so the order of rows
   // does not affect the result.
   int x509Error;
   // A bit index, not a mask; SSLErrorToProblemBit passes it through SSLProblemMask.
   int bit;
};

// Many errors share one bit, so the translation cannot be reversed: an expired certificate and an
// expired CRL both come out as SSL_PROBLEM_CERT_NOT_TIME_VALID. Code that needs the exact cause
// must keep the OpenSSL error itself.
const ErrorBitRow kErrorBits[] = {
   {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, SSL_PROBLEM_SELF_SIGNED},

   {X509_V_ERR_CERT_NOT_YET_VALID, SSL_PROBLEM_CERT_NOT_TIME_VALID},
   {X509_V_ERR_CERT_HAS_EXPIRED, SSL_PROBLEM_CERT_NOT_TIME_VALID},
   {X509_V_ERR_CRL_NOT_YET_VALID, SSL_PROBLEM_CERT_NOT_TIME_VALID},
   {X509_V_ERR_CRL_HAS_EXPIRED, SSL_PROBLEM_CERT_NOT_TIME_VALID},

   {X509_V_ERR_CERT_REVOKED, SSL_PROBLEM_CERT_REVOKED},

   {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_CERT_SIGNATURE_FAILURE, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_CRL_SIGNATURE_FAILURE, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_CERT_CHAIN_TOO_LONG, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, SSL_PROBLEM_CERT_BAD_SIGNATURE},
   {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, SSL_PROBLEM_CERT_BAD_SIGNATURE},

   {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_INVALID_CA, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_INVALID_PURPOSE, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_SUBJECT_ISSUER_MISMATCH, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_AKID_SKID_MISMATCH, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_INVALID_NON_CA, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, SSL_PROBLEM_CERT_BAD_USAGE},
   {X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED, SSL_PROBLEM_CERT_BAD_USAGE},

   {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, SSL_PROBLEM_CERT_UNTRUSTED_ROOT},
   {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, SSL_PROBLEM_CERT_UNTRUSTED_ROOT},
   {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, SSL_PROBLEM_CERT_UNTRUSTED_ROOT},

   {X509_V_ERR_UNABLE_TO_GET_CRL, SSL_PROBLEM_CERT_REVOCATION_UNKNOWN},
   {X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE, SSL_PROBLEM_CERT_REVOCATION_UNKNOWN},
   {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, SSL_PROBLEM_CERT_REVOCATION_UNKNOWN},

   {X509_V_ERR_PATH_LENGTH_EXCEEDED, SSL_PROBLEM_CERT_CYCLIC},

   {X509_V_ERR_CERT_UNTRUSTED, SSL_PROBLEM_CERT_DISTRUSTED},
   {X509_V_ERR_CERT_REJECTED, SSL_PROBLEM_CERT_DISTRUSTED},

   {X509_V_ERR_OUT_OF_MEM, SSL_PROBLEM_CHECK_ERROR},
   {X509_V_ERR_APPLICATION_VERIFICATION, SSL_PROBLEM_CHECK_ERROR},

   {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, SSL_PROBLEM_UNHANDLED_CRITICAL},
   {X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION, SSL_PROBLEM_UNHANDLED_CRITICAL},
};

/* Appends at most room characters of text; returns the characters appended. */
size_t
AppendBounded(char *buffer, size_t length, const char *text, size_t room)
{
   // Text longer than room is cut without notice, and the return value is the count after the cut,
   // so callers can add it to their length directly.
   size_t n = strnlen(text, room);

   memcpy(buffer + length, text, n);
   // Lands at most at index length + room, so the buffer needs one byte more than that sum;
   // kProblemTextLimit provides it.
   buffer[length + n] = '\0';
   return n;
}

} // namespace

extern "C" {

// Takes an index, not a mask, and returns a string literal that must not be freed. Bits 40 to 62,
// negative values and anything above 63 give NULL, so callers have to test the result before
// printing it.
const char *
SSLProblemText(int bit)
{
   // The sign is tested before the cast, since a negative int would turn into a huge size_t.
   if (bit >= 0 && static_cast<size_t>(bit) < sizeof kProblemTexts / sizeof kProblemTexts[0]) {
      return kProblemTexts[bit];
   }
   return bit == SSL_PROBLEM_OTHER ? kOtherProblemText : nullptr;
}

// Despite the name, the result is a mask ready to be ORed into problemBits, and 0 means no
// problem.
uint64_t
SSLErrorToProblemBit(int x509Error)
{
   // Has to come before the search: X509_V_OK has no row and would otherwise be reported as the
   // catch-all problem.
   if (x509Error == X509_V_OK) {
      return 0;
   }
   for (const ErrorBitRow &row : kErrorBits) {
      if (row.x509Error == x509Error) {
         return SSLProblemMask(row.bit);
      }
   }
   // An error that is missing from the table, such as one added by a newer OpenSSL, still counts
   // as a problem instead of passing as success.
   return SSLProblemMask(SSL_PROBLEM_OTHER);
}

// The text must not be NULL, and problemText must start out as an empty string before the first
// call. Nothing looks for duplicates: adding the same problem twice lists it twice, while its bit
// is simply set again.
void
SSLAddVerifyProblem(SSLVerifyParam *record, const char *text, uint64_t bitMask)
{
   char *problems = record->problemText;
   // The existing text is measured on every call, as the record stores no length. The bound keeps
   // the scan inside the buffer, and a full buffer gives room 0, so nothing more is appended.
   size_t length = strnlen(problems, kProblemTextLimit);
   size_t room = kProblemTextLimit - length;

   // Only an empty record gets the heading. With enough room, a first self-signed problem takes 47
   // characters of heading, 4 of bullet and 38 of text, 89 in all; the next call finds length 89
   // and goes straight to its bullet.
   if (length == 0) {
      length += AppendBounded(problems, length, kProblemHeading, room);
      room = kProblemTextLimit - length;
   }
   // The bullet goes in whole or not at all, because more than its four characters must be free.
   if (room > strlen(kProblemBullet)) {
      length += AppendBounded(problems, length, kProblemBullet, room);
      room = kProblemTextLimit - length;
   }
   // The problem's own text, unlike the bullet, may be cut to fit what is left.
   if (room > 1) {
      AppendBounded(problems, length, text, room);
   }
   // Set even when the text was cut or left out, so problemBits is the complete account and code
   // should decide by it, not by the text.
   record->problemBits |= bitMask;
}

} // extern "C"
