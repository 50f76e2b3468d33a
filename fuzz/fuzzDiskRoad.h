/*
 * The whole road of a disk read for fuzz targets: a text descriptor names one extent file,
 * RuveDod_Open builds the chain (its links, its completions), the reads of a plan go through
 * RuveDod_Read, and RuveDod_Close takes it all down. Files are in memory (fuzzMemFiles.h).
 *
 * Input layout, shared by the targets that use it:
 *    u8     flags: bit 0 gives the disk a parent (a zero extent); bit 1 makes the first read
 *           a write of a pattern when the disk is opened writable; the other bits are the
 *           target's own
 *    u8     number of reads (at most 15 are made)
 *    reads  u32 first sector (taken modulo the capacity), u16 sector count (at most 256)
 *    pieces the image file: u32 file size (at most 16 MiB), then pieces of u32 offset,
 *           u16 length and the bytes, zeros between them
 * An image given as pieces keeps the seeds of images that are mostly zeros small.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzMemFiles.h"
#include "fuzzQuietLog.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodInfo.h"

namespace FuzzDiskRoad {

inline constexpr uint32_t kParentFlag = 1;
inline constexpr uint32_t kWriteFlag = 2;
inline constexpr uint64_t kMaxFileBytes = uint64_t{16} << 20;

struct ReadStep {
   uint32_t sector;
   uint16_t count;
};

struct Plan {
   uint8_t flags = 0;
   std::vector<ReadStep> reads;
   const uint8_t *pieces = nullptr;   /* the rest of the input */
   size_t piecesSize = 0;
};

/* Consumes n bytes of the input into out; false at the end of the input. */
inline bool
Take(const uint8_t *&data, size_t &size, void *out, size_t n)
{
   if (size < n) {
      return false;
   }
   memcpy(out, data, n);
   data += n;
   size -= n;
   return true;
}

/* The memory file called name made of the plan's pieces; pieces past the file size are cut. */
inline FuzzMemFiles::File &
PutImage(const std::string &name, const Plan &plan)
{
   FuzzMemFiles::File &image = FuzzMemFiles::Create(name);
   const uint8_t *data = plan.pieces;
   size_t size = plan.piecesSize;
   uint32_t fileSize = 0;
   if (!Take(data, size, &fileSize, 4)) {
      return image;
   }
   image.Resize(std::min<uint64_t>(fileSize, kMaxFileBytes));
   uint32_t offset = 0;
   uint16_t length = 0;
   while (Take(data, size, &offset, 4) && Take(data, size, &length, 2)) {
      const size_t n = std::min<size_t>(length, size);
      if (offset < image.size) {
         image.Write(offset, data, std::min<uint64_t>(n, image.size - offset));
      }
      data += n;
      size -= n;
   }
   return image;
}

inline Plan
Parse(const uint8_t *data, size_t size)
{
   Plan plan;
   uint8_t reads = 0;
   Take(data, size, &plan.flags, 1);
   Take(data, size, &reads, 1);
   for (uint8_t i = 0; i < (reads & 15); i++) {
      ReadStep step = {};
      if (!Take(data, size, &step.sector, 4) || !Take(data, size, &step.count, 2)) {
         break;
      }
      plan.reads.push_back(step);
   }
   plan.pieces = data;
   plan.piecesSize = size;
   return plan;
}

/* The disk library and the memory files, once for the process. */
inline void
Start()
{
   static const bool started = [] {
      FuzzMemFiles::Install();
      const bool ok = RuveDod_Init() == RUVEDOD_SUCCESS;
      FuzzQuietLog();
      return ok;
   }();
   if (!started) {
      abort();
   }
}

/* A descriptor of one extent line, naming "parent.tvdk" as its parent when it has one. */
inline std::string
Descriptor(const std::string &line, bool parent)
{
   std::string text = "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=12345678\n";
   text += parent ? "parentCID=0badcafe\nparentFileNameHint=\"parent.tvdk\"\n"
                  : "parentCID=ffffffff\n";
   text += "createType=\"custom\"\n\n# Extent description\n" + line + "\n\n#DDB\n\n";
   return text;
}

/* The capacity of the disk at path, opened for its information only; 0 when it does not open. */
inline uint64_t
Capacity(const char *path, uint32_t openFlags)
{
   DiskHandle handle = nullptr;
   uint64_t capacity = 0;
   if (RuveDod_Open(path, openFlags | RUVEDOD_OPEN_INFOONLY, nullptr, &handle) ==
       RUVEDOD_SUCCESS) {
      RuveDodInfo *info = nullptr;
      if (RuveDod_GetInfo(handle, &info) == RUVEDOD_SUCCESS) {
         capacity = info->capacity;
         RuveDod_FreeInfo(info);
      }
      RuveDod_Close(handle);
   }
   return capacity;
}

/* The parent of a disk: a zero extent of the child's capacity, which the chain insists on. */
inline void
PutParent(uint64_t capacity)
{
   FuzzMemFiles::Put("parent.tvdk",
                     "# Disk DescriptorFile\nversion=1\nCID=0badcafe\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\nRW " +
                        std::to_string(capacity) + " ZERO\n");
}

/*
 * Opens the disk of the descriptor (a memory file called "disk.tvdk"), makes the reads of the
 * plan (the first a write when asked and the disk is writable), each ending with a code, and
 * closes it. Returns whether the disk opened.
 */
inline bool
OpenReadClose(const std::string &descriptor, const Plan &plan, uint32_t openFlags)
{
   FuzzMemFiles::Put("disk.tvdk", descriptor);
   const std::string path = FuzzMemFiles::Path("disk.tvdk");
   if ((plan.flags & kParentFlag) != 0) {
      PutParent(Capacity(path.c_str(), openFlags));
      openFlags |= RUVEDOD_OPEN_PARENT;
   }
   DiskHandle handle = nullptr;
   if (RuveDod_Open(path.c_str(), openFlags | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES,
                    nullptr, &handle) != RUVEDOD_SUCCESS) {
      return false;
   }
   RuveDodInfo *info = nullptr;
   uint64_t capacity = 0;
   if (RuveDod_GetInfo(handle, &info) == RUVEDOD_SUCCESS) {
      capacity = info->capacity;
      RuveDod_FreeInfo(info);
   }
   static std::vector<uint8_t> buffer(256 * 512);
   bool write = (plan.flags & kWriteFlag) != 0 && (openFlags & RUVEDOD_OPEN_RDONLY) == 0;
   for (const ReadStep &step : plan.reads) {
      if (capacity == 0) {
         break;
      }
      const uint64_t sector = step.sector % capacity;
      const uint64_t count = std::min<uint64_t>(step.count % 256 + 1, capacity - sector);
      if (write) {
         std::fill(buffer.begin(), buffer.end(), uint8_t{0x5A});
         RuveDod_Write(handle, sector, count, buffer.data(), nullptr, nullptr);
         write = false;
      } else {
         RuveDod_Read(handle, sector, count, buffer.data(), nullptr, nullptr);
      }
   }
   RuveDod_Close(handle);
   return true;
}

} // namespace FuzzDiskRoad
