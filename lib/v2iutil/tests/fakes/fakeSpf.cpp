/*
 * Stand-in for the ShadowProtect image library: an image list "full|incremental|..." reads as
 * its first file, byte-addressed. The entry points the adapter only requires are there and do
 * nothing.
 */
#include "fakeImage.h"

#include <string>

#include "v2iutil/thirdPartyApi.h"

namespace {

struct FakeSpfImage {
   std::string file;
};

} // namespace

// Records the call before looking at the file, so a failed open still counts in opens and shows
// its path.
FAKE_EXPORT uint32_t SBImageFilesOpen(const char16_t *paths, const char16_t *password,
                                      uint32_t, void **handle)
{
   FakeImage().lastPath = FakeNarrow(paths);
   FakeImage().lastPassword = FakeNarrow(password);
   FakeImage().opens++;
   // Without a '|' find gives npos and substr keeps the whole text; "/d/a.spf|/d/b.spi" gives
   // "/d/a.spf".
   std::string first = FakeImage().lastPath.substr(0, FakeImage().lastPath.find('|'));
   if (FakeFileSize(first) < 0) {
      return 2;
   }
   *handle = new FakeSpfImage{first};
   return 0;
}

FAKE_EXPORT uint32_t SBImageFilesClose(void *handle, uint32_t, uint32_t, uint32_t)
{
   FakeImage().closes++;
   delete static_cast<FakeSpfImage *>(handle);
   return 0;
}

FAKE_EXPORT uint32_t SBImageFilesRead(void *handle, uint64_t offset, void *buffer,
                                      uint64_t length, uint64_t *bytesRead)
{
   // A planned failure returns before *bytesRead is written, so the caller must look at the result
   // first.
   if (FakeTakeFailure()) {
      return FakeImage().failCode;
   }
   // A shortfall still answers 0, the success result; a *bytesRead of 0 is the sign of it, so the
   // adapter has to compare the count with what it asked for.
   const auto *image = static_cast<const FakeSpfImage *>(handle);
   *bytesRead = FakeReadFile(image->file, offset, buffer, length) ? length : 0;
   return 0;
}

FAKE_EXPORT uint32_t SBImageFileGetInfo(const char16_t *file, SBImageFileInfo *info)
{
   int64_t size = FakeFileSize(FakeNarrow(file));
   if (size < 0) {
      return 2;
   }
   info->imageBytes = static_cast<uint64_t>(size);
   info->sectorSize = 512;
   return 0;
}

// Nonzero means failure in this interface, so an unexpected call of one of these does not pass for
// success.
#define FAKE_UNUSED(name) \
   FAKE_EXPORT uint32_t name(void) { return 1; }
FAKE_UNUSED(SBImageFilesWrite)
FAKE_UNUSED(SBImageFileTestPassword)
FAKE_UNUSED(SBSparseFileOpen)
FAKE_UNUSED(SBSparseFileClose)
FAKE_UNUSED(SBSparseFileRead)
FAKE_UNUSED(SBSparseFileWrite)
FAKE_UNUSED(SBSparseFileGetNumDataBytes)
FAKE_UNUSED(SBRunTests)
FAKE_UNUSED(SBConvertSparseToIncremental)
