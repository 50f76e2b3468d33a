/*
 * Legacy descriptor parsing of arbitrary bytes written to a file. The parse must end with a
 * code, never a crash; an accepted legacy record has between 1 and 10000 extents, none of
 * them empty. Drives are looked up under an empty device root, so a DEVICE line never reaches
 * a real disk.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzScratch.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string path = FuzzScratchDirectory() + "/legacy.dsk";
   static const std::string roots = FuzzScratchDirectory() + "/none";
   static const bool ready = [] {
      HostDisk_SetRootsForTest(roots.c_str(), roots.c_str());
      return RuveDod_Init() == RUVEDOD_SUCCESS;
   }();
   if (!ready) {
      abort();
   }
   const int fd = Platform_Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
   if (fd < 0 || Platform_Write(fd, data, size) != static_cast<ssize_t>(size)) {
      abort();
   }
   Platform_Close(fd);
   Descriptor *desc = nullptr;
   if (DescriptorOpen(path.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr) !=
       RUVEDOD_SUCCESS) {
      return 0;
   }
   if (desc->kind == DESCRIPTOR_KIND_LEGACY) {
      if (desc->numExtents < 1 || desc->numExtents > 10000 || desc->CID != 0 ||
          desc->parentCID != 0xFFFFFFFFu) {
         abort();
      }
      for (int32_t i = 0; i < desc->numExtents; i++) {
         if (desc->extents[i].length == 0 || desc->extents[i].text == nullptr) {
            abort();
         }
      }
   }
   DescriptorFree(desc);
   return 0;
}
