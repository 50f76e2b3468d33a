/*
 * Sidecars of a disk from an arbitrary "sidecars" disk-database value and sidecar file bytes.
 * The input is a flags byte, the value up to a NUL byte, and the bytes every listed sidecar
 * file holds (flag bit 0 leaves the files out, so that opens find nothing or create). The
 * value is parsed into a set; each sidecar is opened (read-only, or writable with flag bit 1,
 * creating a missing one with flag bit 2), read at its start and end, closed; one is renamed
 * and deleted with flag bit 3. Every call must end with a code and the set free everything.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "fuzzDiskRoad.h"
#include "objlib/objLib.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/tracking/sidecarLib.h"

namespace {

constexpr uint8_t kNoFiles = 1;
constexpr uint8_t kWritable = 2;
constexpr uint8_t kCreate = 4;
constexpr uint8_t kDelete = 8;

void
ReadEnds(uint32_t handle)
{
   uint64_t size = 0;
   uint8_t buffer[512];
   if (ObjLib_GetSize(handle, &size) == OBJLIB_SUCCESS) {
      ObjLib_Read(handle, buffer, std::min<uint64_t>(size, sizeof buffer), 0);
      if (size > sizeof buffer) {
         ObjLib_Read(handle, buffer, sizeof buffer, size - sizeof buffer);
      }
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FuzzDiskRoad::Start();
   if (size < 1) {
      return 0;
   }
   const uint8_t flags = data[0];
   const uint8_t *end = static_cast<const uint8_t *>(memchr(data + 1, 0, size - 1));
   const std::string value(reinterpret_cast<const char *>(data + 1),
                           end != nullptr ? end - data - 1 : size - 1);
   const uint8_t *content = end != nullptr ? end + 1 : data + size;
   const size_t contentSize = data + size - content;

   SidecarSet *set = Sidecar_CreateSet();
   RuveDodSidecarParseEntries(value.c_str(), FuzzMemFiles::kRoot, set, "fuzz");
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   if (Sidecar_List(set, &infos, &count) == OBJLIB_SUCCESS) {
      std::vector<std::string> keys;
      for (uint32_t i = 0; i < count; i++) {
         keys.push_back(infos[i]->key);
         if ((flags & kNoFiles) == 0 && FuzzMemFiles::Mine(infos[i]->path)) {
            FuzzMemFiles::Create(infos[i]->path + sizeof FuzzMemFiles::kRoot)
               .Write(0, content, contentSize);
         }
      }
      Mem_Free(infos);
      const uint32_t openFlags = RuveDodSidecarOpenFlagsFromDiskFlags(
         (flags & kWritable) != 0 ? 0u : uint32_t{RUVEDOD_OPEN_RDONLY});
      const uint32_t action =
         (flags & kCreate) != 0 ? SIDECAR_ACTION_OPEN_CREATE : SIDECAR_ACTION_OPEN;
      for (const std::string &key : keys) {
         char *path = nullptr;
         uint32_t handle = 0;
         if (Sidecar_Exists(set, key.c_str(), &path, &handle) &&
             Sidecar_Open(set, key.c_str(), path, 0, openFlags, action, nullptr, &handle) ==
                OBJLIB_SUCCESS) {
            ReadEnds(handle);
            Sidecar_Close(set, key.c_str(), &handle);
         }
         Mem_Free(path);
      }
      if ((flags & kDelete) != 0 && !keys.empty()) {
         const std::string renamed = FuzzMemFiles::Path("renamed.vmfd");
         Sidecar_UpdatePath(set, keys[0].c_str(), renamed.c_str());
         uint8_t deleted = 0;
         Sidecar_Delete(set, keys[0].c_str(), &deleted);
      }
   }
   Sidecar_DestroySet(set);
   FuzzMemFiles::Reset();
   return 0;
}
