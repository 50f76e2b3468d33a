/*
 * ObjLib_Read and ObjLib_Write of 1 MiB on an "encobj" object over a 64 MiB file (written in
 * full first, so every sector is decrypted) against raw OpenSSL EVP doing the same sector work
 * on the same lower sectors with pread(2) and pwrite(2): an AES-128 ring (CBC, sector IVs by
 * ECB) and an XTS-AES-256 ring. Counter "vs_evp" is the object's throughput divided by the raw
 * loop's, the median of alternating pairs of batches; the bar is 0.90. The counter
 * "heap_growth" is what the heap holds more after a batch: the path keeps nothing, so it is 0.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/uio.h>
#include <unistd.h>

#include "aiomgr/init/aioMgrInit.h"
#include "bench/evpContext.h"
#include "bench/transferRatio.h"
#include "crypto/cryptoCipher.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "objlib/objLibEncObjSlots.h"

namespace {

using BenchEvp::KeyedContext;
using BenchTransfer::Transfer;

constexpr uint64_t kObjectSize = 64u << 20;
constexpr int kRounds = 60;
constexpr size_t kSector = 512;

/* One encrypted object per cipher for the whole program, and a bare descriptor on its file. */
class ScratchObject {
public:
   explicit ScratchObject(const char *cipherName) {
      static bool started = [] {
         AIOMgr_Init();
         ObjLib_Init();
         return true;
      }();
      (void)started;
      const char *tmp = getenv("TMPDIR");
      mPath = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
              "/gza-bench-encobj-XXXXXX";
      close(mkstemp(mPath.data()));
      unlink(mPath.c_str());
      const CryptoCipher *cipher = nullptr;
      CryptoKey *key = nullptr;
      if (CryptoCipher_FromName(cipherName, &cipher) != 0 ||
          CryptoKey_Generate(cipher, &key) != 0 || KeySafeUserRing_Create(&mRing) != 0 ||
          KeySafeUserRing_AddKey(mRing, key) != 0) {
         abort();
      }
      CryptoKey_Free(key);
      ObjLibExtParams *ext = nullptr;
      ObjLib_CreateExtParams(mPath.c_str(), OBJLIB_TYPE_ENCOBJ, OBJLIB_CLASS_OTHER, 0, nullptr,
                             nullptr, &ext);
      ext->userRing = mRing;
      ObjLibCreateParams create = {};
      create.objID = mPath.data();
      create.action = 3;
      create.access = 3;
      create.mode = 0600;
      create.extParams = ext;
      const std::string uri = "encobj://" + mPath;
      ObjLibOpenParams params = {};
      params.path = uri.c_str();
      params.flags = 3;
      params.userRing = mRing;
      if (ObjLib_Create(&create) != 0 || ObjLib_Open(&params, &mId) != 0) {
         abort();
      }
      ObjLib_FreeExtParams(&ext);
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = static_cast<char>(i * 131 + 7);
      }
      for (uint64_t off = 0; off < kObjectSize; off += chunk.size()) {
         if (ObjLib_Write(mId, chunk.data(), chunk.size(), off) != 0) {
            abort();
         }
      }
      ObjLibHandleRecord *record = ObjLibGetHandleRef(mId);
      const uint8_t *bytes = nullptr;
      size_t length = 0;
      const char *name = nullptr;
      EncObjGetKeyInfo(record->object, &bytes, &length, &name);
      EncObjGetDataOffset(record->object, &mDataStart);
      ObjLibReleaseHandleRef(record);
      mXts = strncmp(name, "XTS", 3) == 0;
      const char *evpName = mXts ? "AES-256-XTS" : "AES-128-CBC";
      mData[0] = KeyedContext(evpName, bytes, 0);
      mData[1] = KeyedContext(evpName, bytes, 1);
      mEcb = KeyedContext("AES-128-ECB", bytes, 1);
      mFd = open(mPath.c_str(), O_RDWR | O_CLOEXEC);
   }
   ~ScratchObject() {
      ObjLib_Close(&mId);
      KeySafeUserRing_Destroy(mRing);
      for (EVP_CIPHER_CTX *ctx : {mData[0], mData[1], mEcb}) {
         EVP_CIPHER_CTX_free(ctx);
      }
      close(mFd);
      unlink(mPath.c_str());
   }

   uint32_t Id() const { return mId; }

   /* The raw loop: sectors of the lower bytes at D + offset, decrypted or encrypted. */
   void RawSectors(bool encrypt, uint8_t *buf, size_t n, uint64_t offset) {
      for (size_t at = 0; at < n; at += kSector) {
         const uint64_t sector = (mDataStart + offset + at) / kSector;
         uint8_t iv[16] = {};
         int outLength = 0;
         if (mXts) {
            memcpy(iv, &sector, 8);
         } else {
            for (int i = 0; i < 8; i++) {
               iv[i] = static_cast<uint8_t>(sector >> (8 * (7 - i)));
            }
            EVP_CipherUpdate(mEcb, iv, &outLength, iv, 16);
         }
         EVP_CIPHER_CTX *ctx = mData[encrypt ? 1 : 0];
         EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, -1, nullptr);
         EVP_CipherUpdate(ctx, buf + at, &outLength, buf + at, static_cast<int>(kSector));
      }
   }

   Transfer Read() {
      return [this](struct iovec *v, uint64_t offset) {
         benchmark::DoNotOptimize(ObjLib_Read(mId, v->iov_base, v->iov_len, offset));
      };
   }
   Transfer Write() {
      return [this](struct iovec *v, uint64_t offset) {
         benchmark::DoNotOptimize(ObjLib_Write(mId, v->iov_base, v->iov_len, offset));
      };
   }
   Transfer RawRead() {
      return [this](struct iovec *v, uint64_t offset) {
         uint8_t *buf = static_cast<uint8_t *>(v->iov_base);
         benchmark::DoNotOptimize(
            pread(mFd, buf, v->iov_len, static_cast<off_t>(mDataStart + offset)));
         RawSectors(false, buf, v->iov_len, offset);
      };
   }
   /* As the object does: the data encrypted into a buffer of its own, then written. */
   Transfer RawWrite() {
      return [this](struct iovec *v, uint64_t offset) {
         std::vector<uint8_t> out(static_cast<uint8_t *>(v->iov_base),
                                  static_cast<uint8_t *>(v->iov_base) + v->iov_len);
         RawSectors(true, out.data(), out.size(), offset);
         benchmark::DoNotOptimize(
            pwrite(mFd, out.data(), out.size(), static_cast<off_t>(mDataStart + offset)));
      };
   }

private:
   std::string mPath;
   KeySafeUserRing *mRing = nullptr;
   uint32_t mId = 0;
   uint64_t mDataStart = 0;
   bool mXts = false;
   EVP_CIPHER_CTX *mData[2] = {};
   EVP_CIPHER_CTX *mEcb = nullptr;
   int mFd = -1;
};

ScratchObject &Object(const char *cipher) {
   static ScratchObject cbc("AES-128");
   static ScratchObject xts("XTS-AES-256");
   return strcmp(cipher, "AES-128") == 0 ? cbc : xts;
}

double HeapGrowth(size_t n, const Transfer &transfer) {
   std::vector<char> buf(n, 'z');
   struct iovec v = {buf.data(), n};
   uint64_t offset = 0;
   BenchTransfer::BatchSeconds(n, kObjectSize, transfer, &v, &offset); /* warm the heap */
   const size_t before = mallinfo2().uordblks;
   BenchTransfer::BatchSeconds(n, kObjectSize, transfer, &v, &offset);
   return static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
}

void Run(benchmark::State &state, const Transfer &transfer, const Transfer &reference) {
   BenchTransfer::Run(state, kObjectSize, kRounds, transfer, reference, "vs_evp");
   state.counters["heap_growth"] = HeapGrowth(static_cast<size_t>(state.range(0)), transfer);
}

void BM_EncObj_Read(benchmark::State &state, const char *cipher) {
   ScratchObject &object = Object(cipher);
   Run(state, object.Read(), object.RawRead());
}

void BM_EncObj_Write(benchmark::State &state, const char *cipher) {
   ScratchObject &object = Object(cipher);
   Run(state, object.Write(), object.RawWrite());
}

BENCHMARK_CAPTURE(BM_EncObj_Read, aes_128, "AES-128")->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_EncObj_Read, xts_aes_256, "XTS-AES-256")->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_EncObj_Write, aes_128, "AES-128")->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_EncObj_Write, xts_aes_256, "XTS-AES-256")->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
