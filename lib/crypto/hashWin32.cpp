/*
 * Plain hashing over OpenSSL's low-level MD5, SHA-1 and SHA-256 contexts, which fit in the
 * caller's state, so hashing allocates nothing. OpenSSL 3 marks these calls deprecated in
 * favour of its allocating EVP interface; this unit alone asks it not to warn.
 */
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/hashWin32.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/utilMem.h"

namespace {

// The index must match the case labels in the switches below, and the digest length must equal
// what CryptoHash_Finish computes for that case, since a differing length writes no digest.
const CryptoHashAlg hashSHA1 = {"SHA-1", 1, 20};
const CryptoHashAlg hashSHA256 = {"SHA-256", 2, 32};

// The contexts live inside area through a cast, so one larger than its 376 bytes would overrun the
// caller's state; these checks turn that into a build error.
static_assert(sizeof(MD5_CTX) <= sizeof(CryptoHashState::area), "MD5 context fits");
static_assert(sizeof(SHA_CTX) <= sizeof(CryptoHashState::area), "SHA-1 context fits");
static_assert(sizeof(SHA256_CTX) <= sizeof(CryptoHashState::area), "SHA-256 context fits");

/* The handle field holds the algorithm index plus one: 0 is a state not set up. */
int
HashIndex(const CryptoHashState *state)
{
   // A zeroed state gives -1, which matches no case, so hashing into a state that is already
   // finished ends in NOT_REACHED.
   return static_cast<int>(state->handle) - 1;
}

} // namespace

const CryptoHashAlg *
CryptoHash_SHA1(void)
{
   return &hashSHA1;
}

const CryptoHashAlg *
CryptoHash_SHA256(void)
{
   return &hashSHA256;
}

void
CryptoHash_Init(CryptoHashState *state, int index)
{
   switch (index) {
   case 0:
      MD5_Init(reinterpret_cast<MD5_CTX *>(state->area));
      break;
   case 1:
      SHA1_Init(reinterpret_cast<SHA_CTX *>(state->area));
      break;
   case 2:
      SHA256_Init(reinterpret_cast<SHA256_CTX *>(state->area));
      break;
   default:
      NOT_REACHED();
   }
   // Stored one higher than the index, for example 3 for SHA-256, so that MD5 with index 0 still
   // differs from a zeroed state.
   state->handle = static_cast<uint64_t>(index) + 1;
}

void
CryptoHash_InitSHA1(CryptoHashState *state)
{
   CryptoHash_Init(state, 1);
}

void
CryptoHash_HashData(CryptoHashState *state, const void *data, size_t length)
{
   switch (HashIndex(state)) {
   case 0:
      MD5_Update(reinterpret_cast<MD5_CTX *>(state->area), data, length);
      break;
   case 1:
      SHA1_Update(reinterpret_cast<SHA_CTX *>(state->area), data, length);
      break;
   case 2:
      SHA256_Update(reinterpret_cast<SHA256_CTX *>(state->area), data, length);
      break;
   default:
      NOT_REACHED();
   }
}

void
CryptoHash_Update(CryptoHashState *state, const void *data, size_t length)
{
   CryptoHash_HashData(state, data, length);
}

int
CryptoHash_Finish(CryptoHashState *state, uint8_t *digest, size_t digestLength)
{
   // Sized for the longest of the three digests, 32 bytes; MD5 fills only the first 16 and SHA-1
   // the first 20.
   uint8_t result[SHA256_DIGEST_LENGTH];
   size_t resultLength = 0;
   switch (HashIndex(state)) {
   case 0:
      MD5_Final(result, reinterpret_cast<MD5_CTX *>(state->area));
      resultLength = MD5_DIGEST_LENGTH;
      break;
   case 1:
      SHA1_Final(result, reinterpret_cast<SHA_CTX *>(state->area));
      resultLength = SHA_DIGEST_LENGTH;
      break;
   case 2:
      SHA256_Final(result, reinterpret_cast<SHA256_CTX *>(state->area));
      resultLength = SHA256_DIGEST_LENGTH;
      break;
   default:
      NOT_REACHED();
   }
   // A mismatch is not reported: SHA-1 with a digestLength of 32 leaves the caller's buffer as it
   // was and still returns 0.
   if (digestLength == resultLength) {
      memcpy(digest, result, resultLength);
   }
   Util_Zero(result, sizeof result);
   // This also clears the handle, so the state needs CryptoHash_Init again before it can hash
   // anything else.
   Util_Zero(state, sizeof *state);
   return 0;
}

int
CryptoHash_FinishSHA1(CryptoHashState *state, uint8_t *digest)
{
   return CryptoHash_Finish(state, digest, hashSHA1.digestLength);
}
