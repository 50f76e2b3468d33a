/*
 * Key safes: sealing a secret for every entry of a user key ring, unlocking with a ring or
 * with locators that can be followed alone, the text form, and the result texts.
 */
#include <cstdlib>
#include <cstring>

#include "base/errorTextTable.h"
#include "base/log.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeInt.h"
#include "misc/text/msgfmtId.h"

namespace {

// Seals one secret for several keys and gets it back with any one of them. Sealing copies the
// secret into a new KeySafe and encrypts it once per ring entry, each result becoming a pair in
// the list at safe->locator. Only that list is exported, so an imported safe starts locked: its
// data pointer is null until an unlock finds a key that opens some pair. That pointer is the whole
// lock state, shared by the unlock, read, clone and free functions. Unlocking tries the caller's
// ring first and then locators that can be followed without it.
constexpr ErrorTextRow kRows[] = {
#define KEYSAFE_ERROR_ROW(name, code, id, text) {code, name, "@&!*@*@(msg.keysafe." id ")" text},
#include "keyLocator/keySafeErrorList.h"
#undef KEYSAFE_ERROR_ROW
};
static_assert(ErrorText_RowsComplete(kRows, 0),
              "each row of keySafeErrorList.h states its own code's value, every code once");
// Indexed directly by result code, so errorTexts[3] is the needKey text.
// KeySafe_ErrorMessageWithId relies on this after its range check.
constexpr auto errorTexts = ErrorText_ByCode(kRows, 0);

// Written with the same message id prefix as the table rows, because KeySafe_ErrorMessage passes
// either kind of text to MsgId_DefaultText.
const char invalidText[] = "@&!*@*@(msg.keysafe.inval)Unknown Key safe error";

/* Locator types tried without a ring, in this order. */
const KeyLocatorType fallbackOrder[] = {KEYLOCATOR_TYPE_FQID, KEYLOCATOR_TYPE_ROLE,
                                        KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_LDAP,
                                        KEYLOCATOR_TYPE_PHRASE};

/* A locked safe over a new empty list, holding a copy of the data when data is given. */
KeySafeError
SafeNew(const uint8_t *data, size_t size, KeySafe **safe)
{
   *safe = static_cast<KeySafe *>(calloc(1, sizeof **safe));
   if (*safe == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = KEYSAFE_SUCCESS;
   if (data != nullptr) {
      (*safe)->data = KeyLocatorDupBytes(data, size);
      (*safe)->size = size;
      err = (*safe)->data != nullptr ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_NOMEM;
   }
   // Skipped after a failed copy, so the out-of-memory code is not replaced by a locator one.
   if (err == KEYSAFE_SUCCESS && KeyLocator_CreateList(&(*safe)->locator) != KEYLOCATOR_SUCCESS) {
      err = KEYSAFE_ERROR_LOCATOR;
   }
   if (err != KEYSAFE_SUCCESS) {
      // The half-made safe is released here and the pointer cleared, so on any error the caller
      // has nothing to free.
      KeySafe_Destroy(*safe);
      *safe = nullptr;
   }
   return err;
}

/* One pair per ring entry, each put first: the list holds them in reverse ring order. */
KeySafeError
KeySafeAddPairs(KeySafe *safe, const KeySafeUserRing *ring)
{
   // Ring entries A, B, C give the list C, B, A. An empty ring adds nothing and is no error.
   for (const KeySafeUserRingEntry *e = ring->first; e != nullptr; e = e->next) {
      KeyLocator *pair = nullptr;
      // A pair can only be made with a key at hand. KeySafe_Seal follows all locators first for
      // this reason; KeySafe_SealData does not, so there an entry without a key ends in this
      // error.
      if (e->key == nullptr ||
          KeyLocator_CreatePair(e->locator, e->key, safe->data, safe->size, &pair) !=
             KEYLOCATOR_SUCCESS) {
         // Pairs added before the failure stay in the list; both callers destroy the whole safe
         // when they see the error.
         return KEYSAFE_ERROR_LOCATOR;
      }
      KeyLocator_ListPrepend(safe->locator, pair);
   }
   return KEYSAFE_SUCCESS;
}

// Decrypts one pair straight into safe->data, so success here is what turns a locked safe into an
// unlocked one. The size is stored only on success.
bool
UnwrapInto(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair, CryptoKey *key)
{
   // KeySafe keeps its size as uint64_t, which need not be the same type as size_t, so the call
   // gets a local variable and the value is converted afterwards.
   size_t size = 0;
   if (KeyLocator_UnwrapPair(state, pair, key, true, &safe->data, &size) != KEYLOCATOR_SUCCESS) {
      return false;
   }
   safe->size = size;
   return true;
}

/* A pair of a phrase locator opened with a pass-phrase entry: the pair's own salt counts. */
KeySafeError
KeySafeUnwrapWithPassphrase(KeyLocatorState *state, KeySafe *safe, const KeyLocator *pair,
                            const KeySafeUserRingEntry *entry)
{
   // An entry can have a phrase locator and no stored pass phrase, for example when it was added
   // through KeySafeUserRing_AddLocator.
   if (entry->encryptedPassphrase == nullptr) {
      return KEYSAFE_ERROR_NEED_KEY;
   }
   char *phrase = nullptr;
   CryptoKey *key = nullptr;
   // Three steps, each run only if the one before succeeded: decrypt the stored pass phrase,
   // derive a key from it through the pair's locator, open the pair with that key. The entry's own
   // key would not do, since it was derived through a different phrase locator.
   bool ok = KeySafeUserRingEntryGetPassphrase(entry, &phrase) == KEYSAFE_SUCCESS &&
             KeySafeFollowWithPassphrase(nullptr, KeyLocator_GetPair(pair)->locator, phrase,
                                         &key) == KEYLOCATOR_SUCCESS &&
             UnwrapInto(state, safe, pair, key);
   // The plain pass phrase and the derived key are released on success and failure alike; neither
   // outlives this call.
   Crypto_ZeroFreeText(phrase);
   CryptoKey_Free(key);
   return ok ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_LOCATOR;
}

// Tries every ring entry against every pair until one opens, so two entries and three pairs mean
// at most six attempts. A pair that fails to open is no error, only a reason to go on.
bool
UnlockWithRing(KeyLocatorState *state, KeySafe *safe, const KeySafeUserRing *ring)
{
   for (const KeySafeUserRingEntry *e = ring->first; e != nullptr; e = e->next) {
      for (const KeyLocator *p = KeyLocator_ListFirst(safe->locator); p != nullptr;
           p = KeyLocator_ListNext(safe->locator, p)) {
         const KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair == nullptr) {
            continue;
         }
         // Only when both sides are phrase locators must the key be derived anew. In any other
         // combination the entry's key is tried as it is, whatever the pair's locator says.
         if (pair->locator->type == KEYLOCATOR_TYPE_PHRASE &&
             e->locator->type == KEYLOCATOR_TYPE_PHRASE) {
            if (KeySafeUnwrapWithPassphrase(state, safe, p, e) == KEYSAFE_SUCCESS) {
               return true;
            }
         } else if (e->key != nullptr && UnwrapInto(state, safe, p, e->key)) {
            return true;
         }
      }
   }
   return false;
}

// Makes one full pass over the list for each type in fallbackOrder, so an FQID pair is tried
// before an LDAP pair even if it stands later in the list. Pairs of types not in that array are
// never followed here.
bool
UnlockByFollowing(KeyLocatorState *state, KeySafe *safe)
{
   for (KeyLocatorType type : fallbackOrder) {
      for (const KeyLocator *p = KeyLocator_ListFirst(safe->locator); p != nullptr;
           p = KeyLocator_ListNext(safe->locator, p)) {
         const KeyLocatorPair *pair = KeyLocator_GetPair(p);
         if (pair == nullptr || pair->locator->type != type) {
            continue;
         }
         CryptoKey *key = nullptr;
         // No callback is given, so nothing here can ask the caller for a pass phrase.
         bool ok = KeyLocator_FollowExtract(state, pair->locator, true, nullptr, nullptr, &key) ==
                      KEYLOCATOR_SUCCESS &&
                   UnwrapInto(state, safe, p, key);
         // The result is already in ok, so the extracted key can be released before deciding
         // whether to return.
         CryptoKey_Free(key);
         if (ok) {
            return true;
         }
      }
   }
   return false;
}

} // namespace

const char *
KeySafe_ErrorMessageWithId(KeySafeError code)
{
   // KeySafeError is a plain int, so a caller can pass any value. The lower bound is tested before
   // the cast comparison, and -1 gets invalidText.
   if (code < 0 || code >= static_cast<int>(errorTexts.size())) {
      return invalidText;
   }
   return errorTexts[code];
}

const char *
KeySafe_ErrorMessage(KeySafeError code)
{
   return MsgId_DefaultText(KeySafe_ErrorMessageWithId(code));
}

KeySafeError
KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
             size_t *textSize)
{
   // Outputs are cleared before the first check, so they hold null and 0 on an early return as
   // well.
   if (safe != nullptr) {
      *safe = nullptr;
   }
   if (text != nullptr) {
      *text = nullptr;
   }
   if (textSize != nullptr) {
      *textSize = 0;
   }
   if (ring == nullptr || key == nullptr) {
      return KEYSAFE_ERROR_PARAMETER;
   }
   // Every entry needs its key before the cipher is chosen and the pairs are made. Keys found here
   // stay in the ring, even if sealing fails later.
   if (KeySafeUserRing_FollowAllLocators(nullptr, ring) != KEYSAFE_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   // Records who owns *key: on failure only a key generated here is freed, while one the caller
   // passed in is left alone.
   bool generated = false;
   KeySafeError err = KEYSAFE_SUCCESS;
   if (*key == nullptr) {
      const CryptoCipher *cipher = nullptr;
      // A ring of AES-256 keys gives a new AES-256 key. Mixed ciphers are an error only on this
      // path; with a key supplied, the ring's ciphers are not compared.
      err = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
      if (err == KEYSAFE_SUCCESS) {
         err = CryptoKey_Generate(cipher, key) == CRYPTO_ERROR_SUCCESS ? KEYSAFE_SUCCESS
                                                                       : KEYSAFE_ERROR_CRYPTO;
         generated = err == KEYSAFE_SUCCESS;
      }
   }
   char *keyText = nullptr;
   size_t keyTextLength = 0;
   if (err == KEYSAFE_SUCCESS &&
       CryptoKey_ExportToText(*key, nullptr, &keyText, &keyTextLength) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
   }
   KeySafe *made = nullptr;
   if (err == KEYSAFE_SUCCESS) {
      err = SafeNew(reinterpret_cast<const uint8_t *>(keyText), keyTextLength, &made);
   }
   if (err == KEYSAFE_SUCCESS) {
      err = KeySafeAddPairs(made, ring);
   }
   if (err == KEYSAFE_SUCCESS && text != nullptr) {
      // KeySafe_Export writes the size unconditionally, while textSize may be null, hence the
      // local variable.
      size_t size = 0;
      err = KeySafe_Export(made, text, &size);
      if (textSize != nullptr) {
         *textSize = size;
      }
   }
   // The exported key text is a plain secret, so it is wiped together with its terminator whatever
   // the outcome. The safe holds its own copy.
   Crypto_ZeroFree(keyText, keyTextLength + 1);
   if (err != KEYSAFE_SUCCESS) {
      KeySafe_Destroy(made);
      if (generated) {
         CryptoKey_Free(*key);
         *key = nullptr;
      }
      return err;
   }
   if (safe != nullptr) {
      *safe = made;
   } else {
      // The caller wanted only the text or the key, so the safe is not kept.
      KeySafe_Destroy(made);
   }
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafe_SealData(KeySafeUserRing *ring, const uint8_t *data, size_t size, KeySafe **safe)
{
   // SafeNew takes null data to mean a locked safe. Passing this buffer instead makes null data
   // yield an unlocked safe.
   static const uint8_t none[1] = {0};
   KeySafeError err = SafeNew(data != nullptr ? data : none, size, safe);
   if (err == KEYSAFE_SUCCESS && ring != nullptr) {
      err = KeySafeAddPairs(*safe, ring);
      if (err != KEYSAFE_SUCCESS) {
         KeySafe_Destroy(*safe);
         *safe = nullptr;
      }
   }
   return err;
}

KeySafeError
KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring)
{
   if (safe == nullptr) {
      return KEYSAFE_ERROR_PARAMETER;
   }
   // An unlocked safe succeeds at once, without checking that the ring could open it.
   if (safe->data != nullptr) {
      return KEYSAFE_SUCCESS;
   }
   if (KeyLocator_ListIsEmpty(safe->locator)) {
      return KEYSAFE_ERROR_EMPTY;
   }
   // Following locators is the second choice: it runs only without a ring or when no ring entry
   // opened a pair.
   if ((ring != nullptr && UnlockWithRing(state, safe, ring)) || UnlockByFollowing(state, safe)) {
      return KEYSAFE_SUCCESS;
   }
   safe->data = nullptr;
   safe->size = 0;
   return KEYSAFE_ERROR_NEED_KEY;
}

KeySafeError
KeySafe_ImportAndUnwrap(KeyLocatorState *state, const char *text, size_t textLength,
                        KeySafeUserRing *ring, KeySafe **safe, CryptoKey **key)
{
   if (safe != nullptr) {
      *safe = nullptr;
   }
   if (key != nullptr) {
      *key = nullptr;
   }
   KeySafe *imported = nullptr;
   KeySafeError err = KeySafe_Import(text, textLength, &imported);
   if (err == KEYSAFE_SUCCESS) {
      err = KeySafe_Unlock(state, imported, ring);
   }
   if (err == KEYSAFE_SUCCESS && key != nullptr) {
      if (imported->data == nullptr) {
         err = KEYSAFE_ERROR_LOCKED;
      } else if (CryptoKey_Import(reinterpret_cast<const char *>(imported->data), imported->size,
                                  nullptr, key) != CRYPTO_ERROR_SUCCESS) {
         err = KEYSAFE_ERROR_CRYPTO;
      }
   }
   // After success the safe is handed over only if the caller asked for it. A failed import leaves
   // imported null, which KeySafe_Destroy accepts.
   if (err != KEYSAFE_SUCCESS || safe == nullptr) {
      KeySafe_Destroy(imported);
   } else {
      *safe = imported;
   }
   return err;
}

// Writes only the locator list, never safe->data, so a locked safe can be exported too. A text of
// 40 characters gives a size of 41.
KeySafeError
KeySafe_Export(const KeySafe *safe, char **text, size_t *size)
{
   *size = 0;
   if (KeyLocator_Export(safe->locator, text) != KEYLOCATOR_SUCCESS) {
      return KEYSAFE_ERROR_LOCATOR;
   }
   *size = strlen(*text) + 1;
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafe_Import(const char *text, size_t textLength, KeySafe **safe)
{
   *safe = nullptr;
   // KeyLocator_Import takes no length, so it gets a copy that is sure to end in a zero byte.
   char *copy = reinterpret_cast<char *>(
      KeyLocatorDupBytes(reinterpret_cast<const uint8_t *>(text), textLength));
   if (copy == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeyLocator *locator = nullptr;
   KeyLocatorError lerr = KeyLocator_Import(copy, &locator);
   // Wiped before the result is examined, so that every path below is covered.
   Crypto_ZeroFree(copy, textLength + 1);
   /* A safe is a list; any other locator is no safe's text. */
   if (lerr != KEYLOCATOR_SUCCESS || locator->type != KEYLOCATOR_TYPE_LIST) {
      KeyLocator_Destroy(locator);
      // Only an out-of-memory result keeps its meaning; a parse error and a locator that is not a
      // list both become KEYSAFE_ERROR_LOCATOR.
      return lerr == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
   }
   *safe = static_cast<KeySafe *>(calloc(1, sizeof **safe));
   if (*safe == nullptr) {
      KeyLocator_Destroy(locator);
      return KEYSAFE_ERROR_NOMEM;
   }
   (*safe)->locator = locator;
   return KEYSAFE_SUCCESS;
}

KeySafeError
KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *size)
{
   if (safe->data == nullptr) {
      *data = nullptr;
      *size = 0;
      return KEYSAFE_ERROR_LOCKED;
   }
   *data = safe->data;
   *size = safe->size;
   return KEYSAFE_SUCCESS;
}

void
KeySafe_FreeData(KeySafe *safe)
{
   if (safe->data != nullptr) {
      // The extra byte is the terminator after the data: 16 bytes of secret clear 17.
      Crypto_ZeroFree(safe->data, safe->size + 1);
   }
   safe->data = nullptr;
   safe->size = 0;
}

KeySafeError
KeySafe_Clone(const KeySafe *safe, KeySafe **copy)
{
   *copy = static_cast<KeySafe *>(calloc(1, sizeof **copy));
   if (*copy == nullptr) {
      return KEYSAFE_ERROR_NOMEM;
   }
   KeySafeError err = KeyLocator_Clone(safe->locator, &(*copy)->locator) == KEYLOCATOR_SUCCESS
                         ? KEYSAFE_SUCCESS
                         : KEYSAFE_ERROR_LOCATOR;
   // A locked safe gives a locked copy. An unlocked one gives a copy with its own data, so locking
   // either leaves the other as it was.
   if (err == KEYSAFE_SUCCESS && safe->data != nullptr) {
      (*copy)->data = KeyLocatorDupBytes(safe->data, safe->size);
      (*copy)->size = safe->size;
      err = (*copy)->data != nullptr ? KEYSAFE_SUCCESS : KEYSAFE_ERROR_NOMEM;
   }
   if (err != KEYSAFE_SUCCESS) {
      KeySafe_Destroy(*copy);
      *copy = nullptr;
   }
   return err;
}

void
KeySafe_Destroy(KeySafe *safe)
{
   if (safe == nullptr) {
      return;
   }
   // Wipes the secret first, while the pointer and size in the structure can still be read.
   KeySafe_FreeData(safe);
   KeyLocator_Destroy(safe->locator);
   free(safe);
}
