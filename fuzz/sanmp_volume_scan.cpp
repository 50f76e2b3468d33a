/*
 * The SAN manager's volume scan over a disk image of arbitrary content: partition tables,
 * volume-manager headers and file-system headers as another host may have left them. The
 * input is a sparse image, a run of chunks {u32 sector, u16 length, bytes}, written into a
 * scratch file that stands for the disk. Every name found is terminated within its field, and
 * so is every label.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blockListFerun/sanMp.h"
#include "blockListFerun/sanMpVolumes.h"
#include "blockListFerun/scsiScan.h"
#include "fuzz/fuzzScratch.h"
#include "platform/platformSyscall.h"

namespace {

/* Chunks land within the first 64 MiB. */
const uint64_t kMaxImage = 64ull << 20;

uint32_t Le32(const uint8_t *p) {
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string image = FuzzScratchDirectory() + "/disk";
   /* The pauses after a busy or inactive path only slow the run down. */
   SanMp_SetSleepForTest([](uint32_t) {});
   const int fd = Platform_Open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) {
      abort();
   }
   size_t at = 0;
   uint64_t end = 0;
   while (at + 6 <= size) {
      const uint64_t offset = static_cast<uint64_t>(Le32(data + at)) * 512 % kMaxImage;
      size_t length = static_cast<size_t>(data[at + 4] | data[at + 5] << 8);
      at += 6;
      if (length > size - at) {
         length = size - at;
      }
      if (Platform_Pwrite(fd, data + at, length, static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(length)) {
         abort();
      }
      if (offset + length > end) {
         end = offset + length;
      }
      at += length;
   }
   /* A whole number of sectors, as a disk has. */
   if (Platform_Ftruncate(fd, static_cast<off_t>((end + 511) / 512 * 512)) != 0) {
      abort();
   }
   Platform_Close(fd);

   char path[256];
   strncpy(path, image.c_str(), sizeof path - 1);
   path[sizeof path - 1] = '\0';
   ScsiDevicePath devicePath = {path, 0, 0, 0};
   ScsiDevice device = {};
   device.numPaths = 1;
   device.paths = &devicePath;
   SanMpVolumeName *names = SanMpScanDeviceVolumes(&device);
   for (const SanMpVolumeName *name = names; name != nullptr; name = name->next) {
      if (memchr(name->name, '\0', sizeof name->name) == nullptr ||
          memchr(name->label, '\0', sizeof name->label) == nullptr ||
          (strncmp(name->name, "KRAVO:", 6) != 0 && strncmp(name->name, "LVID:", 5) != 0)) {
         abort();
      }
   }
   SanMpFreeVolumeNames(names);
   return 0;
}
