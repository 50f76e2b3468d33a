/*
 * The process-wide crypto provider over OpenSSL's libcrypto, and cryptographic random bytes.
 *
 * The provider holds the fetched algorithms that every key, keyed hash and derivation of the
 * library uses: MD5, SHA-1 and SHA-256, HMAC over SHA-1 and SHA-256, AES in ECB and CBC mode
 * for the three key sizes, AES-256 in XTS mode (may be missing) and PBKDF2 (may be missing).
 * It opens on first use, exactly once however many threads ask at the same time, and is never
 * closed; afterwards it is read only.
 */
#pragma once

#include <openssl/evp.h>

#include <cstddef>

#include "crypto/cryptoError.h"

struct CryptoProvider {
   EVP_MD *md5;
   EVP_MD *sha1;
   EVP_MD *sha256;
   EVP_MAC_CTX *hmacSHA1;    // unkeyed HMAC contexts with their digest set, copied per hash
   EVP_MAC_CTX *hmacSHA256;
   EVP_CIPHER *ecb[3];       // AES-128, AES-192, AES-256
   EVP_CIPHER *cbc[3];
   EVP_CIPHER *xts;          // AES-256-XTS, or NULL
   bool hasPBKDF2;
};

extern "C" {
/* The provider, opened on first use; a failed opening stops the process. */
const CryptoProvider *CryptoProvider_Get(void);

/*
 * length random bytes into buffer: 0, or 1 when length is above 2^32 - 1 or the system's
 * source fails; on failure a non-null buffer is zero-filled over length bytes.
 */
CryptoError Crypto_RandomBytes(void *buffer, size_t length);

/*
 * Tests only, before the provider's first use (afterwards they change nothing): open it as a
 * system without XTS, without PBKDF2, or make its opening fail.
 */
void CryptoProvider_TestOpenWithoutXTS(void);
void CryptoProvider_TestOpenWithoutPBKDF2(void);
void CryptoProvider_TestOpenFailing(void);
}
