/*
 * The keyed-hash rows and the keyed hash of a buffer or of a list of segments.
 */
#include "crypto/cryptoKeyedHash.h"

#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "crypto/cryptoProviderSlots.h"

namespace {

// Finds a keyed-hash algorithm in a constant table and runs it through the function pointers of
// its row. A one-shot hash creates an instance, feeds it the segments and finishes it, which also
// ends it. A kept instance is created once and then goes through restart, feed and digest for each
// message, until CryptoKeyedHash_FreeKeyed ends it. Both paths share KeyedHashFeed. An instance
// must be used with the row that created it, as the row supplies the functions that work on it.
const CryptoKeyedHash keyedHashes[] = {
   {.name = "HMAC-SHA-1", .outputSize = 20, .create = CNGKeyedHashNewSHA1,
    .update = CNGKeyedHashUpdate, .finish = CNGKeyedHashFinish, .restart = CNGKeyedHashRestart,
    .digest = CNGKeyedHashDigest},
   {.name = "HMAC-SHA-1-128", .outputSize = 16, .create = CNGKeyedHashNewSHA1,
    .update = CNGKeyedHashUpdate, .finish = CNGKeyedHashFinish128,
    .restart = CNGKeyedHashRestart, .digest = CNGKeyedHashDigest128},
   {.name = "HMAC-SHA-256", .outputSize = 32, .create = CNGKeyedHashNewSHA256,
    .update = CNGKeyedHashUpdate, .finish = CNGKeyedHashFinish, .restart = CNGKeyedHashRestart,
    .digest = CNGKeyedHashDigest},
};

/* The line carries "%I64u", which only the project's printf engine knows: a va_list entry. */
void
KeyedHashLog(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

/* The segments into a running instance, once the output is known to fit the row. */
CryptoError
KeyedHashFeed(const CryptoKeyedHash *row, CryptoKeyedHashInstance *instance,
              const CryptoKeyedHashSegment *segments, size_t count, const uint8_t *output,
              size_t outputLength)
{
   // The segments are hashed as one continuous message; a count of zero leaves the message empty.
   for (size_t i = 0; i < count; i++) {
      if (row->update(instance, segments[i].data, segments[i].length) != 0) {
         return CRYPTO_ERROR_OPERATION_FAILED;
      }
   }
   // The length must match exactly, so a 32-byte buffer is refused for a 20-byte hash just as a
   // 16-byte one is. The test follows the updates, so a failing update is reported ahead of a
   // wrong length.
   if (outputLength != row->outputSize) {
      if (output != nullptr) {
         // A variadic call does not convert its arguments to suit the format, so both sizes are
         // widened to the 64 bits that %I64u reads.
         KeyedHashLog("keyedHash outputs %I64u bytes but buffer is %I64u bytes\n",
                      static_cast<unsigned long long>(row->outputSize),
                      static_cast<unsigned long long>(outputLength));
      }
      return CRYPTO_ERROR_BAD_BUFFER_SIZE;
   }
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
KeyedHashRun(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength,
             const CryptoKeyedHashSegment *segments, size_t count, uint8_t *output,
             size_t outputLength)
{
   CryptoKeyedHashInstance *instance = row->create(row, key, keyLength);
   // Whatever made create fail, the caller sees it as lack of memory.
   if (instance == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   const CryptoError fed = KeyedHashFeed(row, instance, segments, count, output, outputLength);
   if (fed != CRYPTO_ERROR_SUCCESS) {
      // Finishing without an output is how an unfinished instance is discarded; returning directly
      // would leak it.
      row->finish(instance, nullptr);
      return fed;
   }
   // The instance is gone after this call even when it fails, so no further cleanup follows.
   return row->finish(instance, output) == 0 ? CRYPTO_ERROR_SUCCESS
                                              : CRYPTO_ERROR_OPERATION_FAILED;
}

} // namespace

// On failure *row is left as it was, unlike in CryptoPass2Key_FromName, so callers should set it
// beforehand. A row found points into the constant table and is not to be freed.
CryptoError
CryptoKeyedHash_FromName(const char *name, const CryptoKeyedHash **row)
{
   for (const CryptoKeyedHash &h : keyedHashes) {
      if (strcmp(h.name, name) == 0) {
         *row = &h;
         return CRYPTO_ERROR_SUCCESS;
      }
   }
   return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

const CryptoKeyedHash *
CryptoKeyedHash_HMACSHA1(void)
{
   // Depends on the table order: the 20-byte HMAC-SHA-1 row has to stay first.
   return &keyedHashes[0];
}

uint64_t
CryptoKeyedHash_GetOutputSize(const CryptoKeyedHash *row)
{
   return row->outputSize;
}

CryptoError
CryptoKeyedHash_Compute(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength,
                        const void *data, size_t length, uint8_t *output, size_t outputLength)
{
   CryptoKeyedHashSegment segment = {data, length};
   return KeyedHashRun(row, key, keyLength, &segment, 1, output, outputLength);
}

CryptoError
CryptoKeyedHash_ComputeSegments(const CryptoKeyedHash *row, const uint8_t *key,
                                size_t keyLength, const CryptoKeyedHashSegment *segments,
                                size_t count, uint8_t *output, size_t outputLength)
{
   return KeyedHashRun(row, key, keyLength, segments, count, output, outputLength);
}

CryptoError
CryptoKeyedHash_NewKeyed(const CryptoKeyedHash *row, const uint8_t *key, size_t keyLength,
                         CryptoKeyedHashInstance **instance)
{
   *instance = row->create(row, key, keyLength);
   return *instance != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

CryptoError
CryptoKeyedHash_ComputeKeyed(const CryptoKeyedHash *row, CryptoKeyedHashInstance *instance,
                             const CryptoKeyedHashSegment *segments, size_t count,
                             uint8_t *output, size_t outputLength)
{
   // Restarting before the message rather than after it clears whatever an earlier failed call
   // left behind.
   if (row->restart(instance) != 0) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   const CryptoError fed = KeyedHashFeed(row, instance, segments, count, output, outputLength);
   if (fed != CRYPTO_ERROR_SUCCESS) {
      // Unlike in KeyedHashRun, the instance is kept here; it still belongs to the caller, who may
      // go on to the next message.
      return fed;
   }
   // Uses digest, not finish, since finish would end the instance.
   return row->digest(instance, output) == 0 ? CRYPTO_ERROR_SUCCESS
                                              : CRYPTO_ERROR_OPERATION_FAILED;
}

void
CryptoKeyedHash_FreeKeyed(const CryptoKeyedHash *row, CryptoKeyedHashInstance *instance)
{
   if (instance != nullptr) {
      row->finish(instance, nullptr);
   }
}
