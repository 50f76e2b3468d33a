/*
 * Parallels images of arbitrary content: the input after its first byte is written to a file
 * that is read as a "DiskDescriptor.xml" (first byte even) or recognised as a 2.x sparse
 * header (odd). An accepted bundle gives, for every image it lists, a snapshot that either
 * covers the disk with extents in sector order or is refused, and a parent lookup that ends.
 * A 2.x image that opens as an extent is read through its block I/O, every request ending
 * with all its bytes reported, and its allocation map and information are asked for. The
 * image is a file in memory; the bundle's XML stays a real file.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "file/fileIO.h"
#include "fuzz/fuzzMemFiles.h"
#include "fuzz/fuzzQuietLog.h"
#include "fuzz/fuzzScratch.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "misc/container/iovector.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/parallels/parallelsDescriptor.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "ruveDod.h"

namespace {

void CheckBundle(const ParallelsDescriptor &desc)
{
   for (int32_t s = 0; s < desc.numStorages; s++) {
      for (int32_t i = 0; i < desc.storages[s].numImages; i++) {
         const ParallelsImage &image = desc.storages[s].images[i];
         ParallelsExtentList *list = nullptr;
         int32_t count = 0;
         if (ParallelsDescriptorGetSnapshotExtents(&desc, image.file, &list, &count)) {
            uint32_t position = 0;
            for (const ParallelsExtentList *e = list; e != nullptr; e = e->next, count--) {
               if (e->start != position || e->end <= e->start) {
                  abort();
               }
               position = e->end;
            }
            if (count != 0 || position < desc.diskSize) {
               abort();
            }
         }
         ParallelsDescriptorFreeExtentList(list);
         const char *parent = nullptr;
         ParallelsDescriptorGetParentGUID(&desc, image.guid, &parent);
      }
   }
}

/* Reads the first sectors of an opened image in requests that cross block ends. */
void CheckExtent(Extent *extent)
{
   const uint64_t sectors = extent->params.numSectors;
   static uint8_t buffer[7 * 512];
   for (uint64_t sector = 0; sector < sectors && sector < 256; sector += 7) {
      IOVector iov;
      struct iovec entry;
      const uint64_t count = sectors - sector < 7 ? sectors - sector : 7;
      IOV_InitSingle(&iov, &entry, sector, count, 512, buffer, 1);
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, nullptr, nullptr, 0, 0, 0};
      if (extent->ops->DoRWv(extent, nullptr, &iov, &completion, 0) == RUVEDOD_ASYNC) {
         extent->ops->WaitForIO(extent);
         if (completion.bytesRemaining != 0) {
            abort();
         }
      }
   }
   if (sectors <= (uint64_t{1} << 20)) {
      BitVector *chunks = BitVector_AllocOrPanic(sectors / 8 + 1);
      extent->ops->GetAllocatedSectorChunks(extent, 8, 0, sectors, 0, nullptr, chunks);
      Mem_Free(chunks);
   }
   LegacyDiskInfo info;
   if (extent->ops->GetLegacyInfo(extent, &info) != RUVEDOD_SUCCESS || info.hasParent) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static const std::string xmlPath = FuzzScratchDirectory() + "/DiskDescriptor.xml";
   static const std::string path = FuzzMemFiles::Path("DiskDescriptor.xml");
   static const bool ready = [] {
      FuzzMemFiles::Install();
      const bool started = RuveDod_Init() == RUVEDOD_SUCCESS;
      FuzzQuietLog();
      return started;
   }();
   if (!ready) {
      abort();
   }
   if (size < 1) {
      return 0;
   }
   if ((data[0] & 1) == 0) {
      /* The XML parser reads its file itself, past the platform table: a real file. */
      const int fd = Platform_Open(xmlPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || Platform_Write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
         abort();
      }
      Platform_Close(fd);
      ParallelsDescriptor desc;
      if (ParallelsDescriptorParse(xmlPath.c_str(), &desc)) {
         CheckBundle(desc);
         ParallelsDescriptorFree(&desc);
      }
      return 0;
   }
   FuzzMemFiles::Put("DiskDescriptor.xml", data + 1, size - 1);
   ObjLibOpenParams params = {};
   params.path = path.c_str();
   params.flags = FILEIO_OPEN_ACCESS_READ;
   params.action = FILEIO_ACTION_OPEN;
   uint32_t handle = 0;
   if (ObjLib_Open(&params, &handle) != OBJLIB_SUCCESS) {
      abort();
   }
   ParallelsSparseExtentIs2xSparse(handle);
   ObjLib_Close(&handle);
   ExtentOpenParams open = {RUVEDOD_OPEN_RDONLY, EXTENT_ACCESS_RDONLY, 0, 0,
                            EXTENT_TYPE_PARALLELSSPARSE};
   Extent *extent = nullptr;
   if (ParallelsSparseExtentOpen(&open, path.c_str(), nullptr, 0, 0, &extent) ==
       RUVEDOD_SUCCESS) {
      CheckExtent(extent);
      extent->ops->Close(extent);
   }
   FuzzMemFiles::Reset();
   return 0;
}
