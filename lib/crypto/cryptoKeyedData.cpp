/*
 * Keyed data: sector encryption and sealed records.
 */
#include "crypto/cryptoKeyedData.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "crypto/cryptoKeyedHash.h"
#include "crypto/cryptoProvider.h"

namespace {

// Encrypts fixed-size sectors and seals variable-length records under one shared key. A sector's
// IV is computed from its number, and for CBC also from the seed, so nothing extra is stored with
// it. A sealed record lies in one buffer as ciphertext, IV and MAC. Sealing pads, draws the IV,
// encrypts and then computes the MAC; opening runs the other way and decrypts only after the MAC
// matches. Both directions take their offsets from RecordLayout, so they cannot disagree on the
// layout.
const size_t recordMacSize = 20;  // HMAC-SHA-1
// Sizes the IV array of CryptoKeyedData_CryptBlocks. A cipher with a larger block would overrun
// it, as the CBC path copies a whole block of seed there.
const size_t maxBlockSize = 16;

// The outer remainder turns a full block of padding into none. With 16-byte blocks, n = 20 gives
// 16 - 4 = 12, and n = 32 gives 16 % 16 = 0. The pad length is not stored in the record, so
// whoever opens it must know n.
size_t
RecordPad(const CryptoKeyedData *record, size_t n)
{
   size_t b = CryptoCipher_GetBlockSize(record->key->cipher);
   return (b - n % b) % b;
}

/*
 * The block size and the padded data length of a record of n bytes; false when the caller's
 * overhead is not the record's.
 */
bool
RecordLayout(const CryptoKeyedData *record, size_t n, size_t overhead, size_t *b,
             size_t *padded)
{
   // With 16-byte blocks and n = 20 the overhead must be 16 + 20 + 12 = 48. A caller that sized
   // its buffer for another n is turned away before a byte is touched.
   if (overhead != CryptoKeyedData_RecordOverhead(record, n)) {
      return false;
   }
   *b = CryptoCipher_GetBlockSize(CryptoKey_GetCipher(record->key));
   *padded = n + RecordPad(record, n);
   return true;
}

/* The record's MAC over the little-endian id, the ciphertext and IV, and the extra bytes. */
CryptoError
RecordMac(CryptoKeyedData *record, uint64_t id, const uint8_t *buffer, size_t sealedLength,
          const uint8_t *extra, size_t extraLength, uint8_t mac[recordMacSize])
{
   uint8_t idBytes[8];
   for (int i = 0; i < 8; i++) {
      // Shifting keeps the byte order the same on every machine: id 0x0102 gives 02 01 and then
      // six zero bytes.
      idBytes[i] = static_cast<uint8_t>(id >> (8 * i));
   }
   CryptoKeyedHashSegment segments[3] = {
      {idBytes, sizeof idBytes}, {buffer, sealedLength}, {extra, extraLength}};
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetKeyData(record->key, &keyBytes, &keyLength);
   // A null extra leaves the third segment out altogether, so extraLength is then ignored.
   return CryptoKeyedHash_ComputeSegments(CryptoKeyedHash_HMACSHA1(), keyBytes, keyLength,
                                          segments, extra != nullptr ? 3 : 2, mac,
                                          recordMacSize);
}

} // namespace

CryptoKeyedData *
CryptoKeyedData_New(CryptoKey *key, const uint8_t *seed, size_t seedLength)
{
   // The CBC path of CryptoKeyedData_CryptBlocks reads one whole block of the seed, hence the
   // lower limit. A longer seed is kept in full, but only its first block goes into the IV.
   if (key == nullptr || seed == nullptr ||
       seedLength < CryptoCipher_GetBlockSize(CryptoKey_GetCipher(key))) {
      return nullptr;
   }
   CryptoKeyedData *record = static_cast<CryptoKeyedData *>(calloc(1, sizeof *record));
   if (record == nullptr) {
      return nullptr;
   }
   record->key = CryptoKey_Clone(key);
   record->seed = static_cast<uint8_t *>(malloc(seedLength));
   // Both allocations are tried before either is checked, so one branch undoes whichever of them
   // succeeded.
   if (record->key == nullptr || record->seed == nullptr) {
      CryptoKey_Free(record->key);
      free(record->seed);
      free(record);
      return nullptr;
   }
   memcpy(record->seed, seed, seedLength);
   record->seedLength = seedLength;
   // The sector mode is fixed here for the life of the object.
   record->xts = CryptoCipher_IsXTS(CryptoKey_GetCipher(key)) ? 1 : 0;
   // The first reference belongs to the caller, who gives it up with CryptoKeyedData_Release.
   record->refCount = 1;
   return record;
}

CryptoError
CryptoKeyedData_Generate(const CryptoCipher *cipher, CryptoKeyedData **record)
{
   *record = nullptr;
   CryptoKey *key = nullptr;
   CryptoError err = CryptoKey_Generate(cipher, &key);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   size_t seedLength = CryptoCipher_GetBlockSize(cipher);
   uint8_t *seed = static_cast<uint8_t *>(malloc(seedLength));
   err = seed != nullptr ? Crypto_RandomBytes(seed, seedLength) : CRYPTO_ERROR_NOMEM;
   if (err == CRYPTO_ERROR_SUCCESS) {
      *record = CryptoKeyedData_New(key, seed, seedLength);
      // The seed is exactly one block long and so passes the length check; a null result is
      // therefore reported as lack of memory.
      err = *record != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
   }
   // The new object holds its own clone of the key and copy of the seed, so these locals are
   // released on success as well as on failure.
   CryptoKey_Free(key);
   Crypto_ZeroFree(seed, seedLength);
   return err;
}

CryptoKeyedData *
CryptoKeyedData_AddRef(CryptoKeyedData *record)
{
   if (record != nullptr) {
      record->refCount++;
   }
   return record;
}

void
CryptoKeyedData_Release(CryptoKeyedData *record)
{
   // Only the call that brings the count to zero goes on to free the key, the seed and the object.
   if (record == nullptr || --record->refCount > 0) {
      return;
   }
   CryptoKey_Free(record->key);
   Crypto_ZeroFree(record->seed, record->seedLength);
   free(record);
}

const CryptoCipher *
CryptoKeyedData_GetCipher(const CryptoKeyedData *record)
{
   return CryptoKey_GetCipher(record->key);
}

CryptoError
CryptoKeyedData_CryptBlocks(int encrypt, CryptoKeyedData *record, uint64_t sectorNumber,
                            const uint8_t *input, uint8_t *output)
{
   size_t b = CryptoCipher_GetBlockSize(CryptoKey_GetCipher(record->key));
   // Zeroed because the XTS branch fills only the first eight bytes.
   uint8_t iv[maxBlockSize] = {};
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (record->xts) {
      for (int i = 0; i < 8; i++) {
         // Low byte first: sector 258 (0x0102) gives 02 01 and then zeros.
         iv[i] = static_cast<uint8_t>(sectorNumber >> (8 * i));
      }
   } else {
      memcpy(iv, record->seed, b);
      for (int i = 0; i < 8; i++) {
         // Here the high byte comes first: sector 258 changes byte 6 by 01 and byte 7 by 02.
         iv[i] ^= static_cast<uint8_t>(sectorNumber >> (8 * (7 - i)));
      }
      // Without this step the IVs of neighbouring sectors would differ in only a few predictable
      // bits.
      err = CryptoKey_ECBEncryptBlock(record->key, iv, iv, b);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      size_t n = CRYPTO_KEYED_DATA_SECTOR_SIZE;
      if (record->xts) {
         err = encrypt ? CryptoKey_XTSEncrypt(record->key, iv, b, input, output, n)
                       : CryptoKey_XTSDecrypt(record->key, iv, b, input, output, n);
      } else {
         err = encrypt ? CryptoKey_CBCEncrypt(record->key, iv, b, input, output, n)
                       : CryptoKey_CBCDecrypt(record->key, iv, b, input, output, n);
      }
   }
   Util_Zero(iv, sizeof iv);
   return err;
}

size_t
CryptoKeyedData_RecordOverhead(const CryptoKeyedData *record, size_t n)
{
   return CryptoCipher_GetBlockSize(CryptoKey_GetCipher(record->key)) + recordMacSize +
          RecordPad(record, n);
}

size_t
CryptoKeyedData_MaxRecordOverhead(const CryptoKeyedData *record)
{
   size_t b = CryptoCipher_GetBlockSize(CryptoKey_GetCipher(record->key));
   // Padding is longest when n is one byte past a block boundary: with 16-byte blocks, 16 + 20 +
   // 15 = 51.
   return b + recordMacSize + (b - 1);
}

CryptoError
CryptoKeyedData_EncryptRecord(CryptoKeyedData *record, uint64_t id, uint8_t *buffer, size_t n,
                              size_t overhead, const uint8_t *extra, size_t extraLength)
{
   size_t b;
   size_t padded;
   if (!RecordLayout(record, n, overhead, &b, &padded)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   // The padding has to be zero because CryptoKeyedData_DecryptRecord refuses anything else.
   memset(buffer + n, 0, padded - n);
   CryptoError err = Crypto_RandomBytes(buffer + padded, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_CBCEncrypt(record->key, buffer + padded, b, buffer, buffer, padded);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Runs last because it covers the finished ciphertext and the IV. With 16-byte blocks and n
      // = 20, ciphertext fills bytes 0 to 31, the IV 32 to 47 and the MAC 48 to 67.
      err = RecordMac(record, id, buffer, padded + b, extra, extraLength, buffer + padded + b);
   }
   return err;
}

CryptoError
CryptoKeyedData_DecryptRecord(CryptoKeyedData *record, uint64_t id, uint8_t *buffer, size_t n,
                              size_t overhead, const uint8_t *extra, size_t extraLength)
{
   size_t b;
   size_t padded;
   if (!RecordLayout(record, n, overhead, &b, &padded)) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   uint8_t mac[recordMacSize];
   CryptoError err = RecordMac(record, id, buffer, padded + b, extra, extraLength, mac);
   // CRYPTO_memcmp takes the same time wherever the first difference lies. On a mismatch the
   // buffer has not been decrypted.
   if (err == CRYPTO_ERROR_SUCCESS &&
       CRYPTO_memcmp(mac, buffer + padded + b, recordMacSize) != 0) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   Util_Zero(mac, sizeof mac);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoKey_CBCDecrypt(record->key, buffer + padded, b, buffer, buffer, padded);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // For n = 20 and 16-byte blocks this looks at bytes 20 to 31; when n fills whole blocks there
   // is nothing to check. A bad pad wipes the plaintext already written to the buffer.
   for (size_t i = n; i < padded; i++) {
      if (buffer[i] != 0) {
         Util_Zero(buffer, padded);
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}
