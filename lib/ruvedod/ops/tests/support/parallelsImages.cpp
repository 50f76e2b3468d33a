/*
 * Drives qemu's tools through the shell to get images with known data, each step running only if
 * the one before succeeded. MakeQemuParallels leaves qemu's form alone, while MakeQemuParallels2x
 * saves a copy and then rewrites magic and table in memory.
 */
#include "parallelsImages.h"

#include "vhdImages.h"

#include <cstring>

namespace RuveDodTest {

bool MakeQemuParallels(const std::string &image, const std::string &clusterSize)
{
   return Shell("qemu-img create -q -f parallels -o cluster_size=" + clusterSize + " '" + image +
                "' 64M") &&
          Shell("qemu-io -f parallels -c 'write -P 0x11 0 3k' -c 'write -P 0x22 1000k 1100k' "
                "-c 'write -P 0x33 60m 16k' -c 'write -P 0x44 67108352 512' '" + image +
                "' >/dev/null");
}

bool MakeQemuParallels2x(const std::string &image, const std::string &qemuCopy)
{
   if (!Shell("qemu-img create -q -f parallels -o cluster_size=16K '" + image + "' 64M") ||
       !Shell("qemu-io -f parallels -c 'write -P 0x11 0 3k' -c 'write -P 0x22 100k 20k' "
              "-c 'write -P 0x33 60m 16k' '" + image + "' >/dev/null") ||
       !Shell("cp '" + image + "' '" + qemuCopy + "'")) {
      return false;
   }
   Bytes bytes = ReadWholeFile(image);
   if (bytes.size() < 64 || memcmp(bytes.data(), "WithouFreSpacExt", 16) != 0) {
      return false;
   }
   memcpy(bytes.data(), "WithoutFreeSpace", 16);
   const uint32_t entries = Le32(bytes, 32);
   for (uint32_t i = 0; i < entries; i++) {
      // A cluster is 16 KiB or 32 sectors, so entry 3 becomes 96; an unallocated entry of 0 stays
      // 0.
      Put32(bytes, 64 + 4 * i, Le32(bytes, 64 + 4 * i) * kQemuParallelsBlock);
   }
   WriteWholeFile(image, bytes);
   return true;
}

} // namespace RuveDodTest
