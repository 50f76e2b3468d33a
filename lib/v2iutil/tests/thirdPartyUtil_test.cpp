/*
 * The image-library adapters against the stand-in libraries of tests/fakes, which read raw
 * files: what each adapter hands to its library (paths, password, indexes), what it reads
 * back, and how loading fails. Paths, canonicalisation and the text conversions are checked
 * by table.
 */
#include "v2iutil/thirdPartyUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"
#include "tools/testsupport/fake_image_library.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"
#include "v2iutil/thirdPartyApi.h"
#include "v2iutil/tibRegistry.h"

namespace {

// Copies the converted text into a string and frees the adapter's buffer. A refused conversion
// fails the test here and goes on with an empty string, because building a string from NULL is
// undefined.
std::u16string Wide(const std::string &text)
{
   char16_t *wide = ThirdPartyUtilUtf8ToWide(text.data(), text.size());
   EXPECT_NE(wide, nullptr) << text;
   std::u16string out = wide != nullptr ? wide : u"";
   ThirdPartyUtilFreeWide(wide);
   return out;
}

// A refused conversion comes back as "<invalid>", which keeps it apart from a valid empty text.
std::string Narrow(const char16_t *text)
{
   char *utf8 = ThirdPartyUtilWideToUtf8(text);
   std::string out = utf8 != nullptr ? utf8 : "<invalid>";
   ThirdPartyUtilFreeUtf8(utf8);
   return out;
}

bool Logged(const std::string &text)
{
   return GzaTest::AnyLoggedLineHolds(text);
}

TEST(ThirdPartyUtilTextTest, ConversionsRoundTripAndRefuseBrokenText)
{
   // After the empty text, the samples cover UTF-8 sequences of one, two, three and four bytes.
   for (const char *text : {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80x"}) {
      EXPECT_EQ(Narrow(Wide(text).c_str()), text);
   }
   EXPECT_EQ(Wide("\xF0\x9F\x98\x80").size(), 2u); /* a surrogate pair */
   // A lead byte with nothing after it, an overlong encoding of NUL, and a NUL inside the text.
   // The last needs the explicit length 3, or the string would stop at "a".
   for (const std::string &bad : {std::string("\xC3"), std::string("\xC0\x80"),
                                 std::string("a\0b", 3)}) {
      EXPECT_EQ(ThirdPartyUtilUtf8ToWide(bad.data(), bad.size()), nullptr);
   }
   // A high surrogate followed by the terminator instead of a low surrogate has no UTF-8 form.
   const char16_t lone[] = {u'a', 0xD800, 0};
   EXPECT_EQ(ThirdPartyUtilWideToUtf8(lone), nullptr);
}

TEST(ThirdPartyUtilPathTest, ImagePathsJoinTheDescriptorDirectory)
{
   const struct {
      const ThirdPartyUtilOps *ops;
      const char *text;
      const char *dir;
      // Counted in char16_t with the terminator. "/d/a.spf|/d/b.spi" has 8 + 1 + 8 = 17
      // characters, so 18 is enough and 17 is refused.
      size_t capacity;
      const char *expected; /* NULL: refused */
   } cases[] = {
      {&V2iUtilOps, "image.v2i", "/d/img", 64, "/d/img/image.v2i"},
      {&V2iUtilOps, "/abs/image.v2i", "/d/img", 64, "/abs/image.v2i"},
      {&V2iUtilOps, "image.v2i", "", 64, "image.v2i"},
      {&TibUtilOps, "disk.tib+0+1+2", "/", 64, "/disk.tib+0+1+2"},
      {&TibUtilOps, "a.tib", "/d", 9, "/d/a.tib"},  /* 8 characters and the terminator */
      {&TibUtilOps, "ab.tib", "/d", 10, "/d/ab.tib"},
      {&TibUtilOps, "ab.tib", "/d", 9, nullptr},
      {&V2iUtilOps, "bad\xC3.v2i", "/d", 64, nullptr},
      {&SpfUtilOps, "backup.spf|backup-i001.spi", "/img", 64,
       "/img/backup.spf|/img/backup-i001.spi"},
      {&SpfUtilOps, "backup.spf|/other/i1.spi", "/img", 64, "/img/backup.spf|/other/i1.spi"},
      {&SpfUtilOps, "a.spf|b.spi", "/d", 17, nullptr},
      {&SpfUtilOps, "a.spf|b.spi", "/d", 18, "/d/a.spf|/d/b.spi"},
   };
   for (const auto &c : cases) {
      // Filled with '#' rather than zeros, so the terminator Narrow relies on has to come from
      // BuildImagePath.
      std::vector<char16_t> path(c.capacity, u'#');
      bool built = c.ops->BuildImagePath(c.text, c.dir, path.data(), c.capacity);
      EXPECT_EQ(built, c.expected != nullptr) << c.text << " in " << c.dir;
      if (built && c.expected != nullptr) {
         EXPECT_EQ(Narrow(path.data()), c.expected) << c.text;
      }
   }
}

// None of these paths is created on disk, so the result must come from the text alone. A ".." at
// the root is dropped ("/../a" gives "/a"), while one that climbs out of a relative path stays
// ("a/../../b" gives "../b").
TEST(ThirdPartyUtilPathTest, CanonicalisationIsLexical)
{
   const struct {
      const char *path;
      const char *expected; /* NULL: left as it is */
   } cases[] = {
      {"/a/b/../c", "/a/c"},   {"/a/./b", "/a/b"},   {"/../a", "/a"},
      {"/a/b/..", "/a"},       {"/a//./b", "/a/b"},  {"a/../../b", "../b"},
      {"../a/..", ".."},       {"/a/b", nullptr},    {"/a.b/c", nullptr},
      {"/img/x/../disk.tib+0+1+2", "/img/disk.tib+0+1+2"},
   };
   for (const auto &c : cases) {
      // NULL means that the path needs no change, not that it failed; a caller then goes on with
      // the path it already has.
      char16_t *canonical = ThirdPartyUtilCanonicalizePath(Wide(c.path).c_str());
      if (c.expected == nullptr) {
         EXPECT_EQ(canonical, nullptr) << c.path;
      } else {
         ASSERT_NE(canonical, nullptr) << c.path;
         EXPECT_EQ(Narrow(canonical), c.expected) << c.path;
      }
      // Also reached with NULL, for the paths that were left as they are.
      ThirdPartyUtilFreeWide(canonical);
   }
}

/* Every adapter with its library's file and one entry point of it. */
const struct {
   const ThirdPartyUtilOps *ops;
   const char *library;
   // Each is the last entry of its library's enum in thirdPartyApi.h.
   const char *entryPoint;
} kAdapters[] = {
   {&SpfUtilOps, "libsbimageapi.so", "SBConvertSparseToIncremental"},
   {&V2iUtilOps, "libV2iRuveDod.so", "V2iRuveDod::ReadMbr"},
   {&TibUtilOps, "libacronis_api_vs.so", "QolmaGetVolumeSize"},
};

// Must be set before DlsymWithoutOne is installed, since strcmp may not be given NULL.
const char *gMissingEntryPoint = nullptr;

void *DlsymWithoutOne(void *handle, const char *symbol)
{
   if (strcmp(symbol, gMissingEntryPoint) == 0) {
      return nullptr;
   }
   // Other symbols go to the standard dlsym, so exactly one entry point is missing and the rest of
   // the library resolves as usual.
   return Platform_SyscallStandard<PlatformDlsymFn>("dlsym")(handle, symbol);
}

void *DlopenNothing(const char *, int)
{
   return nullptr;
}

// Takes each adapter through a good load, a load with one entry point missing and a load without a
// library. The replaced system calls are put back before the next step, because a replacement left
// in place would spoil the following adapter's load.
TEST(ThirdPartyUtilInitTest, LoadsEachLibraryOrSaysWhyNot)
{
   for (const auto &a : kAdapters) {
      GzaTest::FakeImageLibrary fake(a.library);
      ASSERT_EQ(fake.Problem(), "");
      ThirdPartyUtilState state = {};
      ASSERT_EQ(a.ops->Init(&state), THIRDPARTY_UTIL_OK) << a.library;
      EXPECT_TRUE(state.loaded);
      a.ops->Exit(&state);
      EXPECT_FALSE(state.loaded);
      // Checked for every adapter: the TIB one must have given its registry entry back, and the
      // other two must not have made one.
      EXPECT_EQ(TibUtilRegisteredCount(), 0u);

      /* One entry point missing: the library is unloaded again. */
      gMissingEntryPoint = a.entryPoint;
      ASSERT_TRUE(Platform_SyscallReplace("dlsym", DlsymWithoutOne));
      Platform_SyscallLogStart();
      // Cleared so that the loaded flag checked below can only come from this Init.
      state = {};
      EXPECT_EQ(a.ops->Init(&state), THIRDPARTY_UTIL_ENTRY_MISSING) << a.library;
      Platform_SyscallLogStop();
      Platform_SyscallRestore("dlsym");
      std::vector<std::string> calls = Platform_SyscallLog();
      ASSERT_FALSE(calls.empty());
      // rfind with position 0 asks whether the text starts with "dlclose". Being the last logged
      // call, it shows that the library was let go after the failed lookup.
      EXPECT_EQ(calls.back().rfind("dlclose", 0), 0u) << a.library;
      EXPECT_FALSE(state.loaded);
      EXPECT_EQ(TibUtilRegisteredCount(), 0u);

      /* No library at all. */
      ASSERT_TRUE(Platform_SyscallReplace("dlopen", DlopenNothing));
      GzaTest::StartLogRecording();
      state = {};
      EXPECT_EQ(a.ops->Init(&state), THIRDPARTY_UTIL_NOT_LOADABLE) << a.library;
      GzaTest::StopLogRecording();
      Platform_SyscallRestore("dlopen");
      // Compares two truth values: the line must appear for the TIB adapter and must be absent for
      // the other two.
      EXPECT_EQ(Logged("RUVEDOD-THIRDPARTY: Failed to load TIB image library.\n"),
                a.ops == &TibUtilOps);
   }
}

/* An adapter initialised over its stand-in, with a scratch directory for images. */
class AdapterTest : public ::testing::Test {
protected:
   // Call it inside ASSERT_NO_FATAL_FAILURE: an ASSERT that fails in here leaves only this helper,
   // and the test body would otherwise run on with an adapter that is not initialised.
   void Start(const ThirdPartyUtilOps *ops, const char *library)
   {
      // Set before the first check that can fail, so TearDown calls Exit even after a failed Init;
      // mState is zeroed from the start for that case.
      mOps = ops;
      mFake = std::make_unique<GzaTest::FakeImageLibrary>(library);
      ASSERT_EQ(mFake->Problem(), "");
      // Clears the record, so the open and close counts a test compares start at 0.
      mFake->Reset();
      ASSERT_EQ(mOps->Init(&mState), THIRDPARTY_UTIL_OK);
   }
   // Runs before the members are destroyed, so Exit still finds mFake in place.
   void TearDown() override
   {
      if (mOps != nullptr) {
         mOps->Exit(&mState);
      }
   }
   // Reads the sectors from first up to but not including end: 3 to 40 is 37 sectors, 18944 bytes.
   // The buffer is returned after a failure too, so look at *ok before its contents.
   std::vector<uint8_t> Read(void *handle, uint64_t first, uint64_t end, bool *ok)
   {
      std::vector<uint8_t> buffer((end - first) * 512);
      *ok = mOps->Read(&mState, handle, first, end, buffer.data());
      return buffer;
   }
   // Takes the same half-open sector range as Read, so both can be called with equal numbers and
   // compared.
   static std::vector<uint8_t> Slice(const std::vector<uint8_t> &data, uint64_t first,
                                     uint64_t end)
   {
      return {data.begin() + static_cast<long>(first * 512),
              data.begin() + static_cast<long>(end * 512)};
   }

   GzaTest::ScratchDir mDir{"gza-v2iutil"};
   const ThirdPartyUtilOps *mOps = nullptr;
   ThirdPartyUtilState mState = {};
   std::unique_ptr<GzaTest::FakeImageLibrary> mFake;
};

TEST_F(AdapterTest, ShadowProtectOpensTheListAndSizesTheFirstFile)
{
   ASSERT_NO_FATAL_FAILURE(Start(&SpfUtilOps, "libsbimageapi.so"));
   std::vector<uint8_t> full = GzaTest::WriteRawImage(mDir.File("backup.spf"), 64, 1);
   // The sizes differ (64 and 8 sectors) so that the capacity below shows which file was measured.
   GzaTest::WriteRawImage(mDir.File("backup-i001.spi"), 8, 2);
   // The "x/.." in the first path must be gone when the library sees the list, and the '|' must
   // survive.
   std::u16string paths = Wide(mDir.File("x/../backup.spf") + "|" + mDir.File("backup-i001.spi"));

   void *handle = mOps->Open(&mState, paths.c_str(), u"pw");
   ASSERT_TRUE(mOps->IsValidHandle(handle));
   EXPECT_EQ(mFake->LastPath(), mDir.File("backup.spf") + "|" + mDir.File("backup-i001.spi"));
   EXPECT_EQ(mFake->LastPassword(), "pw");
   ThirdPartySizeInfo size = {};
   ASSERT_TRUE(mOps->GetSize(&mState, handle, &size));
   EXPECT_EQ(size.capacity, 64u);
   EXPECT_EQ(size.usedSectors, 64u);

   bool ok = false;
   EXPECT_EQ(Read(handle, 3, 40, &ok), Slice(full, 3, 40));
   EXPECT_TRUE(ok);
   Read(handle, 60, 65, &ok); /* a short read */
   EXPECT_FALSE(ok);
   mFake->FailReads(1, 5);
   Read(handle, 0, 1, &ok);
   EXPECT_FALSE(ok);
   EXPECT_TRUE(mOps->Close(&mState, handle));
   EXPECT_EQ(mFake->Closes(), 1);

   EXPECT_FALSE(mOps->IsValidHandle(mOps->Open(&mState, Wide(mDir.File("none.spf")).c_str(),
                                                nullptr)));
}

TEST_F(AdapterTest, V2iReadsAndReopensOnceWithTheKeptPassword)
{
   ASSERT_NO_FATAL_FAILURE(Start(&V2iUtilOps, "libV2iRuveDod.so"));
   std::vector<uint8_t> data = GzaTest::WriteRawImage(mDir.File("image.v2i"), 32, 3);
   // Recording runs from before the open until after the close, so the password check at the end
   // covers the reopens as well.
   GzaTest::StartLogRecording();
   void *handle = mOps->Open(&mState, Wide(mDir.File("image.v2i")).c_str(), u"secret");
   ASSERT_TRUE(mOps->IsValidHandle(handle));
   EXPECT_EQ(mFake->LastPassword(), "secret");
   EXPECT_TRUE(Logged("Opened V2I image " + mDir.File("image.v2i") + " - handle 100\n"));
   ThirdPartySizeInfo size = {};
   ASSERT_TRUE(mOps->GetSize(&mState, handle, &size));
   EXPECT_EQ(size.capacity, 32u);
   // The 16384 bytes give 16384 / 512 = 32 in the record's first word and 16384 / 1024 = 16 in its
   // second. Two different values show that the words are not swapped.
   EXPECT_EQ(size.usedSectors, 16u);

   /* The library lost the image (6): reopened with the same path and password, read again. */
   mFake->FailReads(1, kV2iResultReopen);
   bool ok = false;
   EXPECT_EQ(Read(handle, 4, 12, &ok), Slice(data, 4, 12));
   EXPECT_TRUE(ok);
   // The first open and one reopen. The library's handle is now 0x101, while the caller goes on
   // using the handle it was given.
   EXPECT_EQ(mFake->Opens(), 2);
   EXPECT_EQ(mFake->LastPath(), mDir.File("image.v2i"));
   EXPECT_EQ(mFake->LastPassword(), "secret");
   EXPECT_TRUE(Logged("Reopening file: " + mDir.File("image.v2i") + "\n"));

   /* Any other failure is not retried. */
   mFake->FailReads(1, 2);
   Read(handle, 0, 1, &ok);
   EXPECT_FALSE(ok);
   // Still 2: code 2 is not kV2iResultReopen, so the failure goes straight to the caller.
   EXPECT_EQ(mFake->Opens(), 2);
   EXPECT_TRUE(Logged("V2IRuveDod failed to read from 101 file: fake read failure\n"));

   /* Lost again right after the reopen: one reopen per read only. */
   mFake->FailReads(2, kV2iResultReopen);
   Read(handle, 0, 1, &ok);
   EXPECT_FALSE(ok);
   EXPECT_EQ(mFake->Opens(), 3);
   EXPECT_TRUE(Logged("V2IRuveDod failed to re-read from 102 file: fake read failure\n"));

   EXPECT_TRUE(mOps->Close(&mState, handle));
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("Closing V2I image 102\n"));
   // Close still succeeds for the caller, although the library's own call answers 0.
   EXPECT_TRUE(Logged("Calling V2IClose image 102, result 0\n")); /* the library had lost it */
   // The path and password kept for reopening must not outlast the image.
   EXPECT_EQ(mState.reopenPath, nullptr);
   EXPECT_EQ(mState.reopenPassword, nullptr);
   for (const std::string &line : GzaTest::LoggedLines()) {
      EXPECT_EQ(line.find("secret"), std::string::npos) << line;
   }
}

TEST_F(AdapterTest, TibOpensTheVolumeItsIndexesName)
{
   ASSERT_NO_FATAL_FAILURE(Start(&TibUtilOps, "libacronis_api_vs.so"));
   // This file only has to exist for the library to describe the image; the sectors are read from
   // the .raw files.
   GzaTest::WriteRawImage(mDir.File("disk.tib"), 1, 0);
   std::vector<uint8_t> part2 = GzaTest::WriteRawImage(mDir.File("pit0-disk1-part2.raw"), 24, 4);
   std::vector<uint8_t> pit1 = GzaTest::WriteRawImage(mDir.File("pit1-disk0-part0.raw"), 8, 5);

   // The suffix names point in time 0, disk 1, partition 2, and the partition is counted among
   // that disk's volumes. In the interleaved list it is entry 3; using 2 as a plain list index
   // would give pit0-disk1-part1, which has no raw file here.
   void *handle = mOps->Open(&mState, Wide(mDir.File("sub/../disk.tib+0+1+2")).c_str(), u"pw");
   ASSERT_TRUE(mOps->IsValidHandle(handle));
   EXPECT_EQ(mFake->LastPath(), mDir.File("disk.tib"));
   EXPECT_EQ(mFake->LastPassword(), "pw");
   ThirdPartySizeInfo size = {};
   ASSERT_TRUE(mOps->GetSize(&mState, handle, &size));
   EXPECT_EQ(size.capacity, 24u);
   EXPECT_EQ(size.usedSectors, 24u); /* the library did not know: the capacity */
   bool ok = false;
   EXPECT_EQ(Read(handle, 2, 24, &ok), Slice(part2, 2, 24));
   EXPECT_TRUE(ok);
   EXPECT_TRUE(mOps->Close(&mState, handle));

   // Point in time 1, disk 0, partition 0 is entry 1 of its list, behind a volume of disk 1.
   handle = mOps->Open(&mState, Wide(mDir.File("disk.tib+1+0+0")).c_str(), nullptr);
   ASSERT_TRUE(mOps->IsValidHandle(handle));
   EXPECT_EQ(Read(handle, 0, 8, &ok), Slice(pit1, 0, 8));
   EXPECT_TRUE(ok);
   mFake->FailReads(1, 1);
   Read(handle, 0, 1, &ok);
   EXPECT_FALSE(ok);
   EXPECT_TRUE(mOps->Close(&mState, handle));

   const struct {
      const char *name;
      const char *line;
      // False for the last row alone: there the partition is found in the list and it is the open
      // that fails.
      bool partitionLine; /* "Failed to find the requested partition" too */
   } failures[] = {
      {"disk.tib+0+1", "Failed to get handle numbers from tvdk.rdonly file.\n", true},
      {"disk.tib+0+1+x", "Failed to get handle numbers from tvdk.rdonly file.\n", true},
      {"disk.tib+2+0+0", "PIT index is out of range.\n", true},
      {"disk.tib+0+2+0", "Disk index is out of range.\n", true},
      {"disk.tib+0+1+3", "Failed to find the requested partition", true},
      {"none.tib+0+0+0", "Failed to get TIB image info for ", true},
      {"disk.tib+0+0+0", "Failed to open the .TIB image.\n", false}, /* no raw file */
   };
   // The out-of-range rows use the first bad value: there are two points in time, two disks, and
   // three partitions on disk 1, so 2, 2 and 3 are refused.
   for (const auto &f : failures) {
      GzaTest::StartLogRecording();
      EXPECT_FALSE(mOps->IsValidHandle(mOps->Open(&mState, Wide(mDir.File(f.name)).c_str(),
                                                  nullptr)))
         << f.name;
      GzaTest::StopLogRecording();
      EXPECT_TRUE(Logged(std::string("RUVEDOD-THIRDPARTY: ") + f.line)) << f.name;
      // Tested for equality, so the line must also be absent where the row says so.
      EXPECT_EQ(Logged("RUVEDOD-THIRDPARTY: Failed to find the requested partition in .TIB "
                       "image "),
                f.partitionLine)
         << f.name;
   }
}

TEST(TibRegistryTest, OneLoadSharedUntilTheLastRelease)
{
   GzaTest::FakeImageLibrary fake("libacronis_api_vs.so");
   ASSERT_EQ(fake.Problem(), "");
   // Started before the first Init, so the counts at the end take in each load and unload of the
   // test.
   Platform_SyscallLogStart();
   ThirdPartyUtilState first = {};
   ThirdPartyUtilState second = {};
   ASSERT_EQ(TibUtilOps.Init(&first), THIRDPARTY_UTIL_OK);
   ASSERT_EQ(TibUtilOps.Init(&second), THIRDPARTY_UTIL_OK);
   EXPECT_EQ(TibUtilRegisteredCount(), 1u);
   EXPECT_EQ(first.registryEntry, second.registryEntry);
   uint32_t result = 0;
   // A lookup by name must find the entry both states share. The release below pairs with it; the
   // two states then hold the entry, so the first Exit leaves the count at 1 and the second brings
   // it to 0.
   const TibEntryTable *byName = TibUtilLoadLibrary("tib", &result);
   EXPECT_EQ(byName, first.registryEntry);
   TibUtilReleaseLibrary(byName);
   // An unknown name must be refused without trying to open a library, since a dlopen made here
   // would raise the count checked below.
   EXPECT_EQ(TibUtilLoadLibrary("TIBX", &result), nullptr);
   EXPECT_EQ(result, static_cast<uint32_t>(THIRDPARTY_UTIL_NOT_LOADABLE));

   TibUtilOps.Exit(&first);
   EXPECT_EQ(TibUtilRegisteredCount(), 1u);
   TibUtilOps.Exit(&second);
   EXPECT_EQ(TibUtilRegisteredCount(), 0u);
   Platform_SyscallLogStop();
   std::vector<std::string> calls = Platform_SyscallLog();
   // Two Init calls and the lookup by name must share a single dlopen.
   EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                           [](const std::string &c) { return c.rfind("dlopen ", 0) == 0; }),
             1);
   // Likewise a single dlclose, although the entry was released three times.
   EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                           [](const std::string &c) { return c.rfind("dlclose ", 0) == 0; }),
             1);
}

} // namespace
