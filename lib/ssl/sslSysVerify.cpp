/*
 * The system trust store check: OpenSSL's chain verification against the default verify
 * paths, reported as chain-engine trust-status bits and translated into problem bits.
 *
 * Loading the default verify paths decodes the whole system bundle, tens of milliseconds on
 * every handshake. The store is made as they make it, but with the trust file read lazily
 * (sslTrustFile.h), and kept between checks; it is made anew when SSL_CERT_FILE or
 * SSL_CERT_DIR name other places, or the file or a directory they name is rewritten, replaced
 * or removed, so that such a change applies to the next connection, as a change of the system
 * store would.
 *
 * The verification callback of the check records every error with its depth and lets the
 * verification go on, so that all the chain's faults are reported at once, like the chain
 * engine's per-certificate status.
 */
#include "ssl/sslSysVerify.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ssl/sslTrustFile.h"
#include "ssl/sslWrapper.h"

namespace {

constexpr int kLeftOver = -1;

/* One row of the translation: a status bit and its problem bit per level (or left over). */
struct SysProblemRow {
   uint32_t status;
   int chainBit;
   int endCertBit;
};

const SysProblemRow kSysProblemMap[] = {
   {CERT_TRUST_IS_NOT_TIME_VALID, 2, 22},
   {CERT_TRUST_IS_NOT_TIME_NESTED, 3, 23},
   {CERT_TRUST_IS_REVOKED, 4, 24},
   {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 5, 25},
   {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 6, 26},
   {CERT_TRUST_IS_UNTRUSTED_ROOT, 7, 27},
   {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 8, 28},
   {CERT_TRUST_IS_CYCLIC, 9, 29},
   {CERT_TRUST_INVALID_EXTENSION, 11, 11},
   {CERT_TRUST_INVALID_POLICY_CONSTRAINTS, 12, 12},
   {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, 13, 13},
   {CERT_TRUST_INVALID_NAME_CONSTRAINTS, 14, 14},
   {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT, 15, 15},
   {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT, 16, 16},
   {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT, 17, 17},
   {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT, 18, 18},
   {CERT_TRUST_IS_PARTIAL_CHAIN, 31, kLeftOver},
   {CERT_TRUST_CTL_IS_NOT_TIME_VALID, 32, kLeftOver},
   {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, 33, kLeftOver},
   {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, 34, kLeftOver},
   {CERT_TRUST_HAS_WEAK_SIGNATURE, 37, 37},
   {CERT_TRUST_IS_OFFLINE_REVOCATION, 19, 19},
   {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY, 20, 20},
   {CERT_TRUST_IS_EXPLICIT_DISTRUST, 10, 30},
   {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, 21, 21},
};

/* OpenSSL verification errors and the trust status a chain engine reports for them. */
struct X509StatusRow {
   int x509Error;
   uint32_t status;
};

const X509StatusRow kX509Status[] = {
   {X509_V_ERR_CERT_NOT_YET_VALID, CERT_TRUST_IS_NOT_TIME_VALID},
   {X509_V_ERR_CERT_HAS_EXPIRED, CERT_TRUST_IS_NOT_TIME_VALID},
   {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, CERT_TRUST_IS_NOT_TIME_VALID},
   {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, CERT_TRUST_IS_NOT_TIME_VALID},
   {X509_V_ERR_CERT_REVOKED, CERT_TRUST_IS_REVOKED},
   {X509_V_ERR_CERT_SIGNATURE_FAILURE, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
   {X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
   {X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY, CERT_TRUST_IS_NOT_SIGNATURE_VALID},
   {X509_V_ERR_INVALID_PURPOSE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
   {X509_V_ERR_KEYUSAGE_NO_CERTSIGN, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
   {X509_V_ERR_KEYUSAGE_NO_CRL_SIGN, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
   {X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
   {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, CERT_TRUST_IS_UNTRUSTED_ROOT},
   {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, CERT_TRUST_IS_UNTRUSTED_ROOT},
   {X509_V_ERR_CERT_UNTRUSTED, CERT_TRUST_IS_UNTRUSTED_ROOT},
   {X509_V_ERR_UNABLE_TO_GET_CRL, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
   {X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
   {X509_V_ERR_CRL_NOT_YET_VALID, CERT_TRUST_IS_OFFLINE_REVOCATION},
   {X509_V_ERR_CRL_HAS_EXPIRED, CERT_TRUST_IS_OFFLINE_REVOCATION},
   {X509_V_ERR_INVALID_EXTENSION, CERT_TRUST_INVALID_EXTENSION},
   {X509_V_ERR_INVALID_POLICY_EXTENSION, CERT_TRUST_INVALID_POLICY_CONSTRAINTS},
   {X509_V_ERR_NO_EXPLICIT_POLICY, CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY},
   {X509_V_ERR_INVALID_CA, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
   {X509_V_ERR_INVALID_NON_CA, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
   {X509_V_ERR_PATH_LENGTH_EXCEEDED, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
   {X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED, CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
   {X509_V_ERR_SUBTREE_MINMAX, CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
   {X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE, CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
   {X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX, CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
   {X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT},
   {X509_V_ERR_PERMITTED_VIOLATION, CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT},
   {X509_V_ERR_EXCLUDED_VIOLATION, CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT},
   {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, CERT_TRUST_IS_PARTIAL_CHAIN},
   {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CERT_TRUST_IS_PARTIAL_CHAIN},
   {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, CERT_TRUST_IS_PARTIAL_CHAIN},
   {X509_V_ERR_CA_MD_TOO_WEAK, CERT_TRUST_HAS_WEAK_SIGNATURE},
   {X509_V_ERR_CERT_REJECTED, CERT_TRUST_IS_EXPLICIT_DISTRUST},
   {X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION, CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
};

/* What the check's verification callback saw. */
struct TrustCollector {
   uint32_t chainStatus;
   uint32_t endCertStatus;
   bool unknownError;
};

/* The ex-data slot of a store context that the application may use. */
constexpr int kCollectorExDataIndex = 0;

int
CollectTrustStatus(int ok, X509_STORE_CTX *storeCtx)
{
   auto *collector = static_cast<TrustCollector *>(
      SSLWrapper::X509_STORE_CTX_get_ex_data(storeCtx, kCollectorExDataIndex));

   if (!ok && collector != nullptr) {
      int error = SSLWrapper::X509_STORE_CTX_get_error(storeCtx);
      uint32_t status = SSLTrustStatusFromX509Error(error);
      if (status == 0) {
         collector->unknownError = true;
      }
      collector->chainStatus |= status;
      if (SSLWrapper::X509_STORE_CTX_get_error_depth(storeCtx) == 0) {
         collector->endCertStatus |= status;
      }
   }
   return 1;
}

/* The untrusted helpers: the DER copies of the chain's certificates after the first. */
stack_st_X509 *
SSLSystemStoreFromStoreCtx(X509_STORE_CTX *storeCtx)
{
   auto *chain = reinterpret_cast<OPENSSL_STACK *>(SSLWrapper::X509_STORE_CTX_get0_chain(storeCtx));
   int count = chain != nullptr ? SSLWrapper::OPENSSL_sk_num(chain) : 0;

   if (count < 2) {
      return nullptr;
   }
   OPENSSL_STACK *helpers = SSLWrapper::OPENSSL_sk_new_null();
   if (helpers == nullptr) {
      return nullptr;
   }
   for (int i = 1; i < count; i++) {
      auto *cert = static_cast<X509 *>(SSLWrapper::OPENSSL_sk_value(chain, i));
      SSLDERCert *der = SSL_GetDERCert(cert);
      const unsigned char *p = der != nullptr ? der->bytes : nullptr;
      X509 *copy = p != nullptr ? SSLWrapper::d2i_X509(nullptr, &p, der->length) : nullptr;
      if (copy == nullptr || SSLWrapper::OPENSSL_sk_push(helpers, copy) <= 0) {
         Warning("%s: SSL_GetDERCert failed.\n", "SSLSystemStoreFromStoreCtx");
         if (copy != nullptr) {
            SSLWrapper::X509_free(copy);
         }
      }
      SSL_FreeDERCert(der);
   }
   return reinterpret_cast<stack_st_X509 *>(helpers);
}

void
FreeX509(void *cert)
{
   SSLWrapper::X509_free(static_cast<X509 *>(cert));
}

/* The system store: its trust file, read lazily, and the lookups OpenSSL puts behind it. */
struct SystemStore {
   X509_STORE *store = nullptr;
   std::shared_ptr<SSLTrustFile> file;
};

/* The system store kept between checks, and the state of its sources when it was loaded. */
std::mutex gSystemStoreLock;
SystemStore gSystemStore;
std::string gSystemStoreSources;

/* What a rewrite, a replacement or a removal of the file or directory at path changes. */
std::string PathState(const std::string &path)
{
   PlatformErrorStateSaver keep;
   struct stat st;
   if (Platform_Stat(path.c_str(), &st) != 0) {
      return "-";
   }
   return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
          std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec);
}

/*
 * The trust file the default verify paths read; a set-user-id program ignores the variables,
 * as OpenSSL does.
 */
std::string SystemTrustFileName()
{
   const char *file = secure_getenv("SSL_CERT_FILE");
   return file != nullptr ? file : SSLWrapper::X509_get_default_cert_file();
}

/* The places the default verify paths read, each with its state; a directory list splits at ':'. */
std::string SystemStoreSources(const std::string &fileName)
{
   const char *dirs = secure_getenv("SSL_CERT_DIR");
   std::string dirList = dirs != nullptr ? dirs : SSLWrapper::X509_get_default_cert_dir();
   std::string sources = fileName + "=" + PathState(fileName);
   for (size_t start = 0; start <= dirList.size();) {
      size_t end = dirList.find(':', start);
      end = end == std::string::npos ? dirList.size() : end;
      const std::string dir = dirList.substr(start, end - start);
      sources += "\n" + dir + "=" + PathState(dir);
      start = end + 1;
   }
   return sources;
}

/*
 * A store as the default verify paths make it, in their order (the trust file, the hashed
 * directories, the default store), with the trust file read lazily; an unreadable file is a
 * file without certificates, as for OpenSSL. False when the store cannot be made.
 */
bool
LoadSystemStore(const std::string &fileName, SystemStore *loaded)
{
   X509_STORE *store = SSLWrapper::X509_STORE_new();
   X509_LOOKUP *dirs =
      store != nullptr ? SSLWrapper::X509_STORE_add_lookup(store, SSLWrapper::X509_LOOKUP_hash_dir())
                       : nullptr;
   X509_LOOKUP *uris =
      dirs != nullptr ? SSLWrapper::X509_STORE_add_lookup(store, SSLWrapper::X509_LOOKUP_store())
                      : nullptr;
   if (uris == nullptr) {
      if (store != nullptr) {
         SSLWrapper::X509_STORE_free(store);
      }
      return false;
   }
   (void)SSLWrapper::X509_LOOKUP_ctrl(dirs, X509_L_ADD_DIR, nullptr, X509_FILETYPE_DEFAULT,
                                      nullptr);
   (void)SSLWrapper::X509_LOOKUP_ctrl(uris, X509_L_ADD_STORE, nullptr, 0, nullptr);
   SSLWrapper::ERR_clear_error();
   loaded->store = store;
   loaded->file.reset(SSLTrustFile_Load(fileName.c_str()), SSLTrustFile_Free);
   return true;
}

/*
 * The system store with a reference for the caller (X509_STORE_free gives it back), loaded
 * again when its sources changed; false when it cannot be loaded. The sources are read before
 * the load: a change during the load is seen at the next check.
 */
bool
AcquireSystemStore(SystemStore *acquired)
{
   const std::string fileName = SystemTrustFileName();
   const std::string sources = SystemStoreSources(fileName);
   std::lock_guard<std::mutex> hold(gSystemStoreLock);
   if (gSystemStore.store == nullptr || sources != gSystemStoreSources) {
      SystemStore loaded;
      if (!LoadSystemStore(fileName, &loaded)) {
         return false;
      }
      if (gSystemStore.store != nullptr) {
         SSLWrapper::X509_STORE_free(gSystemStore.store);
      }
      gSystemStore = loaded;
      gSystemStoreSources = sources;
   }
   if (SSLWrapper::X509_STORE_up_ref(gSystemStore.store) != 1) {
      return false;
   }
   *acquired = gSystemStore;
   return true;
}

/* Runs the verification; false when it could not be run at all. */
bool
RunChainCheck(X509 *leaf, stack_st_X509 *additional, TrustCollector *collector, bool *verified)
{
   SystemStore system;
   X509_STORE *store = AcquireSystemStore(&system) ? system.store : nullptr;
   X509_STORE_CTX *storeCtx = SSLWrapper::X509_STORE_CTX_new();
   bool ran = false;

   SSLTrustFile_AddReachable(system.file.get(), store, leaf, additional);
   if (store != nullptr && storeCtx != nullptr &&
       SSLWrapper::X509_STORE_CTX_init(storeCtx, store, leaf, additional) == 1) {
      SSLWrapper::X509_STORE_CTX_set_ex_data(storeCtx, kCollectorExDataIndex, collector);
      SSLWrapper::X509_STORE_CTX_set_verify_cb(storeCtx, CollectTrustStatus);
      *verified = SSLWrapper::X509_verify_cert(storeCtx) == 1;
      ran = true;
   }
   if (storeCtx != nullptr) {
      SSLWrapper::X509_STORE_CTX_free(storeCtx);
   }
   if (store != nullptr) {
      SSLWrapper::X509_STORE_free(store);
   }
   SSLWrapper::ERR_clear_error();
   return ran;
}

} // namespace

extern "C" {

uint64_t
SSLSysProblemMap(uint32_t status, SSLTrustLevel level, uint32_t *remaining)
{
   uint64_t mask = 0;
   uint32_t left = status;

   for (const SysProblemRow &row : kSysProblemMap) {
      int bit = level == SSL_TRUST_LEVEL_CHAIN ? row.chainBit : row.endCertBit;
      if ((status & row.status) != 0 && bit != kLeftOver) {
         mask |= SSLProblemMask(bit);
         left &= ~row.status;
      }
   }
   if (remaining != nullptr) {
      *remaining = left;
   }
   return mask;
}

uint32_t
SSLTrustStatusFromX509Error(int x509Error)
{
   for (const X509StatusRow &row : kX509Status) {
      if (row.x509Error == x509Error) {
         return row.status;
      }
   }
   return 0;
}

void
SSLAddSystemProblems(SSLVerifyParam *record, uint64_t mask)
{
   for (int bit = 0; bit < 64; bit++) {
      if ((mask & SSLProblemMask(bit)) == 0) {
         continue;
      }
      const char *text = bit < SSL_PROBLEM_UNHANDLED_CRITICAL ? SSLProblemText(bit) : nullptr;
      if (text != nullptr) {
         SSLAddVerifyProblem(record, text, SSLProblemMask(bit));
      } else {
         SSLAddVerifyProblem(record, SSLProblemText(SSL_PROBLEM_OTHER),
                             SSLProblemMask(SSL_PROBLEM_OTHER));
      }
   }
}

uint64_t
SSLSystemVerifyDERCert(const uint8_t *der, uint32_t length, stack_st_X509 *additional)
{
   const unsigned char *p = der;
   X509 *leaf = der != nullptr ? SSLWrapper::d2i_X509(nullptr, &p, length) : nullptr;

   if (leaf == nullptr) {
      Warning("%s: Failed to create a Win32 certficate context for the peer sertificate. "
              "LastError = %d\n",
              "SSLSystemVerifyDERCert", static_cast<int>(Platform_GetLastError()));
      SSLWrapper::ERR_clear_error();
      return SSLProblemMask(SSL_PROBLEM_CHECK_ERROR);
   }

   TrustCollector collector = {};
   bool verified = false;
   bool ran = RunChainCheck(leaf, additional, &collector, &verified);
   SSLWrapper::X509_free(leaf);
   if (!ran) {
      Warning("%s: CertGetCertificateChain failed. LastError = %d\n", "SSLSystemVerifyDERCert",
              static_cast<int>(Platform_GetLastError()));
      return SSLProblemMask(SSL_PROBLEM_CHECK_ERROR);
   }

   uint32_t chainLeft;
   uint64_t mask = SSLSysProblemMap(collector.chainStatus, SSL_TRUST_LEVEL_CHAIN, &chainLeft);
   if (chainLeft != 0) {
      Log("%s: Remaining chainErrors: 0x%x\n", "SSLSystemVerifyDERCert", chainLeft);
   }
   uint32_t certLeft;
   mask |= SSLSysProblemMap(collector.endCertStatus, SSL_TRUST_LEVEL_END_CERT, &certLeft);
   if (certLeft != 0) {
      Log("%s: Remaining certErrors: 0x%x\n", "SSLSystemVerifyDERCert", certLeft);
   }

   /* A refusal that left no problem bit must not read as trust. */
   if (mask == 0 && (!verified || collector.unknownError)) {
      Warning("%s: chain refused for a reason without a trust status.\n",
              "SSLSystemVerifyDERCert");
      mask = SSLProblemMask(SSL_PROBLEM_CHECK_ERROR);
   }
   return mask;
}

uint64_t
SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLVerifyParam *record)
{
   SSLDERCert *der = SSL_GetDERCert(SSLGetLeafCert(storeCtx));

   if (der == nullptr) {
      Warning("%s: SSL_GetDERCert failed.\n", "SSLVerifyCertAgainstExternalStore");
      return SSLProblemMask(SSL_PROBLEM_CHECK_ERROR);
   }
   stack_st_X509 *helpers = SSLSystemStoreFromStoreCtx(storeCtx);
   uint64_t mask = SSLSystemVerifyDERCert(der->bytes, der->length, helpers);
   SSL_FreeDERCert(der);
   if (helpers != nullptr) {
      SSLWrapper::OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK *>(helpers), FreeX509);
   }
   if (record != nullptr && mask != 0) {
      SSLAddSystemProblems(record, mask);
   }
   return mask;
}

} // extern "C"
