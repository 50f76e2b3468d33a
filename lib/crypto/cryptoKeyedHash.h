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
/* Back to the keyed state of a new instance, the key kept. */
typedef int (*CryptoKeyedHashRestartFn)(CryptoKeyedHashInstance *instance);
/* The digest of what was given since the last restart; the instance stays. */
typedef int (*CryptoKeyedHashDigestFn)(CryptoKeyedHashInstance *instance, uint8_t *output);

struct CryptoKeyedHash {
   const char *name;
   uint64_t outputSize;
   CryptoKeyedHashNewFn create;
   CryptoKeyedHashUpdateFn update;
   CryptoKeyedHashFinishFn finish;  // output NULL discards; always ends the instance
   CryptoKeyedHashRestartFn restart;
   CryptoKeyedHashDigestFn digest;
};

/* One piece of the data of CryptoKeyedHash_ComputeSegments. */
struct CryptoKeyedHashSegment {
   const void *data;
   uint64_t length;
};

extern "C" {
/* 0, or 2 when no row has exactly this name (case counts). */
CryptoError CryptoKeyedHash_FromName(const char *name, const CryptoKeyedHash **row);
const CryptoKeyedHash *CryptoKeyedHash_HMACSHA1(void);
uint64_t CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *row);

/*
 * The keyed hash of data, or of the segments in order, into output, whose length must be the
 * row's output size (else 3, logged when an output is given). 5 when the hash cannot be set
 * up, 1 when it fails.
 */
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *row, const uint8_t *key,
                                    size_t keyLength, const void *data, size_t length,
                                    uint8_t *output, size_t outputLength);
CryptoError CryptoKeyedHash_ComputeSegments(const CryptoKeyedHash *row, const uint8_t *key,
                                            size_t keyLength,
                                            const CryptoKeyedHashSegment *segments, size_t count,
                                            uint8_t *output, size_t outputLength);

/*
 * A keyed hash kept keyed for many messages, for callers that MAC every record of a stream:
 * the key is set up once, each message then costs only its own hashing. 5 when it cannot be
 * set up.
 */
CryptoError CryptoKeyedHash_NewKeyed(const CryptoKeyedHash *row, const uint8_t *key,
                                     size_t keyLength, CryptoKeyedHashInstance **instance);
/* As CryptoKeyedHash_ComputeSegments under the instance's key; the instance stays usable. */
CryptoError CryptoKeyedHash_ComputeKeyed(const CryptoKeyedHash *row,
                                         CryptoKeyedHashInstance *instance,
                                         const CryptoKeyedHashSegment *segments, size_t count,
                                         uint8_t *output, size_t outputLength);
/* Ends the instance, wiping its keyed state; NULL is accepted. */
void CryptoKeyedHash_FreeKeyed(const CryptoKeyedHash *row, CryptoKeyedHashInstance *instance);
}
