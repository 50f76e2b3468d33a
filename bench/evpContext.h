/*
 * Raw OpenSSL EVP contexts for the benchmarks' reference loops: keyed once, padding off, the
 * IV given per call with EVP_CipherInit_ex2 (ctx, nullptr, nullptr, iv, -1, nullptr).
 */
#pragma once

#include <openssl/evp.h>

#include <cstdint>

namespace BenchEvp {

inline EVP_CIPHER_CTX *
KeyedContext(const char *name, const uint8_t *key, int encrypt)
{
   EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
   EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
   EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt, nullptr);
   EVP_CIPHER_CTX_set_padding(ctx, 0);
   EVP_CIPHER_free(cipher);
   return ctx;
}

} // namespace BenchEvp
