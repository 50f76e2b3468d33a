/*
 * Keyed data against raw OpenSSL EVP doing the same work with contexts keyed once, measured in
 * the same run: 1 MiB of 512-byte sectors with XTS-AES-256 and with AES-256 CBC (sector IVs
 * included), and sealing and opening 4 KiB records. Counter "vs_evp" is the keyed data's
 * throughput divided by the raw EVP loop's: the median of seven pairs run alternately.
 */
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "bench/evpContext.h"
#include "bench/pairedRatio.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/cryptoProvider.h"

namespace {

using BenchEvp::KeyedContext;

// Times keyed-data calls against equivalent loops over raw EVP contexts and reports the throughput
// ratio as a counter. Both benchmarks generate a fresh key, take its bytes, and key the EVP
// contexts with them before any timing, so key setup stays out of the measured loops. The
// library's loop and the raw loop share one buffer and work on it in place. Google Benchmark times
// the library's loop alone; the paired comparison runs after that and fills the counter.
const size_t sectorSize = 512;
const size_t sectors = 2048;
const size_t recordSize = 4096;

// Generates new key material for the named cipher on every call. The caller owns the result and
// gives it back with CryptoKeyedData_Release, as both benchmarks do last.
CryptoKeyedData *
MakeRecord(const char *cipherName)
{
   const CryptoCipher *cipher = nullptr;
   CryptoCipher_FromName(cipherName, &cipher);
   CryptoKeyedData *record = nullptr;
   CryptoKeyedData_Generate(cipher, &record);
   return record;
}

void
RawSector(EVP_CIPHER_CTX *ctx, const uint8_t iv[16], uint8_t *buf)
{
   int n = 0;
   // Null cipher and key with direction -1 keep what the context already holds, so this call
   // replaces just the IV and the key schedule is not rebuilt for every sector.
   EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
   EVP_CipherUpdate(ctx, buf, &n, buf, static_cast<int>(sectorSize));
}

void
BM_CryptBlocks(benchmark::State &state, const char *cipherName)
{
   CryptoKeyedData *record = MakeRecord(cipherName);
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetKeyData(record->key, &keyBytes, &keyLength);
   bool xts = record->xts != 0;
   EVP_CIPHER_CTX *data = KeyedContext(xts ? "AES-256-XTS" : "AES-256-CBC", keyBytes, 1);
   // Needed for the CBC case alone, where it encrypts the sector IV; the XTS branch never uses it.
   EVP_CIPHER_CTX *ecb = KeyedContext("AES-256-ECB", keyBytes, 1);
   std::vector<uint8_t> buf(sectorSize * sectors, 0x5a);

   auto ours = [&] {
      for (size_t s = 0; s < sectors; s++) {
         uint8_t *p = buf.data() + s * sectorSize;
         CryptoKeyedData_CryptBlocks(1, record, s, p, p);
      }
      // Makes the compiler treat the buffer's contents as observed, so the encryption's stores
      // cannot be dropped.
      benchmark::ClobberMemory();
   };
   auto raw = [&] {
      for (size_t s = 0; s < sectors; s++) {
         uint8_t iv[16] = {};
         if (xts) {
            // XTS takes the sector number itself as the tweak: its eight bytes in host order, then
            // eight zero bytes.
            memcpy(iv, &s, 8);
         } else {
            memcpy(iv, record->seed, 16);
            for (int i = 0; i < 8; i++) {
               // The sector number is folded into the seed's first eight bytes, most significant
               // byte first. Sector 258 (0x0102) changes iv[6] by 1 and iv[7] by 2; the
               // single-block ECB step below then turns the result into the IV.
               iv[i] ^= static_cast<uint8_t>(s >> (8 * (7 - i)));
            }
            int n = 0;
            EVP_CipherUpdate(ecb, iv, &n, iv, 16);
         }
         RawSector(data, iv, buf.data() + s * sectorSize);
      }
      benchmark::ClobberMemory();
   };
   for (auto _ : state) {
      ours();
   }
   state.counters["vs_evp"] = BenchPaired::MedianRateRatio(7, 40, ours, raw);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
   EVP_CIPHER_CTX_free(data);
   EVP_CIPHER_CTX_free(ecb);
   CryptoKeyedData_Release(record);
}

void
BM_Records(benchmark::State &state)
{
   CryptoKeyedData *record = MakeRecord("AES-256");
   const uint8_t *keyBytes;
   size_t keyLength;
   CryptoKey_GetKeyData(record->key, &keyBytes, &keyLength);
   size_t overhead = CryptoKeyedData_RecordOverhead(record, recordSize);
   // The space behind the data takes the record's trailer. The raw loop writes a 16-byte IV and a
   // 20-byte tag there, so overhead has to be at least 36.
   std::vector<uint8_t> buf(recordSize + overhead, 0x33);
   uint64_t id = 42;

   EVP_CIPHER_CTX *enc = KeyedContext("AES-256-CBC", keyBytes, 1);
   EVP_CIPHER_CTX *dec = KeyedContext("AES-256-CBC", keyBytes, 0);
   EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
   EVP_MAC_CTX *mac = EVP_MAC_CTX_new(hmac);
   OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA1"), 0),
      OSSL_PARAM_construct_end()};
   // Sets the key and digest once; the later calls with a null key restart the MAC with both kept.
   EVP_MAC_init(mac, keyBytes, keyLength, params);

   auto ours = [&] {
      CryptoKeyedData_EncryptRecord(record, id, buf.data(), recordSize, overhead, nullptr, 0);
      CryptoKeyedData_DecryptRecord(record, id, buf.data(), recordSize, overhead, nullptr, 0);
      benchmark::ClobberMemory();
   };
   auto raw = [&] {
      uint8_t *iv = buf.data() + recordSize;
      uint8_t tag[20];
      size_t tagLength = 0;
      int n = 0;
      RAND_bytes(iv, 16);
      EVP_CipherInit_ex2(enc, nullptr, nullptr, iv, -1, nullptr);
      EVP_CipherUpdate(enc, buf.data(), &n, buf.data(), static_cast<int>(recordSize));
      EVP_MAC_init(mac, nullptr, 0, nullptr);
      EVP_MAC_update(mac, reinterpret_cast<const uint8_t *>(&id), 8);
      // The MAC covers the record id, the ciphertext and the IV, which lie next to each other in
      // the buffer, so one update of 4096 + 16 bytes takes both.
      EVP_MAC_update(mac, buf.data(), recordSize + 16);
      EVP_MAC_final(mac, buf.data() + recordSize + 16, &tagLength, 20);
      // Opening recomputes the tag over the ciphertext, so this has to run before the in-place
      // decryption overwrites it.
      EVP_MAC_init(mac, nullptr, 0, nullptr);
      EVP_MAC_update(mac, reinterpret_cast<const uint8_t *>(&id), 8);
      EVP_MAC_update(mac, buf.data(), recordSize + 16);
      EVP_MAC_final(mac, tag, &tagLength, 20);
      // Handing the comparison's result to the benchmark library keeps the compiler from removing
      // the check.
      benchmark::DoNotOptimize(memcmp(tag, buf.data() + recordSize + 16, 20));
      EVP_CipherInit_ex2(dec, nullptr, nullptr, iv, -1, nullptr);
      EVP_CipherUpdate(dec, buf.data(), &n, buf.data(), static_cast<int>(recordSize));
      benchmark::ClobberMemory();
   };
   for (auto _ : state) {
      ours();
   }
   state.counters["vs_evp"] = BenchPaired::MedianRateRatio(7, 20000, ours, raw);
   // One iteration seals and opens the record, so its 4096 bytes count twice.
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recordSize * 2));
   EVP_MAC_CTX_free(mac);
   EVP_MAC_free(hmac);
   EVP_CIPHER_CTX_free(enc);
   EVP_CIPHER_CTX_free(dec);
   CryptoKeyedData_Release(record);
}

// The cipher name decides the branch: the record's xts flag selects the matching EVP cipher and
// the way the raw loop builds its IV.
BENCHMARK_CAPTURE(BM_CryptBlocks, xts_aes_256, "XTS-AES-256");
BENCHMARK_CAPTURE(BM_CryptBlocks, aes_256_cbc, "AES-256");
BENCHMARK(BM_Records);

} // namespace

BENCHMARK_MAIN();
