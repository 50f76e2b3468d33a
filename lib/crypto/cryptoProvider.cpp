/*
 * Opening the crypto provider, and random bytes.
 *
 * Every algorithm is fetched once from OpenSSL's default library context, so no later
 * operation looks an algorithm up by name again. AES-256-XTS and PBKDF2 are optional: without
 * them only XTS keys and pass-phrase derivations fail. The random bytes come from the system's
 * source through the read loop of the random-number module.
 */
#include "crypto/cryptoProvider.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>

#include <mutex>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/codec/random.h"

namespace {

enum ProviderTestMode { PROVIDER_NORMAL, PROVIDER_NO_XTS, PROVIDER_NO_PBKDF2, PROVIDER_FAIL };

ProviderTestMode providerTestMode = PROVIDER_NORMAL;
std::once_flag providerOnce;
CryptoProvider provider;
bool providerOpen;

unsigned
ProviderStatus(void)
{
   return static_cast<unsigned>(ERR_get_error());
}

EVP_MAC_CTX *
ProviderHmacTemplate(EVP_MAC *hmac, const char *digest)
{
   EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac);
   if (ctx == nullptr) {
      return nullptr;
   }
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(digest), 0),
      OSSL_PARAM_construct_end(),
   };
   if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return nullptr;
   }
   return ctx;
}

/* Fetches one mode of AES for the three key sizes; false when one is missing. */
bool
ProviderFetchAes(EVP_CIPHER *ciphers[3], const char *const names[3], const char *modeName)
{
   for (int i = 0; i < 3; i++) {
      ciphers[i] = EVP_CIPHER_fetch(nullptr, names[i], nullptr);
      if (ciphers[i] == nullptr) {
         Log("BCryptSetProperty(chaining mode = %s) failed: %x\n", modeName, ProviderStatus());
         return false;
      }
   }
   return true;
}

bool
CryptoProviderInit(void)
{
   if (providerTestMode == PROVIDER_FAIL) {
      return false;
   }
   provider.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
   provider.sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
   provider.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
   if (provider.md5 == nullptr || provider.sha1 == nullptr || provider.sha256 == nullptr) {
      return false;
   }
   EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   if (hmac == nullptr) {
      return false;
   }
   provider.hmacSHA1 = ProviderHmacTemplate(hmac, "SHA1");
   provider.hmacSHA256 = ProviderHmacTemplate(hmac, "SHA256");
   EVP_MAC_free(hmac);  // the contexts keep their own reference
   if (provider.hmacSHA1 == nullptr || provider.hmacSHA256 == nullptr) {
      return false;
   }
   if (providerTestMode != PROVIDER_NO_XTS) {
      provider.xts = EVP_CIPHER_fetch(nullptr, "AES-256-XTS", nullptr);
   }
   if (providerTestMode != PROVIDER_NO_PBKDF2) {
      EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
      provider.hasPBKDF2 = kdf != nullptr;
      EVP_KDF_free(kdf);
   }
   static const char *const ecbNames[3] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
   static const char *const cbcNames[3] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
   if (!ProviderFetchAes(provider.ecb, ecbNames, "ECB") ||
       !ProviderFetchAes(provider.cbc, cbcNames, "CBC")) {
      return false;
   }
   ERR_clear_error();
   return true;
}

} // namespace

const CryptoProvider *
CryptoProvider_Get(void)
{
   std::call_once(providerOnce, [] { providerOpen = CryptoProviderInit(); });
   if (!providerOpen) {
      Panic("Unable to initialize crypto provider\n");
   }
   return &provider;
}

CryptoError
Crypto_RandomBytes(void *buffer, size_t length)
{
   CryptoProvider_Get();
   if (length > UINT32_MAX || Random_OsBytes(buffer, length) != 0) {
      if (buffer != nullptr) {
         Util_Zero(buffer, length);
      }
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

void
CryptoProvider_TestOpenWithoutXTS(void)
{
   providerTestMode = PROVIDER_NO_XTS;
}

void
CryptoProvider_TestOpenWithoutPBKDF2(void)
{
   providerTestMode = PROVIDER_NO_PBKDF2;
}

void
CryptoProvider_TestOpenFailing(void)
{
   providerTestMode = PROVIDER_FAIL;
}
