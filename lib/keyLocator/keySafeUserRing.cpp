/*
 * The user key ring: keys, pass phrases and key locators that a caller brings to seal and
 * unlock key safes.
 */
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeInt.h"

namespace {

// Keeps a linked list of entries, each joining a locator with the key it leads to, for sealing and
// unlocking key safes. Additions build a complete entry first and append it last, so a failed call
// leaves the ring unchanged. Locators and keys are cloned on the way in and results are copied on
// the way out, so callers keep ownership of what they pass. An entry may lack its key until
// KeySafeUserRing_FollowAllLocators fills it in, which has to happen before its key can seal
// anything. Pass phrases are stored only encrypted, under a random key held in the same entry.
void
EntryFree(KeySafeUserRingEntry *entry)
{
   if (entry == nullptr) {
      return;
   }
   // Half-built entries are released here as well, so any member may still hold the zero it got
   // from calloc.
   KeyLocator_Destroy(entry->locator);
   CryptoKey_Free(entry->key);
   Crypto_ZeroFree(entry->encryptedPassphrase, entry->encryptedPassphraseLength);
   CryptoKey_Free(entry->protectionKey);
   free(entry);
}

// Takes ownership of the entry, whose next pointer must be null, as calloc leaves it. The count
// has to match the list, because KeySafeUserRing_GetKey walks the list trusting it.
void
EntryAppend(KeySafeUserRing *ring, KeySafeUserRingEntry *entry)
{
   if (ring->last == nullptr) {
      ring->first = entry;
   } else {
      ring->last->next = entry;
   }
   ring->last = entry;
   ring->count++;
}

/* The pass phrase given as callback data, as a new answer without its terminator. */
bool
KeySafePassphraseCallback(KeyLocatorState *, void *callbackData, const KeyLocatorIndirect *,
                          char **answer, size_t *answerLength)
{
   const char *phrase = static_cast<const char *>(callbackData);
   bool ok = true;
   *answer = KeyLocatorDupText(phrase, &ok);
   *answerLength = *answer != nullptr ? strlen(*answer) : 0;
   // The pointer alone decides the result; the ok flag is there only because KeyLocatorDupText
   // wants one.
   return *answer != nullptr;
}

// Builds a phrase locator, derives the entry's key through it, and then encrypts the pass phrase
// itself so that it can be used again later. The phrase is needed again because a pair in an
// existing safe has its own phrase locator, which leads to a different key.
KeySafeError
KeySafeUserRingAddPassphraseInt(KeySafeUserRing *ring, const char *passPhrase,
                                const char *cipherName, KeyLocatorState *state)
{
   KeySafeUserRingEntry *entry =
      static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof *entry));
   if (entry == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = KEYSAFE_SUCCESS;
   // The key has to come from this very locator: sealing writes the locator into the pair, and
   // whoever opens the safe derives the key from it again.
   if (KeyLocator_CreatePhrase(cipherName, &entry->locator) != KEYLOCATOR_SUCCESS ||
       KeySafeFollowWithPassphrase(state, entry->locator, passPhrase, &entry->key) !=
          KEYLOCATOR_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR;
   }
   const CryptoCipher *cipher = nullptr;
   // Each step needs the one before it: the cipher gives the protection key, which then encrypts
   // the phrase under the keyed hash. The terminator is encrypted too, so "abc" is a message of 4
   // bytes.
   if (err == KEYSAFE_SUCCESS &&
       (CryptoCipher_FromName(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKeyedHash_FromName("HMAC-SHA-1", &entry->keyedHash) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &entry->protectionKey) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_EncryptWithMAC(entry->protectionKey, entry->keyedHash,
                                 reinterpret_cast<const uint8_t *>(passPhrase),
                                 strlen(passPhrase) + 1, &entry->encryptedPassphrase,
                                 &entry->encryptedPassphraseLength) !=
           CRYPTO_ERROR_SUCCESS)) {
      err = KEYSAFE_ERROR_CRYPTO;
   }
   if (err != KEYSAFE_SUCCESS) {
      EntryFree(entry);
      return err;
   }
   EntryAppend(ring, entry);
   return KEYSAFE_SUCCESS;
}

} // namespace

KeyLocatorError
KeySafeFollowWithPassphrase(KeyLocatorState *state, const KeyLocator *locator,
                            const char *passPhrase, CryptoKey **key)
{
   // The callback data is a plain void pointer, hence the const_cast; KeySafePassphraseCallback
   // only reads the phrase.
   return KeyLocator_FollowExtract(state, locator, true, KeySafePassphraseCallback,
                                   const_cast<char *>(passPhrase), key);
}

// The entry must hold an encrypted pass phrase; each caller checks that first. On any error
// *passPhrase is null.
KeySafeError
KeySafeUserRingEntryGetPassphrase(const KeySafeUserRingEntry *entry, char **passPhrase)
{
   *passPhrase = nullptr;
   uint8_t *plain = nullptr;
   size_t length = 0;
   // The message is authenticated, so one that was altered fails here and does not come out as a
   // wrong pass phrase.
   if (CryptoKey_DecryptWithMAC(entry->protectionKey, entry->keyedHash,
                                entry->encryptedPassphrase, entry->encryptedPassphraseLength,
                                &plain, &length) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   /* The message holds the terminator; the copy ends at the first zero byte in any case. */
   *passPhrase = reinterpret_cast<char *>(KeyLocatorDupBytes(plain, length));
   // Done before the copy is checked, so the decrypted text is wiped even when memory ran out.
   Crypto_ZeroFree(plain, length);
   if (*passPhrase == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_Create(KeySafeUserRing **ring)
{
   *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof **ring));
   // Zeroed memory already is a valid empty ring: count 0, with both first and last null.
   return *ring != nullptr ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

void
KeySafeUserRing_Destroy(KeySafeUserRing *ring)
{
   if (ring == nullptr) {
      return;
   }
   while (ring->first != nullptr) {
      KeySafeUserRingEntry *e = ring->first;
      // The head moves on before the entry is freed, because the next pointer lives inside that
      // entry.
      ring->first = e->next;
      EntryFree(e);
   }
   free(ring);
}

bool
KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring)
{
   return ring->count == 0;
}

// Adds clones of the locator and the key. A null key is allowed and leaves the entry to be
// followed later.
KeySafeError
KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator, CryptoKey *key)
{
   KeySafeUserRingEntry *entry =
      static_cast<KeySafeUserRingEntry *>(calloc(1, sizeof *entry));
   if (entry == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   // KeySafeAddPairs copies the entry's locator into the safe's list, which is exported as text. A
   // raw key left in the locator would end up readable there, so a null locator takes its place.
   KeyLocatorError err = locator->type == KEYLOCATOR_TYPE_RAWKEY
                            ? KeyLocator_CreateNull(&entry->locator)
                            : KeyLocator_Clone(locator, &entry->locator);
   if (err != KEYLOCATOR_SUCCESS) {
      EntryFree(entry);
      return KEYSAFE_ERROR_LOCATOR;
   }
   // The clone is made and tested only when a key was given, so a missing key is not mistaken for
   // lack of memory.
   if (key != nullptr && (entry->key = CryptoKey_Clone(key)) == nullptr) {
      EntryFree(entry);
      return KEYSAFE_ERROR_NOMEM;
   }
   EntryAppend(ring, entry);
   return KEYSAFE_SUCCESS;
}

// Wraps the key in a temporary raw key locator, which KeySafeUserRing_AddLocator replaces with a
// null one. The ring therefore holds the key only in the entry's key member.
KeySafeError
KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key)
{
   KeyLocator *raw = nullptr;
   if (KeyLocator_CreateRawKey(key, &raw) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KeySafeUserRing_AddLocator(ring, raw, key);
   // The ring never keeps this locator, so it is destroyed whether or not the entry was added.
   KeyLocator_Destroy(raw);
   return err;
}

// The link locator is only a temporary, since the ring clones it. With a null key, the entry waits
// for KeySafeUserRing_FollowAllLocators.
KeySafeError
KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *keyServerId, const char *keyId,
                        CryptoKey *key)
{
   static const char fn[] = "KeySafeUserRing_AddFQID";
   KeyLocator *fqid = nullptr;
   KeyLocatorError lerr = KeyLocator_CreateLinkToFQID(keyServerId, keyId, &fqid);
   if (lerr != KEYLOCATOR_SUCCESS) {
      Warning("%s: KeyLocator_CreateLinkToFQID failed: %s\n", fn, KeyLocator_ErrorMessage(lerr));
      return KEYSAFE_ERROR_LOCATOR;
   }
   KeySafeError err = KeySafeUserRing_AddLocator(ring, fqid, key);
   if (err != KEYSAFE_SUCCESS) {
      Warning("%s: KeySafeUserRing_AddLocator failed: %s\n", fn, KeySafe_ErrorMessage(err));
   }
   KeyLocator_Destroy(fqid);
   return err;
}

KeySafeError
KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase,
                              const char *cipherName)
{
   return KeySafeUserRingAddPassphraseInt(ring, passPhrase, cipherName, nullptr);
}

// Stops at the first locator that cannot be followed. Entries resolved before it keep their keys,
// so a repeated call skips them and starts again at the one that failed.
KeySafeError
KeySafeUserRing_FollowAllLocators(KeyLocatorState *state, KeySafeUserRing *ring)
{
   for (KeySafeUserRingEntry *e = ring->first; e != nullptr; e = e->next) {
      if (e->key != nullptr) {
         continue;
      }
      KeyLocatorError err = KeyLocator_FollowExtract(state, e->locator, true, nullptr, nullptr,
                                                     &e->key);
      if (err != KEYLOCATOR_SUCCESS) {
         Log("%s: KeyLocator_FollowExtract failed: %s.\n", "KeySafeUserRing_FollowAllLocators",
             KeyLocator_ErrorMessage(err));
         return KEYSAFE_ERROR_LOCATOR;
      }
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key)
{
   *key = nullptr;
   // A ring of two entries accepts 0 and 1. This check is what keeps the walk below from running
   // off the end of the list.
   if (index < 0 || static_cast<uint32_t>(index) >= ring->count) {
      return KEYSAFE_ERROR_PARAMETER;
   }
   const KeySafeUserRingEntry *e = ring->first;
   for (int i = 0; i < index; i++) {
      e = e->next;
   }
   // An entry without a key and a failed clone give the same code, so callers cannot tell them
   // apart.
   if (e->key == nullptr || (*key = CryptoKey_Clone(e->key)) == nullptr) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafeUserRing_GetSinglePassphrase(const KeySafeUserRing *ring, char **passPhrase)
{
   *passPhrase = nullptr;
   if (ring->count != 1) {
      return KEYSAFE_ERROR_PARAMETER;
   }
   // Success with a null pointer means that the entry has no pass phrase, so callers must test the
   // pointer as well as the code.
   if (ring->first->encryptedPassphrase == nullptr) {
      return KEYSAFE_SUCCESS;
   }
   return KeySafeUserRingEntryGetPassphrase(ring->first, passPhrase);
}

/*
 * Another vendor's image password reaches the ring either as a pass phrase or as a key whose
 * bytes are the password's text; a pass phrase entry also holds the key derived from it, so
 * the pass phrase wins there.
 */
KeySafeError
KeySafeUserRing_GetSingleKey(const KeySafeUserRing *ring, char **key)
{
   *key = nullptr;
   if (ring->count != 1) {
      return KEYSAFE_ERROR_PARAMETER;
   }
   const KeySafeUserRingEntry *entry = ring->first;
   // Has to come before the key test, because a pass phrase entry has a key too and would
   // otherwise return the derived bytes.
   if (entry->encryptedPassphrase != nullptr) {
      return KeySafeUserRingEntryGetPassphrase(entry, key);
   }
   if (entry->key == nullptr) {
      return KEYSAFE_SUCCESS;
   }
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   // The bytes still belong to the key, so they are copied rather than handed out. The copy is
   // read as text: a zero byte inside the key ends it early, so the bytes a, b, 0, c read as "ab".
   CryptoKey_GetKeyData(entry->key, &bytes, &length);
   *key = reinterpret_cast<char *>(KeyLocatorDupBytes(bytes, length));
   return *key != nullptr ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_NOMEM;
}

// Takes the cipher of the first key found and requires the others to match it. A null ring counts
// as an empty one, and *cipher stays null on failure.
KeySafeError
KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher)
{
   static const char fn[] = "KeySafeUserRing_GetAppropriateCipher";
   if (cipher == nullptr) {
      Log("%s: invalid parameter.\n", fn);
      return KEYSAFE_ERROR_PARAMETER;
   }
   *cipher = nullptr;
   const CryptoCipher *found = nullptr;
   /* An entry never followed holds no key and says nothing about the cipher. */
   for (const KeySafeUserRingEntry *e = ring != nullptr ? ring->first : nullptr; e != nullptr;
        e = e->next) {
      if (e->key == nullptr) {
         continue;
      }
      const CryptoCipher *c = CryptoKey_GetCipher(e->key);
      // Ciphers are compared by pointer. Entries with AES-128, no key and AES-256 fail at the
      // third, as the second is skipped.
      if (found != nullptr && c != found) {
         Log("%s: mixed symmetric ciphers in input ring.\n", fn);
         return KEYSAFE_ERROR_CRYPTO;
      }
      found = c;
   }
   // Reached with nothing found only if no entry holds a key; the default then decides what kind
   // of key KeySafe_Seal generates.
   if (found == nullptr && CryptoCipher_FromName("AES-128", &found) != CRYPTO_ERROR_SUCCESS) {
      return KEYSAFE_ERROR_CRYPTO;
   }
   *cipher = found;
   return KEYSAFE_SUCCESS;
}
