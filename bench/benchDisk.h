/*
 * What the disk benchmarks share: a scratch directory, a file filled with a known pattern,
 * the process's peak resident size and the create parameters of a clone's destination.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "ruveDod.h"

namespace BenchDisk {

/* A clone's destination: one flat extent allocated on demand at path (which must outlive it). */
inline RuveDodCreateParam FlatOnDemand(const std::string &path)
{
   RuveDodCreateParam p = {};
   p.createType = RUVEDOD_CREATE_FLAT_SINGLE;
   p.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
   p.fileName = const_cast<char *>(path.c_str());
   p.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
   return p;
}

/* A new directory under TMPDIR (or /tmp) named after prefix; stops the program on failure. */
inline std::string MakeDir(const char *prefix)
{
   const char *tmp = getenv("TMPDIR");
   std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/" +
                     prefix + "-XXXXXX";
   if (mkdtemp(dir.data()) == nullptr) {
      abort();
   }
   return dir;
}

/* Writes bytes of a pattern that differs from MiB to MiB at the start of the open file. */
inline void Fill(int fd, uint64_t bytes)
{
   std::vector<char> chunk(1 << 20);
   for (uint64_t off = 0; off < bytes; off += chunk.size()) {
      for (size_t i = 0; i < chunk.size(); i++) {
         chunk[i] = static_cast<char>(i * 131 + off / chunk.size());
      }
      if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(off)) !=
          static_cast<ssize_t>(chunk.size())) {
         abort();
      }
   }
}

/* A field of /proc/self/status in KiB, -1 when it cannot be read. */
inline long StatusKb(const char *field)
{
   std::ifstream in("/proc/self/status");
   std::string line;
   const std::string key = std::string(field) + ":";
   while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) {
         return std::stol(line.substr(key.size()));
      }
   }
   return -1;
}

/* The peak resident size of this process, and the resident size now, in KiB. */
inline long PeakResidentKb()
{
   return StatusKb("VmHWM");
}
inline long ResidentKb()
{
   return StatusKb("VmRSS");
}

} // namespace BenchDisk
