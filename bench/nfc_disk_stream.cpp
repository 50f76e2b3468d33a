/*
 * The disk stream of the NFC file server's disk back-end against the disk library's own
 * sector I/O on the same disks.
 *
 * A 1 GiB hosted sparse disk, every other MiB of it data: producing its stream (Read of the
 * back-end, metadata included, until it answers 0; the back-end reads the disk a 256 KiB
 * stream buffer at a time) against RuveDod_Read of all its sectors in 256 KiB requests;
 * consuming that stream (Write of the back-end into a new sparse disk, timed alone, and the
 * Close that ends it) against RuveDod_Write of the same sectors in 256 KiB requests into a new
 * sparse disk. They alternate over three rounds and the fastest of each counts. Counters:
 * "produce_vs_read" and "consume_vs_write" (stream throughput over the reference's, the bar is
 * 0.8 both ways) for 256 KiB chunks, the same with "_1m_chunks" for 1 MiB chunks (a received
 * run that fills the stream buffer is then written straight from the chunk), and
 * "stream_mem_kib" (the peak of the session's stream reservations).
 *
 * A 16 GiB sparse disk of holes: its stream produced and consumed into a thin flat disk (which
 * leaves the zero runs unwritten): the seconds of each and "stream_mem_kib" again, which must
 * be the same one buffer per handle.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/benchDisk.h"
#include "base/utilMem.h"
#include "nfclib/disk/nfcFileDsk.h"
#include "nfclib/nfcSession.h"
#include "pendrix/mxuser.h"
#include "ruveDod.h"

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kRequest = 256 * 1024;
constexpr uint64_t kRequestSectors = kRequest / 512;
/* The larger stream chunks: a run then fills the receiving stream buffer. */
constexpr uint64_t kStreamChunk = 1 * kMiB;
constexpr int kRounds = 3;

double
Seconds(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/* A session whose stream reservations the handles count against. */
struct Session {
   Session() { NfcAllocSession(&s); }
   ~Session()
   {
      MXUser_DestroyRWLock(s->lastErrorLock);
      MXUser_DestroyRWLock(s->aioContextLock);
      Mem_Free(s);
   }
   NfcSession *s = nullptr;
};

void *
Open(const std::string &path, NfcSession *session, uint64_t createBytes, uint32_t conv)
{
   NfcFileOpenParams p = {};
   p.readOnly = createBytes == 0;
   p.sizeOnCreate = createBytes;
   p.convFlags = conv;
   p.session = session;
   void *h = nullptr;
   char *created = nullptr;
   if (NfcFileDskOps.Open(path.c_str(), 0, nullptr, &h, &p, createBytes != 0 ? &created : nullptr,
                          nullptr) != NFC_SUCCESS) {
      abort();
   }
   Mem_Free(created);
   return h;
}

DiskHandle
Native(void *h)
{
   return static_cast<DiskHandle>(NfcFileDskOps.GetNativeHandle(h));
}

void
Close(void *h)
{
   if (NfcFileDskOps.Close(h, nullptr) != NFC_SUCCESS) {
      abort();
   }
}

/* A sparse disk of `bytes`, every other MiB written with a pattern when halfData. */
void
MakeSource(const std::string &path, uint64_t bytes, bool halfData)
{
   void *h = Open(path, nullptr, bytes, NFC_CONV_MONOLITHIC);
   std::vector<uint8_t> data(kMiB);
   for (uint64_t off = 0; halfData && off < bytes; off += 2 * kMiB) {
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = static_cast<uint8_t>(i * 131 + off / kMiB + 1);
      }
      if (NfcFileDskOps.Pwrite(h, data.data(), kMiB, off, nullptr, nullptr) != NFC_SUCCESS) {
         abort();
      }
   }
   Close(h);
}

/* Producing the whole stream: seconds; the stream reservation's peak in *peak. */
double
Produce(const std::string &src, uint64_t chunkBytes, uint64_t *peak)
{
   Session session;
   void *h = Open(src, session.s, 0, 0);
   std::vector<uint8_t> chunk(chunkBytes);
   const auto start = std::chrono::steady_clock::now();
   for (;;) {
      const int64_t n = NfcFileDskOps.Read(h, chunk.data(), chunk.size());
      if (n < 0) {
         abort();
      }
      if (n == 0) {
         break;
      }
      benchmark::DoNotOptimize(chunk.data());
   }
   const double seconds = Seconds(start);
   Close(h);
   *peak = session.s->peakStreamBytes;
   return seconds;
}

double
ReferenceRead(const std::string &src)
{
   void *h = Open(src, nullptr, 0, 0);
   uint64_t size = 0, used = 0;
   NfcFileDskOps.Stat(h, &size, &used, nullptr);
   std::vector<uint8_t> buffer(kRequest);
   const auto start = std::chrono::steady_clock::now();
   for (uint64_t s = 0; s < size / 512; s += kRequestSectors) {
      if (RuveDod_Read(Native(h), s, kRequestSectors, buffer.data(), nullptr, nullptr) !=
          RUVEDOD_SUCCESS) {
         abort();
      }
      benchmark::DoNotOptimize(buffer.data());
   }
   const double seconds = Seconds(start);
   Close(h);
   return seconds;
}

/*
 * Copies src into a new disk at dst: next fills the buffer from the source (untimed) and
 * answers its bytes, 0 at the end; put hands them to the destination, timed with its Close.
 */
double
TimedCopy(const std::string &src, const std::string &dst, uint32_t conv, NfcSession *session,
          uint64_t bufferBytes,
          const std::function<int64_t(void *, std::vector<uint8_t> &, uint64_t)> &next,
          const std::function<void(void *, const std::vector<uint8_t> &, int64_t,
                                   uint64_t)> &put)
{
   void *in = Open(src, nullptr, 0, 0);
   uint64_t size = 0, used = 0;
   NfcFileDskOps.Stat(in, &size, &used, nullptr);
   void *out = Open(dst, session, size, conv);
   std::vector<uint8_t> buffer(bufferBytes);
   double seconds = 0;
   for (uint64_t position = 0;; position++) {
      const int64_t n = next(in, buffer, position);
      if (n < 0) {
         abort();
      }
      if (n == 0) {
         break;
      }
      const auto start = std::chrono::steady_clock::now();
      put(out, buffer, n, position);
      seconds += Seconds(start);
   }
   const auto start = std::chrono::steady_clock::now();
   Close(out);
   seconds += Seconds(start);
   Close(in);
   NfcFileDskOps.Delete(dst.c_str(), nullptr);
   return seconds;
}

/* Consuming the stream of src into a new disk at dst: the seconds of Write and Close. */
double
Consume(const std::string &src, const std::string &dst, uint32_t conv, uint64_t chunkBytes,
        uint64_t *peak)
{
   Session session;
   const double seconds = TimedCopy(
      src, dst, conv, session.s, chunkBytes,
      [](void *in, std::vector<uint8_t> &chunk, uint64_t) {
         return NfcFileDskOps.Read(in, chunk.data(), chunk.size());
      },
      [](void *out, const std::vector<uint8_t> &chunk, int64_t n, uint64_t) {
         if (NfcFileDskOps.Write(out, chunk.data(), static_cast<uint64_t>(n), nullptr,
                                 nullptr) != n) {
            abort();
         }
      });
   *peak = session.s->peakStreamBytes;
   return seconds;
}

/* RuveDod_Write of every sector of src, 256 KiB a request, into a new sparse disk. */
double
ReferenceWrite(const std::string &src, const std::string &dst)
{
   return TimedCopy(
      src, dst, 0, nullptr, kRequest,
      [](void *in, std::vector<uint8_t> &buffer, uint64_t request) -> int64_t {
         uint64_t size = 0, used = 0;
         NfcFileDskOps.Stat(in, &size, &used, nullptr);
         if (request * kRequestSectors >= size / 512) {
            return 0;
         }
         if (RuveDod_Read(Native(in), request * kRequestSectors, kRequestSectors, buffer.data(),
                          nullptr, nullptr) != RUVEDOD_SUCCESS) {
            abort();
         }
         return static_cast<int64_t>(kRequest);
      },
      [](void *out, const std::vector<uint8_t> &buffer, int64_t, uint64_t request) {
         if (RuveDod_Write(Native(out), request * kRequestSectors, kRequestSectors,
                           buffer.data(), nullptr, nullptr) != RUVEDOD_SUCCESS) {
            abort();
         }
      });
}

class Library {
public:
   Library()
   {
      if (RuveDod_Init() != RUVEDOD_SUCCESS) {
         abort();
      }
      mDir = BenchDisk::MakeDir("gza-bench-dsk-stream");
   }
   ~Library()
   {
      RuveDod_Exit();
      rmdir(mDir.c_str());
   }
   std::string File(const char *name) const { return mDir + "/" + name; }

private:
   std::string mDir;
};

void
BM_HalfFullDisk(benchmark::State &state)
{
   Library lib;
   const std::string src = lib.File("half.tvdk");
   MakeSource(src, 1024 * kMiB, true);
   double produce = 1e9, produceSmall = 1e9, read = 1e9, consume = 1e9, consumeSmall = 1e9,
          write = 1e9;
   uint64_t peak = 0, peakSmall = 0;
   for (auto _ : state) {
      for (int round = 0; round < kRounds; round++) {
         read = std::min(read, ReferenceRead(src));
         produce = std::min(produce, Produce(src, kStreamChunk, &peak));
         produceSmall = std::min(produceSmall, Produce(src, kRequest, &peakSmall));
         consume = std::min(consume, Consume(src, lib.File("copy.tvdk"), 0, kStreamChunk, &peak));
         consumeSmall =
            std::min(consumeSmall, Consume(src, lib.File("copy.tvdk"), 0, kRequest, &peakSmall));
         write = std::min(write, ReferenceWrite(src, lib.File("ref.tvdk")));
      }
   }
   NfcFileDskOps.Delete(src.c_str(), nullptr);
   state.counters["produce_vs_read"] = read / produceSmall;
   state.counters["consume_vs_write"] = write / consumeSmall;
   state.counters["produce_vs_read_1m_chunks"] = read / produce;
   state.counters["consume_vs_write_1m_chunks"] = write / consume;
   state.counters["read_s"] = read;
   state.counters["write_s"] = write;
   state.counters["stream_mem_kib"] = static_cast<double>(std::max(peak, peakSmall)) / 1024;
}
BENCHMARK(BM_HalfFullDisk)->Iterations(1)->Unit(benchmark::kSecond);

void
BM_DiskOfHoles(benchmark::State &state)
{
   Library lib;
   const std::string src = lib.File("holes.tvdk");
   MakeSource(src, 16 * 1024 * kMiB, false);
   double produce = 0, consume = 0;
   uint64_t producePeak = 0, consumePeak = 0;
   for (auto _ : state) {
      produce = Produce(src, kStreamChunk, &producePeak);
      consume = Consume(src, lib.File("thin.tvdk"), NFC_CONV_FLAT | NFC_CONV_THIN, kStreamChunk,
                        &consumePeak);
   }
   NfcFileDskOps.Delete(src.c_str(), nullptr);
   state.counters["produce_s"] = produce;
   state.counters["consume_s"] = consume;
   state.counters["stream_mem_kib"] =
      static_cast<double>(std::max(producePeak, consumePeak)) / 1024;
}
BENCHMARK(BM_DiskOfHoles)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
