/*
 * Pass-phrase rows: derivation of key bytes from a pass phrase and a salt.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cryptoError.h"

struct CryptoPass2Key;

typedef CryptoError (*CryptoPass2KeyDeriveFn)(const CryptoPass2Key *row, int rounds,
                                              const char *passPhrase, size_t passPhraseLength,
                                              const uint8_t *salt, size_t saltLength,
                                              uint8_t *output, size_t outputLength);

struct CryptoPass2Key {
   const char *name;
   CryptoPass2KeyDeriveFn derive;
};

struct CryptoCipher;
struct CryptoKey;

extern "C" {
/* 0, or 2 when no row has exactly this name. */
CryptoError CryptoPass2Key_FromName(const char *name, const CryptoPass2Key **row);

/*
 * A key of the cipher derived from the pass phrase (its bytes, without terminator) and the
 * salt. When *salt is NULL, 8 random bytes are drawn and handed back (the caller releases them
 * with Crypto_ZeroFree); after a failure a drawn salt is gone and *salt, *saltLength cleared.
 * rounds below 1 give 1.
 */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *row, const CryptoCipher *cipher,
                                   int rounds, const char *passPhrase, size_t passPhraseLength,
                                   uint8_t **salt, size_t *saltLength, CryptoKey **key);

/*
 * The "wrappedData" text of data under a pass phrase: a one-line crypto dictionary naming the
 * derivation, cipher, rounds, salt and keyed hash, with the authenticated message of the data
 * under the derived key. The text (length without terminator) is released with
 * Crypto_ZeroFree (text, length + 1). On failure *text is NULL and *textLength 0.
 */
CryptoError Crypto_PasswordWrapDataEx(const CryptoCipher *cipher, const char *pass2keyName,
                                      const char *keyedHashName, const char *passPhrase,
                                      size_t passPhraseLength, const uint8_t *data, size_t length,
                                      int rounds, char **text, size_t *textLength);
/* The same with PBKDF2-HMAC-SHA-1, AES-128, 1000 rounds and HMAC-SHA-1. */
CryptoError Crypto_PasswordWrapData(const char *passPhrase, size_t passPhraseLength,
                                    const uint8_t *data, size_t length, char **text,
                                    size_t *textLength);
/*
 * The data of a "wrappedData" text (released with Crypto_ZeroFree); 7 for a wrong pass phrase
 * or a changed message. On failure *data is NULL and *dataLength 0.
 */
CryptoError Crypto_PasswordUnwrapData(const char *passPhrase, size_t passPhraseLength,
                                      const char *text, size_t length, uint8_t **data,
                                      size_t *dataLength);
}
