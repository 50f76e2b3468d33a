/*
 * Peer certificate verification of client TLS connections.
 *
 * A server certificate is accepted when its thumbprint equals the one the caller expected, or
 * when its chain is trusted and it names the host that was dialled. The chain counts as
 * trusted when OpenSSL's own chain check saw no error or the system trust store (the OpenSSL
 * default verify paths, see sslSysVerify.h) accepts it, and the certificate is X.509 version 3
 * and allowed for server authentication. The caller describes what it expects in an
 * SSLVerifyParam and reads back why a certificate was refused: a problem text of bullet lines
 * and a mask of problem bits.
 *
 * The decision runs inside OpenSSL's verify callback, once per certificate and once per error;
 * the first call of a handshake evaluates the server certificate, every call re-decides. A
 * refusal fails the handshake; nothing lets a connection go on after one.
 *
 * Revocation is not checked. A record that asks for it gets a warning saying so; a record that
 * requires revocation information (CRL required) can then never satisfy the chain rule and
 * carries problem bit 28, so only a matching thumbprint accepts such a peer.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct ssl_st;
typedef struct ssl_st SSL;
struct x509_st;
typedef struct x509_st X509;
struct x509_store_st;
typedef struct x509_store_st X509_STORE;
struct x509_store_ctx_st;
typedef struct x509_store_ctx_st X509_STORE_CTX;
struct evp_md_st;
typedef struct evp_md_st EVP_MD;

#define SSL_VERIFY_HOST_NAME_SIZE 512
#define SSL_VERIFY_THUMBPRINT_SIZE 192
#define SSL_VERIFY_PROBLEM_TEXT_SIZE 512

/* Digests of a computed thumbprint, chosen by the length of the expected one. */
enum SSLDigestType {
   SSL_DIGEST_SHA1 = 0,
   SSL_DIGEST_SHA224 = 1,
   SSL_DIGEST_SHA256 = 2,
   SSL_DIGEST_SHA384 = 3,
   SSL_DIGEST_SHA512 = 4,
};

/* Values of SSLVerifyParam.verificationMode. */
enum SSLVerificationMode {
   SSL_VERIFY_MODE_FULL = 0,
   SSL_VERIFY_MODE_THUMBPRINT_ONLY = 2,
};

/* Values of SSLVerifyParam.result. */
enum SSLVerifyResult {
   SSL_VERIFY_RESULT_NONE = 0,
   SSL_VERIFY_RESULT_EVALUATED = 1,
   SSL_VERIFY_RESULT_THUMBPRINT_MATCHED = 4,
   SSL_VERIFY_RESULT_CHAIN_TRUSTED = 5,
};

/* Values of SSLVerifyParam.crlMode. */
enum SSLCrlMode {
   SSL_CRL_MODE_UNSET = 0,
   SSL_CRL_MODE_OFF = 1,
   SSL_CRL_MODE_LENIENT = 2,
   SSL_CRL_MODE_STRICT = 3,
};

/* Bits of SSLVerifyParam.state: the evaluation's own progress. */
enum SSLVerifyState : uint32_t {
   SSL_VERIFY_STATE_CHAIN_CLEAN = 0x01,     /* no OpenSSL chain error seen yet */
   SSL_VERIFY_STATE_STORE_TRUSTED = 0x02,   /* the system trust store accepted the chain */
   SSL_VERIFY_STATE_HOST_MATCHED = 0x04,
   SSL_VERIFY_STATE_THUMBPRINT_MATCHED = 0x08,
   SSL_VERIFY_STATE_VERSION_OK = 0x10,      /* X.509 version 3 or later */
   SSL_VERIFY_STATE_USAGE_OK = 0x20,        /* allowed for server authentication */
   SSL_VERIFY_STATE_EVALUATED = 0x40,
};

/*
 * What a client connection expects of its peer, and what the evaluation found. Callers
 * zero-fill it, then set the inputs.
 */
struct SSLVerifyParam {
   /* inputs */
   char hostName[SSL_VERIFY_HOST_NAME_SIZE];              /* name or IP literal; "" no check */
   char expectedThumbprint[SSL_VERIFY_THUMBPRINT_SIZE];   /* "AB:CD:..", either case; "" none */
   char **trustList;        /* PEM texts the connection trusts instead of the system store */
   int32_t trustListCount;
   uint8_t checkRevocation;
   uint8_t crlRequired;     /* from "ssl.crl.required" when revocation checking is asked */
   uint32_t crlMode;        /* SSLCrlMode, from "ssl.crl.mode" likewise */
   uint32_t verificationMode; /* SSLVerificationMode */
   /* outputs */
   uint32_t digestType;     /* SSLDigestType of computedThumbprint */
   char computedThumbprint[SSL_VERIFY_THUMBPRINT_SIZE]; /* upper-case "%02X" pairs joined by ':' */
   uint8_t chainTrusted;
   uint32_t result;         /* SSLVerifyResult */
   uint8_t selfSigned;
   char problemText[SSL_VERIFY_PROBLEM_TEXT_SIZE];
   uint64_t problemBits;    /* SSL_PROBLEM_* bits */
   uint32_t state;          /* SSLVerifyState bits; cleared by the socket before a handshake */
};

/* A certificate's DER encoding with its SHA-1 thumbprint. */
struct SSLDERCert {
   uint32_t length;
   uint8_t *bytes; /* NULL when length is 0 */
   char thumbprint[SSL_VERIFY_THUMBPRINT_SIZE];
};

/* The problem bit numbers that verification itself adds. */
enum SSLProblemBit {
   SSL_PROBLEM_SELF_SIGNED = 0,
   SSL_PROBLEM_HOST_MISMATCH = 1,
   SSL_PROBLEM_CERT_NOT_TIME_VALID = 22,
   SSL_PROBLEM_CERT_REVOKED = 24,
   SSL_PROBLEM_CERT_BAD_SIGNATURE = 25,
   SSL_PROBLEM_CERT_BAD_USAGE = 26,
   SSL_PROBLEM_CERT_UNTRUSTED_ROOT = 27,
   SSL_PROBLEM_CERT_REVOCATION_UNKNOWN = 28,
   SSL_PROBLEM_CERT_CYCLIC = 29,
   SSL_PROBLEM_CERT_DISTRUSTED = 30,
   SSL_PROBLEM_CHECK_ERROR = 35,
   SSL_PROBLEM_WEAK_DIGEST = 37,
   SSL_PROBLEM_BAD_VERSION = 38,
   SSL_PROBLEM_NOT_SERVER_AUTH = 39,
   SSL_PROBLEM_UNHANDLED_CRITICAL = 40,
   SSL_PROBLEM_OTHER = 63,
};

/* The mask of one problem bit. */
constexpr uint64_t SSLProblemMask(int bit) { return uint64_t{1} << bit; }

extern "C" {
/* The text of a problem bit, or NULL for a bit without a text of its own. */
const char *SSLProblemText(int bit);

/* The problem bit mask for an OpenSSL chain error (X509_V_ERR_*). */
uint64_t SSLErrorToProblemBit(int x509Error);

/*
 * Appends "\n\n* text" (the heading first when the problem text is empty), cutting so that the
 * problem text never exceeds 511 characters, and ORs the bit mask into the problem bits.
 */
void SSLAddVerifyProblem(SSLVerifyParam *record, const char *text, uint64_t bitMask);

/* The verify callback of verifying connections. */
int SSLVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx);

/* The decision for one callback; true accepts. */
bool SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *record);

/*
 * The certificate's thumbprint with the digest named ("sha1", "sha256" ...) as upper-case hex
 * pairs joined by ':', the rest of the buffer zero-filled; false when the digest is unknown
 * or cannot be computed.
 */
bool SSL_GetCertThumbprint(X509 *cert, const char *digestName, char *out, size_t size);

/*
 * The thumbprint with the digest that the length of the expected text implies, and that
 * digest's type; false when the thumbprint cannot be made.
 */
bool SSLThumbprintForExpected(X509 *cert, const char *expected, char *out, size_t size,
                              SSLDigestType *type);

/*
 * Test hook: the function that makes certificate digests, in place of X509_digest (same
 * contract: 1 on success). NULL restores OpenSSL's.
 */
typedef int (*SSLCertDigestFn)(const X509 *cert, const EVP_MD *md, unsigned char *digest,
                               unsigned int *length);
void SSL_SetCertDigestForTest(SSLCertDigestFn digest);

/* The DER record of a certificate, or NULL; released with SSL_FreeDERCert (NULL allowed). */
SSLDERCert *SSL_GetDERCert(X509 *cert);
void SSL_FreeDERCert(SSLDERCert *der);

/* The first certificate of the store context's chain, or NULL when there is no chain. */
X509 *SSLGetLeafCert(X509_STORE_CTX *storeCtx);

/* True when the certificate has no extended key usage or one that lists the NID. */
bool SSLCertAllowsUsage(X509 *cert, int nid);

/*
 * A new certificate store holding exactly the readable certificates of the PEM texts, or NULL
 * when a memory BIO cannot be made.
 */
X509_STORE *SSLAddCertListToStore(char *const *pemTexts, int32_t count);

/*
 * Applies the record to a new connection before its handshake: clears its state, gives the
 * connection its own trust store when the record has a trust list, applies the revocation
 * settings, attaches the record and switches peer verification on. Nothing here touches the
 * connection's context, which other connections share.
 */
void SSLApplyVerifyParam(SSL *ssl, SSLVerifyParam *record);

/* Detaches the record from the connection (after the handshake, successful or not). */
void SSLDetachVerifyParam(SSL *ssl);
}
