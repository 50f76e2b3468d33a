/*
 * The ShadowProtect adapter. An image is a full image file with, optionally, its incremental
 * files: the file text lists them separated by '|', and the library opens the list as one
 * image. The library is byte-addressed; the disk library's sectors are 512 bytes.
 */
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "unicode/unicodeBase.h"
#include "v2iutil/thirdPartyApi.h"
#include "v2iutil/thirdPartyUtil.h"

namespace {

// The position of each name is its entry number: SPF_FILES_OPEN and the other constants pick
// functions by this order, so names must not be moved on their own.
const char *const kEntryNames[SPF_ENTRY_COUNT] = {
   "SBImageFilesOpen",  "SBImageFilesClose",          "SBImageFilesRead",
   "SBImageFilesWrite", "SBImageFileGetInfo",         "SBImageFileTestPassword",
   "SBSparseFileOpen",  "SBSparseFileClose",          "SBSparseFileRead",
   "SBSparseFileWrite", "SBSparseFileGetNumDataBytes", "SBRunTests",
   "SBConvertSparseToIncremental",
};

/* An open image: the path list it was opened with and the library's handle. */
struct SpfImage {
   // Owned by the image: allocated when it is opened and freed when it is closed.
   char16_t *paths;
   void *handle;
};

uint32_t
SpfInit(ThirdPartyUtilState *state)
{
   return ThirdPartyUtilInitState(state, kSpfUtilLibraryName, kEntryNames, SPF_ENTRY_COUNT);
}

void
SpfExit(ThirdPartyUtilState *state)
{
   ThirdPartyUtilUnload(state);
}

/* Every '|'-separated file resolved against the directory, joined again with '|'. */
bool
SpfBuildImagePath(const char *fileText, const char *descriptorDir, char16_t *path,
                  size_t capacity)
{
   // Units written so far, without the terminator, so the next separator overwrites the terminator
   // of the part before it.
   size_t used = 0;
   const char *part = fileText;
   for (;;) {
      const char *bar = strchr(part, '|');
      size_t length = bar != nullptr ? static_cast<size_t>(bar - part) : strlen(part);
      if (used > 0) {
         // The separator is written only if at least one more unit fits after it.
         if (used + 1 >= capacity) {
            return false;
         }
         path[used++] = u'|';
      }
      // The part is passed with its length because it ends at a '|' and not at a terminator. Each
      // part gets only the space that is left, and one that fails makes the whole list fail.
      if (used >= capacity ||
          !ThirdPartyUtilBuildOnePath(part, length, descriptorDir, path + used,
                                      capacity - used)) {
         return false;
      }
      used += Unicode_Utf16Length(path + used);
      // No further separator, so this was the last file, and its terminator also ends the list.
      if (bar == nullptr) {
         return true;
      }
      part = bar + 1;
   }
}

/* The path list with each of its files canonicalised where it needs it. */
char16_t *
CanonicalPaths(const char16_t *paths)
{
   size_t length = Unicode_Utf16Length(paths);
   // Canonical parts are never longer than the originals, so the input's length plus a terminator
   // is enough for the whole result.
   auto *out = static_cast<char16_t *>(Mem_CallocOrPanic(length + 1, sizeof(char16_t)));
   // Scratch space for one file at a time, as long as the whole list because a list may hold a
   // single file.
   auto *part = static_cast<char16_t *>(Mem_CallocOrPanic(length + 1, sizeof(char16_t)));
   size_t n = 0;
   const char16_t *p = paths;
   for (;;) {
      const char16_t *end = p;
      while (*end != 0 && *end != u'|') {
         end++;
      }
      memcpy(part, p, (end - p) * sizeof(char16_t));
      // The scratch buffer is reused, so without this the end of a longer earlier file would
      // follow a shorter one.
      part[end - p] = 0;
      char16_t *canonical = ThirdPartyUtilCanonicalizePath(part);
      // Null means there is no canonical form to use, and the part is taken as it stands.
      const char16_t *use = canonical != nullptr ? canonical : part;
      size_t units = Unicode_Utf16Length(use); /* never longer than the part */
      memcpy(out + n, use, units * sizeof(char16_t));
      n += units;
      ThirdPartyUtilFreeWide(canonical);
      if (*end == 0) {
         break;
      }
      out[n++] = u'|';
      p = end + 1;
   }
   out[n] = 0;
   Mem_Free(part);
   return out;
}

void *
SpfOpen(ThirdPartyUtilState *state, const char16_t *path, const char16_t *password)
{
   auto *image = static_cast<SpfImage *>(Mem_CallocOrPanic(1, sizeof(SpfImage)));
   // The image keeps its own list, because SpfGetSize needs the paths again after the caller's
   // string may be gone.
   image->paths = CanonicalPaths(path);
   auto openFiles = ThirdPartyUtilEntry<SBImageFilesOpenFn>(state, SPF_FILES_OPEN);
   uint32_t result = openFiles(image->paths, password, 0, &image->handle);
   // A zero result with a null handle is treated as a failure too, so an image that is returned
   // always has a library handle.
   if (result != 0 || image->handle == nullptr) {
      // Logged before the paths are freed, since the line prints them.
      Log("RUVEDOD-ThirdParty: SBImageFilesOpen of %S failed (%u).\n", image->paths, result);
      ThirdPartyUtilFreeWide(image->paths);
      Mem_Free(image);
      return nullptr;
   }
   return image;
}

bool
SpfClose(ThirdPartyUtilState *state, void *handle)
{
   auto *image = static_cast<SpfImage *>(handle);
   auto closeFiles = ThirdPartyUtilEntry<SBImageFilesCloseFn>(state, SPF_FILES_CLOSE);
   // The record is released whatever the library answers, so the handle must not be used or closed
   // again even when this returns false.
   uint32_t result = closeFiles(image->handle, 0, 0, 0);
   ThirdPartyUtilFreeWide(image->paths);
   Mem_Free(image);
   return result == 0;
}

bool
SpfGetSize(ThirdPartyUtilState *state, void *handle, ThirdPartySizeInfo *size)
{
   const auto *image = static_cast<const SpfImage *>(handle);
   // Only the first file of the list, the full image, is asked for its size: "full|inc1|inc2" is
   // queried as "full".
   size_t length = 0;
   while (image->paths[length] != 0 && image->paths[length] != u'|') {
      length++;
   }
   auto *first = static_cast<char16_t *>(Mem_CallocOrPanic(length + 1, sizeof(char16_t)));
   memcpy(first, image->paths, length * sizeof(char16_t));
   SBImageFileInfo info = {};
   auto getInfo = ThirdPartyUtilEntry<SBImageFileGetInfoFn>(state, SPF_FILE_GET_INFO);
   uint32_t result = getInfo(first, &info);
   ThirdPartyUtilFreeWide(first);
   /* The image's sectors, counted in the disk library's 512-byte sectors. */
   if (result != 0 || info.sectorSize == 0 || info.sectorSize % 512 != 0) {
      return false;
   }
   // With 4096-byte sectors and 1048576 bytes this is 256 * 8 = 2048. Dividing first drops an
   // incomplete sector at the end.
   size->capacity = info.imageBytes / info.sectorSize * (info.sectorSize / 512);
   // No separate count of used sectors is taken here, so the whole capacity is reported as used.
   size->usedSectors = size->capacity;
   return true;
}

bool
SpfRead(ThirdPartyUtilState *state, void *handle, uint64_t first, uint64_t end, void *buffer)
{
   const auto *image = static_cast<const SpfImage *>(handle);
   // The end is exclusive. Limiting it keeps first * 512 and the byte count below from
   // overflowing, as first is not above end.
   if (end < first || end > UINT64_MAX / 512) {
      return false;
   }
   // Sectors 8 up to 10 are 1024 bytes, read from byte offset 4096.
   uint64_t wanted = (end - first) * 512;
   uint64_t got = 0;
   auto readFiles = ThirdPartyUtilEntry<SBImageFilesReadFn>(state, SPF_FILES_READ);
   uint32_t result = readFiles(image->handle, first * 512, buffer, wanted, &got);
   // A short read counts as a failure even if the library reports success, so the caller never
   // takes a partly filled buffer for data.
   return result == 0 && got >= wanted;
}

bool
SpfIsValidHandle(void *handle)
{
   return handle != nullptr && static_cast<const SpfImage *>(handle)->handle != nullptr;
}

} // namespace

// The only way into this adapter, since the functions above are local to it. The handle that
// Close, GetSize and Read receive must be one that Open returned, because they cast it to SpfImage
// without a check.
const ThirdPartyUtilOps SpfUtilOps = {
   .Init = SpfInit,
   .Exit = SpfExit,
   .BuildImagePath = SpfBuildImagePath,
   .Open = SpfOpen,
   .Close = SpfClose,
   .GetSize = SpfGetSize,
   .Read = SpfRead,
   .IsValidHandle = SpfIsValidHandle,
};
