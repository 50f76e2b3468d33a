/*
 * Keyed-hash rows: the message authentication codes of the crypto library.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/cryptoError.h"

struct CryptoKeyedHash;
struct CryptoKeyedHashInstance;  // one running keyed hash, made by a row's create slot

typedef CryptoKeyedHashInstance *(*CryptoKeyedHashNewFn)(const CryptoKeyedHash *row,
                                                        const uint8_t *key, size_t keyLength);
typedef int (*CryptoKeyedHashUpdateFn)(CryptoKeyedHashInstance *instance, const void *data,
                                       size_t length);
typedef int (*CryptoKeyedHashFinishFn)(CryptoKeyedHashInstance *instance, uint8_t *output);

struct CryptoKeyedHash {
   const char *name;
   uint64_t outputSize;
   CryptoKeyedHashNewFn create;
   CryptoKeyedHashUpdateFn update;
   CryptoKeyedHashFinishFn finish;  // output NULL discards; always ends the instance
};
