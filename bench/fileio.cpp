/*
 * FileIO_Preadv and FileIO_Pwritev against bare preadv(2) and pwritev(2) on the same open file
 * (64 MiB, in the page cache), with 4 KiB and 1 MiB requests walking through the file. Each
 * FileIO benchmark reports its throughput divided by the bare call's (counter "vs_preadv" or
 * "vs_pwritev"), the median of alternating pairs of batches outside the benchmark loop;
 * 1.0 means no overhead, and the bar is 0.95 or better.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

#include "bench/transferRatio.h"
#include "file/fileIO.h"

namespace {

constexpr uint64_t kFileSize = 64u << 20;
constexpr int kRounds = 200;

/* One scratch file for the whole program, opened through FileIO. */
class ScratchFile {
public:
   ScratchFile() {
      const char *tmp = getenv("TMPDIR");
      mPath = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
              "/gza-bench-fileio-XXXXXX";
      int fd = mkstemp(mPath.data());
      if (fd >= 0) {
         close(fd);
      }
      FileIO_Open(&mFd, mPath.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                  FILEIO_ACTION_OPEN_CREATE);
      std::vector<char> chunk(1 << 20);
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = static_cast<char>(i * 131);
      }
      for (uint64_t off = 0; off < kFileSize; off += chunk.size()) {
         FileIO_Pwrite(&mFd, chunk.data(), chunk.size(), off);
      }
   }
   ~ScratchFile() {
      FileIO_Close(&mFd);
      unlink(mPath.c_str());
   }

   FileIODescriptor *Fd() { return &mFd; }
   int Handle() const { return static_cast<int>(mFd.handle); }

private:
   std::string mPath;
   FileIODescriptor mFd{FILEIO_INVALID_HANDLE, 0, nullptr, nullptr};
};

ScratchFile &File() {
   static ScratchFile file;
   return file;
}

using BenchTransfer::Transfer;

Transfer FileIORead() {
   return [](struct iovec *v, uint64_t offset) {
      size_t actual;
      benchmark::DoNotOptimize(FileIO_Preadv(File().Fd(), v, 1, offset, v->iov_len, &actual));
   };
}

Transfer BareRead() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(preadv(File().Handle(), v, 1, static_cast<off_t>(offset)));
   };
}

Transfer FileIOWrite() {
   return [](struct iovec *v, uint64_t offset) {
      size_t actual;
      benchmark::DoNotOptimize(FileIO_Pwritev(File().Fd(), v, 1, offset, v->iov_len, &actual));
   };
}

Transfer BareWrite() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(pwritev(File().Handle(), v, 1, static_cast<off_t>(offset)));
   };
}

void Run(benchmark::State &state, const Transfer &transfer, const Transfer &reference,
         const char *counter) {
   BenchTransfer::Run(state, kFileSize, kRounds, transfer, reference, counter);
}

void BM_FileIO_Preadv(benchmark::State &state) {
   Run(state, FileIORead(), BareRead(), "vs_preadv");
}
void BM_Bare_preadv(benchmark::State &state) {
   Run(state, BareRead(), nullptr, "");
}
void BM_FileIO_Pwritev(benchmark::State &state) {
   Run(state, FileIOWrite(), BareWrite(), "vs_pwritev");
}
void BM_Bare_pwritev(benchmark::State &state) {
   Run(state, BareWrite(), nullptr, "");
}

BENCHMARK(BM_FileIO_Preadv)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Bare_preadv)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_FileIO_Pwritev)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Bare_pwritev)->Arg(4096)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
