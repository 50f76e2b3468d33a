/*
 * The "v2i" extent over the stand-in image libraries of lib/v2iutil/tests/fakes, which read
 * raw files and are found on the test's LD_LIBRARY_PATH: the adapter each extension selects,
 * the password handling, the reads, information and space, and every failure's detail; then
 * one disk of such an extent through the handle, with the password from a credential ring.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "platform/platformSyscall.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/base/thirdPartyError.h"
#include "support/ioDone.h"
#include "tools/testsupport/fake_image_library.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::IODone;
using RuveDodTest::RecordIODone;

constexpr uint32_t kRead = RUVEDOD_OPEN_RDONLY;

// Packs the detail into the error, so that a comparison checks both the RUVEDOD_THIRDPARTY code
// and the precise cause.
RuveDodError ThirdParty(uint32_t detail)
{
   return RuveDod_MakeError(RUVEDOD_THIRDPARTY, detail);
}

bool Logged(const std::string &text)
{
   return GzaTest::AnyLoggedLineHolds(text);
}

// This also passes when nothing was recorded, so the tests pair it with a Logged check for a line
// that must be there.
void NoLineHolds(const std::string &secret)
{
   for (const std::string &line : GzaTest::LoggedLines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
   }
}

void *DlopenNothing(const char *, int)
{
   return nullptr;
}

void *DlsymWithoutReadMbr(void *handle, const char *symbol)
{
   if (strcmp(symbol, "V2iRuveDod::ReadMbr") == 0) {
      return nullptr;
   }
   // The standard function is asked for explicitly, because the replaced entry would lead back
   // here. All other symbols resolve, so loading gets as far as the one that is hidden.
   return Platform_SyscallStandard<PlatformDlsymFn>("dlsym")(handle, symbol);
}

class ThirdPartyExtentTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
      for (auto *fake : {&mSpf, &mV2i, &mTib}) {
         ASSERT_EQ(fake->Problem(), "");
         fake->Reset();
      }
   }
   void TearDown() override
   {
      // Restoring here as well covers a test that stops at a failed ASSERT between replacing a
      // system call and restoring it; the replacement would otherwise stay for the next test.
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }

   /* Opens the extent from a file text (changed in place, as the descriptor's own is). */
   RuveDodError Open(std::string &text, Extent **extent, uint32_t flags = kRead)
   {
      // Access is read-only whatever the flags are, so a refused write open is due to the flags
      // alone.
      ExtentOpenParams params = {flags, EXTENT_ACCESS_RDONLY, 0, 0, 0};
      return ThirdPartyExtentInterface.Open(&params, text.data(), mDir.Path().c_str(), 16,
                                            nullptr, extent);
   }
   RuveDodError OpenText(const std::string &text, Extent **extent, uint32_t flags = kRead)
   {
      // The copy takes the zeroing of the password and is gone on return, so the extent must have
      // taken what it needs from the text by then.
      std::string copy = text;
      return Open(copy, extent, flags);
   }
   /* Reads [first, first + sectors) in a vector of entries of `pieces` sectors each. */
   RuveDodError Read(Extent *extent, uint64_t first, uint64_t sectors, uint64_t pieces,
                     std::vector<uint8_t> *out)
   {
      out->assign(sectors * 512, 0);
      // Rounds up, so the last entry may be short: 23 sectors in pieces of 4 make 6 entries, the
      // last one of 3 sectors.
      uint32_t count = static_cast<uint32_t>((sectors + pieces - 1) / pieces);
      IOVector *iov = IOV_Alloc(count);
      for (uint32_t i = 0; i < count; i++) {
         uint64_t n = std::min(pieces, sectors - i * pieces);
         iov->entries[i] = {out->data() + i * pieces * 512, n * 512};
      }
      iov->startSector = first;
      iov->numSectors = sectors;
      iov->numBytes = sectors * 512;
      iov->read = 1;
      IODone done;
      RuveDodIOCompletion completion = {iov->numBytes, RUVEDOD_SUCCESS, RecordIODone, &done,
                                        0, 0, 0};
      // Even a failing read returns RUVEDOD_ASYNC here and delivers its error through the
      // completion. The completion has to run before DoRWv returns, because it lives on this stack
      // and no WaitForIO follows.
      EXPECT_EQ(extent->ops->DoRWv(extent, nullptr, iov, &completion, 0), RUVEDOD_ASYNC);
      IOV_Free(iov);
      EXPECT_EQ(done.calls, 1);
      return done.error;
   }
   static std::vector<uint8_t> Slice(const std::vector<uint8_t> &data, uint64_t first,
                                     uint64_t sectors)
   {
      // The range must lie inside data: first 5 and 23 sectors select bytes 2560 up to, but not
      // including, 14336.
      return {data.begin() + static_cast<long>(first * 512),
              data.begin() + static_cast<long>((first + sectors) * 512)};
   }

   GzaTest::ScratchDir mDir{"ruvedod-v2i"};
   GzaTest::FakeImageLibrary mSpf{"libsbimageapi.so"};
   GzaTest::FakeImageLibrary mV2i{"libV2iRuveDod.so"};
   GzaTest::FakeImageLibrary mTib{"libacronis_api_vs.so"};
};

TEST_F(ThirdPartyExtentTest, V2iImageOpensWithThePasswordThatTheTextThenNoLongerHolds)
{
   const std::vector<uint8_t> data = GzaTest::WriteRawImage(mDir.File("image.v2i"), 40, 1);
   std::string text = "\"image.v2i\"\nsecret";
   GzaTest::StartLogRecording();
   Extent *extent = nullptr;
   ASSERT_EQ(Open(text, &extent), RUVEDOD_SUCCESS);
   EXPECT_EQ(mV2i.LastPath(), mDir.File("image.v2i"));
   EXPECT_EQ(mV2i.LastPassword(), "secret");
   // The length is given because a plain literal would end at its first zero byte: 11 characters
   // of quoted name, the newline and 6 zeros make 18.
   EXPECT_EQ(text, std::string("\"image.v2i\"\n\0\0\0\0\0\0", 18));

   std::vector<uint8_t> back;
   EXPECT_EQ(Read(extent, 0, 40, 40, &back), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, data);
   /* Entries of several sectors: each read where the one before ended. */
   EXPECT_EQ(Read(extent, 5, 23, 4, &back), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, Slice(data, 5, 23));
   /* The image lost and reopened with the kept password: the read still succeeds. */
   mV2i.FailReads(1, 6);
   EXPECT_EQ(Read(extent, 8, 8, 8, &back), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, Slice(data, 8, 8));
   // The first open and the one after the lost read make two. The text was zeroed long before, so
   // the password of the second open comes from the extent's own copy.
   EXPECT_EQ(mV2i.Opens(), 2);
   EXPECT_EQ(mV2i.LastPassword(), "secret");
   /* A failure stops the vector at its first failing entry. */
   mV2i.FailReads(1, 2);
   // The injected failure with 6 above was overcome by opening the image again, while this one
   // with 2 is passed on to the caller.
   EXPECT_EQ(Read(extent, 0, 8, 4, &back), ThirdParty(V2I_V2ILIB));
   // Sectors 38 and 39 exist but 40 and 41 do not, and all four form one entry, which fails as a
   // whole.
   EXPECT_EQ(Read(extent, 38, 4, 4, &back), ThirdParty(V2I_V2ILIB)); /* past the image */

   ExtentInfo *info = nullptr;
   ASSERT_EQ(extent->ops->GetInfo(extent, &info), RUVEDOD_SUCCESS);
   EXPECT_STREQ(info->fileName, mDir.File("image.v2i").c_str());
   EXPECT_EQ(info->numSectors, 40u);
   EXPECT_EQ(info->extentType, static_cast<uint32_t>(EXTENT_TYPE_THIRDPARTY));
   EXPECT_NE(info->objParams, nullptr);
   ExtentFreeInfo(info);
   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(extent->ops->GetSpaceUsed(extent, &used), RUVEDOD_SUCCESS);
   EXPECT_STREQ(used->fileName, mDir.File("image.v2i").c_str());
   // Half of the image's 40 sectors, so the used space cannot be mistaken for the capacity.
   EXPECT_EQ(used->bytesUsed, 20u * 512); /* the library's used sectors */
   // The name is a separate allocation reached only through the record, so it goes first.
   Mem_Free(used->fileName);
   Mem_Free(used);
   // Nothing is outstanding, since each read completed inside DoRWv.
   EXPECT_FALSE(extent->ops->WaitForIO(extent));

   EXPECT_EQ(extent->ops->Close(extent), RUVEDOD_SUCCESS);
   GzaTest::StopLogRecording();
   // One close in all is expected, although the image was opened again after the lost read.
   EXPECT_EQ(mV2i.Closes(), 1);
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: ThirdParty extent closed.\n"));
   NoLineHolds("secret");
}

TEST_F(ThirdPartyExtentTest, TheExtensionChoosesTheLibrary)
{
   // The two files differ in length, 48 and 8 sectors, so the size reported below shows which of
   // them it came from.
   const std::vector<uint8_t> full = GzaTest::WriteRawImage(mDir.File("backup.spf"), 48, 2);
   GzaTest::WriteRawImage(mDir.File("backup-i001.spi"), 8, 3);
   for (const char *name : {"x.sv2i", "x.iv2i", "single.spi", "x.spf"}) {
      GzaTest::WriteRawImage(mDir.File(name), 4, 4);
   }
   GzaTest::WriteRawImage(mDir.File("disk.tib"), 1, 0);
   // The sectors read for partition 2 come from this file, whose name carries the three numbers of
   // the extent text; disk.tib itself holds a single sector.
   const std::vector<uint8_t> volume = GzaTest::WriteRawImage(mDir.File("pit0-disk1-part2.raw"), 16, 5);

   /* An image with its incremental file: two absolute paths, the size from the first. */
   Extent *extent = nullptr;
   ASSERT_EQ(OpenText("\"backup.spf|backup-i001.spi\"", &extent), RUVEDOD_SUCCESS);
   // Each name is made absolute by itself, and the bar between them is kept.
   EXPECT_EQ(mSpf.LastPath(), mDir.File("backup.spf") + "|" + mDir.File("backup-i001.spi"));
   EXPECT_EQ(mSpf.LastPassword(), "");
   ExtentInfo *info = nullptr;
   ASSERT_EQ(extent->ops->GetInfo(extent, &info), RUVEDOD_SUCCESS);
   EXPECT_EQ(info->numSectors, 48u);
   ExtentFreeInfo(info);
   std::vector<uint8_t> back;
   EXPECT_EQ(Read(extent, 0, 48, 16, &back), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, full);
   EXPECT_EQ(extent->ops->Close(extent), RUVEDOD_SUCCESS);

   /* Point in time 0, disk 1, partition 2; "tibx" is TIB's too. */
   ASSERT_EQ(OpenText("\"disk.tib+0+1+2\"", &extent), RUVEDOD_SUCCESS);
   EXPECT_EQ(mTib.LastPath(), mDir.File("disk.tib"));
   EXPECT_EQ(Read(extent, 0, 16, 16, &back), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, volume);
   EXPECT_EQ(extent->ops->Close(extent), RUVEDOD_SUCCESS);
   GzaTest::StartLogRecording();
   // The text lacks the numbers that follow a TIB name, so the open fails; the logged line about
   // them shows that the TIB adapter was the one chosen.
   EXPECT_EQ(OpenText("\"x.tibx\"", &extent), ThirdParty(V2I_V2ILIB));
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("RUVEDOD-THIRDPARTY: Failed to get handle numbers from tvdk.rdonly file.\n"));
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: failed to open third party image.\n"));

   // The extension is compared whole and with its case: "SPF" and "v2ix" find no library although
   // "spf" and "v2i" do. Missing quotes do not matter.
   const struct {
      const char *text;
      GzaTest::FakeImageLibrary *library; /* NULL: none */
   } cases[] = {
      {"\"x.sv2i\"", &mV2i},  {"\"x.iv2i\"", &mV2i},   {"single.spi", &mSpf},
      {"\"x.SPF\"", nullptr}, {"\"x.v2ix\"", nullptr}, {"\"noextension\"", nullptr},
      {"\"x.spf\" ", &mSpf}, /* blanks behind the closing quote */
   };
   for (const auto &c : cases) {
      for (auto *fake : {&mSpf, &mV2i, &mTib}) {
         // Without the reset, the check for exactly one open would also count the opens of earlier
         // cases.
         fake->Reset();
      }
      RuveDodError error = OpenText(c.text, &extent);
      if (c.library == nullptr) {
         EXPECT_EQ(error, ThirdParty(V2I_NOT_IMPLEMENTED)) << c.text;
         continue;
      }
      // Stops the test on failure, as the Close below needs a valid extent.
      ASSERT_EQ(error, RUVEDOD_SUCCESS) << c.text;
      EXPECT_EQ(c.library->Opens(), 1) << c.text;
      EXPECT_EQ(extent->ops->Close(extent), RUVEDOD_SUCCESS);
   }
}

TEST_F(ThirdPartyExtentTest, FailuresGiveTheirDetails)
{
   GzaTest::WriteRawImage(mDir.File("image.v2i"), 4, 1);
   Extent *extent = nullptr;

   /* A write open is refused, and its password is still zeroed. */
   std::string text = "\"image.v2i\"\npw";
   // Flags of 0 lack RUVEDOD_OPEN_RDONLY. The image exists, so the refusal is not due to a missing
   // file, and the count of 0 opens below shows that the library was never asked.
   EXPECT_EQ(Open(text, &extent, 0), ThirdParty(V2I_NO_WRITE));
   EXPECT_EQ(text, std::string("\"image.v2i\"\n\0\0", 14));
   EXPECT_EQ(mV2i.Opens(), 0);

   GzaTest::StartLogRecording();
   // 0xC3 starts a two-byte UTF-8 sequence that is not completed here, so the conversion fails.
   // Password and path give the same detail; only the logged lines tell them apart.
   EXPECT_EQ(OpenText("\"image.v2i\"\nbad\xC3", &extent), ThirdParty(V2I_CHARSET));
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: error converting password to wchar.\n"));
   EXPECT_EQ(OpenText("\"bad\xC3.v2i\"", &extent), ThirdParty(V2I_CHARSET));
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty:  error converting path to wchar.\n"));
   // An overlong path is reported with the same detail as one that cannot be converted.
   EXPECT_EQ(OpenText("\"" + std::string(5000, 'a') + ".v2i\"", &extent),
             ThirdParty(V2I_CHARSET));
   EXPECT_EQ(OpenText("\"missing.v2i\"", &extent), ThirdParty(V2I_V2ILIB));
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: failed to open third party image.\n"));
   GzaTest::StopLogRecording();

   /* No library, and a library without one of its entry points. */
   ASSERT_TRUE(Platform_SyscallReplace("dlopen", DlopenNothing));
   GzaTest::StartLogRecording();
   // One open for each library. No image.spf or image.tib was written, so the detail also shows
   // that loading comes before any look at the image.
   EXPECT_EQ(OpenText("\"image.v2i\"", &extent), ThirdParty(V2I_DLL_LOAD_FAILED));
   EXPECT_EQ(OpenText("\"image.spf\"", &extent), ThirdParty(V2I_DLL_LOAD_FAILED));
   EXPECT_EQ(OpenText("\"image.tib+0+0+0\"", &extent), ThirdParty(V2I_DLL_LOAD_FAILED));
   GzaTest::StopLogRecording();
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: failed to initialize the ThirdPartyUtil library.\n"));
   // The real dlopen must be back before the next step, since a symbol is looked up only in a
   // library that has loaded.
   Platform_SyscallRestore("dlopen");
   ASSERT_TRUE(Platform_SyscallReplace("dlsym", DlsymWithoutReadMbr));
   EXPECT_EQ(OpenText("\"image.v2i\"", &extent), ThirdParty(V2I_API_NOT_FOUND));
   Platform_SyscallRestore("dlsym");
}

/* One disk of a V2I image, through the handle, with its password from the caller's ring. */
TEST_F(ThirdPartyExtentTest, DiskReadsTheImageWithTheRingsPassword)
{
   const std::vector<uint8_t> data = GzaTest::WriteRawImage(mDir.File("image.v2i"), 64, 7);
   const std::string path = mDir.File("disk.tvdk");
   // The extent line carries no password, so the one that the library receives can only come from
   // the ring. The temporary stream closes with this statement, which completes the file before
   // the disk is opened.
   std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=0000abcd\n"
                          "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\n"
                          "RDONLY 64 V2I \"image.v2i\"\n\n# The Disk Data Base \n#DDB\n\n";
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), KEYSAFE_SUCCESS);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "s3cretpw", "AES-128"), KEYSAFE_SUCCESS);

   GzaTest::StartLogRecording();
   DiskHandle handle = nullptr;
   // The extent's own detail must come through the handle unchanged when the disk is opened for
   // writing.
   EXPECT_EQ(RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, ring, &handle),
             ThirdParty(V2I_NO_WRITE));
   ASSERT_EQ(RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK | kRead, ring, &handle),
             RUVEDOD_SUCCESS);
   EXPECT_EQ(mV2i.LastPassword(), "s3cretpw");
   std::vector<uint8_t> back(64 * 512);
   EXPECT_EQ(RuveDod_Read(handle, 0, 64, back.data(), nullptr, nullptr), RUVEDOD_SUCCESS);
   EXPECT_EQ(back, data);
   // Only the code is compared here, whatever detail the error carries.
   EXPECT_EQ(RuveDod_ErrorCode(RuveDod_Write(handle, 0, 1, back.data(), nullptr, nullptr)),
             RUVEDOD_RDONLY);
   EXPECT_EQ(RuveDod_Close(handle), RUVEDOD_SUCCESS);
   GzaTest::StopLogRecording();
   KeySafeUserRing_Destroy(ring);
   EXPECT_TRUE(Logged("RUVEDOD-ThirdParty: ThirdParty extent closed.\n"));
   /* The line that names the extent's text shows the name only. */
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Opened [0]: \"image.v2i\"\n"));
   NoLineHolds("s3cretpw");
   // The refused write open adds no close, so the count is that of the read-only handle.
   EXPECT_EQ(mV2i.Closes(), 1);
}

} // namespace
