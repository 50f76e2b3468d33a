/*
 * Cipher rows and symmetric keys.
 *
 * A CryptoCipher is a constant row: its name (the "cipher" value of exported key texts), its
 * block and key sizes and the provider's slots. A CryptoKey is a byte string bound to one row,
 * reference counted, with the provider's private state for that row.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto/cryptoError.h"

struct CryptoCipher;
struct CryptoKey;

typedef bool (*CryptoCipherIsOwnFn)(const CryptoCipher *cipher);
typedef CryptoError (*CryptoCipherInitKeyFn)(CryptoKey *key);
typedef CryptoError (*CryptoCipherGenerateKeyFn)(const CryptoCipher *cipher, uint8_t **bytes,
                                                 size_t *length);
typedef void (*CryptoCipherFreeKeyFn)(CryptoKey *key);
typedef CryptoError (*CryptoCipherGenerateIVFn)(const CryptoCipher *cipher, const uint8_t *input,
                                                size_t inputLength, uint8_t *iv, size_t ivLength);
typedef CryptoError (*CryptoCipherECBFn)(CryptoKey *key, const uint8_t *input, uint8_t *output);
typedef CryptoError (*CryptoCipherBlocksFn)(CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                                            uint8_t *output, size_t blockCount);

struct CryptoCipher {
   const char *name;
   CryptoCipherIsOwnFn isOwn;
   uint64_t blockSize;  // also the IV size
   uint64_t keySize;
   CryptoCipherInitKeyFn initKey;
   CryptoCipherGenerateKeyFn generateKey;
   CryptoCipherFreeKeyFn freeKey;
   CryptoCipherGenerateIVFn generateIV;
   CryptoCipherECBFn ecbEncrypt;
   CryptoCipherBlocksFn cbcEncrypt;
   CryptoCipherBlocksFn cbcDecrypt;
   CryptoCipherBlocksFn xtsEncrypt;
   CryptoCipherBlocksFn xtsDecrypt;
};

struct CryptoKey {
   std::atomic<uint32_t> refCount;
   const CryptoCipher *cipher;
   uint8_t *keyBytes;  // owned copy
   uint64_t keyLength;
   void *state;        // the provider's key state
};

/* The cipher rows, in search order, ended by an entry without a name. */
extern "C" const CryptoCipher cryptoCiphers[];
