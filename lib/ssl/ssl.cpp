/*
 * The TLS layer's process-wide core: the one initialisation, the default context and the
 * factory of configured contexts.
 *
 * Initialisation runs under "sslStateLock" and either completes or stops the process; the
 * flag is tested once without the lock and again under it, so concurrent first calls
 * initialise once. Only the caller's library-directory callback runs without the lock.
 *
 * The three preference texts are published once each with a compare-and-swap: a thread that
 * loses the race frees its copy and uses the winner's, and only the winner logs the text.
 */
#include "ssl/ssl.h"

#include <strings.h>

#include <atomic>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/hostinfoAppData.h"
#include "ssl/sslInt.h"
#include "ssl/sslLoad.h"
#include "ssl/sslStateLock.h"
#include "string/str.h"
#include "string/strutil.h"
#include "user/preference.h"

namespace {

/* No setting of this system asks for FIPS mode; the request path is kept for completeness. */
constexpr bool kFipsRequested = false;

std::atomic<bool> initialized{false};
std::atomic<SSL_CTX *> defaultContext{nullptr};
std::atomic<int> verifyExDataIndex{-1};
std::atomic<char *> serverCertPath{nullptr};
std::atomic<char *> serverKeyPath{nullptr};

std::atomic<char *> protocolList{nullptr};
std::atomic<bool> protocolBitsKnown{false};
std::atomic<uint64_t> protocolBits{0};
std::atomic<char *> cipherList{nullptr};
std::atomic<char *> curveList{nullptr};

/*
 * The preference text kept in storage, reading it on first use. Only the thread whose copy is
 * published logs it.
 */
const char *
PublishedPreference(std::atomic<char *> *storage, const char *name, const char *defaultValue,
                    const char *logFormat)
{
   char *text = storage->load(std::memory_order_acquire);

   if (text != nullptr) {
      return text;
   }
   char *mine = Preference_GetString(defaultValue, name);
   char *expected = nullptr;
   if (storage->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      Log(logFormat, mine);
      return mine;
   }
   Mem_Free(mine);
   return expected;
}

uint64_t
ConfiguredProtocolBits(void)
{
   if (protocolBitsKnown.load(std::memory_order_acquire)) {
      return protocolBits.load(std::memory_order_relaxed);
   }
   const char *list = PublishedPreference(&protocolList, SSL_PREF_PROTOCOLS,
                                          SSL_PREF_PROTOCOLS_DEFAULT, "lib/ssl: protocol list %s\n");
   uint64_t bits = SSLProtocolOptionBits(list);
   Log("lib/ssl: protocol list %s (openssl flags %#lx)\n", list, static_cast<unsigned long>(bits));
   protocolBits.store(bits, std::memory_order_relaxed);
   protocolBitsKnown.store(true, std::memory_order_release);
   return bits;
}

/* The FIPS request: an OpenSSL without the FIPS entry points cannot honour it. */
void
EnableFipsMode(void)
{
   SSLFipsModeSetFn modeSet = SSLFipsModeSetEntry();
   SSLFipsModeFn mode = SSLFipsModeEntry();

   if (modeSet == nullptr || mode == nullptr) {
      Panic("SSL Error: FIPS APIs are not available.\n");
   }
   if (mode() == 0 && modeSet(1) != 1) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_INFO);
      Panic("SSL Error: Failed to enable FIPS mode.\n");
   }
}

char *
ServerFilePath(const char *fileName)
{
   char *dir = AppData_GetCommonSubdir(SSL_SERVER_CERT_SUBDIR);

   VERIFY(dir != nullptr);
   char *path = Str_AllocPrintfOrPanic(nullptr, "%s/%s", dir, fileName);
   Mem_Free(dir);
   return path;
}

/* Steps of the initialisation that run under the lock once the library directory is known. */
void
InitializeLocked(char *libDir)
{
   SSLLoadSharedLibraries(libDir);
   Mem_Free(libDir);

   SSLWrapper::OPENSSL_init_ssl(0, nullptr);
   SSLWrapper::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                nullptr);
   if (kFipsRequested) {
      EnableFipsMode();
   }
   SSLWrapper::OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                                   nullptr);
   (void)SSLWrapper::RAND_status();
   if (SSLWrapper::RAND_get_rand_method() == SSLWrapper::RAND_OpenSSL()) {
      Log("lib/ssl: OpenSSL using RAND_OpenSSL for RAND\n");
   } else {
      Log("lib/ssl: OpenSSL using FIPS_drbg for RAND\n");
   }

   defaultContext.store(SSL_NewConfiguredCtx(), std::memory_order_release);
   verifyExDataIndex.store(SSLWrapper::CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr,
                                                               nullptr, nullptr, nullptr),
                           std::memory_order_release);
   serverCertPath.store(ServerFilePath(SSL_SERVER_CERT_FILE), std::memory_order_release);
   serverKeyPath.store(ServerFilePath(SSL_SERVER_KEY_FILE), std::memory_order_release);

   SSLWrapper::ENGINE_register_all_ciphers();
   SSLWrapper::ENGINE_register_all_digests();
   SSLWrapper::ERR_clear_error();
}

} // namespace

extern "C" {

void
SSLStateLockAcquireRelease(bool acquire)
{
   if (acquire) {
      MXUser_AcquireRecLock(SSL_GetStateLock());
   } else {
      MXUser_ReleaseRecLock(SSL_GetStateLock());
   }
}

void
SSL_InitLibrary(SSLLibDirCallback libDirCallback, const char *defaultLibDir, void *arg)
{
   if (initialized.load(std::memory_order_acquire)) {
      return;
   }
   Preference_Init();
   SSLStateLockAcquireRelease(true);
   if (initialized.load(std::memory_order_acquire)) {
      SSLStateLockAcquireRelease(false);
      return;
   }

   char *libDir = nullptr;
   if (libDirCallback != nullptr) {
      SSLStateLockAcquireRelease(false);
      libDir = libDirCallback(defaultLibDir, arg);
      SSLStateLockAcquireRelease(true);
      if (initialized.load(std::memory_order_acquire)) {
         Mem_Free(libDir);
         SSLStateLockAcquireRelease(false);
         return;
      }
   }
   if (libDir == nullptr) {
      libDir = Mem_StrdupOrPanic(defaultLibDir);
   }

   InitializeLocked(libDir);
   initialized.store(true, std::memory_order_release);
   SSLStateLockAcquireRelease(false);
}

bool
SSL_IsInitialized(void)
{
   return initialized.load(std::memory_order_acquire);
}

uint64_t
SSLProtocolOptionBits(const char *list)
{
   uint64_t bits = SSL_PROTOCOL_ALL_OFF;
   uint32_t index = 0;
   char *token;

   while ((token = Str_NextToken(&index, list, ", ")) != nullptr) {
      if (strcasecmp(token, "ssl3") == 0) {
         bits &= ~static_cast<uint64_t>(SSL_PROTOCOL_NO_SSLV3);
      } else if (strcasecmp(token, "tls1.0") == 0) {
         bits &= ~static_cast<uint64_t>(SSL_PROTOCOL_NO_TLSV1);
      } else if (strcasecmp(token, "tls1.1") == 0) {
         bits &= ~static_cast<uint64_t>(SSL_PROTOCOL_NO_TLSV1_1);
      } else if (strcasecmp(token, "tls1.2") == 0) {
         bits &= ~static_cast<uint64_t>(SSL_PROTOCOL_NO_TLSV1_2);
      }
      Mem_Free(token);
   }
   return bits;
}

uint64_t
SSLOpenSSLProtocolOptions(uint64_t bits)
{
   /* OpenSSL 3 has no SSL 2.0 at all; TLS 1.3 has no token and so is never offered. */
   uint64_t options = SSL_OP_NO_TLSv1_3;

   if (bits & SSL_PROTOCOL_NO_SSLV3) {
      options |= SSL_OP_NO_SSLv3;
   }
   if (bits & SSL_PROTOCOL_NO_TLSV1) {
      options |= SSL_OP_NO_TLSv1;
   }
   if (bits & SSL_PROTOCOL_NO_TLSV1_1) {
      options |= SSL_OP_NO_TLSv1_1;
   }
   if (bits & SSL_PROTOCOL_NO_TLSV1_2) {
      options |= SSL_OP_NO_TLSv1_2;
   }
   return options;
}

uint64_t
SSLConfiguredProtocolBits(void)
{
   return protocolBitsKnown.load(std::memory_order_acquire)
             ? protocolBits.load(std::memory_order_relaxed)
             : 0;
}

SSL_CTX *
SSL_NewConfiguredCtx(void)
{
   SSL_CTX *ctx = SSLWrapper::SSL_CTX_new(SSLWrapper::TLS_method());

   if (ctx == nullptr) {
      SSLLogErrorQueue(SSL_LOG_LEVEL_WARNING);
      Panic("Error Starting Up Default SSL context\n");
   }

   uint64_t protocols = ConfiguredProtocolBits();
   SSLWrapper::SSL_CTX_set_options(
      ctx, SSLOpenSSLProtocolOptions(protocols) | SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS |
              SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_SINGLE_ECDH_USE |
              SSL_OP_SINGLE_DH_USE | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
   SSLWrapper::SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_AUTO_RETRY, nullptr);
   SSLWrapper::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_OFF, nullptr);
   SSLWrapper::SSL_CTX_set_quiet_shutdown(ctx, 1);

   const char *ciphers = PublishedPreference(&cipherList, SSL_PREF_CIPHERS,
                                             SSL_PREF_CIPHERS_DEFAULT, "lib/ssl: cipher list %s\n");
   (void)SSLWrapper::SSL_CTX_set_cipher_list(ctx, ciphers);

   /* OpenSSL 3 always chooses the ECDH group automatically; only the list is set. */
   const char *curves = PublishedPreference(&curveList, SSL_PREF_CURVES, SSL_PREF_CURVES_DEFAULT,
                                            "lib/ssl: curves list %s\n");
   (void)SSLWrapper::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_GROUPS_LIST, 0, const_cast<char *>(curves));
   return ctx;
}

void
SSL_FreeCtx(SSL_CTX *ctx)
{
   SSLWrapper::SSL_CTX_free(ctx);
}

SSL_CTX *
SSL_DefaultContext(void)
{
   return defaultContext.load(std::memory_order_acquire);
}

void
SSLLogErrorQueue(int level)
{
   unsigned long error;

   while ((error = SSLWrapper::ERR_get_error()) != 0) {
      char text[256];
      SSLWrapper::ERR_error_string_n(error, text, sizeof text);
      if (level == SSL_LOG_LEVEL_WARNING) {
         Warning("SSL Error: %s\n", text);
      } else {
         Log("SSL Error: %s\n", text);
      }
   }
}

int32_t
SSLAtomicAdd(int32_t *value, int32_t amount)
{
   return __atomic_add_fetch(value, amount, __ATOMIC_SEQ_CST);
}

const char *
SSLServerCertPath(void)
{
   return serverCertPath.load(std::memory_order_acquire);
}

const char *
SSLServerKeyPath(void)
{
   return serverKeyPath.load(std::memory_order_acquire);
}

int
SSLVerifyExDataIndex(void)
{
   return verifyExDataIndex.load(std::memory_order_acquire);
}

} // extern "C"
