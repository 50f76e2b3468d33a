/*
 * The provider's functions that fill the slots of the cipher, keyed-hash and pass-phrase rows.
 * Cipher slots return a CryptoError; keyed-hash updates and finishes return 0 or 1.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "crypto/cryptoPass2Key.h"

extern "C" {
/* Keyed hashes (HMAC). A create slot gives NULL when the hash cannot be set up. */
CryptoKeyedHashInstance *CNGKeyedHashNewSHA1(const CryptoKeyedHash *row, const uint8_t *key,
                                             size_t keyLength);
CryptoKeyedHashInstance *CNGKeyedHashNewSHA256(const CryptoKeyedHash *row, const uint8_t *key,
                                               size_t keyLength);
/* NULL data is a no-op returning 0. */
int CNGKeyedHashUpdate(CryptoKeyedHashInstance *instance, const void *data, size_t length);
/* Writes the digest unless output is NULL; always ends the instance. */
int CNGKeyedHashFinish(CryptoKeyedHashInstance *instance, uint8_t *output);
/* As CNGKeyedHashFinish, keeping the first 16 bytes of the 20-byte HMAC-SHA-1 digest. */
int CNGKeyedHashFinish128(CryptoKeyedHashInstance *instance, uint8_t *output);
/* Re-keys the instance with its own key, dropping what was hashed. */
int CNGKeyedHashRestart(CryptoKeyedHashInstance *instance);
/* The digest, or its first 16 bytes, without ending the instance. */
int CNGKeyedHashDigest(CryptoKeyedHashInstance *instance, uint8_t *output);
int CNGKeyedHashDigest128(CryptoKeyedHashInstance *instance, uint8_t *output);

/* Ciphers. */
bool CNGCipherIsOwn(const CryptoCipher *cipher);
CryptoError CNGCipherInitKey(CryptoKey *key);
CryptoError CNGCipherGenerateKey(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
void CNGCipherFreeKey(CryptoKey *key);
CryptoError CNGCipherGenerateIV(const CryptoCipher *cipher, const uint8_t *input,
                                size_t inputLength, uint8_t *iv, size_t ivLength);
CryptoError CNGCipherECBEncrypt(CryptoKey *key, const uint8_t *input, uint8_t *output);
CryptoError CNGCipherCBCEncrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                                uint8_t *output, size_t blockCount);
CryptoError CNGCipherCBCDecrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                                uint8_t *output, size_t blockCount);
CryptoError CNGCipherXTSEncrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                                uint8_t *output, size_t blockCount);
CryptoError CNGCipherXTSDecrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                                uint8_t *output, size_t blockCount);

/* Modes of CNGCipherEncrypt and CNGCipherDecrypt. */
enum { CNG_MODE_ECB = 0, CNG_MODE_CBC = 1, CNG_MODE_XTS = 2 };
CryptoError CNGCipherEncrypt(int mode, CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                             uint8_t *output, size_t blockCount);
CryptoError CNGCipherDecrypt(int mode, CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                             uint8_t *output, size_t blockCount);

/* PBKDF2: 0, 1 when the derivation fails, 2 without PBKDF2. rounds is at least 1. */
CryptoError CNGPBKDF2HMACSHA1(const CryptoPass2Key *row, int rounds, const char *passPhrase,
                              size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                              uint8_t *output, size_t outputLength);
CryptoError CNGPBKDF2HMACSHA256(const CryptoPass2Key *row, int rounds, const char *passPhrase,
                                size_t passPhraseLength, const uint8_t *salt, size_t saltLength,
                                uint8_t *output, size_t outputLength);
}
