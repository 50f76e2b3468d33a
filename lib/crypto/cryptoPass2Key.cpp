/*
 * Pass-phrase keys (PBKDF2) and data wrapped under a pass phrase as a "wrappedData" text.
 */
#include "crypto/cryptoPass2Key.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyedHash.h"
#include "crypto/cryptoProvider.h"
#include "crypto/cryptoProviderSlots.h"

namespace {

// Derives keys from pass phrases and uses them to turn data into a self-describing text and back.
// Wrapping looks up the algorithms by name, derives a key under a new salt, encrypts the data with
// a MAC and writes names, rounds, salt and message into a dictionary. Unwrapping reads those
// entries back and repeats the derivation, so the same pass phrase yields the same key. Both go
// through CryptoPass2Key_Compute, where a null salt asks for a new one and any other salt is used
// as given.
const CryptoPass2Key pass2keyRows[] = {
   {.name = "PBKDF2-HMAC-SHA-1", .derive = CNGPBKDF2HMACSHA1},
   {.name = "PBKDF2-HMAC-SHA-256", .derive = CNGPBKDF2HMACSHA256},
};

// Applies to newly drawn salts only; a salt read from a text keeps its own length.
const size_t saltSize = 8;
// The count is stored in each text, so changing this affects new texts and leaves existing ones
// readable.
const int defaultRounds = 1000;

/* The dictionary of a wrapped text; 5 when an addition ran out of memory. */
CryptoError
WrappedDictionary(const CryptoCipher *cipher, const char *pass2keyName, const char *macName,
                  uint32_t rounds, const uint8_t *salt, size_t saltLength,
                  const uint8_t *message, size_t messageLength, char **text, size_t *textLength)
{
   CryptoDict *dict = nullptr;
   CryptoError err = CryptoDict_Create(&dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   CryptoDict_Set(dict, "type", "wrappedData");
   CryptoDict_Set(dict, "pass2key", pass2keyName);
   CryptoDict_Set(dict, "cipher", cipher->name);
   CryptoDict_SetUint(dict, "rounds", rounds);
   // Both base64 results are held back until all fields have been added, and are looked at only
   // after the dictionary's own error.
   CryptoError saltErr = CryptoDict_SetBase64(dict, "salt", salt, saltLength);
   CryptoDict_Set(dict, "mac", macName);
   CryptoError dataErr = CryptoDict_SetBase64(dict, "data", message, messageLength);
   // Running out of memory outranks the other errors, and text is produced only when every
   // addition went through.
   if (CryptoDict_GetError(dict) != 0) {
      err = CRYPTO_ERROR_NOMEM;
   } else if (saltErr != CRYPTO_ERROR_SUCCESS) {
      err = saltErr;
   } else if (dataErr != CRYPTO_ERROR_SUCCESS) {
      err = dataErr;
   } else {
      err = CryptoDict_ToString(dict, false, text, textLength);
   }
   CryptoDict_Free(dict);
   return err;
}

} // namespace

// On failure *row is set to null. A row found belongs to the constant table and is not freed.
CryptoError
CryptoPass2Key_FromName(const char *name, const CryptoPass2Key **row)
{
   for (const CryptoPass2Key &r : pass2keyRows) {
      if (strcmp(r.name, name) == 0) {
         *row = &r;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   *row = nullptr;
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

CryptoError
CryptoPass2Key_Compute(const CryptoPass2Key *row, const CryptoCipher *cipher, int rounds,
                       const char *passPhrase, size_t passPhraseLength, uint8_t **salt,
                       size_t *saltLength, CryptoKey **key)
{
   *key = nullptr;
   // Must be noted before *salt is filled in below, because it later decides whether the salt is
   // this function's to take back.
   bool drawn = *salt == nullptr;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (drawn) {
      *salt = static_cast<uint8_t *>(malloc(saltSize));
      *saltLength = saltSize;
      err = *salt != nullptr ? Crypto_RandomBytes(*salt, saltSize) : CRYPTO_ERROR_NOMEM;
   }
   // Also catches negative counts, which is what a very large stored count turns into after the
   // cast in Crypto_PasswordUnwrapData.
   if (err == CRYPTO_ERROR_SUCCESS && rounds < 1) {
      Log("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute", rounds);
      err = CRYPTO_ERROR_OPERATION_FAILED;
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The derivation yields exactly as many bytes as the cipher's key needs.
      size_t size = cipher->keySize;
      uint8_t *derived = static_cast<uint8_t *>(malloc(size));
      err = derived != nullptr ? row->derive(row, rounds, passPhrase, passPhraseLength, *salt,
                                             *saltLength, derived, size)
                               : CRYPTO_ERROR_NOMEM;
      if (err == CRYPTO_ERROR_SUCCESS) {
         err = CryptoKey_Create(cipher, derived, size, key);
      }
      // The derived bytes are released whether or not a key could be made from them.
      Crypto_ZeroFree(derived, size);
   }
   // Only a salt drawn here is withdrawn on failure; one passed in remains with the caller
   // untouched. On success a drawn salt becomes the caller's to release.
   if (err != CRYPTO_ERROR_SUCCESS && drawn) {
      Crypto_ZeroFree(*salt, saltSize);
      *salt = nullptr;
      *saltLength = 0;
   }
   return err;
}

CryptoError
Crypto_PasswordWrapDataEx(const CryptoCipher *cipher, const char *pass2keyName,
                          const char *keyedHashName, const char *passPhrase,
                          size_t passPhraseLength, const uint8_t *data, size_t length,
                          int rounds, char **text, size_t *textLength)
{
   *text = nullptr;
   *textLength = 0;
   const CryptoPass2Key *row = nullptr;
   const CryptoKeyedHash *mac = nullptr;
   CryptoError err = CryptoPass2Key_FromName(pass2keyName, &row);
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKeyedHash_FromName(keyedHashName, &mac);
   }
   // Both names are resolved before a salt or key exists, so there is nothing to free on this
   // exit.
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   err = CryptoPass2Key_Compute(row, cipher, rounds, passPhrase, passPhraseLength, &salt,
                                &saltLength, &key);
   uint8_t *message = nullptr;
   size_t messageLength = 0;
   if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_EncryptWithMAC(key, mac, data, length, &message, &messageLength);
   }
   if (err == CRYPTO_ERROR_SUCCESS) {
      // The cast cannot change the value, since CryptoPass2Key_Compute has already refused counts
      // below one. The salt has to go into the text, as the key could not be derived again without
      // it.
      err = WrappedDictionary(cipher, row->name, mac->name, static_cast<uint32_t>(rounds), salt,
                              saltLength, message, messageLength, text, textLength);
   }
   // One exit serves success and failure: all three pointers start null, and each is released here
   // however far the work got. The finished text is separate from them and goes to the caller.
   CryptoKey_Free(key);
   Crypto_ZeroFree(message, messageLength);
   Crypto_ZeroFree(salt, saltLength);
   return err;
}

CryptoError
Crypto_PasswordWrapData(const char *passPhrase, size_t passPhraseLength, const uint8_t *data,
                        size_t length, char **text, size_t *textLength)
{
   const CryptoCipher *cipher = nullptr;
   CryptoError err = CryptoCipher_FromName("AES-128", &cipher);
   // The outputs are cleared here because Crypto_PasswordWrapDataEx, which otherwise does it, is
   // not reached.
   if (err != CRYPTO_ERROR_SUCCESS) {
      *text = nullptr;
      *textLength = 0;
      return err;
   }
   // These choices bind only new texts; unwrapping takes the algorithm names from the text itself.
   return Crypto_PasswordWrapDataEx(cipher, "PBKDF2-HMAC-SHA-1", "HMAC-SHA-1", passPhrase,
                                    passPhraseLength, data, length, defaultRounds, text,
                                    textLength);
}

CryptoError
Crypto_PasswordUnwrapData(const char *passPhrase, size_t passPhraseLength, const char *text,
                          size_t length, uint8_t **data, size_t *dataLength)
{
   static const char fn[] = "Crypto_PasswordUnwrapData";
   *data = nullptr;
   *dataLength = 0;
   CryptoDict *dict = nullptr;
   CryptoError err = CryptoDict_FromString(text, length, &dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // Every variable starts empty because the reads below may fail one by one, while the releases
   // at the end run in any case.
   const CryptoPass2Key *row = nullptr;
   const CryptoCipher *cipher = nullptr;
   uint32_t rounds = 0;
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   const CryptoKeyedHash *mac = nullptr;
   uint8_t *message = nullptr;
   size_t messageLength = 0;
   /* Every value is read; the first failure in this order is the result. */
   CryptoError results[] = {
      CryptoPass2Key_FromName(CryptoDict_Get(dict, "pass2key"), &row),
      CryptoCipher_FromName(CryptoDict_Get(dict, "cipher"), &cipher),
      CryptoDict_GetUint(dict, "rounds", &rounds),
      CryptoDict_GetBase64(dict, "salt", &salt, &saltLength),
      CryptoKeyedHash_FromName(CryptoDict_Get(dict, "mac"), &mac),
      CryptoDict_GetBase64(dict, "data", &message, &messageLength),
   };
   // Entries of a braced list are evaluated from left to right, so the array holds the results in
   // reading order. With an unknown cipher and an undecodable salt, the cipher's error is
   // returned.
   for (CryptoError r : results) {
      if (r != CRYPTO_ERROR_SUCCESS) {
         err = r;
         break;
      }
   }
   CryptoKey *key = nullptr;
   if (err == CRYPTO_ERROR_SUCCESS) {
      /* A stored count above 2^31 - 1 reads as below one round and is refused. */
      err = CryptoPass2Key_Compute(row, cipher, static_cast<int>(rounds), passPhrase,
                                   passPhraseLength, &salt, &saltLength, &key);
   }
   // Any decryption error becomes CRYPTO_ERROR_BAD_PASSWORD, so a wrong pass phrase and a damaged
   // message look the same to the caller; the log line does not tell them apart either.
   if (err == CRYPTO_ERROR_SUCCESS &&
       CryptoKey_DecryptWithMAC(key, mac, message, messageLength, data, dataLength) !=
          CRYPTO_ERROR_SUCCESS) {
      Log("%s: decryption failed\n", fn);
      err = CRYPTO_ERROR_BAD_PASSWORD;
   }
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   // The salt came from the dictionary, so CryptoPass2Key_Compute does not release it even when it
   // fails; this is its single release.
   Crypto_ZeroFree(salt, saltLength);
   Crypto_ZeroFree(message, messageLength);
   return err;
}
