/*
 * Reads through the "SanMp" I/O manager from an unbuffered (O_DIRECT) fixture disk of 64 MiB
 * against bare pread(2) with O_DIRECT on the same file, in 1 MiB requests walking through it.
 * The disk is a regular file behind a sysfs fixture of one SCSI host, identified by canned
 * INQUIRY answers. "vs_pread_direct" is SanMp's throughput divided by the bare call's,
 * the median of alternating pairs of batches: for aligned buffers the bar is 0.90
 * or better. Unaligned buffers go through a pooled bounce buffer and one copy; their ratio is
 * reported, and "heap_growth" (what the heap holds more after a batch, 0 after the warm-up)
 * shows that they allocate nothing per request.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <scsi/sg.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/transferRatio.h"
#include "blockListFerun/sanMp.h"
#include "file/fileIO.h"
#include "platform/platformSyscall.h"
#include "public/memaligned.h"

namespace {

using BenchTransfer::Transfer;

constexpr uint64_t kFileSize = 64u << 20;
constexpr int kRounds = 40;
constexpr size_t kRequest = 1u << 20;

/* The disk answers a standard INQUIRY and the serial-number pages; nothing else is asked. */
int CannedInquiry(int, unsigned long request, void *arg) {
   if (request != SG_IO) {
      errno = ENOTTY;
      return -1;
   }
   sg_io_hdr_t *io = static_cast<sg_io_hdr_t *>(arg);
   uint8_t *out = static_cast<uint8_t *>(io->dxferp);
   memset(out, 0, io->dxfer_len);
   io->info = SG_INFO_OK;
   const uint8_t evpd = io->cmdp[1];
   const uint8_t page = io->cmdp[2];
   if (evpd == 0) {
      memcpy(out + 8, "TARNEX  BENCHDISK       ", 24);
   } else if (page == 0x00) {
      const uint8_t pages[] = {0, 0, 0, 2, 0x00, 0x80};
      memcpy(out, pages, sizeof pages);
   } else if (page == 0x80) {
      const uint8_t serial[] = {0, 0x80, 0, 3, 'B', 'E', 'N'};
      memcpy(out, serial, sizeof serial);
   } else {
      io->info = SG_INFO_CHECK;
   }
   return 0;
}

class FixtureDisk {
public:
   FixtureDisk() {
      const char *tmp = getenv("TMPDIR");
      std::string root = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                         "/gza-bench-sanmp-XXXXXX";
      if (mkdtemp(root.data()) == nullptr) {
         abort();
      }
      mRoot = root;
      std::filesystem::create_directories(mRoot / "sys/class/scsi_host/host0");
      std::filesystem::create_directories(mRoot / "sys/bus/scsi/devices/0:0:0:0/block/sda");
      std::ofstream(mRoot / "sys/bus/scsi/devices/0:0:0:0/type") << "0\n";
      std::filesystem::create_directories(mRoot / "dev");
      mPath = (mRoot / "dev/sda").string();
      {
         std::ofstream disk(mPath, std::ios::binary);
         std::vector<char> chunk(1 << 20);
         for (size_t i = 0; i < chunk.size(); i++) {
            chunk[i] = static_cast<char>(i * 131);
         }
         for (uint64_t off = 0; off < kFileSize; off += chunk.size()) {
            disk.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
         }
      }
      setenv("GZA_SYSFS_ROOT", (mRoot / "sys").c_str(), 1);
      setenv("GZA_DEV_ROOT", (mRoot / "dev").c_str(), 1);
      Platform_SyscallReplace("ioctl", CannedInquiry);
      mManager = AIOMgr_Register(&aioMgrSanMpOps);
      if (AIOMgr_Open(&mHandle, "SERIAL_NUM:42454e42454e434844/0", FILEIO_OPEN_ACCESS_READ, 0,
                      "SanMp") != 0) {
         abort();
      }
      mFd = open(mPath.c_str(), O_RDONLY | O_DIRECT);
      if (mFd < 0) {
         fprintf(stderr, "bench_sanmp: %s does not take O_DIRECT; set TMPDIR to a file system "
                         "that does\n", mPath.c_str());
         exit(2);
      }
      mAligned = static_cast<char *>(Mem_AlignedMallocOrPanic(kRequest + 4096));
   }
   ~FixtureDisk() {
      Aligned_Free(mAligned);
      close(mFd);
      AIOMgr_Close(mHandle);
      AIOMgr_Release(mManager);
      Platform_SyscallRestoreAll();
      std::filesystem::remove_all(mRoot);
   }

   AIOMgrHandle *Handle() const { return mHandle; }
   int Fd() const { return mFd; }
   char *Aligned() const { return mAligned; }

private:
   std::filesystem::path mRoot;
   std::string mPath;
   AIOMgrManager *mManager = nullptr;
   AIOMgrHandle *mHandle = nullptr;
   int mFd = -1;
   char *mAligned = nullptr;
};

FixtureDisk &Disk() {
   static FixtureDisk disk;
   return disk;
}

/* A SanMp read into the buffer at the given distance from a 4096-byte boundary. */
Transfer SanMpRead(size_t misalignment) {
   return [misalignment](struct iovec *v, uint64_t offset) {
      struct iovec into = {Disk().Aligned() + misalignment, v->iov_len};
      benchmark::DoNotOptimize(
         AIOMgr_Queue(Disk().Handle(), &into, 1, 0, offset, v->iov_len, 0, nullptr, nullptr));
   };
}

Transfer DirectPread() {
   return [](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(
         pread(Disk().Fd(), Disk().Aligned(), v->iov_len, static_cast<off_t>(offset)));
   };
}

double HeapGrowth(const Transfer &transfer) {
   std::vector<char> buf(kRequest);
   struct iovec v = {buf.data(), kRequest};
   uint64_t offset = 0;
   const size_t before = mallinfo2().uordblks;
   BenchTransfer::BatchSeconds(kRequest, kFileSize, transfer, &v, &offset);
   return static_cast<double>(mallinfo2().uordblks) - static_cast<double>(before);
}

void BM_SanMp_AlignedRead(benchmark::State &state) {
   BenchTransfer::Run(state, kFileSize, kRounds, SanMpRead(0), DirectPread(), "vs_pread_direct");
}

void BM_SanMp_UnalignedRead(benchmark::State &state) {
   BenchTransfer::Run(state, kFileSize, kRounds, SanMpRead(1), DirectPread(), "vs_pread_direct");
   state.counters["heap_growth"] = HeapGrowth(SanMpRead(1));
}

void BM_Direct_pread(benchmark::State &state) {
   BenchTransfer::Run(state, kFileSize, kRounds, DirectPread(), nullptr, "");
}

BENCHMARK(BM_SanMp_AlignedRead)->Arg(kRequest);
BENCHMARK(BM_SanMp_UnalignedRead)->Arg(kRequest);
BENCHMARK(BM_Direct_pread)->Arg(kRequest);

} // namespace

BENCHMARK_MAIN();
