/*
 * Stand-in for the TIB image library's Qolma interface. Every image has the same layout: two
 * points in time, each with two disks; disk 0 holds one volume and disk 1 three, listed
 * interleaved with disk 0's. A volume's data are the raw file "<id>.raw" in the image's
 * directory, its id "pit<P>-disk<D>-part<N>".
 */
#include "fakeImage.h"

#include <string>

#include "v2iutil/thirdPartyApi.h"

namespace {

struct FakeTibImage {
   std::string file;
};

const QolmaDiskInfo kDisks[2] = {{1 << 20}, {4 << 20}};
const QolmaVolumeInfo kVolumes[2][4] = {
   {{1, "pit0-disk1-part0"}, {0, "pit0-disk0-part0"}, {1, "pit0-disk1-part1"},
    {1, "pit0-disk1-part2"}},
   {{1, "pit1-disk1-part0"}, {0, "pit1-disk0-part0"}, {1, "pit1-disk1-part1"},
    {1, "pit1-disk1-part2"}},
};
const QolmaPointInTime kPointsInTime[2] = {
   {2, kDisks, 4, kVolumes[0]},
   {2, kDisks, 4, kVolumes[1]},
};
QolmaBackupSystemInfo gInfo = {2, kPointsInTime};

} // namespace

FAKE_EXPORT int32_t QolmaGetBackupSystemInfo(const char *file, const char *password,
                                             QolmaBackupSystemInfo **info)
{
   FakeImage().lastPath = file;
   FakeImage().lastPassword = password != nullptr ? password : "";
   if (FakeFileSize(file) < 0) {
      return -1;
   }
   *info = &gInfo;
   return 0;
}

FAKE_EXPORT void QolmaFreeBackupSystemInfo(QolmaBackupSystemInfo *)
{
}

FAKE_EXPORT int32_t QolmaOpenImage(const char16_t *directory, const char *volumeId,
                                   const char *, uint32_t, void **handle)
{
   FakeImage().opens++;
   std::string file = FakeNarrow(directory) + "/" + volumeId + ".raw";
   if (FakeFileSize(file) < 0) {
      return -1;
   }
   *handle = new FakeTibImage{file};
   return 0;
}

FAKE_EXPORT int32_t QolmaReadImage(void *handle, void *buffer, uint64_t first, uint64_t count)
{
   if (FakeTakeFailure()) {
      return static_cast<int32_t>(FakeImage().failCode);
   }
   const auto *image = static_cast<const FakeTibImage *>(handle);
   return FakeReadFile(image->file, first * 512, buffer, count * 512) ? 0 : -1;
}

FAKE_EXPORT int32_t QolmaCloseImage(void *handle)
{
   FakeImage().closes++;
   delete static_cast<FakeTibImage *>(handle);
   return 0;
}

FAKE_EXPORT int32_t QolmaGetVolumeSize(void *handle, uint64_t *bytes, int64_t *used)
{
   *bytes = static_cast<uint64_t>(FakeFileSize(static_cast<const FakeTibImage *>(handle)->file));
   *used = -1; /* unknown: the adapter takes the capacity */
   return 0;
}

#define FAKE_UNUSED(name) \
   FAKE_EXPORT int32_t name(void) { return -1; }
FAKE_UNUSED(QolmaIsFormatSupported)
FAKE_UNUSED(QolmaWriteImage)
FAKE_UNUSED(QolmaReadWriteIOV)
FAKE_UNUSED(QolmaError2String)
FAKE_UNUSED(QolmaFreeResultStr)
FAKE_UNUSED(QolmaGetSupportedFormats)
FAKE_UNUSED(QolmaFreeSupportedFormats)
FAKE_UNUSED(QolmaGetAPIVersion)
FAKE_UNUSED(QolmaGetLibraryVersion)
FAKE_UNUSED(QolmaGetLibraryCapabilities)
