/*
 * Keys as text: the plain key dictionary, optionally wrapped under a pass phrase.
 */
#include <cstring>

#include "base/log.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoPass2Key.h"

namespace {

// Turns a key into dictionary text and back. Export builds the plain text first and, when a pass
// phrase is given, hands that text to Crypto_PasswordWrapData. Import parses the outer dictionary
// and branches on its type: a "key" is decoded directly, while "wrappedData" is unwrapped into an
// inner dictionary that must itself be a "key". Temporary buffers holding key bytes or inner text
// go back through Crypto_ZeroFree.
CryptoError
ExportPlainKey(const CryptoKey *key, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   CryptoDict *dict = nullptr;
   CryptoError err = CryptoDict_Create(&dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const uint8_t *bytes;
   size_t keyLength;
   CryptoKey_GetKeyData(key, &bytes, &keyLength);
   CryptoDict_Set(dict, "type", "key");
   CryptoDict_Set(dict, "cipher", CryptoKey_GetCipher(key)->name);
   err = CryptoDict_SetBase64(dict, "key", bytes, keyLength);
   // The Set calls above are not checked one by one; the dictionary's own error is asked once
   // after all additions and takes precedence over the SetBase64 result.
   if (CryptoDict_GetError(dict) != 0) {
      err = CRYPTO_ERROR_NOMEM;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_ToString(dict, false, text, length);
   }
   CryptoDict_Free(dict);
   return err;
}

/* A key of a plain key dictionary. */
CryptoError
ImportPlainKey(const CryptoDict *dict, CryptoKey **key)
{
   const CryptoCipher *cipher = nullptr;
   CryptoError err = CryptoCipher_FromName(CryptoDict_Get(dict, "cipher"), &cipher);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Both start empty because the release below also runs when the decoding fails.
   uint8_t *bytes = nullptr;
   size_t length = 0;
   err = CryptoDict_GetBase64(dict, "key", &bytes, &length);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, length, key);
   }
   Crypto_ZeroFree(bytes, length);
   return err;
}

CryptoError
ImportEncryptedKey(const char *text, size_t length, const char *passPhrase, CryptoKey **key)
{
   // This must come before the strlen below, which cannot take null. The separate code lets a
   // caller tell a missing pass phrase from a wrong one, which unwrapping reports as
   // CRYPTO_ERROR_BAD_PASSWORD.
   if (passPhrase == nullptr) {
      Log("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
      return CRYPTO_ERROR_NEED_PASSWORD;
   }
   uint8_t *inner = nullptr;
   size_t innerLength = 0;
   CryptoError err = Crypto_PasswordUnwrapData(passPhrase, strlen(passPhrase), text, length,
                                               &inner, &innerLength);
   CryptoDict *dict = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_FromString(reinterpret_cast<const char *>(inner), innerLength, &dict);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      const char *type = CryptoDict_Get(dict, "type");
      if (strcmp(type, "key") == 0) {
         err = ImportPlainKey(dict, key);
      } else if (strcmp(type, "wrappedData") == 0) {
         err = CRYPTO_ERROR_NEED_PASSWORD;  // one level of wrapping only
      } else {
         err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
      }
   }
   CryptoDict_Free(dict);
   Crypto_ZeroFree(inner, innerLength);
   return err;
}

} // namespace

CryptoError
CryptoKey_ExportToText(const CryptoKey *key, const char *passPhrase, char **text, size_t *length)
{
   char *plain = nullptr;
   size_t plainLength = 0;
   CryptoError err = ExportPlainKey(key, &plain, &plainLength);
   // Without a pass phrase the plain text itself becomes the result, and its buffer passes to the
   // caller.
   if (err != CRYPTO_ERROR_SUCCESS || passPhrase == nullptr) {
      *text = plain;
      *length = plainLength;
      return err;
   }
   err = Crypto_PasswordWrapData(passPhrase, strlen(passPhrase),
                                 reinterpret_cast<const uint8_t *>(plain), plainLength, text,
                                 length);
   // Covers one byte beyond the reported length, so the buffer from CryptoDict_ToString has to be
   // at least that long.
   Crypto_ZeroFree(plain, plainLength + 1);
   return err;
}

CryptoError
CryptoKey_Import(const char *text, size_t length, const char *passPhrase, CryptoKey **key)
{
   *key = nullptr;
   CryptoDict *dict = nullptr;
   CryptoError err = CryptoDict_FromString(text, length, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   const char *type = CryptoDict_Get(dict, "type");
   if (strcmp(type, "wrappedData") == 0) {
      // Passes the original text, not dict, because Crypto_PasswordUnwrapData parses it again for
      // itself.
      err = ImportEncryptedKey(text, length, passPhrase, key);
   } else if (strcmp(type, "key") == 0) {
      err = ImportPlainKey(dict, key);
   } else {
      err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
   }
   CryptoDict_Free(dict);
   // A helper may have set the key before failing; dropping it here means an error always comes
   // with a null key.
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoKey_Free(*key);
      *key = nullptr;
   }
   return err;
}
