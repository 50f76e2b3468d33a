/*
 * Parallels sparse images; opened only through their descriptor reader, never by type.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 * The recognisers tell the descriptor layer which Parallels kind a path or file is.
 */
#include "ruvedod/extentNotYet.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({2, 3, 4, 11, 20, 21, 22, 26, 28, 29, 30});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("parallelsSprase"), own);
   t.Open = ExtentDefaultOpen;
   return t;
}

} // namespace

const ExtentInterface ParallelsSparseExtentInterface = Table();

namespace {

const char kMagic[16] = {'W', 'i', 't', 'h', 'o', 'u', 't', 'F',
                         'r', 'e', 'e', 'S', 'p', 'a', 'c', 'e'};

uint32_t Le32(const uint8_t *p)
{
   return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
          static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IsRegularFile(const char *path)
{
   struct stat st = {};
   return Platform_Stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

/* True when the text after the last '.' of the path is exactly the extension. */
bool HasExtension(const char *path, const char *extension)
{
   const char *dot = strrchr(path, '.');
   return dot != nullptr && strcmp(dot + 1, extension) == 0;
}

} // namespace

extern "C" bool ParallelsSparseExtentIs3xBundle(const char *path)
{
   if (!IsRegularFile(path) || !HasExtension(path, "hds")) {
      return false;
   }
   const char *slash = strrchr(path, '/');
   const std::string directory = slash != nullptr ? std::string(path, slash - path) : "";
   const std::string descriptor =
      directory.empty() && slash == nullptr ? "DiskDescriptor.xml"
                                            : directory + "/" + "DiskDescriptor.xml";
   return IsRegularFile(descriptor.c_str());
}

extern "C" bool ParallelsSparseExtentIs2xSparse(uint32_t object)
{
   uint8_t header[64];
   if (ObjLib_Read(object, header, sizeof header, 0) != OBJLIB_SUCCESS ||
       memcmp(header, kMagic, sizeof kMagic) != 0) {
      return false;
   }
   const uint32_t heads = Le32(header + 20);
   const uint32_t cylinders = Le32(header + 24);
   const uint32_t entries = Le32(header + 32);
   const uint64_t expected = static_cast<uint64_t>(heads) * cylinders;
   if (expected != entries) {
      Log("RUVEDOD-PARALLELSSPARSE: Parallels 2.x sparse disk seems to be split. Expected "
          "blocks =%u numBlocks=%u \n",
          static_cast<uint32_t>(expected), entries);
      return false;
   }
   return true;
}

extern "C" bool ParallelsSparseExtentIsHddName(const char *path)
{
   return IsRegularFile(path) && HasExtension(path, "hdd");
}
