/*
 * Keyed data: the encryption state of a disk or object. A key (a private clone) and an IV
 * seed, from which 512-byte sectors are encrypted in place (CBC under a per-sector IV, or XTS
 * with the sector number as data unit) and variable-length records are sealed with padding,
 * IV and an HMAC-SHA-1 over their id, ciphertext, IV and the caller's extra bytes.
 *
 * The reference count is not atomic: the owners serialise AddRef and Release. Sector and
 * record operations use the record's key, whose operations must not overlap.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"

struct CryptoKeyedData {
   uint32_t refCount;
   CryptoKey *key;
   uint8_t *seed;
   uint64_t seedLength;
   uint8_t xts;
};

/* The bytes of one sector. */
#define CRYPTO_KEYED_DATA_SECTOR_SIZE 512

extern "C" {
/* A new record over a clone of key; NULL when that fails or the seed is below one block. */
CryptoKeyedData *CryptoKeyedData_New(CryptoKey *key, const uint8_t *seed, size_t seedLength);
/* A record of a fresh random key and a random one-block seed. */
CryptoError CryptoKeyedData_Generate(const CryptoCipher *cipher, CryptoKeyedData **record);
CryptoKeyedData *CryptoKeyedData_AddRef(CryptoKeyedData *record);
void CryptoKeyedData_Release(CryptoKeyedData *record);
const CryptoCipher *CryptoKeyedData_GetCipher(const CryptoKeyedData *record);

/* Encrypts (encrypt non-zero) or decrypts one 512-byte sector; input may be output. */
CryptoError CryptoKeyedData_CryptBlocks(int encrypt, CryptoKeyedData *record,
                                        uint64_t sectorNumber, const uint8_t *input,
                                        uint8_t *output);

/* The bytes a sealed record of n data bytes adds: IV, MAC and the padding to whole blocks. */
size_t CryptoKeyedData_RecordOverhead(const CryptoKeyedData *record, size_t n);
/* The largest overhead of any record (that of one byte): what callers size buffers with. */
size_t CryptoKeyedData_MaxRecordOverhead(const CryptoKeyedData *record);

/*
 * Seals the n bytes at buffer in place; the buffer holds n + overhead bytes and overhead is
 * CryptoKeyedData_RecordOverhead (record, n), else 3. After a failure the buffer must not be
 * stored.
 */
CryptoError CryptoKeyedData_EncryptRecord(CryptoKeyedData *record, uint64_t id, uint8_t *buffer,
                                          size_t n, size_t overhead, const uint8_t *extra,
                                          size_t extraLength);
/* Checks and opens a sealed record in place, with the id and extra bytes it was sealed with. */
CryptoError CryptoKeyedData_DecryptRecord(CryptoKeyedData *record, uint64_t id, uint8_t *buffer,
                                          size_t n, size_t overhead, const uint8_t *extra,
                                          size_t extraLength);
}
