/*
 * Keyed sector I/O of a disk against raw EVP doing the same per-sector work, in the same run:
 * RuveDodCryptoRWv reads and writes of 64 KiB and 1 MiB on a page-cached file, with
 * XTS-AES-256 and with AES-256 CBC, against a loop that sets a tweak or a sector IV per 512
 * bytes on contexts keyed once, over the same buffers, plus pread or pwrite of the same bytes.
 * Counter "vs_evp_pio" is RuveDodCryptoRWv's throughput divided by the raw loop's: the median
 * of seven pairs run alternately. The scratch file is removed at the end.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "aiomgr/init/aioMgrInit.h"
#include "bench/evpContext.h"
#include "bench/pairedRatio.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/base/ruveDodCrypto.h"

namespace {

using BenchEvp::KeyedContext;

constexpr size_t kSector = 512;
constexpr size_t kFileSize = 8u << 20;

/* One scratch file, kept in the page cache, opened both through the object library and raw. */
struct CachedFile {
   CachedFile()
   {
      char dir[] = "/tmp/gza-bench-disk-crypto-XXXXXX";
      path = std::string(mkdtemp(dir)) + "/extent";
      std::vector<char> fill(kFileSize, 'f');
      std::ofstream(path, std::ios::binary).write(fill.data(), static_cast<std::streamsize>(fill.size()));
      AIOMgr_Init();
      ObjLib_Init();
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
      if (ObjLib_Open(&params, &handle) != OBJLIB_SUCCESS) {
         abort();
      }
      fd = open(path.c_str(), O_RDWR);
   }
   ~CachedFile()
   {
      ObjLib_Close(&handle);
      if (fd >= 0) {
         close(fd);
      }
      unlink(path.c_str());
      rmdir(path.substr(0, path.rfind('/')).c_str());
   }
   std::string path;
   uint32_t handle = 0;
   int fd = -1;
};

CachedFile &File()
{
   static CachedFile file;
   return file;
}

void Run(benchmark::State &state, const char *cipherName, bool read)
{
   const size_t n = static_cast<size_t>(state.range(0));
   CachedFile &file = File();
   const CryptoCipher *cipher = nullptr;
   CryptoCipher_FromName(cipherName, &cipher);
   CryptoKeyedData *key = nullptr;
   CryptoKeyedData_Generate(cipher, &key);
   const uint8_t *keyBytes = nullptr;
   size_t keyLength = 0;
   CryptoKey_GetKeyData(key->key, &keyBytes, &keyLength);
   const bool xts = key->xts != 0;
   EVP_CIPHER_CTX *data = KeyedContext(xts ? "AES-256-XTS" : "AES-256-CBC", keyBytes, read ? 0 : 1);
   EVP_CIPHER_CTX *ecb = KeyedContext("AES-256-ECB", keyBytes, 1);
   std::vector<uint8_t> buf(n, 0x5a), bounce(n);
   uint64_t offset = 0;

   auto ours = [&] {
      struct iovec v = {buf.data(), n};
      if (RuveDodCryptoRWv(key, file.handle, read, &v, 1, offset, n, offset / kSector, nullptr,
                           nullptr) != OBJLIB_SUCCESS) {
         abort();
      }
      offset = (offset + n) % kFileSize;
      benchmark::ClobberMemory();
   };
   auto sectorCrypt = [&](const uint8_t *in, uint8_t *out, uint64_t s) {
      uint8_t iv[16] = {};
      if (xts) {
         memcpy(iv, &s, 8);
      } else {
         memcpy(iv, key->seed, 16);
         for (int i = 0; i < 8; i++) {
            iv[i] ^= static_cast<uint8_t>(s >> (8 * (7 - i)));
         }
         int m = 0;
         EVP_CipherUpdate(ecb, iv, &m, iv, 16);
      }
      int m = 0;
      EVP_CipherInit_ex2(data, nullptr, nullptr, iv, -1, nullptr);
      EVP_CipherUpdate(data, out, &m, in, static_cast<int>(kSector));
   };
   auto raw = [&] {
      const uint64_t first = offset / kSector;
      if (read) {
         benchmark::DoNotOptimize(pread(file.fd, bounce.data(), n, static_cast<off_t>(offset)));
         for (size_t s = 0; s < n / kSector; s++) {
            sectorCrypt(bounce.data() + s * kSector, buf.data() + s * kSector, first + s);
         }
      } else {
         for (size_t s = 0; s < n / kSector; s++) {
            sectorCrypt(buf.data() + s * kSector, bounce.data() + s * kSector, first + s);
         }
         benchmark::DoNotOptimize(pwrite(file.fd, bounce.data(), n, static_cast<off_t>(offset)));
      }
      offset = (offset + n) % kFileSize;
      benchmark::ClobberMemory();
   };
   for (auto _ : state) {
      ours();
   }
   const size_t rounds = n >= (1u << 20) ? 40 : 400;
   state.counters["vs_evp_pio"] = BenchPaired::MedianRateRatio(7, rounds, ours, raw);
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
   EVP_CIPHER_CTX_free(data);
   EVP_CIPHER_CTX_free(ecb);
   CryptoKeyedData_Release(key);
}

void BM_Read(benchmark::State &state, const char *cipherName)
{
   Run(state, cipherName, true);
}

void BM_Write(benchmark::State &state, const char *cipherName)
{
   Run(state, cipherName, false);
}

} // namespace

BENCHMARK_CAPTURE(BM_Read, xts_aes_256, "XTS-AES-256")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Write, xts_aes_256, "XTS-AES-256")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Read, aes_256_cbc, "AES-256")->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_Write, aes_256_cbc, "AES-256")->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
