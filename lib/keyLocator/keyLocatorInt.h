/*
 * Shared inside the key locator module: type and role tables, the raw-key pass phrase, and
 * the wiping release of its texts.
 */
#pragma once

#include "keyLocator/keyLocator.h"

int KeyLocatorClassOf(KeyLocatorType type);
/* phrase, ldap, script and role: their id is the cache name. */
bool KeyLocatorIsCacheable(const KeyLocator *locator);
const char *KeyLocatorRawKeyPassPhrase(void);
/* The type word, or NULL for a value outside the table. */
const char *KeyLocatorTypeWord(KeyLocatorType type);
/* Ignoring case; false for a word outside the table. */
bool KeyLocatorTypeFromWord(const char *word, KeyLocatorType *type);
const char *KeyLocatorRoleWord(KeyLocatorRole role);
bool KeyLocatorRoleFromWord(const char *word, KeyLocatorRole *role);
/* A copy of a text, or NULL for NULL; *ok false when the copy failed. */
char *KeyLocatorDupText(const char *text, bool *ok);
/* A copy of length bytes with a zero byte after them, or NULL. */
uint8_t *KeyLocatorDupBytes(const uint8_t *bytes, size_t length);

/* The cache of a state; lockIt takes the state's lock around the operation. */
KeyLocatorError KeyLocatorCacheInsert(KeyLocatorState *state, bool lockIt, const char *id,
                                      CryptoKey *key);
/* The cached key (kept by the cache), or NULL; a disabled cache gives NULL. */
CryptoKey *KeyLocatorCacheLookup(KeyLocatorState *state, bool lockIt, const char *id);
/* The key held by a key server for an fqid locator; this system knows none. */
CryptoKey *KeyLocatorLookupFQIDKey(const KeyLocator *locator);
