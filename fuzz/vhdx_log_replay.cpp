/*
 * The log of a VHDX image replayed at open, then the disk read through the disk handle with
 * the replayed metadata laid over the file. The input is a disk-road plan (fuzzDiskRoad.h);
 * before the image is opened, the checksums of both headers and of every log entry that
 * starts on a log sector are made right, so that mutations reach the replay itself (the
 * sequence search, descriptors, data sectors, file offsets and sizes) instead of stopping at
 * a checksum. Open, reads and close must end with codes, never a crash.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzzDiskRoad.h"
#include "misc/codec/crc32.h"

namespace {

using FuzzMemFiles::File;

constexpr uint64_t kHeaders[] = {64 * 1024, 128 * 1024};
constexpr uint64_t kSector = 4096;

template <typename T>
T
Get(const File &image, uint64_t at)
{
   T value{};
   image.Read(at, &value, sizeof value);
   return value;
}

/* Sets the CRC-32C of the bytes, taken with their checksum field (at 4) zero. */
void
Seal(std::vector<uint8_t> &bytes)
{
   memset(bytes.data() + 4, 0, 4);
   const uint32_t crc = Crc32c_Update(0, bytes.data(), bytes.size());
   memcpy(bytes.data() + 4, &crc, 4);
}

/* Seals the entries of the log the current header names; an entry may wrap at its end. */
void
SealLog(File &image, uint64_t header)
{
   const uint64_t logLength = Get<uint32_t>(image, header + 68);
   const uint64_t logOffset = Get<uint64_t>(image, header + 72);
   if (logLength == 0 || logLength % kSector != 0 || logOffset % kSector != 0 ||
       logOffset > image.size || logLength > image.size - logOffset) {
      return;
   }
   std::vector<uint8_t> entry;
   for (uint64_t at = 0; at < logLength; at += kSector) {
      const uint32_t length = Get<uint32_t>(image, logOffset + at + 8);
      if (Get<uint32_t>(image, logOffset + at) != 0x65676F6C /* "loge" */ || length == 0 ||
          length % kSector != 0 || length > logLength) {
         continue;
      }
      entry.resize(length);
      const uint64_t first = std::min<uint64_t>(length, logLength - at);
      image.Read(logOffset + at, entry.data(), first);
      image.Read(logOffset, entry.data() + first, length - first);
      Seal(entry);
      image.Write(logOffset + at + 4, entry.data() + 4, 4);
   }
}

/* Seals both headers, then the log of the one with the higher sequence number. */
void
SealImage(File &image)
{
   uint64_t current = 0;
   uint64_t best = 0;
   std::vector<uint8_t> header(kSector);
   for (uint64_t at : kHeaders) {
      if (image.Read(at, header.data(), kSector) != kSector ||
          memcmp(header.data(), "head", 4) != 0) {
         continue;
      }
      Seal(header);
      image.Write(at, header.data(), kSector);
      const uint64_t sequence = Get<uint64_t>(image, at + 8);
      if (current == 0 || sequence > best) {
         current = at;
         best = sequence;
      }
   }
   if (current != 0) {
      SealLog(image, current);
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzDiskRoad::Start();
   static const bool tables = (Crc32c_InitTables(), true);
   (void)tables;
   const FuzzDiskRoad::Plan plan = FuzzDiskRoad::Parse(data, size);
   SealImage(FuzzDiskRoad::PutImage("image", plan));
   FuzzDiskRoad::OpenReadClose(
      FuzzDiskRoad::Descriptor("RDONLY 0 VHDX \"image\"",
                               (plan.flags & FuzzDiskRoad::kParentFlag) != 0),
      plan, RUVEDOD_OPEN_RDONLY);
   FuzzMemFiles::Reset();
   return 0;
}
