/*
 * Key locators: where the key that opens something is found. A raw key, a pass phrase, a
 * directory-service entry, a script, a role or a key-server id, or a list or pair of those.
 * Key safes are lists of pair locators, and their text form is that of their locator: the
 * prefix "tarnex:key", "/", the type word, "/" and the body.
 *
 * Every operation returns a KeyLocatorError; its outputs are cleared on failure. Locators carry
 * no lock: one locator is used by one thread at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoKey;
struct CryptoKeyedHash;

typedef int KeyLocatorError;

enum {
   KEYLOCATOR_SUCCESS = 0,
   KEYLOCATOR_ERROR_NOMEM = 1,
   KEYLOCATOR_ERROR_UNKNOWN = 2,
   KEYLOCATOR_ERROR_CACHE_NOT_ENABLED = 3,
   KEYLOCATOR_ERROR_CACHE_COLLISION = 4,
   KEYLOCATOR_ERROR_BAD_EXPORTED_CACHE = 5,
   KEYLOCATOR_ERROR_WRONG_TYPE = 6,
   KEYLOCATOR_ERROR_INVALID_EXPORT = 7,
   KEYLOCATOR_ERROR_ILLEGAL_TYPE = 8,
   KEYLOCATOR_ERROR_BAD_URL_ELEMENT = 9,
   KEYLOCATOR_ERROR_CRYPTO = 10,
   KEYLOCATOR_ERROR_NOT_INITIALIZED = 11,
   KEYLOCATOR_ERROR_NULL_CALLBACK = 12,
   KEYLOCATOR_ERROR_BAD_PARAMETER = 13,
   KEYLOCATOR_ERROR_KEY_NOT_FOUND = 14,
};

typedef uint32_t KeyLocatorType;

enum {
   KEYLOCATOR_TYPE_NULL = 1,
   KEYLOCATOR_TYPE_RAWKEY = 2,
   KEYLOCATOR_TYPE_PHRASE = 3,
   KEYLOCATOR_TYPE_LDAP = 4,
   KEYLOCATOR_TYPE_SCRIPT = 5,
   KEYLOCATOR_TYPE_ROLE = 6,
   KEYLOCATOR_TYPE_FQID = 7,
   KEYLOCATOR_TYPE_LIST = 8,
   KEYLOCATOR_TYPE_PAIR = 9,
};

enum {
   KEYLOCATOR_CLASS_DIRECT = 1,
   KEYLOCATOR_CLASS_INDIRECT = 2,
   KEYLOCATOR_CLASS_COMPOUND = 3,
};

typedef uint32_t KeyLocatorRole;

enum {
   KEYLOCATOR_ROLE_OBFUSCATION = 0,
   KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
   KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
   KEYLOCATOR_ROLE_SERVER = 3,
};

/* The record of an indirect locator; the fields of the other indirect types stay empty. */
struct KeyLocatorIndirect {
   KeyLocatorType type;
   char *id;  // the cache name, or NULL
   struct {
      uint8_t *data;  // a one-line crypto dictionary: pass2key, cipher, rounds, salt
      uint64_t length;
   } phrase;
   struct {
      char *first;  // may be NULL
      char *second; // may be NULL
      uint32_t number;
      uint8_t flag;
      char *last;
   } ldap;
   struct {
      char *reference;
      uint8_t *content;  // after parsing a text, its length counting the terminator
      uint64_t length;
   } script;
   struct {
      KeyLocatorRole role;
   } role;
   struct {
      char *keyServerId;  // may be NULL
      char *keyId;
   } fqid;
};

struct KeyLocator;

/* A locator and data encrypted (an authenticated message) with the key it leads to. */
struct KeyLocatorPair {
   KeyLocator *locator;
   const CryptoKeyedHash *keyedHash;
   uint8_t *wrapped;  // a zero byte follows, not counted
   uint64_t wrappedLength;
};

struct KeyLocator {
   KeyLocator *prev;  // the locator itself while it is in no list
   KeyLocator *next;
   KeyLocatorType type;
   CryptoKey *key;                // rawkey
   KeyLocatorIndirect *indirect;  // phrase, ldap, script, role, fqid
   KeyLocator *first;             // list: the first element; elements link in a ring
   KeyLocatorPair *pair;          // pair
};

extern "C" {
const char *KeyLocator_ErrorMessage(KeyLocatorError code);

/*
 * The pass phrase under which rawkey locators export and import their key. Set it, if at all,
 * before the first export or import; a text is read only under the value it was written
 * with. The text is copied; it is never logged. NULL restores the default.
 */
KeyLocatorError KeyLocator_SetRawKeyPassPhrase(const char *passPhrase);

KeyLocatorError KeyLocator_Alloc(KeyLocatorType type, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* Holds a clone of the key. */
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
/* Both texts present and valid UTF-8, else 13. */
KeyLocatorError KeyLocator_CreateLinkToFQID(const char *keyServerId, const char *keyId,
                                            KeyLocator **locator);
KeyLocatorError KeyLocator_Clone(const KeyLocator *locator, KeyLocator **copy);
void KeyLocator_Destroy(KeyLocator *locator);

/* A clone of a rawkey locator's key; 6 for any other type. */
KeyLocatorError KeyLocator_GetKey(const KeyLocator *locator, CryptoKey **key);
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);

/* The list takes the locator; false (nothing taken) when the first is not a list. */
bool KeyLocator_ListAppend(KeyLocator *list, KeyLocator *locator);
bool KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *locator);
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *element);
bool KeyLocator_ListIsEmpty(const KeyLocator *list);

/* The text form as a new zero-terminated string (release with Crypto_ZeroFree). */
KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text);
/* From a zero-terminated text; what follows the top-level locator is not examined. */
KeyLocatorError KeyLocator_Import(const char *text, KeyLocator **locator);
}

/*
 * Resolution: following a locator to its key.
 *
 * A follow callback answers for one indirect locator: for a phrase locator its pass phrase,
 * for ldap, script and role locators the text of another locator ("tarnex:key/..."). On true
 * it hands over a new malloc'd answer of answerLength bytes (no terminator counted) followed by
 * a zero byte; the module wipes and frees it.
 */
struct KeyLocatorState;

typedef bool (*KeyLocatorFollowCallback)(KeyLocatorState *state, void *callbackData,
                                         const KeyLocatorIndirect *record, char **answer,
                                         size_t *answerLength);

extern "C" {
/*
 * An optional state: a cache of followed keys by locator id (at most 50, ids compared ignoring
 * case) when cacheEnabled, and the callback used when a follow passes none. Its lock is taken
 * only inside cache operations, never around a callback.
 */
KeyLocatorError KeyLocatorState_Create(bool cacheEnabled, KeyLocatorFollowCallback callback,
                                       void *callbackData, KeyLocatorState **state);
void KeyLocatorState_Destroy(KeyLocatorState *state);

/* The key the locator leads to (release with CryptoKey_Free); state and callback optional. */
KeyLocatorError KeyLocator_FollowExtract(KeyLocatorState *state, const KeyLocator *locator,
                                         bool useCache, KeyLocatorFollowCallback callback,
                                         void *callbackData, CryptoKey **key);
/*
 * The data a pair protects, decrypted with key; a zero byte follows it that *length does not
 * count (release with Crypto_ZeroFree (data, length + 1)). 10 for a wrong key.
 */
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorState *state, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length);
/* A phrase locator with a new id and salt: PBKDF2-HMAC-SHA-1, 10000 rounds, the cipher. */
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator);
/* A pair of a copy of locator and the data encrypted with key (HMAC-SHA-1). */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key,
                                      const uint8_t *data, size_t length, KeyLocator **pair);
}
