/*
 * Following key locators to their keys, the optional cache of a state, and the two
 * constructors that involve cryptography: phrase locators and pairs.
 */
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "crypto/cryptoPass2Key.h"
#include "crypto/cryptoProvider.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/codec/base64.h"
#include "pendrix/mxuser.h"

// One followed key under the id of its locator. The entry owns both: they are copies made on
// insertion and are released with it.
struct KeyLocatorCacheEntry {
   KeyLocatorCacheEntry *next;
   char *id;
   CryptoKey *key;
};

struct KeyLocatorState {
   MXUserExclLock *lock;
   bool locked;
   KeyLocatorFollowCallback callback;
   void *callbackData;
   bool cacheEnabled;
   int32_t count;
   KeyLocatorCacheEntry *entries;  // most recently added first
};

namespace {

const int32_t maxCacheEntries = 50;
// Written into each new phrase dictionary and read back from there when the locator is followed,
// so a change affects new locators only.
const uint32_t phraseRounds = 10000;
const size_t phraseSaltSize = 16;
const size_t uniqueIdBytes = 8;

void
KeyLocatorStateLock(KeyLocatorState *state)
{
   MXUser_AcquireExclLock(state->lock);
   state->locked = true;
}

void
KeyLocatorStateUnlock(KeyLocatorState *state)
{
   state->locked = false;
   MXUser_ReleaseExclLock(state->lock);
}

// Also releases an entry whose copies failed, so id or key may be null here.
void
KeyLocatorCacheFreeEntry(KeyLocatorCacheEntry *entry)
{
   CryptoKey_Free(entry->key);
   Crypto_ZeroFreeText(entry->id);
   free(entry);
}

/* The id of a cacheable locator, or NULL. */
const char *
CacheName(const KeyLocator *locator)
{
   return KeyLocatorIsCacheable(locator) ? locator->indirect->id : nullptr;
}

/* The answer of a callback, or 2 when it refuses; *answer then NULL. */
KeyLocatorError
Ask(KeyLocatorFollowCallback callback, KeyLocatorState *state, void *callbackData,
    const KeyLocatorIndirect *record, char **answer, size_t *answerLength)
{
   *answer = nullptr;
   *answerLength = 0;
   if (!callback(state, callbackData, record, answer, answerLength)) {
      // A callback may have stored something before refusing; it is released here so that callers
      // need no cleanup on error.
      Crypto_ZeroFree(*answer, *answerLength);
      *answer = nullptr;
      *answerLength = 0;
      return KEYLOCATOR_ERROR_UNKNOWN;
   }
   return KEYLOCATOR_SUCCESS;
}

// Asks for the pass phrase, derives the key from it with the algorithm, cipher, rounds and salt in
// the record's dictionary, and returns it as a rawkey locator, which ends the walk in
// KeyLocator_FollowExtract.
KeyLocatorError
KeyLocatorFollowPhrase(const KeyLocatorIndirect *record, KeyLocatorState *state,
                       KeyLocatorFollowCallback callback, void *callbackData, KeyLocator **next)
{
   char *phrase = nullptr;
   size_t phraseLength = 0;
   KeyLocatorError err = Ask(callback, state, callbackData, record, &phrase, &phraseLength);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   CryptoDict *dict = nullptr;
   const CryptoPass2Key *row = nullptr;
   const CryptoCipher *cipher = nullptr;
   uint32_t rounds = 0;
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   // Each step needs earlier ones, and && stops at the first failure. The outputs start as null or
   // zero, so the releases below can run whichever step failed; every failure here becomes
   // KEYLOCATOR_ERROR_CRYPTO.
   bool ok = CryptoDict_FromString(reinterpret_cast<const char *>(record->phrase.data),
                                   record->phrase.length, &dict) == CRYPTO_ERROR_SUCCESS &&
             CryptoPass2Key_FromName(CryptoDict_Get(dict, "pass2key"), &row) == 0 &&
             CryptoCipher_FromName(CryptoDict_Get(dict, "cipher"), &cipher) == 0 &&
             CryptoDict_GetUint(dict, "rounds", &rounds) == 0 &&
             CryptoDict_GetBase64(dict, "salt", &salt, &saltLength) == 0 &&
             CryptoPass2Key_Compute(row, cipher, static_cast<int>(rounds), phrase, phraseLength,
                                    &salt, &saltLength, &key) == CRYPTO_ERROR_SUCCESS;
   err = ok ? KeyLocator_CreateRawKey(key, next) : KEYLOCATOR_ERROR_CRYPTO;
   Crypto_ZeroFree(phrase, phraseLength);
   CryptoKey_Free(key);
   CryptoDict_Free(dict);
   Crypto_ZeroFree(salt, saltLength);
   return err;
}

/* One step along an indirect locator. */
KeyLocatorError
KeyLocatorFollowOne(KeyLocatorState *state, const KeyLocator *locator,
                    KeyLocatorFollowCallback callback, void *callbackData, KeyLocator **next)
{
   *next = nullptr;
   if (KeyLocatorClassOf(locator->type) != KEYLOCATOR_CLASS_INDIRECT) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   // The data is replaced along with the callback: callbackData passed without a callback is
   // ignored when there is a state.
   if (callback == nullptr && state != nullptr) {
      callback = state->callback;
      callbackData = state->callbackData;
   }
   // Decided before the callback check, because this lookup needs no callback.
   if (locator->type == KEYLOCATOR_TYPE_FQID) {
      CryptoKey *found = KeyLocatorLookupFQIDKey(locator);
      if (found == nullptr) {
         return KEYLOCATOR_ERROR_KEY_NOT_FOUND;
      }
      KeyLocatorError err = KeyLocator_CreateRawKey(found, next);
      CryptoKey_Free(found);
      return err;
   }
   if (callback == nullptr) {
      return KEYLOCATOR_ERROR_NULL_CALLBACK;
   }
   if (locator->type == KEYLOCATOR_TYPE_PHRASE) {
      return KeyLocatorFollowPhrase(locator->indirect, state, callback, callbackData, next);
   }
   char *answer = nullptr;
   size_t answerLength = 0;
   KeyLocatorError err = Ask(callback, state, callbackData, locator->indirect, &answer,
                             &answerLength);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   // A zero length is ruled out before answerLength - 1 is used as an index. A last byte of zero
   // means the terminator was counted: "abc" reported with length 4 has answer[3] == 0 and is
   // rejected, while with length 3 it goes on to the import.
   if (answer == nullptr || answerLength == 0 || answer[answerLength - 1] == '\0') {
      err = KEYLOCATOR_ERROR_INVALID_EXPORT;
   } else {
      /* Read from a terminated copy: the callback's terminator is its promise, not checked. */
      char *text = reinterpret_cast<char *>(
         KeyLocatorDupBytes(reinterpret_cast<const uint8_t *>(answer), answerLength));
      err = text != nullptr ? KeyLocator_Import(text, next) : KEYLOCATOR_ERROR_NOMEM;
      Crypto_ZeroFree(text, answerLength + 1);
   }
   Crypto_ZeroFree(answer, answerLength);
   return err;
}

/* Base64 of 8 random bytes. */
KeyLocatorError
KeyLocatorNewUniqueId(char **id)
{
   uint8_t bytes[uniqueIdBytes];
   if (Crypto_RandomBytes(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   return Base64_EncodeAlloc(bytes, sizeof bytes, id) ? KEYLOCATOR_SUCCESS
                                                       : KEYLOCATOR_ERROR_NOMEM;
}

/* The phrase dictionary text for the cipher with a fresh salt, or NULL. */
char *
PhraseParameters(const char *cipherName, size_t *length)
{
   const CryptoCipher *cipher = nullptr;
   const CryptoPass2Key *row = nullptr;
   uint8_t salt[phraseSaltSize];
   CryptoDict *dict = nullptr;
   char *text = nullptr;
   *length = 0;
   if (CryptoCipher_FromName(cipherName, &cipher) == 0 &&
       CryptoPass2Key_FromName("PBKDF2-HMAC-SHA-1", &row) == 0 &&
       Crypto_RandomBytes(salt, sizeof salt) == 0 && CryptoDict_Create(&dict) == 0) {
      CryptoDict_Set(dict, "pass2key", row->name);
      CryptoDict_Set(dict, "cipher", cipher->name);
      CryptoDict_SetUint(dict, "rounds", phraseRounds);
      if (CryptoDict_SetBase64(dict, "salt", salt, sizeof salt) == 0 &&
          CryptoDict_GetError(dict) == 0) {
         CryptoDict_ToString(dict, false, &text, length);
      }
   }
   memset(salt, 0, sizeof salt);
   CryptoDict_Free(dict);
   return text;
}

} // namespace

// Stores copies of id and key, which stay the caller's. Pass lockIt as false only when already
// holding the state's lock. A disabled cache, an id already present or lack of memory returns an
// error and leaves the entries as they were.
KeyLocatorError
KeyLocatorCacheInsert(KeyLocatorState *state, bool lockIt, const char *id, CryptoKey *key)
{
   if (lockIt) {
      KeyLocatorStateLock(state);
   }
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   if (!state->cacheEnabled) {
      err = KEYLOCATOR_ERROR_CACHE_NOT_ENABLED;
   } else {
      for (KeyLocatorCacheEntry *e = state->entries; e != nullptr; e = e->next) {
         if (e->key != nullptr && strcasecmp(e->id, id) == 0) {
            err = KEYLOCATOR_ERROR_CACHE_COLLISION;
            break;
         }
      }
   }
   KeyLocatorCacheEntry *entry = nullptr;
   if (err == KEYLOCATOR_SUCCESS) {
      // The entry is complete before anything is evicted, so running out of memory costs no cached
      // key.
      entry = static_cast<KeyLocatorCacheEntry *>(calloc(1, sizeof *entry));
      bool ok = entry != nullptr;
      if (ok) {
         entry->id = KeyLocatorDupText(id, &ok);
         entry->key = CryptoKey_Clone(key);
         ok = ok && entry->key != nullptr;
      }
      if (!ok) {
         if (entry != nullptr) {
            KeyLocatorCacheFreeEntry(entry);
         }
         err = KEYLOCATOR_ERROR_NOMEM;
      }
   }
   if (err == KEYLOCATOR_SUCCESS) {
      // New entries go to the front, so the last one is the oldest by insertion; lookups do not
      // move entries. With 50 stored, the walk stops at the link to the 50th and frees it; the new
      // entry turns 49 back into 50, so count is raised only in the other branch.
      if (state->count == maxCacheEntries) {
         KeyLocatorCacheEntry **last = &state->entries;
         while ((*last)->next != nullptr) {
            last = &(*last)->next;
         }
         KeyLocatorCacheFreeEntry(*last);
         *last = nullptr;
      } else {
         state->count++;
      }
      entry->next = state->entries;
      state->entries = entry;
   }
   if (lockIt) {
      KeyLocatorStateUnlock(state);
   }
   return err;
}

// Returns the entry's own key, not a clone, or null. It stays valid only until the entry is freed,
// so a caller that uses it holds the lock across the lookup and the use and passes lockIt as
// false, as KeyLocator_FollowExtract does.
CryptoKey *
KeyLocatorCacheLookup(KeyLocatorState *state, bool lockIt, const char *id)
{
   if (lockIt) {
      KeyLocatorStateLock(state);
   }
   CryptoKey *key = nullptr;
   if (state->cacheEnabled) {
      for (KeyLocatorCacheEntry *e = state->entries; e != nullptr; e = e->next) {
         if (strcasecmp(e->id, id) == 0) {
            key = e->key;
            break;
         }
      }
   }
   if (lockIt) {
      KeyLocatorStateUnlock(state);
   }
   return key;
}

CryptoKey *
KeyLocatorLookupFQIDKey(const KeyLocator *)
{
   return nullptr;
}

// The lock is made even with the cache off, because insertion and lookup take it before testing
// cacheEnabled.
KeyLocatorError
KeyLocatorState_Create(bool cacheEnabled, KeyLocatorFollowCallback callback, void *callbackData,
                       KeyLocatorState **state)
{
   *state = static_cast<KeyLocatorState *>(calloc(1, sizeof **state));
   if (*state == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   (*state)->lock = MXUser_CreateExclLock("keyLocatorStateLock", RANK_LEAF);
   (*state)->cacheEnabled = cacheEnabled;
   (*state)->callback = callback;
   (*state)->callbackData = callbackData;
   return KEYLOCATOR_SUCCESS;
}

// Takes no lock, so no other thread may still be using the state.
void
KeyLocatorState_Destroy(KeyLocatorState *state)
{
   if (state == nullptr) {
      return;
   }
   while (state->entries != nullptr) {
      KeyLocatorCacheEntry *e = state->entries;
      state->entries = e->next;
      KeyLocatorCacheFreeEntry(e);
   }
   MXUser_DestroyExclLock(state->lock);
   free(state);
}

// Tries the cache, then walks from locator to locator until a rawkey is reached and returns a
// clone of its key. A script locator whose text names a phrase locator takes two steps: the first
// imports the phrase locator, the second derives the key.
KeyLocatorError
KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *locator, bool useCache,
                         KeyLocatorFollowCallback callback, void *callbackData, CryptoKey **key)
{
   *key = nullptr;
   // Taken from the caller's locator, which outlives the walk; the intermediate ones are destroyed
   // on the way. The final key is stored under this id only.
   const char *name = CacheName(locator);
   bool cached = state != nullptr && useCache && name != nullptr;
   if (cached) {
      /* The lookup and the clone under one hold: an eviction could free the key between. */
      KeyLocatorStateLock(state);
      CryptoKey *hit = KeyLocatorCacheLookup(state, false, name);
      if (hit != nullptr) {
         *key = CryptoKey_Clone(hit);
      }
      KeyLocatorStateUnlock(state);
      if (hit != nullptr) {
         return *key != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
      }
   }
   KeyLocator *current = nullptr;
   // Starting from a clone lets the loop own and destroy every locator it holds, leaving the
   // caller's untouched.
   KeyLocatorError err = KeyLocator_Clone(locator, &current);
   while (err == KEYLOCATOR_SUCCESS && current->type != KEYLOCATOR_TYPE_RAWKEY) {
      KeyLocator *next = nullptr;
      // On failure next is null and becomes current; the loop tests err first and so does not read
      // it.
      err = KeyLocatorFollowOne(state, current, callback, callbackData, &next);
      KeyLocator_Destroy(current);
      current = next;
   }
   if (err == KEYLOCATOR_SUCCESS) {
      err = KeyLocator_GetKey(current, key);
   }
   // A failed insertion does not change the result: the lock was released during the walk, so
   // another thread can have added the same id, and the caller has its key either way.
   if (err == KEYLOCATOR_SUCCESS && cached) {
      KeyLocatorCacheInsert(state, true, name, *key);
   }
   KeyLocator_Destroy(current);
   return err;
}

// Decrypts with the key the caller supplies; the pair's own locator is not followed, it only names
// the cache entry.
KeyLocatorError
KeyLocator_UnwrapPair(KeyLocatorState *state, const KeyLocator *pair, CryptoKey *key,
                      bool useCache, uint8_t **data, size_t *length)
{
   *data = nullptr;
   *length = 0;
   const KeyLocatorPair *p = KeyLocator_GetPair(pair);
   if (p == nullptr) {
      return KEYLOCATOR_ERROR_WRONG_TYPE;
   }
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   if (p->keyedHash == nullptr ||
       CryptoKey_DecryptWithMAC(key, p->keyedHash, p->wrapped, p->wrappedLength, &plain,
                                &plainLength) != CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   *data = KeyLocatorDupBytes(plain, plainLength);
   // The copy has the trailing zero byte promised to the caller; the first plaintext is wiped
   // whether or not the copy succeeded.
   Crypto_ZeroFree(plain, plainLength);
   if (*data == nullptr) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   *length = plainLength;
   // Reached only after decryption with its MAC succeeded, so a wrong key is not cached. A later
   // KeyLocator_FollowExtract on this locator can then find the key without asking a callback.
   const char *name = CacheName(p->locator);
   if (state != nullptr && useCache && name != nullptr) {
      KeyLocatorCacheInsert(state, true, name, key);
   }
   return KEYLOCATOR_SUCCESS;
}

KeyLocatorError
KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator)
{
   KeyLocatorError err = KeyLocator_Alloc(KEYLOCATOR_TYPE_PHRASE, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorIndirect *r = (*locator)->indirect;
   // Id and data are stored straight into the new locator, so destroying it on failure releases
   // whatever was already made.
   err = KeyLocatorNewUniqueId(&r->id);
   if (err == KEYLOCATOR_SUCCESS) {
      size_t length = 0;
      char *text = PhraseParameters(cipherName, &length);
      if (text == nullptr) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      } else {
         r->phrase.data = KeyLocatorDupBytes(reinterpret_cast<uint8_t *>(text), length);
         r->phrase.length = length;
         err = r->phrase.data != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
         Crypto_ZeroFree(text, length + 1);
      }
   }
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(*locator);
      *locator = nullptr;
   }
   return err;
}

KeyLocatorError
KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key, const uint8_t *data,
                      size_t length, KeyLocator **pair)
{
   KeyLocatorError err = KeyLocator_Alloc(KEYLOCATOR_TYPE_PAIR, pair);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   KeyLocatorPair *p = (*pair)->pair;
   err = KeyLocator_Clone(locator, &p->locator);
   uint8_t *message = nullptr;
   size_t messageLength = 0;
   // The hash is stored in the pair before it is used, so unwrapping applies the same one. A
   // failed clone skips the encryption.
   if (err == KEYLOCATOR_SUCCESS &&
       (CryptoKeyedHash_FromName("HMAC-SHA-1", &p->keyedHash) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_EncryptWithMAC(key, p->keyedHash, data, length, &message, &messageLength) !=
           CRYPTO_ERROR_SUCCESS)) {
      err = KEYLOCATOR_ERROR_CRYPTO;
   }
   if (err == KEYLOCATOR_SUCCESS) {
      p->wrapped = KeyLocatorDupBytes(message, messageLength);
      p->wrappedLength = messageLength;
      err = p->wrapped != nullptr ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
   }
   Crypto_ZeroFree(message, messageLength);
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(*pair);
      *pair = nullptr;
   }
   return err;
}
