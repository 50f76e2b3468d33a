/*
 * Cipher lookup, keys, raw block encryption and the authenticated message format.
 */
#include "crypto/cryptoCipher.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedHash.h"
#include "crypto/cryptoProvider.h"
#include "misc/codec/random.h"

#include <openssl/crypto.h>

namespace {

/* The largest block of the rows, for the stack buffers of the message format. */
const size_t maxBlockSize = 16;

// The struct holds a std::atomic, so placement new starts its lifetime in the zeroed block;
// KeyRelease ends it by hand before freeing the memory. Every field starts as zero or null, which
// lets KeyRelease take a half-built key.
CryptoKey *
KeyAllocate(void)
{
   void *block = calloc(1, sizeof(CryptoKey));
   return block != nullptr ? new (block) CryptoKey() : nullptr;
}

// Does not call the row's freeKey, so the provider's state must be gone before this runs. The key
// bytes go first, because their pointer and length are stored in the key itself.
void
KeyRelease(CryptoKey *key)
{
   Crypto_ZeroFree(key->keyBytes, key->keyLength);
   key->~CryptoKey();
   Crypto_ZeroFree(key, sizeof *key);
}

/* The checks shared by the raw block operations, in their order; false gives *result. */
bool
BlockArgumentsFit(const char *fn, const CryptoKey *key, size_t ivLength, uint8_t *output,
                  size_t length, CryptoError *result)
{
   uint64_t b = key->cipher->blockSize;
   if (ivLength != b) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", fn, static_cast<unsigned>(b),
          static_cast<unsigned>(ivLength));
   } else if (length % b != 0) {
      Log("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", fn,
          static_cast<unsigned>(length), static_cast<unsigned>(b));
   } else {
      return true;
   }
   if (output != nullptr) {
      // A refused request leaves zeros instead of whatever the buffer held, even for a caller that
      // ignores the result.
      memset(output, 0, length);
   }
   *result = CRYPTO_ERROR_BAD_BUFFER_SIZE;
   return false;
}

CryptoError
BlockOperation(const char *fn, CryptoCipherBlocksFn slot, CryptoKey *key, const uint8_t *iv,
               size_t ivLength, const uint8_t *input, uint8_t *output, size_t length)
{
   CryptoError result;
   if (!BlockArgumentsFit(fn, key, ivLength, output, length, &result)) {
      return result;
   }
   // An empty request with a correct IV succeeds even when the row lacks the mode.
   // EncryptWithPadding relies on this for messages shorter than one block.
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   // The output is not touched here, unlike after a wrong size.
   if (slot == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   // The slots count blocks, not bytes: 48 bytes with a block of 16 are passed as 3.
   return slot(key, input, iv, output, length / key->cipher->blockSize);
}

CryptoError
EncryptWithPadding(CryptoKey *key, const CryptoKeyedHash *keyedHash, const uint8_t *plaintext,
                   size_t n, uint8_t **output, size_t *outputLength)
{
   size_t b = key->cipher->blockSize;
   size_t m = keyedHash->outputSize;
   // With b = 16, a message of 20 bytes gives whole = 16 and padded = 32. One of 16 bytes also
   // gives 32 and an empty one 16: at least one byte of padding is always added, so the reader can
   // always find its length.
   size_t whole = n / b * b;
   size_t padded = whole + b;
   size_t total = b + padded + m;

   *output = nullptr;
   *outputLength = 0;
   uint8_t *out = static_cast<uint8_t *>(malloc(total));
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   uint8_t last[maxBlockSize];
   // The IV is written at the front of the message, where SymmetricDecryptWithMAC reads it.
   CryptoError err = Crypto_RandomBytes(out, b);
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The whole blocks are encrypted straight from the caller's buffer; only the tail needs a
      // padded copy.
      err = CryptoKey_CBCEncrypt(key, out, b, plaintext, out + b, whole);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      size_t rest = n - whole;
      if (rest != 0) { /* an empty message may come without a buffer */
         memcpy(last, plaintext + whole, rest);
      }
      // Each padding byte holds the padding's length. For n = 20, rest is 4 and twelve bytes of
      // value 12 follow; when rest is 0 the block is sixteen bytes of value 16.
      memset(last + rest, static_cast<int>(b - rest), b - rest);
      // The tail is a second CBC call, so it must continue the chain: its IV is the last
      // ciphertext block written, or the message's own IV if there was none. For n = 20 that block
      // starts at out + 16. With any other IV the message would not decrypt in one pass.
      const uint8_t *iv = whole == 0 ? out : out + b + whole - b;
      err = CryptoKey_CBCEncrypt(key, iv, b, last, out + b + whole, b);
      // The tail of the plaintext lies on the stack. It is filled only in this branch, and wiped
      // whether or not the encryption succeeded.
      Util_Zero(last, sizeof last);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The hash covers the n message bytes without the padding and is stored after the
      // ciphertext, at offset 48 for n = 20 and b = 16.
      err = CryptoKeyedHash_Compute(keyedHash, key->keyBytes, key->keyLength, plaintext, n,
                                    out + b + padded, m);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(out, total);
      return err;
   }
   *output = out;
   *outputLength = total;
   return CRYPTO_ERROR_SUCCESS;
}

// On entry *plaintextLength is the buffer's capacity, on success the length of the message; a
// failure leaves it unchanged. The buffer must hold all c bytes, because the padding is decrypted
// into it too.
CryptoError
DecryptWithPadding(CryptoKey *key, const uint8_t *iv, size_t ivLength, const uint8_t *ciphertext,
                   size_t c, uint8_t *plaintext, size_t *plaintextLength)
{
   static const char fn[] = "DecryptWithPadding";
   size_t b = key->cipher->blockSize;
   CryptoError err = CRYPTO_ERROR_BAD_BUFFER_SIZE;

   if (c == 0) {
      Log("%s: null ciphertext\n", fn);
   } else if (c % b != 0) {
      Log("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n", fn,
          static_cast<unsigned>(c), static_cast<unsigned>(b));
   } else if (*plaintextLength < c) {
      Log("%s: plainTextSize (%u bytes) < cipherTextSize (%u bytes)\n", fn,
          static_cast<unsigned>(*plaintextLength), static_cast<unsigned>(c));
   } else if (ivLength != b) {
      Log("%s: wrong IV size (expected %u bytes, got %u)\n", "CryptoKey_CBCDecrypt",
          static_cast<unsigned>(b), static_cast<unsigned>(ivLength));
   } else {
      err = CryptoKey_CBCDecrypt(key, iv, ivLength, ciphertext, plaintext, c);
      if (err == CRYPTO_ERROR_SUCCESS) {
         // With c = 32 and a last byte of 12, bytes 20 to 31 must all be 12 and the message is 20
         // bytes long. The range 1 to b rejects 0 and, as c is at least b, keeps c - i inside the
         // buffer.
         size_t p = plaintext[c - 1];
         bool padOk = p >= 1 && p <= b;
         for (size_t i = 1; padOk && i <= p; i++) {
            padOk = plaintext[c - i] == p;
         }
         if (padOk) {
            // The caller learns only the message's length. Zeroing the padding here means that a
            // later wipe over that length leaves no decrypted bytes behind.
            memset(plaintext + c - p, 0, p);
            *plaintextLength = c - p;
            return CRYPTO_ERROR_SUCCESS;
         }
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (plaintext != nullptr) {
      // The smaller length is used, because this is also reached when the buffer is shorter than
      // the ciphertext.
      memset(plaintext, 0, c <= *plaintextLength ? c : *plaintextLength);
   }
   return err;
}

CryptoError
SymmetricDecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash, const uint8_t *input,
                        size_t length, uint8_t **plaintext, size_t *plaintextLength)
{
   static const char fn[] = "SymmetricDecryptWithMAC";
   size_t b = key->cipher->blockSize;
   size_t m = keyedHash->outputSize;

   *plaintext = nullptr;
   *plaintextLength = 0;
   // The smallest message is an IV, one ciphertext block and the hash. The test must come before
   // the subtraction for c, which would otherwise wrap round. With b = 16 and m = 32 the minimum
   // is 64, and 80 bytes give c = 32.
   if (length < m + 2 * b) {
      Log("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", fn,
          static_cast<unsigned>(length), static_cast<unsigned>(m + 2 * b));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   size_t c = length - m - b;
   uint8_t *plain = static_cast<uint8_t *>(malloc(c));
   uint8_t *mac = static_cast<uint8_t *>(malloc(m));
   // Starting from the out-of-memory code lets a failure of either allocation skip the work and
   // reach the common release below.
   CryptoError err = CRYPTO_ERROR_NOMEM;
   size_t plainLength = c;
   if (plain != nullptr && mac != nullptr) {
      err = DecryptWithPadding(key, input, b, input + b, c, plain, &plainLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // Runs over the message without its padding, just as EncryptWithPadding computed the stored
      // hash.
      err = CryptoKeyedHash_Compute(keyedHash, key->keyBytes, key->keyLength, plain, plainLength,
                                    mac, m);
   }
   // CRYPTO_memcmp takes the same time wherever the first difference lies, which memcmp does not
   // promise.
   if (err == CRYPTO_ERROR_SUCCESS && CRYPTO_memcmp(mac, input + b + c, m) != 0) {
      Log("%s: MAC verification failed\n", fn);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   Crypto_ZeroFree(mac, m);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The decrypted bytes are wiped over the full c, not over plainLength, so a message that
      // fails the hash leaves nothing behind.
      Crypto_ZeroFree(plain, c);
      return err;
   }
   *plaintext = plain;
   *plaintextLength = plainLength;
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

// On failure *cipher is not written, so callers must test the result before using it.
CryptoError
CryptoCipher_FromName(const char *name, const CryptoCipher **cipher)
{
   if (cryptoCiphers[0].name == nullptr) {
      return CRYPTO_ERROR_NO_CRYPTO;
   }
   for (const CryptoCipher *c = cryptoCiphers; c->name != nullptr; c++) {
      if (strcmp(c->name, name) == 0) {
         *cipher = c;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

uint64_t
CryptoCipher_GetBlockSize(const CryptoCipher *cipher)
{
   return cipher->blockSize;
}

// Decided by the slot, not by the name: a row counts as XTS once it fills xtsEncrypt.
bool
CryptoCipher_IsXTS(const CryptoCipher *cipher)
{
   return cipher->xtsEncrypt != nullptr;
}

CryptoError
CryptoCipher_GenerateIV(const CryptoCipher *cipher, const uint8_t *input, size_t inputLength,
                        uint8_t **iv, size_t *ivLength)
{
   *iv = nullptr;
   *ivLength = 0;
   if (cipher->generateIV == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   uint8_t *buf = static_cast<uint8_t *>(malloc(cipher->blockSize));
   if (buf == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   // The provider writes into a buffer of exactly one block, and *iv is set only after it
   // succeeded.
   CryptoError err = cipher->generateIV(cipher, input, inputLength, buf, cipher->blockSize);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(buf, cipher->blockSize);
      return err;
   }
   *iv = buf;
   *ivLength = cipher->blockSize;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *keyBytes, size_t keyLength,
                 CryptoKey **key)
{
   *key = nullptr;
   CryptoKey *k = KeyAllocate();
   if (k == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   k->refCount = 1;
   k->cipher = cipher;
   // malloc(0) may return null, which would pass for exhausted memory, so an empty key still gets
   // one byte.
   k->keyBytes = static_cast<uint8_t *>(malloc(keyLength > 0 ? keyLength : 1));
   if (k->keyBytes == nullptr) {
      KeyRelease(k);
      return CRYPTO_ERROR_NOMEM;
   }
   if (keyLength > 0) {
      memcpy(k->keyBytes, keyBytes, keyLength);
   }
   k->keyLength = keyLength;
   // Runs last because the slot receives only the key, whose row, bytes and length must be in
   // place by then.
   CryptoError err = cipher->initKey != nullptr ? cipher->initKey(k) : CRYPTO_ERROR_SUCCESS;
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The row's freeKey is not called on this path, so an initKey that fails must not leave
      // state behind.
      KeyRelease(k);
      return err;
   }
   *key = k;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key)
{
   *key = nullptr;
   uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoError err = cipher->generateKey != nullptr
                        ? cipher->generateKey(cipher, &bytes, &length)
                        : CRYPTO_ERROR_INVALID_OPERATION;
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher->name);
      return err;
   }
   err = CryptoKey_Create(cipher, bytes, length, key);
   // CryptoKey_Create made its own copy, so these bytes are wiped whether or not it succeeded.
   Crypto_ZeroFree(bytes, length);
   return err;
}

/*
 * A key is only handed out once it has been seen to work: a random buffer of two blocks,
 * encrypted and decrypted again under a random IV, must come back unchanged.
 */
CryptoError
CryptoKey_GenerateAndCheck(const CryptoCipher *cipher, CryptoKey **key)
{
   *key = nullptr;
   CryptoKey *made = nullptr;
   CryptoError err = CryptoKey_Generate(cipher, &made);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Two blocks, so that in CBC the second one also depends on the chaining from the first.
   const size_t length = static_cast<size_t>(cipher->blockSize) * 2;
   // One allocation serves as three buffers of equal length: plaintext, ciphertext and the result
   // of decrypting it. With a block of 16 that is 3 * 32 = 96 bytes, and one call wipes them all.
   uint8_t *plain = static_cast<uint8_t *>(calloc(3, length));
   uint8_t *iv = nullptr;
   size_t ivLength = 0;
   if (plain == nullptr) {
      err = CRYPTO_ERROR_NOMEM;
   } else if (!RandomBytesWin32(length, plain)) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = CryptoCipher_GenerateIV(cipher, nullptr, 0, &iv, &ivLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      uint8_t *sealed = plain + length;
      uint8_t *opened = sealed + length;
      // Chooses the mode the key is tested in: XTS where the row has it, CBC otherwise.
      const bool xts = CryptoCipher_IsXTS(cipher);
      err = xts ? CryptoKey_XTSEncrypt(made, iv, ivLength, plain, sealed, length)
                : CryptoKey_CBCEncrypt(made, iv, ivLength, plain, sealed, length);
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = xts ? CryptoKey_XTSDecrypt(made, iv, ivLength, sealed, opened, length)
                   : CryptoKey_CBCDecrypt(made, iv, ivLength, sealed, opened, length);
      }
      // The second comparison catches a cipher that passes its input through unchanged, which the
      // round trip alone would accept.
      if (err == CRYPTO_ERROR_SUCCESS &&
          (memcmp(plain, opened, length) != 0 || memcmp(plain, sealed, length) == 0)) {
         Log("%s: the new %s key did not pass its test\n", "CryptoKey_GenerateAndCheck",
             cipher->name);
         err = CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   if (iv != nullptr) {
      Crypto_ZeroFree(iv, ivLength);
   }
   if (plain != nullptr) {
      Crypto_ZeroFree(plain, length * 3);
   }
   if (err != CRYPTO_ERROR_SUCCESS) {
      // The new key has a single reference, so this destroys it; *key is still null.
      CryptoKey_Free(made);
      return err;
   }
   *key = made;
   return CRYPTO_ERROR_SUCCESS;
}

// The clone starts with a reference count of 1 and runs initKey again, so neither key's release
// affects the other.
CryptoKey *
CryptoKey_Clone(const CryptoKey *key)
{
   CryptoKey *clone = nullptr;
   CryptoError err = CryptoKey_Create(key->cipher, key->keyBytes, key->keyLength, &clone);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Log("%s: Failed to clone the key, %s\n", "CryptoKey_Clone", Crypto_ErrorMessage(err));
      return nullptr;
   }
   return clone;
}

void
CryptoKey_Free(CryptoKey *key)
{
   // fetch_sub returns the count before the decrement, so 1 marks the last holder. The acquire and
   // release order makes the other holders' earlier writes visible to the thread that frees the
   // key.
   if (key == nullptr || key->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
   }
   // Must come before KeyRelease, which wipes the state pointer along with the rest of the key. A
   // key without state needs no call.
   if (key->cipher->freeKey != nullptr && key->state != nullptr) {
      key->cipher->freeKey(key);
   }
   KeyRelease(key);
}

const CryptoCipher *
CryptoKey_GetCipher(const CryptoKey *key)
{
   return key->cipher;
}

// The pointer stays good only while the caller holds a reference to the key.
void
CryptoKey_GetKeyData(const CryptoKey *key, const uint8_t **bytes, size_t *length)
{
   *bytes = key->keyBytes;
   *length = key->keyLength;
}

CryptoError
CryptoKey_CBCEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   // This wrapper and the three after it differ only in the slot and in the name used for logging.
   // The slot is read before any check, so key must not be null.
   return BlockOperation("CryptoKey_CBCEncrypt", key->cipher->cbcEncrypt, key, iv, ivLength,
                         input, output, length);
}

CryptoError
CryptoKey_CBCDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   return BlockOperation("CryptoKey_CBCDecrypt", key->cipher->cbcDecrypt, key, iv, ivLength,
                         input, output, length);
}

CryptoError
CryptoKey_XTSEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   return BlockOperation("CryptoKey_XTSEncrypt", key->cipher->xtsEncrypt, key, iv, ivLength,
                         input, output, length);
}

CryptoError
CryptoKey_XTSDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength, const uint8_t *input,
                     uint8_t *output, size_t length)
{
   return BlockOperation("CryptoKey_XTSDecrypt", key->cipher->xtsDecrypt, key, iv, ivLength,
                         input, output, length);
}

CryptoError
CryptoKey_ECBEncryptBlock(CryptoKey *key, const uint8_t *input, uint8_t *output, size_t length)
{
   if (length == 0) {
      return CRYPTO_ERROR_SUCCESS;
   }
   // Unlike the operations that take an IV, a wrong length here is not logged and leaves the
   // output untouched.
   if (length != key->cipher->blockSize) {
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   if (key->cipher->ecbEncrypt == nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return key->cipher->ecbEncrypt(key, input, output);
}

// The result is one malloc block laid out as IV, ciphertext, hash. For 20 bytes of plaintext and a
// block of 16 it is 16 + 32 + keyedHash->outputSize bytes long.
CryptoError
CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                         const uint8_t *plaintext, size_t length, uint8_t **output,
                         size_t *outputLength)
{
   return EncryptWithPadding(key, keyedHash, plaintext, length, output, outputLength);
}

// Needs the same key and keyed hash as the encryption: the hash's output size decides where the
// ciphertext ends. An empty message succeeds with length 0 and a non-null buffer, which still has
// to be released.
CryptoError
CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash, const uint8_t *input,
                         size_t length, uint8_t **plaintext, size_t *plaintextLength)
{
   return SymmetricDecryptWithMAC(key, keyedHash, input, length, plaintext, plaintextLength);
}
