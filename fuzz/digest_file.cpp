/*
 * A disk's digest opened from arbitrary digest-disk bytes: the header (its geometry, bitmap
 * and entry offsets, CID), the journal bitmap whose stale regions clear hashes, and the hash
 * bitmap. The disk is a zero extent of 8192 sectors with CID 12345678; its digest a flat
 * disk over the input's image (fuzzDiskRoad.h pieces, the plan's reads unused), opened
 * read-only with flag bit 2 and writable otherwise, where a bad header is re-created and the
 * journal processed. Open and close must end with digest codes, never a crash.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzDiskRoad.h"
#include "ruvedod/ops/digestLib.h"

namespace {

constexpr uint32_t kReadOnlyFlag = 4;

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzDiskRoad::Start();
   const FuzzDiskRoad::Plan plan = FuzzDiskRoad::Parse(data, size);
   FuzzDiskRoad::PutImage("digest.img", plan);
   FuzzMemFiles::Put("disk.tvdk", FuzzDiskRoad::Descriptor("RW 8192 ZERO", false));
   const uint32_t flags = (plan.flags & kReadOnlyFlag) != 0 ? uint32_t{RUVEDOD_OPEN_RDONLY} : 0u;
   FuzzMemFiles::Put("digest.tvdk",
                     "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                     "createType=\"custom\"\n\n# Extent description\n" +
                        std::string(flags != 0 ? "RDONLY" : "RW") +
                        " 256 FLAT \"digest.img\" 0\n\n#DDB\nddb.isDigest = \"true\"\n");
   const uint32_t open = flags | RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
   DiskHandle disk = nullptr;
   if (RuveDod_Open(FuzzMemFiles::Path("disk.tvdk").c_str(), open, nullptr, &disk) !=
       RUVEDOD_SUCCESS) {
      abort();
   }
   DigestHandle *digest = nullptr;
   const DigestLibError opened = DigestLib_FileOpen(FuzzMemFiles::Path("digest.tvdk").c_str(),
                                                    disk, open, 0, 0, &digest);
   if (opened > DIGESTLIB_UNKNOWN || (opened == DIGESTLIB_SUCCESS) != (digest != nullptr)) {
      abort();
   }
   if (digest != nullptr) {
      uint64_t sectors = 0;
      DigestLib_FileEstimateSize(digest, 8192, &sectors);
      DigestLib_FileClose(digest);
   }
   RuveDod_Close(disk);
   FuzzMemFiles::Reset();
   return 0;
}
