/*
 * The provider's pass-phrase derivations: PBKDF2 with HMAC-SHA-1 or HMAC-SHA-256.
 */
#include <openssl/evp.h>

#include <climits>

#include "crypto/cryptoProvider.h"
#include "crypto/cryptoProviderSlots.h"

namespace {

// Both public derivations fetch the provider, pick its digest and pass through this one function,
// which checks the request and lets OpenSSL write outputLength bytes to output. No state is kept
// between calls.
CryptoError
CNGPBKDF2(const EVP_MD *md, bool hasPBKDF2, int rounds, const char *passPhrase,
          size_t passPhraseLength, const uint8_t *salt, size_t saltLength, uint8_t *output,
          size_t outputLength)
{
   if (!hasPBKDF2) {
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   // OpenSSL takes these lengths as int. A larger size_t would change value in the casts below,
   // and a pass phrase length of -1 would even mean "use strlen".
   if (passPhraseLength > INT_MAX || saltLength > INT_MAX || outputLength > INT_MAX) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   // Null pointers are replaced by a valid address, so an absent pass phrase or salt is handled as
   // an empty one. Its length must then be 0, as only one byte stands behind the pointer.
   static const char noPassPhrase[1] = {0};
   static const uint8_t noSalt[1] = {0};
   int ok = PKCS5_PBKDF2_HMAC(passPhrase != nullptr ? passPhrase : noPassPhrase,
                              static_cast<int>(passPhraseLength),
                              salt != nullptr ? salt : noSalt, static_cast<int>(saltLength),
                              rounds, md, static_cast<int>(outputLength), output);
   return ok == 1 ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

} // namespace

CryptoError
CNGPBKDF2HMACSHA1(const CryptoPass2Key *, int rounds, const char *passPhrase,
                  size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                  uint8_t *output, size_t outputLength)
{
   const CryptoProvider *prov = CryptoProvider_Get();
   // The unnamed first parameter is not used: the digest depends only on which of the two
   // functions is called.
   return CNGPBKDF2(prov->sha1, prov->hasPBKDF2, rounds, passPhrase, passPhraseLength, salt,
                    saltLength, output, outputLength);
}

CryptoError
CNGPBKDF2HMACSHA256(const CryptoPass2Key *, int rounds, const char *passPhrase,
                    size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                    uint8_t *output, size_t outputLength)
{
   const CryptoProvider *prov = CryptoProvider_Get();
   return CNGPBKDF2(prov->sha256, prov->hasPBKDF2, rounds, passPhrase, passPhraseLength, salt,
                    saltLength, output, outputLength);
}
