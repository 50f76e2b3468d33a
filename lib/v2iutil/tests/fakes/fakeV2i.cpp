/*
 * Stand-in for the V2I image library: an image is a raw file, named by a 32-bit handle.
 * The entry points are defined here as V2iRuveDod_<Name>; the build renames them to the
 * library's "V2iRuveDod::<Name>" symbols, which no C++ declaration can spell.
 * A read made to fail leaves its code for GetLastResult; code 6 also drops the handle, as the
 * library does when it loses an image, so only a reopened handle reads again.
 */
#include "fakeImage.h"

#include <cstring>
#include <map>
#include <string>

#include "v2iutil/thirdPartyApi.h"

namespace {

std::map<uint32_t, std::string> &Images()
{
   static std::map<uint32_t, std::string> images;
   return images;
}

uint32_t gLastResult = 0;

} // namespace

FAKE_EXPORT uint32_t V2iRuveDod_OpenImage(const char16_t *path, const char16_t *password)
{
   FakeImage().lastPath = FakeNarrow(path);
   FakeImage().lastPassword = FakeNarrow(password);
   FakeImage().opens++;
   if (FakeFileSize(FakeImage().lastPath) < 0) {
      return 0;
   }
   uint32_t handle = FakeImage().nextHandle++;
   Images()[handle] = FakeImage().lastPath;
   return handle;
}

FAKE_EXPORT uint32_t V2iRuveDod_CloseImage(uint32_t handle)
{
   FakeImage().closes++;
   return Images().erase(handle) == 1 ? 1 : 0;
}

FAKE_EXPORT uint32_t V2iRuveDod_GetImageProperties(uint32_t handle, void *record)
{
   auto it = Images().find(handle);
   if (it == Images().end()) {
      return 0;
   }
   uint64_t words[2] = {static_cast<uint64_t>(FakeFileSize(it->second)) / 512,
                        static_cast<uint64_t>(FakeFileSize(it->second)) / 1024};
   memset(record, 0xA5, kV2iPropertyRecordSize);
   memcpy(record, words, sizeof words);
   return 1;
}

FAKE_EXPORT uint32_t V2iRuveDod_ReadSectors(uint32_t handle, void *buffer, uint64_t first,
                                            uint64_t end)
{
   if (FakeTakeFailure()) {
      gLastResult = FakeImage().failCode;
      if (gLastResult == kV2iResultReopen) {
         Images().erase(handle);
      }
      return 0;
   }
   auto it = Images().find(handle);
   if (it == Images().end() || end < first ||
       !FakeReadFile(it->second, first * 512, buffer, (end - first) * 512)) {
      gLastResult = 2;
      return 0;
   }
   return 1;
}

FAKE_EXPORT uint32_t V2iRuveDod_GetLastResult(char16_t *text, uint32_t capacity)
{
   const char16_t message[] = u"fake read failure";
   uint32_t n = 0;
   for (; n + 1 < capacity && message[n] != 0; n++) {
      text[n] = message[n];
   }
   text[n] = 0;
   return gLastResult;
}

FAKE_EXPORT uint32_t V2iRuveDod_GetActiveStateList(void)
{
   return 0;
}

FAKE_EXPORT uint32_t V2iRuveDod_ReadMbr(void)
{
   return 0;
}
