/*
 * Sequential reads through the top of a four-deep chain, a flat base holding the data under
 * three empty sparse children, against pread(2) of the base's file, with 64 KiB and 1 MiB
 * requests (the same walk for both; the median of alternating pairs of batches).
 *
 * Counters: "vs_pread" (chain throughput over pread's; the bar is 0.85 at 1 MiB) and
 * "peak_rss_growth_mib" (growth of the peak resident size while the chain is opened and read).
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "bench/transferRatio.h"
#include "misc/container/iovector.h"
#include "bench/benchDisk.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodIORecord.h"

namespace {

using BenchTransfer::Transfer;

// Builds a disk chain on scratch files once, then times reads of the same offsets through two
// routes: the library's handle on the top child, and the base file's own descriptor. Chain owns
// the files, the handle and the descriptor, and TheChain shares one instance between both request
// sizes. The benchmark wraps each route in a Transfer and leaves the pairing and timing to
// BenchTransfer::Run. Library calls are valid only between the RuveDod_Init in the constructor and
// the RuveDod_Exit in the destructor.
constexpr uint64_t kDiskSize = 1ull << 30;
constexpr int kRounds = 40;

class Chain {
public:
   Chain()
   {
      mDir = BenchDisk::MakeDir("gza-bench-chain");
      const std::string flat = mDir + "/base.flat";
      // Stays open after filling, because the reference reads go through this descriptor.
      mFd = open(flat.c_str(), O_RDWR | O_CREAT, 0600);
      BenchDisk::Fill(mFd, kDiskSize);
      std::ofstream(mDir + "/base.tvdk")
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=00000001\n"
            "parentCID=ffffffff\ncreateType=\"flatSingle\"\n\n# Extent description\nRW "
         << kDiskSize / 512 << " FLAT \"base.flat\" 0\n"
         << "\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
      if (RuveDod_Init() != RUVEDOD_SUCCESS) {
         abort();
      }
      // Taken after the fill and the library's init, so that neither counts as growth.
      mBeforeKb = BenchDisk::PeakResidentKb();
      std::string parent = "base.tvdk";
      // Each pass opens the previous disk, creates a child of it, closes it and makes the child
      // the next parent. The result is base, c1, c2, c3, with c3 last in mNames and so the one
      // opened as the top.
      for (const char *child : {"c1.tvdk", "c2.tvdk", "c3.tvdk"}) {
         DiskHandle handle = nullptr;
         std::string name = mDir + "/" + child;
         RuveDodCreateParam p = {};
         p.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
         // p only borrows name's buffer, so name has to live until RuveDod_CreateChild returns.
         p.fileName = name.data();
         if (RuveDod_Open((mDir + "/" + parent).c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY,
                          nullptr, &handle) != RUVEDOD_SUCCESS ||
             RuveDod_CreateChild(handle, &p, nullptr, nullptr) != RUVEDOD_SUCCESS) {
            abort();
         }
         RuveDod_Close(handle);
         mNames.push_back(name);
         parent = child;
      }
      if (RuveDod_Open(mNames.back().c_str(), RUVEDOD_OPEN_PARENT | RUVEDOD_OPEN_LOCK, nullptr,
                       &mTop) != RUVEDOD_SUCCESS) {
         abort();
      }
   }
   ~Chain()
   {
      // The handle is closed before the library shuts down, and the files are removed only after
      // that. rmdir comes last because it needs an empty directory.
      RuveDod_Close(mTop);
      RuveDod_Exit();
      close(mFd);
      for (const std::string &name : mNames) {
         unlink(name.c_str());
      }
      unlink((mDir + "/base.flat").c_str());
      unlink((mDir + "/base.tvdk").c_str());
      rmdir(mDir.c_str());
   }
   DiskHandle Top() const { return mTop; }
   int Fd() const { return mFd; }
   long GrowthKb() const { return BenchDisk::PeakResidentKb() - mBeforeKb; }

private:
   std::string mDir;
   std::vector<std::string> mNames;
   int mFd = -1;
   long mBeforeKb = 0;
   DiskHandle mTop = nullptr;
};

Chain &TheChain()
{
   // Built on first use and kept until the program exits, so the 1 GiB fill happens once.
   static Chain chain;
   return chain;
}

void BM_ChainSequentialRead(benchmark::State &state)
{
   Chain &chain = TheChain();
   const Transfer own = [&chain](struct iovec *v, uint64_t offset) {
      IOVector iov;
      struct iovec entry;
      // Converts bytes to sectors: 64 KiB at offset 1 MiB becomes 128 sectors from sector 2048.
      IOV_InitSingle(&iov, &entry, offset / 512, v->iov_len / 512, 512, v->iov_base, 1);
      if (RuveDodRWv(chain.Top(), &iov, nullptr, nullptr) != RUVEDOD_SUCCESS) {
         abort();
      }
   };
   const Transfer reference = [&chain](struct iovec *v, uint64_t offset) {
      benchmark::DoNotOptimize(preadv(chain.Fd(), v, 1, static_cast<off_t>(offset)));
   };
   BenchTransfer::Run(state, kDiskSize, kRounds, own, reference, "vs_pread");
   // The peak belongs to the whole process and covers everything since the chain was built, so a
   // later run's figure includes the earlier run's reads.
   state.counters["peak_rss_growth_mib"] = static_cast<double>(chain.GrowthKb()) / 1024.0;
}
BENCHMARK(BM_ChainSequentialRead)->Arg(64 << 10)->Arg(1 << 20);

} // namespace

BENCHMARK_MAIN();
