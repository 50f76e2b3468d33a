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
