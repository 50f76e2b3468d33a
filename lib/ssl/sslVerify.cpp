/*
 * Peer certificate verification: the verify callback, its decision, thumbprints, and the
 * per-connection trust and revocation settings.
 *
 * A connection's trust list and revocation hook live on a certificate store of the connection
 * itself (OpenSSL's per-connection verify store), never on the context: the default context
 * is shared by every connection of the process, and one peer's trust list must not decide
 * another's.
 *
 * The verify callback runs only during a handshake that this layer started with a record
 * attached. Renegotiation is refused by every context (ssl.cpp), so OpenSSL never calls back
 * after the record was detached; should it ever call without one, the certificate is refused
 * rather than the process stopped.
 */
#include "ssl/sslVerify.h"

#include <strings.h>

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "ssl/sslInt.h"
#include "ssl/sslSysVerify.h"
#include "user/preference.h"

namespace {

constexpr char kCrlRequiredPref[] = "ssl.crl.required";
constexpr char kCrlModePref[] = "ssl.crl.mode";

/* The digest function of a test in place of OpenSSL's, or NULL. */
std::atomic<SSLCertDigestFn> gCertDigestForTest{nullptr};

/* The digest implied by the length of an expected thumbprint (3 characters per byte). */
struct DigestByLength {
   // Size of the thumbprint text with its NUL: n bytes give 2n hex digits, n-1 colons and the NUL,
   // so 3n. SHA-256 has 32 bytes and its row says 96. The text must therefore carry its separators
   // to be recognised.
   size_t textSizeWithNul;
   const char *name;
   SSLDigestType type;
};

// SHA-1 has no row: its size would be 60, and SSLThumbprintForExpected falls back to it for
// whatever size is not listed here.
const DigestByLength kDigestsByLength[] = {
   {84, "sha224", SSL_DIGEST_SHA224},
   {96, "sha256", SSL_DIGEST_SHA256},
   {144, "sha384", SSL_DIGEST_SHA384},
   {192, "sha512", SSL_DIGEST_SHA512},
};

// Gives ASN1_OBJECT_free the void pointer signature that OPENSSL_sk_pop_free calls for the
// elements of a stack.
void
FreeAsn1Object(void *object)
{
   SSLWrapper::ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(object));
}

/* The record attached to the connection of a store context, or NULL (with a warning). */
SSLVerifyParam *
RecordOfStoreCtx(X509_STORE_CTX *storeCtx, const char *caller)
{
   // The way to the record has two steps: OpenSSL keeps the SSL in the store context's ex data,
   // and SSLApplyVerifyParam put the record in the SSL's ex data. Either step may yield NULL, and
   // both cases end in the same refusal.
   auto *ssl = static_cast<SSL *>(SSLWrapper::X509_STORE_CTX_get_ex_data(
      storeCtx, SSLWrapper::SSL_get_ex_data_X509_STORE_CTX_idx()));
   auto *record = ssl != nullptr ? static_cast<SSLVerifyParam *>(SSLWrapper::SSL_get_ex_data(
                                      ssl, SSLVerifyExDataIndex()))
                                 : nullptr;

   if (record == nullptr) {
      Warning("%s: certificate check without a verification record; refused.\n", caller);
   }
   return record;
}

/*
 * The revocation hook of a connection's own store. Revocation is not checked (the connection
 * warned about it at set-up); the hook only makes sure the check belongs to a handshake of
 * ours, and refuses otherwise.
 */
int
SSLVerifyCertRevocation(X509_STORE_CTX *storeCtx)
{
   return RecordOfStoreCtx(storeCtx, "SSLVerifyCertRevocation") != nullptr ? 1 : 0;
}

bool
HostMatches(X509 *cert, const char *host)
{
   // The read is bounded by the field's size, so a name that fills the field without a NUL is
   // never read past its end.
   size_t length = strnlen(host, SSL_VERIFY_HOST_NAME_SIZE);

   if (length == SSL_VERIFY_HOST_NAME_SIZE) {
      return false; /* not a terminated name: it names no host */
   }
   // The text is tried as a DNS name first and then as an IP address. Both calls return negative
   // values for errors, such as text that is no IP address, so only a result above 0 is a match; a
   // plain truth test would take an error for one.
   return SSLWrapper::X509_check_host(cert, host, length, 0, nullptr) > 0 ||
          SSLWrapper::X509_check_ip_asc(cert, host, 0) > 0;
}

/* The one evaluation of the server certificate at the first callback of a handshake. */
void
EvaluateServerCertificate(X509_STORE_CTX *storeCtx, SSLVerifyParam *record)
{
   // Set before anything can fail, so that the early returns below are final too: later callbacks
   // of the handshake skip the evaluation. Those returns leave the match, version and usage bits
   // unset, and SSL_VerifyCbHelper then refuses in either verification mode.
   record->state |= SSL_VERIFY_STATE_EVALUATED;
   record->chainTrusted = 0;
   record->result = SSL_VERIFY_RESULT_EVALUATED;
   record->problemText[0] = '\0';
   record->problemBits = 0;

   X509 *cert = SSLGetLeafCert(storeCtx);
   if (cert == nullptr) {
      SSLAddVerifyProblem(record, SSLProblemText(SSL_PROBLEM_CHECK_ERROR),
                          SSLProblemMask(SSL_PROBLEM_CHECK_ERROR));
      return;
   }
   SSLDigestType digestType = SSL_DIGEST_SHA1;
   // The expected text picks the digest, so that both thumbprints are of the same kind when they
   // are compared below. With no expected thumbprint the computed one is SHA-1 and serves for
   // reporting.
   bool haveThumbprint =
      SSLThumbprintForExpected(cert, record->expectedThumbprint, record->computedThumbprint,
                               sizeof record->computedThumbprint, &digestType);
   record->digestType = digestType;
   if (!haveThumbprint) {
      /* Without its thumbprint the certificate can be neither matched nor reported: refused. */
      SSLAddVerifyProblem(record, SSLProblemText(SSL_PROBLEM_CHECK_ERROR),
                          SSLProblemMask(SSL_PROBLEM_CHECK_ERROR));
      return;
   }
   // Compares the two names only; the signature plays no part in this flag.
   record->selfSigned = SSLWrapper::X509_NAME_cmp(SSLWrapper::X509_get_subject_name(cert),
                                                  SSLWrapper::X509_get_issuer_name(cert)) == 0;

   // A record with its own trust list never asks the system store. Otherwise a mask of 0 sets the
   // bit that can stand in for a clean chain later, while a nonzero mask has already had its
   // problems written to the record by the call.
   if (record->trustList == nullptr && SSLVerifyCertAgainstExternalStore(storeCtx, record) == 0) {
      record->state |= SSL_VERIFY_STATE_STORE_TRUSTED;
   }
   if (record->hostName[0] != '\0') {
      if (HostMatches(cert, record->hostName)) {
         record->state |= SSL_VERIFY_STATE_HOST_MATCHED;
      } else {
         SSLAddVerifyProblem(record, "Host name does not match the subject name(s) in certificate.",
                             SSLProblemMask(SSL_PROBLEM_HOST_MISMATCH));
      }
   }
   // The empty check keeps a record without an expected thumbprint from ever counting as matched.
   // Case is ignored because the computed text uses upper-case digits while the expected one may
   // not.
   if (record->expectedThumbprint[0] != '\0' &&
       strncasecmp(record->computedThumbprint, record->expectedThumbprint,
                   SSL_VERIFY_THUMBPRINT_SIZE) == 0) {
      record->state |= SSL_VERIFY_STATE_THUMBPRINT_MATCHED;
   }
   // Only a starting value: SSL_VerifyCbHelper clears it at the first OpenSSL error, which may
   // already be pending in this same callback.
   record->state |= SSL_VERIFY_STATE_CHAIN_CLEAN;

   // The encoded version counts from zero: a version 1 certificate gives 0, and X509_VERSION_3 is
   // 2.
   if (SSLWrapper::X509_get_version(cert) < X509_VERSION_3) {
      SSLAddVerifyProblem(record, "Certificate with insecure version less than 3",
                          SSLProblemMask(SSL_PROBLEM_BAD_VERSION));
   } else {
      record->state |= SSL_VERIFY_STATE_VERSION_OK;
   }
   // In thumbprint-only mode the usage is not examined, since the decision there rests on the
   // thumbprint alone.
   if (record->verificationMode == SSL_VERIFY_MODE_THUMBPRINT_ONLY ||
       SSLCertAllowsUsage(cert, NID_server_auth)) {
      record->state |= SSL_VERIFY_STATE_USAGE_OK;
   } else {
      SSLAddVerifyProblem(record, "Invalid certificate usage. Non server auth key usage.",
                          SSLProblemMask(SSL_PROBLEM_NOT_SERVER_AUTH));
   }
   /* Revocation is never checked, so a peer that must prove its status cannot. */
   if (record->crlRequired) {
      SSLAddVerifyProblem(record, SSLProblemText(SSL_PROBLEM_CERT_REVOCATION_UNKNOWN),
                          SSLProblemMask(SSL_PROBLEM_CERT_REVOCATION_UNKNOWN));
   }
}

/* The revocation settings of a record that asks for revocation checking. */
void
ApplyRevocationSettings(SSLVerifyParam *record, X509_STORE *ownStore)
{
   Warning("SSL: revocation checking was requested; the revocation status of the peer "
           "certificate is not checked.\n");
   if (ownStore != nullptr) {
      SSLWrapper::X509_STORE_set_check_revocation(ownStore, SSLVerifyCertRevocation);
   }
   // An unset preference leaves the record's own value in place, while a set one overrides it in
   // both directions. The mode below follows the same pattern.
   if (!Preference_IsUnsetFmt("%s", kCrlRequiredPref)) {
      record->crlRequired = Preference_GetBoolFmt(false, "%s", kCrlRequiredPref) ? 1 : 0;
   }
   if (!Preference_IsUnsetFmt("%s", kCrlModePref)) {
      char *mode = Preference_GetStringFmt(nullptr, "%s", kCrlModePref);
      if (mode != nullptr && strcmp(mode, "off") == 0) {
         record->crlMode = SSL_CRL_MODE_OFF;
      } else if (mode != nullptr && strcmp(mode, "lenient") == 0) {
         record->crlMode = SSL_CRL_MODE_LENIENT;
      } else if (mode != nullptr && strcmp(mode, "strict") == 0) {
         record->crlMode = SSL_CRL_MODE_STRICT;
      } else {
         record->crlMode = SSL_CRL_MODE_UNSET;
      }
      Mem_Free(mode);
   }
   // Covers both a record that came without a mode and a preference text that is none of the three
   // known words: either ends as lenient.
   if (record->crlMode == SSL_CRL_MODE_UNSET) {
      record->crlMode = SSL_CRL_MODE_LENIENT;
   }
}

} // namespace

extern "C" {

// OpenSSL may call this several times in one handshake, for errors and for certificates that
// passed. Returning 0 ends the verification, so an acceptance at one call can still be undone by a
// later one. The null test must come first, because the helper dereferences the record.
int
SSLVerifyCallback(int preverifyOk, X509_STORE_CTX *storeCtx)
{
   (void)preverifyOk; /* the decision is ours alone */
   SSLVerifyParam *record = RecordOfStoreCtx(storeCtx, "SSLVerifyCallback");

   return record != nullptr && SSL_VerifyCbHelper(storeCtx, record) ? 1 : 0;
}

// Evaluates the certificate once, then takes the decision anew at each callback from the state
// bits. After the evaluation only SSL_VERIFY_STATE_CHAIN_CLEAN can change, so an acceptance by
// thumbprint or by the system store holds for the whole handshake, while one resting on a clean
// chain is lost when a later callback brings an error.
bool
SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *record)
{
   if ((record->state & SSL_VERIFY_STATE_EVALUATED) == 0) {
      EvaluateServerCertificate(storeCtx, record);
   }

   // Only the first OpenSSL error becomes a problem entry, since clearing the bit closes this
   // branch for the following callbacks.
   if (record->state & SSL_VERIFY_STATE_CHAIN_CLEAN) {
      int error = SSLWrapper::X509_STORE_CTX_get_error(storeCtx);
      if (error != X509_V_OK) {
         SSLAddVerifyProblem(record, SSLWrapper::X509_verify_cert_error_string(error),
                             SSLErrorToProblemBit(error));
         record->state &= ~static_cast<uint32_t>(SSL_VERIFY_STATE_CHAIN_CLEAN);
      }
   }

   uint32_t state = record->state;
   // Either source of trust is enough. If OpenSSL reports an unknown issuer but the system store
   // returned mask 0, the clean bit is gone and the store bit remains, so the chain still counts
   // as trusted, provided version and usage are fine and no revocation status is required.
   bool chainTrusted =
      (state & (SSL_VERIFY_STATE_CHAIN_CLEAN | SSL_VERIFY_STATE_STORE_TRUSTED)) != 0 &&
      (state & SSL_VERIFY_STATE_VERSION_OK) != 0 && (state & SSL_VERIFY_STATE_USAGE_OK) != 0 &&
      !record->crlRequired;
   bool thumbprintMatched = (state & SSL_VERIFY_STATE_THUMBPRINT_MATCHED) != 0;
   // Outside thumbprint-only mode a matching thumbprint is enough even if the host name or chain
   // failed. A trusted chain also needs the host match, so a record with an empty host name can be
   // accepted by thumbprint only.
   bool accept = record->verificationMode == SSL_VERIFY_MODE_THUMBPRINT_ONLY
                    ? thumbprintMatched
                    : thumbprintMatched ||
                         (chainTrusted && (state & SSL_VERIFY_STATE_HOST_MATCHED) != 0);

   record->chainTrusted = chainTrusted ? 1 : 0;
   record->result = SSL_VERIFY_RESULT_EVALUATED;
   // Errors left in the thread's queue by the checks would otherwise be taken by a later
   // SSL_get_error for a failure of the connection.
   SSLWrapper::ERR_clear_error();

   if (!accept) {
      return false;
   }
   // An accepted certificate reports no problems, even if some were gathered on the way. When both
   // grounds hold, the thumbprint is the one reported.
   record->problemText[0] = '\0';
   record->problemBits = 0;
   record->result = thumbprintMatched ? SSL_VERIFY_RESULT_THUMBPRINT_MATCHED
                                      : SSL_VERIFY_RESULT_CHAIN_TRUSTED;
   return true;
}

// Writes the digest as upper-case hex pairs joined by colons. The output is emptied first, so a
// failure leaves an empty string; size must therefore be at least 1.
bool
SSL_GetCertThumbprint(X509 *cert, const char *digestName, char *out, size_t size)
{
   out[0] = '\0';

   const EVP_MD *md = SSLWrapper::EVP_get_digestbyname(digestName);
   if (md == nullptr) {
      Log("SSL Error(%ld): EVP_get_digestbyname failed for %s\n",
          static_cast<long>(SSLWrapper::ERR_get_error()), digestName);
      return false;
   }
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int length = 0;
   SSLCertDigestFn digestFn = gCertDigestForTest.load();
   int made = digestFn != nullptr ? digestFn(cert, md, digest, &length)
                                  : SSLWrapper::X509_digest(cert, md, digest, &length);
   if (made != 1) {
      Log("SSL Error(%ld): x509_digest failed: No more memory?\n",
          static_cast<long>(SSLWrapper::ERR_get_error()));
      return false;
   }
   // Three characters per byte already include the NUL: a SHA-1 digest of 20 bytes needs exactly
   // 60. The length is checked because a test's digest function may report any value.
   if (length == 0 || length > EVP_MAX_MD_SIZE || 3 * static_cast<size_t>(length) > size) {
      Log("SSL Error: a digest of %u bytes does not fit a thumbprint of %zu characters\n",
          length, size);
      return false;
   }

   static const char hex[] = "0123456789ABCDEF";
   size_t pos = 0;
   // The bytes AB 0C become "AB:0C": the last byte is followed by the NUL instead of a colon,
   // which leaves pos at 3 * length.
   for (unsigned int i = 0; i < length; i++) {
      out[pos++] = hex[digest[i] >> 4];
      out[pos++] = hex[digest[i] & 0xf];
      out[pos++] = i + 1 < length ? ':' : '\0';
   }
   // Clears the rest of the buffer so that nothing of an earlier, longer thumbprint remains. The
   // size check above keeps the subtraction from wrapping.
   memset(out + pos, 0, size - pos);
   return true;
}

bool
SSLThumbprintForExpected(X509 *cert, const char *expected, char *out, size_t size,
                         SSLDigestType *type)
{
   // An expected text of 95 characters gives 96 and selects SHA-256. The same digest without
   // colons has 64 characters, gives 65, fits no row and is computed as SHA-1, so it cannot match.
   size_t textSize = strnlen(expected, SSL_VERIFY_THUMBPRINT_SIZE) + 1;
   const char *name = "sha1";
   *type = SSL_DIGEST_SHA1;

   for (const DigestByLength &row : kDigestsByLength) {
      if (row.textSizeWithNul == textSize) {
         name = row.name;
         *type = row.type;
      }
   }
   return SSL_GetCertThumbprint(cert, name, out, size);
}

void
SSL_SetCertDigestForTest(SSLCertDigestFn digest)
{
   // Passing NULL brings OpenSSL's own digest function back.
   gCertDigestForTest.store(digest);
}

// Returns a new object that the caller releases with SSL_FreeDERCert, or NULL. Its thumbprint is
// SHA-1 whatever digest the connection's record uses.
SSLDERCert *
SSL_GetDERCert(X509 *cert)
{
   if (cert == nullptr) {
      return nullptr;
   }
   // With a null output i2d_X509 only measures, which gives the size for the allocation below.
   int length = SSLWrapper::i2d_X509(cert, nullptr);
   if (length < 0) {
      SSLWrapper::ERR_clear_error();
      return nullptr;
   }

   auto *der = static_cast<SSLDERCert *>(Mem_CallocOrPanic(1, sizeof(SSLDERCert)));
   der->length = static_cast<uint32_t>(length);
   if (length > 0) {
      der->bytes = static_cast<uint8_t *>(Mem_MallocOrPanic(static_cast<size_t>(length)));
      // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and
      // der->bytes keeps pointing at the start.
      unsigned char *p = der->bytes;
      SSLWrapper::i2d_X509(cert, &p);
   }
   if (!SSL_GetCertThumbprint(cert, "sha1", der->thumbprint, sizeof der->thumbprint)) {
      Warning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
      SSL_FreeDERCert(der);
      return nullptr;
   }
   return der;
}

void
SSL_FreeDERCert(SSLDERCert *der)
{
   if (der != nullptr) {
      Mem_Free(der->bytes);
      Mem_Free(der);
   }
}

// The first element of the built chain is the peer's own certificate. The pointer is borrowed from
// the store context: the caller must not free it or keep it beyond the callback.
X509 *
SSLGetLeafCert(X509_STORE_CTX *storeCtx)
{
   auto *chain = reinterpret_cast<OPENSSL_STACK *>(SSLWrapper::X509_STORE_CTX_get0_chain(storeCtx));

   if (chain == nullptr || SSLWrapper::OPENSSL_sk_num(chain) <= 0) {
      return nullptr;
   }
   return static_cast<X509 *>(SSLWrapper::OPENSSL_sk_value(chain, 0));
}

// A certificate without the extended key usage extension is not restricted and passes. With a
// list, only the exact usage counts: one that holds just anyExtendedKeyUsage gives false for
// NID_server_auth.
bool
SSLCertAllowsUsage(X509 *cert, int nid)
{
   auto *usages = static_cast<OPENSSL_STACK *>(
      SSLWrapper::X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));

   if (usages == nullptr) {
      return true;
   }
   bool allowed = false;
   int count = SSLWrapper::OPENSSL_sk_num(usages);
   for (int i = 0; i < count && !allowed; i++) {
      auto *oid = static_cast<ASN1_OBJECT *>(SSLWrapper::OPENSSL_sk_value(usages, i));
      allowed = SSLWrapper::OBJ_obj2nid(oid) == nid;
   }
   // The decoded list belongs to this function, so both the stack and its elements are released
   // here.
   SSLWrapper::OPENSSL_sk_pop_free(usages, FreeAsn1Object);
   return allowed;
}

// Builds a store that the caller must free. An entry that cannot be read or added is logged and
// skipped, whereas a failed BIO abandons the whole store. A count of 0 gives an empty store, not
// NULL.
X509_STORE *
SSLAddCertListToStore(char *const *pemTexts, int32_t count)
{
   X509_STORE *store = SSLWrapper::X509_STORE_new();

   if (store == nullptr) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      return nullptr;
   }
   for (int32_t i = 0; i < count; i++) {
      BIO *bio = SSLWrapper::BIO_new(SSLWrapper::BIO_s_mem());
      if (bio == nullptr) {
         Warning("SSL: Failed to create BIO.\n");
         SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
         SSLWrapper::X509_STORE_free(store);
         return nullptr;
      }
      // A null entry is treated as empty text, which holds no PEM block and is reported as invalid
      // like any other bad entry. Only the first certificate of a text is read.
      const char *pem = pemTexts[i] != nullptr ? pemTexts[i] : "";
      SSLWrapper::BIO_write(bio, pem, static_cast<int>(strlen(pem) + 1));
      X509 *cert = SSLWrapper::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      if (cert == nullptr) {
         Warning("SSL: Invalid certificate in list (%d).\n", i);
         SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      } else {
         if (SSLWrapper::X509_STORE_add_cert(store, cert) != 1) {
            Warning("SSL: Failed to add cert (%d) to store.", i);
            SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
         }
         // The store holds its own reference after a successful add, so this one is dropped in
         // either case.
         SSLWrapper::X509_free(cert);
      }
      SSLWrapper::BIO_free(bio);
   }
   return store;
}

// Call it before the handshake starts. The connection keeps only a pointer to the record, which
// must stay alive until SSLDetachVerifyParam.
void
SSLApplyVerifyParam(SSL *ssl, SSLVerifyParam *record)
{
   // Clears the evaluated bit along with the results, so a record used before is evaluated afresh.
   record->state = 0;

   X509_STORE *ownStore = nullptr;
   if (record->trustList != nullptr) {
      ownStore = SSLAddCertListToStore(record->trustList, record->trustListCount);
   }
   // Has to come while this function still holds its reference to the store, because the
   // revocation hook is set on it.
   if (record->checkRevocation) {
      ApplyRevocationSettings(record, ownStore);
   }
   if (ownStore != nullptr) {
      /* The connection takes its own reference. */
      SSLWrapper::SSL_ctrl(ssl, SSL_CTRL_SET_VERIFY_CERT_STORE, 1, ownStore);
      SSLWrapper::X509_STORE_free(ownStore);
   }
   SSLWrapper::SSL_set_ex_data(ssl, SSLVerifyExDataIndex(), record);
   SSLWrapper::SSL_set_verify(ssl, SSL_VERIFY_PEER, SSLVerifyCallback);
}

void
SSLDetachVerifyParam(SSL *ssl)
{
   // Must run before the record is freed, or the connection would keep a dangling pointer. The
   // callback itself stays installed.
   SSLWrapper::SSL_set_ex_data(ssl, SSLVerifyExDataIndex(), nullptr);
}

} // extern "C"
