/*
 * The TIB adapter, over the Qolma interface of the TIB image library. A TIB image holds
 * points in time, each with the disks and volumes backed up then; the extent reads one
 * volume, named in its path as "file+pit+disk+partition": the partition is the ordinal of the
 * volume among the volumes of that point in time that lie on that disk.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "v2iutil/thirdPartyApi.h"
#include "v2iutil/thirdPartyUtil.h"
#include "v2iutil/tibRegistry.h"

namespace {

// Opens one volume of a TIB image and reads its size and sectors through entry points borrowed
// from the registry. Init takes a registry reference and copies the table into the state, and Exit
// gives that reference back, so the calls in between need a state whose Init succeeded. Open
// splits the path text into file and indexes, canonicalises the file, looks up the volume's
// identifier in the image's backup information and opens that identifier in the file's directory.
// The resulting library handle goes to the caller as it is, and GetSize, Read and Close pass it
// straight back. The Qolma calls whose result is tested here report success as zero.
uint32_t
TibInit(ThirdPartyUtilState *state)
{
   uint32_t result = THIRDPARTY_UTIL_NOT_LOADABLE;
   const TibEntryTable *table = TibUtilLoadLibrary("TIB", &result);
   if (table == nullptr) {
      Log("RUVEDOD-THIRDPARTY: Failed to load TIB image library.\n");
      return result;
   }
   state->registryEntry = const_cast<TibEntryTable *>(table);
   state->module = table->module;
   // Copying the table lets ThirdPartyUtilEntry index the state directly, without going through
   // the registry or its lock on each call.
   memcpy(state->entryPoints, table->entryPoints, sizeof table->entryPoints);
   state->loaded = true;
   return THIRDPARTY_UTIL_OK;
}

void
TibExit(ThirdPartyUtilState *state)
{
   // The module belongs to the registry, so it is not freed here: another open image may still be
   // using it. Clearing the pointer afterwards makes a second Exit harmless to the reference
   // count.
   if (state->registryEntry != nullptr) {
      TibUtilReleaseLibrary(static_cast<const TibEntryTable *>(state->registryEntry));
   }
   state->registryEntry = nullptr;
   state->module = nullptr;
   memset(state->entryPoints, 0, sizeof state->entryPoints);
   state->loaded = false;
}

/* A decimal index: digits only, within 32 bits. */
bool
ParseIndex(const char *text, uint32_t *value)
{
   // strtoull would accept leading blanks and a sign, and would turn "-1" into a huge value, so
   // the first character has to be a digit.
   if (*text < '0' || *text > '9') {
      return false;
   }
   errno = 0;
   char *end = nullptr;
   unsigned long long v = strtoull(text, &end, 10);
   // Three separate failures: a number beyond 64 bits sets errno, trailing text such as "12x"
   // leaves end before the terminator, and 4294967296 parses but does not fit in 32 bits. The
   // largest index accepted is 4294967295.
   if (errno != 0 || *end != '\0' || v > UINT32_MAX) {
      return false;
   }
   *value = static_cast<uint32_t>(v);
   return true;
}

/*
 * Cuts "file+pit+disk+partition" (text is changed) into the file and its three indexes.
 */
bool
SplitVolumePath(char *text, uint32_t index[3])
{
   // Working from the right leaves a plus sign in the file name alone: "/img/a+b.tib+0+1+2" yields
   // the indexes 0, 1, 2 and leaves "/img/a+b.tib". On failure the text may already have lost its
   // last parts.
   for (int i = 2; i >= 0; i--) {
      char *plus = strrchr(text, '+');
      if (plus == nullptr || !ParseIndex(plus + 1, &index[i])) {
         return false;
      }
      *plus = '\0';
   }
   return true;
}

/* The identifier of the wanted volume (a new string), or NULL after the line saying why. */
char *
FindVolume(const ThirdPartyUtilState *state, const char *file, const char *password,
           const uint32_t index[3])
{
   QolmaBackupSystemInfo *info = nullptr;
   auto getInfo = ThirdPartyUtilEntry<QolmaGetBackupSystemInfoFn>(state,
                                                                  QOLMA_GET_BACKUP_SYSTEM_INFO);
   if (getInfo(file, password, &info) != 0 || info == nullptr) {
      Log("RUVEDOD-THIRDPARTY: Failed to get TIB image info for %s.\n", file);
      return nullptr;
   }
   char *id = nullptr;
   if (index[0] >= info->numPointsInTime || info->pointsInTime == nullptr) {
      Log("RUVEDOD-THIRDPARTY: PIT index is out of range.\n");
   } else {
      const QolmaPointInTime &pit = info->pointsInTime[index[0]];
      if (index[1] >= pit.numDisks) {
         Log("RUVEDOD-THIRDPARTY: Disk index is out of range.\n");
      } else if (pit.volumes != nullptr) {
         // The ordinal counts just the volumes on the wanted disk. If the volumes lie on disks 0,
         // 1, 1, 0 and the path asks for disk 1, partition 1, the third volume is taken.
         uint32_t ordinal = 0;
         for (uint32_t v = 0; v < pit.numVolumes && id == nullptr; v++) {
            const QolmaVolumeInfo &volume = pit.volumes[v];
            if (volume.diskIndex != index[1]) {
               continue;
            }
            if (ordinal++ == index[2] && volume.id != nullptr) {
               // The identifier is copied because the information block it comes from is freed
               // before the return.
               id = Mem_StrdupOrPanic(volume.id);
            }
         }
      }
   }
   // Both out-of-range cases fall through to here, so the block is freed however the search ended.
   ThirdPartyUtilEntry<QolmaFreeBackupSystemInfoFn>(state, QOLMA_FREE_BACKUP_SYSTEM_INFO)(info);
   return id;
}

/* The directory of the image file as UTF-16 ("." for a bare name). */
char16_t *
DirectoryOf(const char *file)
{
   const char *slash = strrchr(file, '/');
   if (slash == nullptr) {
      return ThirdPartyUtilUtf8ToWide(".", 1);
   }
   // For "/a.tib" the slash is the first character and is itself the directory, so one character
   // is kept; "/img/a.tib" gives the four characters "/img".
   size_t length = slash == file ? 1 : static_cast<size_t>(slash - file);
   return ThirdPartyUtilUtf8ToWide(file, length);
}

void *
TibOpen(ThirdPartyUtilState *state, const char16_t *path, const char16_t *password)
{
   char *text = ThirdPartyUtilWideToUtf8(path);
   uint32_t index[3] = {};
   if (text == nullptr || !SplitVolumePath(text, index)) {
      Log("RUVEDOD-THIRDPARTY: Failed to get handle numbers from tvdk.rdonly file.\n");
      Log("RUVEDOD-THIRDPARTY: Failed to find the requested partition in .TIB image %S.\n",
          path);
      ThirdPartyUtilFreeUtf8(text);
      return nullptr;
   }
   /* The file part is canonicalised on its own: the indexes are no path. */
   char *file = text;
   char16_t *wideFile = ThirdPartyUtilUtf8ToWide(text, strlen(text));
   char16_t *canonical = wideFile != nullptr ? ThirdPartyUtilCanonicalizePath(wideFile) : nullptr;
   // A null result means the path needed no change, and file keeps pointing at text. Otherwise the
   // new string replaces text, so the one free at the end covers both cases.
   if (canonical != nullptr) {
      file = ThirdPartyUtilWideToUtf8(canonical);
      ThirdPartyUtilFreeUtf8(text);
      text = file;
   }
   ThirdPartyUtilFreeWide(canonical);
   ThirdPartyUtilFreeWide(wideFile);

   char *utf8Password = password != nullptr ? ThirdPartyUtilWideToUtf8(password) : nullptr;
   void *handle = nullptr;
   char *volumeId = nullptr;
   // A password that was given but could not be converted must not reach the library as null,
   // which would look like no password at all; the lookup is skipped and the open fails.
   if (password == nullptr || utf8Password != nullptr) {
      volumeId = FindVolume(state, file, utf8Password, index);
   }
   if (volumeId == nullptr) {
      Log("RUVEDOD-THIRDPARTY: Failed to find the requested partition in .TIB image %s.\n",
          file);
   } else {
      char16_t *directory = DirectoryOf(file);
      auto openImage = ThirdPartyUtilEntry<QolmaOpenImageFn>(state, QOLMA_OPEN_IMAGE);
      if (directory == nullptr || openImage(directory, volumeId, utf8Password, 0, &handle) != 0) {
         Log("RUVEDOD-THIRDPARTY: Failed to open the .TIB image.\n");
         // Whatever the library stored in handle before failing is dropped, since a non-null
         // pointer would count as an open image.
         handle = nullptr;
      }
      ThirdPartyUtilFreeWide(directory);
      Mem_Free(volumeId);
   }
   ThirdPartyUtilFreeUtf8(utf8Password);
   ThirdPartyUtilFreeUtf8(text);
   return handle;
}

bool
TibClose(ThirdPartyUtilState *state, void *handle)
{
   ThirdPartyUtilEntry<QolmaCloseImageFn>(state, QOLMA_CLOSE_IMAGE)(handle);
   return true;
}

bool
TibGetSize(ThirdPartyUtilState *state, void *handle, ThirdPartySizeInfo *size)
{
   uint64_t bytes = 0;
   int64_t used = 0;
   auto getVolumeSize = ThirdPartyUtilEntry<QolmaGetVolumeSizeFn>(state, QOLMA_GET_VOLUME_SIZE);
   if (getVolumeSize(handle, &bytes, &used) != 0) {
      Log("RUVEDOD-THIRDPARTY: Failed to get volume size from .TIB image file.\n");
      return false;
   }
   // Bytes become whole sectors, rounded down: 1049000 bytes give 2048 sectors and the last 424
   // bytes are not counted. A negative used value is replaced by the full capacity.
   size->capacity = bytes / 512;
   size->usedSectors = used < 0 ? size->capacity : static_cast<uint64_t>(used);
   return true;
}

bool
TibRead(ThirdPartyUtilState *state, void *handle, uint64_t first, uint64_t end, void *buffer)
{
   auto readImage = ThirdPartyUtilEntry<QolmaReadImageFn>(state, QOLMA_READ_IMAGE);
   // The library takes a start and a count, while the caller gives an exclusive end: sectors 8 to
   // 24 become start 8, count 16. The comparison comes first because end - first is unsigned and
   // would wrap to a huge count.
   return end >= first && readImage(handle, buffer, first, end - first) == 0;
}

bool
TibIsValidHandle(void *handle)
{
   return handle != nullptr;
}

} // namespace

// The extern declaration in the shared header gives this table external linkage; a const object at
// namespace scope would otherwise be private to its source file.
const ThirdPartyUtilOps TibUtilOps = {
   .Init = TibInit,
   .Exit = TibExit,
   .BuildImagePath = ThirdPartyUtilBuildImagePath,
   .Open = TibOpen,
   .Close = TibClose,
   .GetSize = TibGetSize,
   .Read = TibRead,
   .IsValidHandle = TibIsValidHandle,
};
