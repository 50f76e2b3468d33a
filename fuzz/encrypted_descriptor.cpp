/*
 * Enciphered descriptor packages of arbitrary bytes. A package that unpacks hands out a key
 * safe and a ciphertext within the input; one that does not hands out nothing. A safe that
 * unlocks without a ring has its key taken and the ciphertext's keyed hash checked.
 */
#include <cstdint>
#include <cstdlib>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/descriptor/descriptorEncrypted.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   uint8_t header[DESCRIPTOR_CLEAR_HEADER_SIZE];
   KeySafe *safe = nullptr;
   uint8_t *cipherText = nullptr;
   size_t cipherLength = 0;
   RuveDodError error =
      DescriptorReadEncDescFromBuf(data, size, header, &safe, &cipherText, &cipherLength);
   if (error != RUVEDOD_SUCCESS) {
      if (safe != nullptr || cipherText != nullptr || cipherLength != 0) {
         abort();
      }
      return 0;
   }
   if (safe == nullptr || cipherText == nullptr || cipherLength + 36 > size) {
      abort();
   }
   if (DescriptorReadEncDescFromBuf(data, size, nullptr, nullptr, nullptr, nullptr) !=
       RUVEDOD_SUCCESS) {
      abort();
   }
   CryptoKey *key = nullptr;
   if (KeySafe_Unlock(nullptr, safe, nullptr) == KEYSAFE_SUCCESS &&
       DescriptorGetKeyFromKeySafe(safe, &key) == RUVEDOD_SUCCESS) {
      uint8_t *plain = nullptr;
      size_t plainLength = 0;
      if (CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), cipherText, cipherLength,
                                   &plain, &plainLength) == CRYPTO_ERROR_SUCCESS) {
         Crypto_ZeroFree(plain, plainLength);
      }
      CryptoKey_Free(key);
   }
   Crypto_ZeroFree(cipherText, cipherLength);
   KeySafe_Destroy(safe);
   return 0;
}
