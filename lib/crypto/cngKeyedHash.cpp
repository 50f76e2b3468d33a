/*
 * The provider's keyed hashes: HMAC over SHA-1 or SHA-256.
 *
 * An instance copies the provider's unkeyed HMAC context of its digest and keys the copy, so
 * that no digest is looked up by name per hash.
 */
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "crypto/cryptoProvider.h"
#include "crypto/cryptoProviderSlots.h"

struct CryptoKeyedHashInstance {
   const CryptoKeyedHash *row;  // first field: the generic operations find the slots here
   EVP_MAC_CTX *ctx;
   uint32_t digestLength;
};

namespace {

CryptoKeyedHashInstance *
CNGKeyedHashNew(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength, int index)
{
   const CryptoProvider *prov = CryptoProvider_Get();
   static const uint8_t noKey[1] = {0};

   CryptoKeyedHashInstance *instance =
      static_cast<CryptoKeyedHashInstance *>(calloc(1, sizeof *instance));
   if (instance == nullptr) {
      return nullptr;
   }
   instance->row = row;
   instance->ctx = EVP_MAC_CTX_dup(index == 0 ? prov->hmacSHA1 : prov->hmacSHA256);
   /* A null key would mean "keep the key set before"; an empty key is a key of 0 bytes. */
   if (instance->ctx == nullptr ||
       EVP_MAC_init(instance->ctx, key != nullptr ? key : noKey, keyLength, nullptr) != 1) {
      EVP_MAC_CTX_free(instance->ctx);
      Crypto_ZeroFree(instance, sizeof *instance);
      return nullptr;
   }
   instance->digestLength = static_cast<uint32_t>(EVP_MAC_CTX_get_mac_size(instance->ctx));
   return instance;
}

} // namespace

CryptoKeyedHashInstance *
CNGKeyedHashNewSHA1(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength)
{
   return CNGKeyedHashNew(row, key, keyLength, 0);
}

CryptoKeyedHashInstance *
CNGKeyedHashNewSHA256(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength)
{
   return CNGKeyedHashNew(row, key, keyLength, 1);
}

int
CNGKeyedHashUpdate(CryptoKeyedHashInstance *instance, const void *data, size_t length)
{
   if (data == nullptr) {
      return 0;
   }
   return EVP_MAC_update(instance->ctx, static_cast<const unsigned char *>(data), length) == 1
             ? 0
             : 1;
}

int
CNGKeyedHashRestart(CryptoKeyedHashInstance *instance)
{
   /* No key: the one set at creation stays. */
   return EVP_MAC_init(instance->ctx, nullptr, 0, nullptr) == 1 ? 0 : 1;
}

int
CNGKeyedHashDigest(CryptoKeyedHashInstance *instance, uint8_t *output)
{
   size_t written = 0;
   return EVP_MAC_final(instance->ctx, output, &written, instance->digestLength) == 1 &&
                written == instance->digestLength
             ? 0
             : 1;
}

int
CNGKeyedHashDigest128(CryptoKeyedHashInstance *instance, uint8_t *output)
{
   uint8_t digest[20];
   const int result = CNGKeyedHashDigest(instance, digest);
   if (result == 0) {
      memcpy(output, digest, 16);
   }
   Util_Zero(digest, sizeof digest);
   return result;
}

int
CNGKeyedHashFinish(CryptoKeyedHashInstance *instance, uint8_t *output)
{
   int result = 0;
   if (output != nullptr) {
      result = CNGKeyedHashDigest(instance, output);
   }
   EVP_MAC_CTX_free(instance->ctx);  // wipes the keyed state
   Crypto_ZeroFree(instance, sizeof *instance);
   return result;
}

int
CNGKeyedHashFinish128(CryptoKeyedHashInstance *instance, uint8_t *output)
{
   if (output == nullptr) {
      return CNGKeyedHashFinish(instance, nullptr);
   }
   uint8_t digest[20];
   int result = CNGKeyedHashFinish(instance, digest);
   if (result == 0) {
      memcpy(output, digest, 16);
   }
   Util_Zero(digest, sizeof digest);
   return result;
}
