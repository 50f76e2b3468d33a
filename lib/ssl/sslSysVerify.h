/*
 * The system trust store's opinion of a server certificate chain.
 *
 * When a verification record carries no trust list of its own, verification also asks the
 * system store whether it trusts the server's chain. The system store is OpenSSL's default
 * verify paths, which honour the variables SSL_CERT_FILE and SSL_CERT_DIR; the intermediates
 * the server sent are offered as untrusted helpers. The check reports in the trust-status
 * bits of a certificate chain engine (CERT_TRUST_*): one status for the whole chain (the OR of
 * every certificate's) and one for the end certificate. The translation of those bits into
 * problem bits is a pure function (SSLSysProblemMap): the same status bit means "a certificate
 * in the host's chain" for the chain and "the certificate" for the end certificate.
 *
 * A mask of 0 means the store found no error. Every failure of the check itself is problem
 * bit 35, never a stop, and never 0: an error the translation does not know cannot pass as
 * trust.
 */
#pragma once

#include <cstdint>

#include "ssl/sslVerify.h"

struct stack_st_X509;

/* Trust-status bits of the chain engine. */
enum SSLTrustStatus : uint32_t {
   CERT_TRUST_IS_NOT_TIME_VALID = 0x1,
   CERT_TRUST_IS_NOT_TIME_NESTED = 0x2,
   CERT_TRUST_IS_REVOKED = 0x4,
   CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8,
   CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10,
   CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20,
   CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40,
   CERT_TRUST_IS_CYCLIC = 0x80,
   CERT_TRUST_INVALID_EXTENSION = 0x100,
   CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x200,
   CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400,
   CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800,
   CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000,
   CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x2000,
   CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000,
   CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000,
   CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000,
   CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x20000,
   CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x40000,
   CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x80000,
   CERT_TRUST_HAS_WEAK_SIGNATURE = 0x100000,
   CERT_TRUST_IS_OFFLINE_REVOCATION = 0x1000000,
   CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x2000000,
   CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x4000000,
   CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x8000000,
};

/* Which column of the translation a status belongs to. */
enum SSLTrustLevel {
   SSL_TRUST_LEVEL_CHAIN = 0,
   SSL_TRUST_LEVEL_END_CERT = 1,
};

extern "C" {
/*
 * The problem bits for a trust status at a level; the bits without a translation at that
 * level are left in *remaining (which may be NULL).
 */
uint64_t SSLSysProblemMap(uint32_t status, SSLTrustLevel level, uint32_t *remaining);

/*
 * The trust-status bits that an OpenSSL verification error stands for; 0 for an error that
 * has no counterpart.
 */
uint32_t SSLTrustStatusFromX509Error(int x509Error);

/* Adds a problem for every bit of the mask, in rising order ("Other ..." for bits 40 to 63). */
void SSLAddSystemProblems(SSLVerifyParam *record, uint64_t mask);

/*
 * Checks the certificate (DER) against the system store with the untrusted helpers (may be
 * NULL); the problem mask.
 */
uint64_t SSLSystemVerifyDERCert(const uint8_t *der, uint32_t length,
                                struct stack_st_X509 *additional);

/*
 * Checks the handshake's server certificate with the intermediates the server sent; with a
 * record, writes a problem for every bit found. The problem mask.
 */
uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLVerifyParam *record);
}
