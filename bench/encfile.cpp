/*
 * The encrypted-file container's sequential write and read of 64 MiB (MACs on, AES-128)
 * against a raw EVP loop doing the same work on the same file system in the same run: CBC
 * under the chained IV and HMAC-SHA-1 truncated to 16 bytes over each 4064-byte record, with
 * pwrite(2) and pread(2) of 4096-byte records. Counters "vs_evp" are the container's
 * throughput over the raw loop's, fastest of alternating batches; "handle_bytes" is what one
 * open handle holds (one record and its plaintext). Compressed writes of text report
 * "stored_ratio", stored bytes over written bytes.
 */
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "crypto/cryptoCipher.h"
#include "encFile/encFile.h"

namespace {

// 64 MiB over 4064-byte payloads makes 16514 records: 16513 full ones carry 67108832 bytes and the
// last carries the remaining 32.
constexpr uint64_t kFileSize = 64u << 20;
constexpr size_t kChunk = 1u << 20;
// Payload bytes per record. With a 16-byte IV and a 16-byte MAC it fills the 4096 bytes of kR, and
// as a multiple of the AES block (254 x 16) it needs no cipher padding.
constexpr size_t kD = 4064;
constexpr size_t kR = 4096;
constexpr int kBatches = 3;

// An unset or empty TMPDIR falls back to /tmp. The process id in the name keeps concurrent runs
// off each other's files.
std::string ScratchPath(const char *name) {
   const char *tmp = getenv("TMPDIR");
   return std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/gza-bench-" + name +
          "-" + std::to_string(getpid());
}

// The caller owns the key and releases it with CryptoKey_Free.
CryptoKey *MakeKey() {
   const CryptoCipher *cipher = nullptr;
   CryptoCipher_FromName("AES-128", &cipher);
   CryptoKey *key = nullptr;
   CryptoKey_Generate(cipher, &key);
   return key;
}

double Seconds(const std::function<void()> &fn) {
   const auto start = std::chrono::steady_clock::now();
   fn();
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* The raw loop: one context pair keyed once, records of D + IV + MAC with no extra bytes. */
class RawRecords {
public:
   // The same key bytes feed the cipher and the HMAC. No IV is given here because Write and Read
   // set one per record, so the key schedule is paid for once.
   explicit RawRecords(const CryptoKey *key) {
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      CryptoKey_GetKeyData(key, &bytes, &length);
      EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
      mEnc = EVP_CIPHER_CTX_new();
      mDec = EVP_CIPHER_CTX_new();
      EVP_CipherInit_ex2(mEnc, cbc, bytes, nullptr, 1, nullptr);
      EVP_CipherInit_ex2(mDec, cbc, bytes, nullptr, 0, nullptr);
      // With padding on, decryption would hold back the last block of each record until a final
      // call, which Read never makes.
      EVP_CIPHER_CTX_set_padding(mEnc, 0);
      EVP_CIPHER_CTX_set_padding(mDec, 0);
      // Each context keeps its own reference to the cipher, so the fetched one can go now.
      EVP_CIPHER_free(cbc);
      mHmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      mMac = EVP_MAC_CTX_new(mHmac);
      OSSL_PARAM params[] = {
         OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA1"), 0),
         OSSL_PARAM_construct_end()};
      EVP_MAC_init(mMac, bytes, length, params);
   }
   ~RawRecords() {
      EVP_CIPHER_CTX_free(mEnc);
      EVP_CIPHER_CTX_free(mDec);
      EVP_MAC_CTX_free(mMac);
      EVP_MAC_free(mHmac);
   }

   // Authenticates the record number, then ciphertext and IV together (kD + 16 bytes), so a record
   // moved to another position fails the check. The 20-byte SHA-1 tag is cut to its first 16
   // bytes.
   void Mac(uint64_t k, const uint8_t *record, uint8_t out[16]) {
      uint8_t tag[20];
      size_t length = 0;
      // A null key restarts the MAC under the key set in the constructor.
      EVP_MAC_init(mMac, nullptr, 0, nullptr);
      EVP_MAC_update(mMac, reinterpret_cast<const uint8_t *>(&k), 8);
      EVP_MAC_update(mMac, record, kD + 16);
      EVP_MAC_final(mMac, tag, &length, sizeof tag);
      memcpy(out, tag, 16);
   }

   void Write(int fd, const uint8_t *data) {
      uint8_t record[kR] = {};
      uint8_t iv[16] = {};
      // Records count from 1 and record k sits at k * 4096, so the first 4096 bytes of the file
      // stay unwritten. Record 1 takes data bytes 0 to 4063, record 2 starts at byte 4064.
      for (uint64_t k = 1; (k - 1) * kD < kFileSize; k++) {
         const size_t n = std::min<uint64_t>(kD, kFileSize - (k - 1) * kD);
         // Zeroed for each record, so the last one encrypts its 32 data bytes followed by zeros.
         uint8_t plain[kD] = {};
         memcpy(plain, data + (k - 1) * kD, n);
         int out = 0;
         memcpy(record + kD, iv, 16);
         EVP_CipherInit_ex2(mEnc, nullptr, nullptr, iv, -1, nullptr);
         EVP_CipherUpdate(mEnc, record, &out, plain, static_cast<int>(kD));
         // The last ciphertext block becomes the next record's IV, so this has to follow the
         // encryption. The first record uses an all-zero IV.
         memcpy(iv, record + kD - 16, 16);
         Mac(k, record, record + kD + 16);
         if (pwrite(fd, record, kR, static_cast<off_t>(k * kR)) != static_cast<ssize_t>(kR)) {
            abort();
         }
      }
   }

   void Read(int fd, uint8_t *data) {
      uint8_t record[kR];
      for (uint64_t k = 1; (k - 1) * kD < kFileSize; k++) {
         if (pread(fd, record, kR, static_cast<off_t>(k * kR)) != static_cast<ssize_t>(kR)) {
            abort();
         }
         uint8_t mac[16];
         // The stored MAC is checked before anything is decrypted; a mismatch ends the run.
         Mac(k, record, mac);
         if (memcmp(mac, record + kD + 16, 16) != 0) {
            abort();
         }
         uint8_t plain[kD];
         int out = 0;
         // The IV comes from the record itself, so reading needs no state from the record before.
         EVP_CipherInit_ex2(mDec, nullptr, nullptr, record + kD, -1, nullptr);
         EVP_CipherUpdate(mDec, plain, &out, record, static_cast<int>(kD));
         // Limits the copy from the last record to 32 bytes; a full payload would run past the end
         // of data.
         const size_t n = std::min<uint64_t>(kD, kFileSize - (k - 1) * kD);
         memcpy(data + (k - 1) * kD, plain, n);
      }
   }

private:
   EVP_CIPHER_CTX *mEnc;
   EVP_CIPHER_CTX *mDec;
   EVP_MAC *mHmac;
   EVP_MAC_CTX *mMac;
};

/* Over the file's records in place, as the raw loop writes; the first call creates it. */
void ContainerWrite(const std::string &path, const CryptoKey *key, const uint8_t *data) {
   EncFile *file = nullptr;
   if (EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN_CREATE,
                    key) != 0) {
      abort();
   }
   // kChunk divides kFileSize evenly, so 64 full writes cover the buffer with no short tail.
   for (uint64_t at = 0; at < kFileSize; at += kChunk) {
      if (EncFile_Write(file, data + at, kChunk, nullptr) != 0) {
         abort();
      }
   }
   if (EncFile_Close(file) != 0) {
      abort();
   }
}

void ContainerRead(const std::string &path, const CryptoKey *key, uint8_t *data) {
   EncFile *file = nullptr;
   if (EncFile_Open(&file, path.c_str(), 0, FILEIO_ACTION_OPEN, key) != 0) {
      abort();
   }
   for (uint64_t at = 0; at < kFileSize; at += kChunk) {
      if (EncFile_Read(file, data + at, kChunk, nullptr) != 0) {
         abort();
      }
   }
   EncFile_Close(file);
}

void BM_Sequential(benchmark::State &state, bool write) {
   CryptoKey *key = MakeKey();
   const std::string ours = ScratchPath("encfile");
   const std::string raw = ScratchPath("encfile-raw");
   std::vector<uint8_t> data(kFileSize);
   for (size_t i = 0; i < data.size(); i++) {
      // Adding the page number makes neighbouring 4 KiB pages differ: byte 0 is 0, while byte 4096
      // is 1.
      data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
   }
   std::vector<uint8_t> back(kFileSize);
   const int fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
   RawRecords records(key);
   // Both files are filled before timing, so reads find their data and timed writes go over
   // existing records.
   ContainerWrite(ours, key, data.data());
   records.Write(fd, data.data());

   for (auto _ : state) {
      if (write) {
         ContainerWrite(ours, key, data.data());
      } else {
         ContainerRead(ours, key, back.data());
      }
      benchmark::ClobberMemory();
   }
   // The ratio comes from these batches, not from the benchmark loop above. Alternating the sides
   // spreads machine drift over both, and the minimum drops disturbed passes.
   double best = 1e30;
   double bestRaw = 1e30;
   for (int b = 0; b < kBatches; b++) {
      best = std::min(best, Seconds([&] {
                         write ? ContainerWrite(ours, key, data.data())
                               : ContainerRead(ours, key, back.data());
                      }));
      bestRaw = std::min(bestRaw, Seconds([&] {
                            write ? records.Write(fd, data.data()) : records.Read(fd, back.data());
                         }));
   }
   // A write run never fills back, so only read runs are compared.
   if (!write && back != data) {
      state.SkipWithError("read back differs");
   }
   // Both sides move the same bytes, so inverted times give the throughput ratio: 0.30 s raw
   // against 0.25 s for the container is 1.2.
   state.counters["vs_evp"] = bestRaw / best;
   state.counters["handle_bytes"] = static_cast<double>(sizeof(EncFile) + kD + kR);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
   close(fd);
   unlink(raw.c_str());
   unlink(ours.c_str());
   CryptoKey_Free(key);
}

// A generator with a fixed seed picks the words, so every run compresses the same text. The word
// comes from the upper bits because the low bits of such a generator repeat quickly.
std::vector<uint8_t> Text(size_t n) {
   static const char *const words[] = {"the",    "object", "library", "opens",  "a",
                                       "file",   "under",  "its",     "key",    "and",
                                       "writes", "frames", "of",      "text",   "records"};
   std::vector<uint8_t> out;
   uint32_t x = 12345;
   while (out.size() < n) {
      x = x * 1103515245 + 12345;
      const char *w = words[(x >> 16) % 15];
      out.insert(out.end(), w, w + strlen(w));
      out.push_back((x >> 8) % 11 == 0 ? '\n' : ' ');
   }
   // The last word may overshoot n; this trims it.
   out.resize(n);
   return out;
}

void BM_CompressedText(benchmark::State &state) {
   CryptoKey *key = MakeKey();
   const std::string path = ScratchPath("encfile-lz");
   const size_t total = 16u << 20;
   // Bytes per EncFile_Write: 4096 gives 4096 calls a pass, 65536 gives 256. It must divide total,
   // or the last call would read past the text.
   const size_t chunk = static_cast<size_t>(state.range(0));
   const std::vector<uint8_t> text = Text(total);
   uint64_t stored = 0;
   for (auto _ : state) {
      EncFile *file = nullptr;
      if (EncFile_OpenEx(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_ACTION_CREATE_TRUNCATE, ENCFILE_FLAG_COMPRESSED, key) != 0) {
         abort();
      }
      for (size_t at = 0; at < total; at += chunk) {
         EncFile_Write(file, text.data() + at, chunk, nullptr);
      }
      // Taken while the handle is still open; the ratio uses the last pass's value.
      stored = file->header.size;
      EncFile_Close(file);
   }
   state.counters["stored_ratio"] = static_cast<double>(stored) / static_cast<double>(total);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
   unlink(path.c_str());
   CryptoKey_Free(key);
}

// The iteration count is fixed because each pass moves the whole 64 MiB.
BENCHMARK_CAPTURE(BM_Sequential, write_64MiB, true)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sequential, read_64MiB, false)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedText)->Arg(4096)->Arg(65536)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
