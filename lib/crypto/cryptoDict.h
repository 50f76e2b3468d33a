/*
 * The crypto dictionary: ordered key=value texts with percent escapes, binary values in Base64.
 * Exported keys, pass-phrase-wrapped data, key locators and key safes are written in it.
 *
 * Text forms: pairs as escaped key "=" escaped value, joined by ":" (one-line form) or each
 * ended by a line feed (line form). A byte below 0x20, above 0x7e, or one of "%", ":", "=" is
 * written as "%" and two lower-case hexadecimal digits.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cryptoError.h"

struct CryptoDictPair {
   CryptoDictPair *next;
   char *key;
   char *value;
};

struct CryptoDict {
   CryptoDictPair *first;  // in the order keys were first added
   uint32_t error;         // 0, or 1 once an addition ran out of memory
};

extern "C" {
/* 0, or 5 without a dictionary. */
CryptoError CryptoDict_Create(CryptoDict **dict);
/* Zero-fills every key and value and frees the dictionary; NULL is accepted. */
void CryptoDict_Free(CryptoDict *dict);
/* Copies both texts; a key already present keeps its place and gets the new value. 0 or 5. */
CryptoError CryptoDict_Set(CryptoDict *dict, const char *key, const char *value);
/* value = Base64 of the bytes: 0, 1 (encoding failed, logged) or 5. */
CryptoError CryptoDict_SetBase64(CryptoDict *dict, const char *key, const uint8_t *bytes,
                                 size_t length);
/* value = the number in decimal; a failure shows only in the sticky error. */
void CryptoDict_SetUint(CryptoDict *dict, const char *key, uint32_t value);
/* The value, owned by the dictionary; an absent key reads as a constant empty text. */
const char *CryptoDict_Get(const CryptoDict *dict, const char *key);
/*
 * The bytes of a Base64 value (the caller wipes and frees them with Crypto_ZeroFree): 0; 10
 * when absent; 1 when not Base64 (logged); 5. On failure *bytes is NULL and *length 0.
 */
CryptoError CryptoDict_GetBase64(const CryptoDict *dict, const char *key, uint8_t **bytes,
                                 size_t *length);
/*
 * A 32-bit unsigned value, decimal, "0x" hexadecimal or leading-0 octal: 0; 10 when absent; 1
 * when the value is not entirely such a number (a sign, or above 2^32 - 1, included). *value is
 * 0 on failure.
 */
CryptoError CryptoDict_GetUint(const CryptoDict *dict, const char *key, uint32_t *value);
uint32_t CryptoDict_GetError(const CryptoDict *dict);
/* The text form (line form when lineForm); *length without the terminator. 0 or 5. */
CryptoError CryptoDict_ToString(const CryptoDict *dict, bool lineForm, char **text,
                                size_t *length);
/* Reads length bytes of text: 0, or 5 without a dictionary. */
CryptoError CryptoDict_FromString(const char *text, size_t length, CryptoDict **dict);
}
