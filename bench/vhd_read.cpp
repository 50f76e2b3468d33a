/*
 * Reading whole VHD and VHDX images into a raw file: 1 GiB dynamic VHD and VHDX images, fully
 * written or a quarter written (1 MiB in every 4 MiB) by qemu-io, are read through the disk
 * library in 1 MiB sequential requests and written to a raw file, against `qemu-img convert
 * -O raw` of the same image to the same file system, the two alternately in the same run.
 * Each benchmark reports the median over its pairs of qemu-img's time divided by ours (counter
 * "vs_qemu_img", above 1 when ours is faster) and whether the two raw files were equal every
 * time (counter "equal", 1 when they were).
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/pairedRatio.h"
#include "ruveDod.h"

namespace {

constexpr uint64_t kSectors = (1ull << 30) / 512;
constexpr uint64_t kRequest = 2048;

bool Run(const std::string &command)
{
   return std::system(command.c_str()) == 0;
}

/* The images, made once for the program and removed at its end. */
class Images {
public:
   Images()
   {
      const char *tmp = getenv("TMPDIR");
      std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/gza-bench-vhd-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) abort();
      mDir = dir;
      Make("d.vhd", "vpc", "subformat=dynamic", "VPCSPARSE", 1);
      Make("x.vhdx", "vhdx", "subformat=dynamic,block_size=8M", "VHDX", 1);
      Make("d25.vhd", "vpc", "subformat=dynamic", "VPCSPARSE", 4);
      Make("x25.vhdx", "vhdx", "subformat=dynamic,block_size=8M", "VHDX", 4);
      if (RuveDod_Init() != RUVEDOD_SUCCESS) abort();
   }
   ~Images()
   {
      RuveDod_Exit();
      std::error_code ignored;
      std::filesystem::remove_all(mDir, ignored);
   }
   std::string File(const std::string &name) const { return mDir + "/" + name; }

private:
   /* An image with 1 MiB written in every `stride` MiB (all of it for 1). */
   void Make(const std::string &name, const char *format, const char *options,
             const char *type, int stride)
   {
      const std::string image = File(name);
      std::string writes = " -c 'write -P 0x5c 0 1G'";
      if (stride > 1) {
         writes.clear();
         for (int mib = 0; mib < 1024; mib += stride) {
            writes += " -c 'write -P 0x5c " + std::to_string(mib) + "M 1M'";
         }
      }
      if (!Run(std::string("qemu-img create -q -f ") + format + " -o " + options + " '" + image +
               "' 1G") ||
          !Run(std::string("qemu-io -f ") + format + writes + " '" + image + "' >/dev/null")) {
         abort();
      }
      std::ofstream(image + ".tvdk")
         << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=00001234\n"
            "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\nRDONLY 0 "
         << type << " \"" << name << "\"\n\n# The Disk Data Base \n#DDB\n\n";
   }

   std::string mDir;
};

Images &TheImages()
{
   static Images images;
   return images;
}

double Seconds(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

uint64_t VirtualSectors(const std::string &image, const char *format)
{
   const std::string command =
      std::string("qemu-img info --output=json -f ") + format + " '" + image + "'";
   FILE *pipe = popen(command.c_str(), "r");
   std::string out;
   char buffer[4096];
   size_t got = 0;
   while (pipe != nullptr && (got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
   if (pipe != nullptr) pclose(pipe);
   const size_t at = out.find("\"virtual-size\":");
   return at == std::string::npos ? kSectors : std::stoull(out.substr(at + 15)) / 512;
}

/* Our read of the whole disk into a raw file; its seconds, negative on a failure. */
double OursToRaw(const std::string &descriptor, uint64_t capacity, const std::string &raw)
{
   const auto start = std::chrono::steady_clock::now();
   DiskHandle handle = nullptr;
   if (RuveDod_Open(descriptor.c_str(), RUVEDOD_OPEN_RDONLY | RUVEDOD_OPEN_LOCK, nullptr,
                    &handle) != RUVEDOD_SUCCESS) {
      return -1;
   }
   const int fd = open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   std::vector<uint8_t> buffer(kRequest * 512);
   bool ok = fd >= 0;
   for (uint64_t sector = 0; ok && sector < capacity; sector += kRequest) {
      const uint64_t n = std::min(kRequest, capacity - sector);
      ok = RuveDod_Read(handle, sector, n, buffer.data(), nullptr, nullptr) == RUVEDOD_SUCCESS &&
           pwrite(fd, buffer.data(), n * 512, static_cast<off_t>(sector * 512)) ==
              static_cast<ssize_t>(n * 512);
   }
   ok = RuveDod_Close(handle) == RUVEDOD_SUCCESS && ok;
   if (fd >= 0) close(fd);
   return ok ? Seconds(start) : -1;
}

double QemuToRaw(const std::string &image, const char *format, const std::string &raw)
{
   const auto start = std::chrono::steady_clock::now();
   if (!Run(std::string("qemu-img convert -f ") + format + " -O raw '" + image + "' '" + raw +
            "'")) {
      return -1;
   }
   return Seconds(start);
}

void ReadToRaw(benchmark::State &state, const char *name, const char *format)
{
   Images &images = TheImages();
   const std::string image = images.File(name);
   const std::string ours = images.File("ours.raw");
   const std::string theirs = images.File("theirs.raw");
   /* qemu rounds a VHD up to whole cylinders: read what it says the disk holds. */
   const uint64_t capacity = VirtualSectors(image, format);
   bool equal = true;
   bool oursFirst = true;
   std::vector<double> ratios;
   for (auto _ : state) {
      /* One pair an iteration. Each side starts on a file system with nothing of the other's
       * output left to write back, and the one that goes first alternates. */
      double our = 0;
      double their = 0;
      for (int turn = 0; turn < 2; turn++) {
         const bool oursNow = (turn == 0) == oursFirst;
         std::remove((oursNow ? ours : theirs).c_str());
         Run("sync");
         if (oursNow) {
            our = OursToRaw(image + ".tvdk", capacity, ours);
         } else {
            their = QemuToRaw(image, format, theirs);
         }
      }
      oursFirst = !oursFirst;
      if (our <= 0 || their <= 0) {
         state.SkipWithError("a read failed");
         return;
      }
      ratios.push_back(their / our);
      equal = equal && Run("cmp -s '" + ours + "' '" + theirs + "'");
      state.SetIterationTime(our);
   }
   const double ratio = BenchPaired::Median(ratios);
   state.counters["vs_qemu_img"] = ratio;
   state.counters["equal"] = equal ? 1 : 0;
   state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1ll << 30));
}

} // namespace

BENCHMARK_CAPTURE(ReadToRaw, dynamic_vhd, "d.vhd", "vpc")
   ->UseManualTime()
   ->Iterations(BenchPaired::kMinPairs)
   ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadToRaw, dynamic_vhdx, "x.vhdx", "vhdx")
   ->UseManualTime()
   ->Iterations(BenchPaired::kMinPairs)
   ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadToRaw, dynamic_vhd_25pct, "d25.vhd", "vpc")
   ->UseManualTime()
   ->Iterations(BenchPaired::kMinPairs)
   ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadToRaw, dynamic_vhdx_25pct, "x25.vhdx", "vhdx")
   ->UseManualTime()
   ->Iterations(BenchPaired::kMinPairs)
   ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
