/*
 * The provider's ciphers: AES in ECB, CBC and XTS mode.
 *
 * A key keeps one OpenSSL cipher context per mode and direction, keyed the first time that
 * mode and direction is used; every later call gives the context only its new IV, so no
 * operation allocates or expands the key again. That is also why one key must not be used by
 * two threads at once.
 *
 * XTS takes the first 8 IV bytes as the little-endian data-unit number and 8 zero bytes after
 * them (the caller's IV bytes 8 to 15 do not count); the whole buffer is one data unit. ECB
 * and CBC under an XTS-AES-256 key use its first 32 bytes as an AES-256 key.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoProvider.h"
#include "crypto/cryptoProviderSlots.h"

namespace {

/* Contexts of a key state, by mode and direction. */
enum { CTX_ECB_ENCRYPT, CTX_CBC_ENCRYPT, CTX_CBC_DECRYPT, CTX_XTS_ENCRYPT, CTX_XTS_DECRYPT,
       CTX_COUNT };

struct CNGKeyState {
   EVP_CIPHER_CTX *ctx[CTX_COUNT];
};

const char xtsCipherName[] = "XTS-AES-256";
const size_t aesBlockSize = 16;

/* The largest piece handed to one OpenSSL call, whose lengths are int. */
const size_t maxPiece = size_t{1} << 30;

unsigned
CNGStatus(void)
{
   unsigned status = static_cast<unsigned>(ERR_get_error());
   ERR_clear_error();
   return status;
}

bool
CNGIsXTSRow(const CryptoCipher *cipher)
{
   return strcmp(cipher->name, xtsCipherName) == 0;
}

CryptoError
CNGKeyStateNew(CryptoKey *key)
{
   CNGKeyState *state = static_cast<CNGKeyState *>(calloc(1, sizeof(CNGKeyState)));
   if (state == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   if (CNGIsXTSRow(key->cipher) && CryptoProvider_Get()->xts == nullptr) {
      Log("XTS requires Windows 10 (XTS_AES provider not found)\n");
      Crypto_ZeroFree(state, sizeof *state);
      return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   key->state = state;
   return CRYPTO_ERROR_SUCCESS;
}

void
CNGKeyStateFree(CNGKeyState *state)
{
   if (state == nullptr) {
      return;
   }
   for (EVP_CIPHER_CTX *ctx : state->ctx) {
      EVP_CIPHER_CTX_free(ctx);  // wipes the expanded key
   }
   Crypto_ZeroFree(state, sizeof *state);
}

/* The context of a mode and direction, keyed on first use; NULL (logged) when that fails. */
EVP_CIPHER_CTX *
CNGKeyContext(CryptoKey *key, int mode, bool encrypt)
{
   CNGKeyState *state = static_cast<CNGKeyState *>(key->state);
   int slot = mode == CNG_MODE_ECB   ? CTX_ECB_ENCRYPT
              : mode == CNG_MODE_CBC ? (encrypt ? CTX_CBC_ENCRYPT : CTX_CBC_DECRYPT)
                                     : (encrypt ? CTX_XTS_ENCRYPT : CTX_XTS_DECRYPT);
   if (state->ctx[slot] != nullptr) {
      return state->ctx[slot];
   }

   const CryptoProvider *prov = CryptoProvider_Get();
   size_t keyLength = key->keyLength;
   if (mode != CNG_MODE_XTS && CNGIsXTSRow(key->cipher)) {
      keyLength = 32;
   }
   const EVP_CIPHER *cipher = nullptr;
   if (mode == CNG_MODE_XTS) {
      cipher = keyLength == 64 ? prov->xts : nullptr;
   } else if (keyLength == 16 || keyLength == 24 || keyLength == 32) {
      size_t bySize = (keyLength - 16) / 8;
      cipher = mode == CNG_MODE_ECB ? prov->ecb[bySize] : prov->cbc[bySize];
   }

   EVP_CIPHER_CTX *ctx = cipher != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
   if (ctx == nullptr ||
       EVP_CipherInit_ex2(ctx, cipher, key->keyBytes, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
       EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      Log("BCryptGenerateSymmetricKey failed: %x\n", CNGStatus());
      EVP_CIPHER_CTX_free(ctx);
      return nullptr;
   }
   state->ctx[slot] = ctx;
   return ctx;
}

CryptoError
CNGCipherRun(int mode, bool encrypt, CryptoKey *key, const uint8_t *input, const uint8_t *iv,
             uint8_t *output, size_t blockCount)
{
   EVP_CIPHER_CTX *ctx = CNGKeyContext(key, mode, encrypt);
   if (ctx == nullptr) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }

   uint8_t ivCopy[aesBlockSize];
   bool ok = true;
   if (mode == CNG_MODE_CBC) {
      memcpy(ivCopy, iv, aesBlockSize);  // the caller's IV never changes
   } else if (mode == CNG_MODE_XTS) {
      memcpy(ivCopy, iv, 8);
      memset(ivCopy + 8, 0, 8);
   }
   if (mode != CNG_MODE_ECB) {
      ok = EVP_CipherInit_ex2(ctx, nullptr, nullptr, ivCopy, -1, nullptr) == 1;
   }

   /* CBC and ECB chain across pieces; an XTS data unit is far below one piece or refused. */
   size_t bytes = blockCount * aesBlockSize;
   while (ok && bytes > 0) {
      size_t piece = mode == CNG_MODE_XTS || bytes <= maxPiece ? bytes : maxPiece;
      if (piece > INT_MAX) {
         ok = false;
         break;
      }
      int written = 0;
      ok = EVP_CipherUpdate(ctx, output, &written, input, static_cast<int>(piece)) == 1 &&
           static_cast<size_t>(written) == piece;
      input += piece;
      output += piece;
      bytes -= piece;
   }
   Util_Zero(ivCopy, sizeof ivCopy);
   if (!ok) {
      Log(encrypt ? "BCryptEncrypt failed: %x\n" : "BCryptDecrypt failed: %x\n", CNGStatus());
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

bool
CNGCipherIsOwn(const CryptoCipher *cipher)
{
   return cipher->isOwn == CNGCipherIsOwn;
}

CryptoError
CNGCipherInitKey(CryptoKey *key)
{
   if (key->keyLength != key->cipher->keySize) {
      Log("can't use %u-bit key with %u-bit cipher\n", static_cast<unsigned>(key->keyLength * 8),
          static_cast<unsigned>(key->cipher->keySize * 8));
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   return CNGKeyStateNew(key);
}

CryptoError
CNGCipherGenerateKey(const CryptoCipher *cipher, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   uint8_t *key = static_cast<uint8_t *>(malloc(cipher->keySize));
   if (key == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoError err = Crypto_RandomBytes(key, cipher->keySize);
   if (err != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(key, cipher->keySize);
      return err;
   }
   *bytes = key;
   *length = cipher->keySize;
   return CRYPTO_ERROR_SUCCESS;
}

void
CNGCipherFreeKey(CryptoKey *key)
{
   CNGKeyStateFree(static_cast<CNGKeyState *>(key->state));
   key->state = nullptr;
}

CryptoError
CNGCipherGenerateIV(const CryptoCipher *, const uint8_t *input, size_t, uint8_t *iv,
                    size_t ivLength)
{
   if (input != nullptr) {
      return CRYPTO_ERROR_INVALID_OPERATION;
   }
   return Crypto_RandomBytes(iv, ivLength);
}

CryptoError
CNGCipherEncrypt(int mode, CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                 uint8_t *output, size_t blockCount)
{
   return CNGCipherRun(mode, true, key, input, iv, output, blockCount);
}

CryptoError
CNGCipherDecrypt(int mode, CryptoKey *key, const uint8_t *input, const uint8_t *iv,
                 uint8_t *output, size_t blockCount)
{
   return CNGCipherRun(mode, false, key, input, iv, output, blockCount);
}

CryptoError
CNGCipherECBEncrypt(CryptoKey *key, const uint8_t *input, uint8_t *output)
{
   return CNGCipherEncrypt(CNG_MODE_ECB, key, input, nullptr, output, 1);
}

CryptoError
CNGCipherCBCEncrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv, uint8_t *output,
                    size_t blockCount)
{
   return CNGCipherEncrypt(CNG_MODE_CBC, key, input, iv, output, blockCount);
}

CryptoError
CNGCipherCBCDecrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv, uint8_t *output,
                    size_t blockCount)
{
   return CNGCipherDecrypt(CNG_MODE_CBC, key, input, iv, output, blockCount);
}

CryptoError
CNGCipherXTSEncrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv, uint8_t *output,
                    size_t blockCount)
{
   return CNGCipherEncrypt(CNG_MODE_XTS, key, input, iv, output, blockCount);
}

CryptoError
CNGCipherXTSDecrypt(CryptoKey *key, const uint8_t *input, const uint8_t *iv, uint8_t *output,
                    size_t blockCount)
{
   return CNGCipherDecrypt(CNG_MODE_XTS, key, input, iv, output, blockCount);
}
