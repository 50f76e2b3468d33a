/*
 * Key safes and the user key ring.
 *
 * A key safe keeps one secret (in practice the plain text of a data key) so that any of
 * several keys opens it: a list locator of pairs, each the secret encrypted with one key and
 * the locator that finds that key again. Its text form is that of its list locator. The user
 * key ring holds what a caller brings along: keys, pass phrases and key locators. Sealing
 * makes one pair per ring entry; unlocking tries the ring against the pairs, then locators
 * that can be followed without the ring.
 *
 * Results are KeySafeError codes. No locks: a ring and a safe are used by one thread at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "keyLocator/keyLocator.h"

struct CryptoCipher;

typedef int KeySafeError;

enum {
   KEYSAFE_SUCCESS = 0,
   KEYSAFE_ERROR_NOMEM = 1,
   KEYSAFE_ERROR_CRYPTO = 2,
   KEYSAFE_ERROR_NEED_KEY = 3,
   KEYSAFE_ERROR_BAD_FORMAT = 4,
   KEYSAFE_ERROR_UNKNOWN = 5,
   KEYSAFE_ERROR_LOCKED = 6,
   KEYSAFE_ERROR_EMPTY = 7,
   KEYSAFE_ERROR_IO = 8,
   KEYSAFE_ERROR_LOCATOR = 9,
   KEYSAFE_ERROR_PARAMETER = 10,
};

struct KeySafeUserRingEntry {
   KeySafeUserRingEntry *next;
   KeyLocator *locator;  // a null locator for an entry made from a raw key
   CryptoKey *key;       // or NULL until the locator is followed
   /* Pass-phrase entries: the pass phrase and its terminator as an authenticated message. */
   uint8_t *encryptedPassphrase;
   uint64_t encryptedPassphraseLength;
   const CryptoKeyedHash *keyedHash;
   CryptoKey *protectionKey;  // random, in memory only
};

struct KeySafeUserRing {
   uint32_t count;
   KeySafeUserRingEntry *first;  // in the order entries were added
   KeySafeUserRingEntry *last;
};

struct KeySafe {
   KeyLocator *locator;  // a list of pair locators
   uint8_t *data;        // the unlocked secret, or NULL while locked
   uint64_t size;
};

extern "C" {
const char *KeySafe_ErrorMessageWithId(KeySafeError code);
const char *KeySafe_ErrorMessage(KeySafeError code);

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
/* A rawkey locator is kept as a null locator: the raw key is never kept in a locator. */
KeySafeError KeySafeUserRing_AddLocator(KeySafeUserRing *ring, const KeyLocator *locator,
                                        CryptoKey *key);
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
KeySafeError KeySafeUserRing_AddFQID(KeySafeUserRing *ring, const char *keyServerId,
                                     const char *keyId, CryptoKey *key);
/* An entry of a new phrase locator for the cipher and the key the pass phrase derives. */
KeySafeError KeySafeUserRing_AddPassphrase(KeySafeUserRing *ring, const char *passPhrase,
                                           const char *cipherName);
/* Follows the locator of every entry without a key (no callback). */
KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorState *state, KeySafeUserRing *ring);
/* A clone of entry index's key: 10 for an index out of range, 2 without a key. */
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, int index, CryptoKey **key);
/*
 * For a ring of exactly one entry, a new copy of its pass phrase (NULL when it holds none;
 * release with Crypto_ZeroFreeText); 2 when it cannot be decrypted, 10 for other rings.
 */
KeySafeError KeySafeUserRing_GetSinglePassphrase(const KeySafeUserRing *ring, char **passPhrase);
/*
 * For a ring of exactly one entry, a new copy of its pass phrase, or of its key's bytes as text
 * when the entry is a key (NULL when it holds neither; release with Crypto_ZeroFreeText);
 * 2 when a pass phrase cannot be decrypted, 10 for other rings.
 */
KeySafeError KeySafeUserRing_GetSingleKey(const KeySafeUserRing *ring, char **key);
/* The one cipher of the entries' keys ("AES-128" without any); 2 for mixed ciphers. */
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher);

/*
 * Seals the plain text of *key (a new key of the ring's cipher when *key is NULL) for every
 * ring entry. safe, text and textSize may be NULL; textSize counts the terminator.
 */
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
                          size_t *textSize);
KeySafeError KeySafe_SealData(KeySafeUserRing *ring, const uint8_t *data, size_t size,
                              KeySafe **safe);
KeySafeError KeySafe_Unlock(KeyLocatorState *state, KeySafe *safe, KeySafeUserRing *ring);
/* Imports, unlocks and, with a key place, imports the key the secret holds. */
KeySafeError KeySafe_ImportAndUnwrap(KeyLocatorState *state, const char *text,
                                     size_t textLength, KeySafeUserRing *ring, KeySafe **safe,
                                     CryptoKey **key);
/* The text (release with Crypto_ZeroFreeText); size counts the terminator. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *size);
/* textLength bytes, terminated or not. The safe is locked. */
KeySafeError KeySafe_Import(const char *text, size_t textLength, KeySafe **safe);
/* The safe's own data, not a copy; 6 while locked. */
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *size);
/* Locks the safe again. */
void KeySafe_FreeData(KeySafe *safe);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
void KeySafe_Destroy(KeySafe *safe);
}
