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

struct CryptoKeyedHash;

extern "C" {
/* 0; 2 when no row has exactly this name (case counts); 11 when there are no rows. */
CryptoError CryptoCipher_FromName(const char *name, const CryptoCipher **cipher);
uint64_t CryptoCipher_GetBlockSize(const CryptoCipher *cipher);
bool CryptoCipher_IsXTS(const CryptoCipher *cipher);
/* A new random IV of one block (release with Crypto_ZeroFree); input must be NULL, else 4. */
CryptoError CryptoCipher_GenerateIV(const CryptoCipher *cipher, const uint8_t *input,
                                    size_t inputLength, uint8_t **iv, size_t *ivLength);

CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *keyBytes,
                             size_t keyLength, CryptoKey **key);
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
/* A new random key for the cipher, proved by a round trip of a random test buffer. */
CryptoError CryptoKey_GenerateAndCheck(const CryptoCipher *cipher, CryptoKey **key);
/* An independent key with the same row and bytes, or NULL (logged). */
CryptoKey *CryptoKey_Clone(const CryptoKey *key);
/* Drops one reference; the last one wipes and frees the key. NULL is accepted. */
void CryptoKey_Free(CryptoKey *key);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own bytes, not a copy. */
void CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length);

/*
 * Raw block operations over length bytes, input and output possibly the same buffer. 3 (the
 * output zero-filled) for an IV that is not one block or a length that is not whole blocks;
 * 4 when the key's row has no such mode. The caller's IV never changes.
 */
CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);
CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);
CryptoError CryptoKey_XTSEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);
CryptoError CryptoKey_XTSDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *input, uint8_t *output, size_t length);
/* One block; a length of 0 does nothing, any other length but one block gives 3. */
CryptoError CryptoKey_ECBEncryptBlock(CryptoKey *key, const uint8_t *input, uint8_t *output,
                                      size_t length);

/*
 * The authenticated message of the plaintext: random IV, padded CBC ciphertext, keyed hash of
 * the plaintext under the key's bytes. A refused message leaves *output NULL and length 0.
 */
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *plaintext, size_t length, uint8_t **output,
                                     size_t *outputLength);
/* Opens such a message; 1 for a bad padding or MAC, never a plaintext then. */
CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *input, size_t length, uint8_t **plaintext,
                                     size_t *plaintextLength);
}

extern "C" {
/*
 * The key as text: without pass phrase the plain key text "type=key:cipher=...:key=<Base64>",
 * with one that text wrapped as "wrappedData". length without the terminator; the caller
 * releases the text with Crypto_ZeroFree (text, length + 1). On failure *text is NULL.
 */
CryptoError CryptoKey_ExportToText(const CryptoKey *key, const char *passPhrase, char **text,
                                   size_t *length);
/*
 * A key from such a text: 6 for a wrapped text without pass phrase, 7 for a wrong one, 2 for
 * an unknown type or cipher, 10 without key bytes, 1 when they are not Base64.
 */
CryptoError CryptoKey_Import(const char *text, size_t length, const char *passPhrase,
                             CryptoKey **key);
}
