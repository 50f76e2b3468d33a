/*
 * Plain hashing (MD5, SHA-1, SHA-256) in a state that the caller owns: no allocation.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* A plain-hash descriptor: {name, algorithm index, digest length}. */
struct CryptoHashAlg {
   const char *name;
   int index;
   size_t digestLength;
};

/* The running hash: which algorithm, then the hash object itself. */
struct CryptoHashState {
   uint64_t handle;
   alignas(8) uint8_t area[376];
};
static_assert(sizeof(CryptoHashState) == 384, "the hash state is 384 bytes");

extern "C" {
const CryptoHashAlg *CryptoHash_SHA1(void);
const CryptoHashAlg *CryptoHash_SHA256(void);

/* index 0 MD5, 1 SHA-1, 2 SHA-256; any other index stops the process. */
void CryptoHash_Init(CryptoHashState *state, int index);
void CryptoHash_InitSHA1(CryptoHashState *state);
void CryptoHash_HashData(CryptoHashState *state, const void *data, size_t length);
void CryptoHash_Update(CryptoHashState *state, const void *data, size_t length);
/*
 * Writes the digest when digestLength is the algorithm's digest length (else leaves it), and
 * zero-fills the whole state. Returns 0.
 */
int CryptoHash_Finish(CryptoHashState *state, uint8_t *digest, size_t digestLength);
int CryptoHash_FinishSHA1(CryptoHashState *state, uint8_t *digest);
}
