/*
 * Legacy descriptor parsing of arbitrary bytes written to a file. The parse must end with a
 * code, never a crash; an accepted legacy record has between 1 and 10000 extents, none of
 * them empty. Drives are looked up under an empty device root, so a DEVICE line never reaches
 * a real disk. The file is in memory.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzzMemFiles.h"
#include "fuzz/fuzzQuietLog.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string path = FuzzMemFiles::Path("legacy.dsk");
   static const std::string roots = FuzzMemFiles::Path("none");
   static const bool ready = [] {
      FuzzMemFiles::Install();
      HostDisk_SetRootsForTest(roots.c_str(), roots.c_str());
      const bool started = RuveDod_Init() == RUVEDOD_SUCCESS;
      FuzzQuietLog();
      return started;
   }();
   if (!ready) {
      abort();
   }
   FuzzMemFiles::Put("legacy.dsk", data, size);
   Descriptor *desc = nullptr;
   if (DescriptorOpen(path.c_str(), &desc, 0, nullptr, nullptr, nullptr, nullptr) !=
       RUVEDOD_SUCCESS) {
      FuzzMemFiles::Reset();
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
   FuzzMemFiles::Reset();
   return 0;
}
