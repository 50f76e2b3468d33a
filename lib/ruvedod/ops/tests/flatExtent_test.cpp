/*
 * Flat extents over files and over a drive whose device entry names an image: line parsing,
 * the size rules of the open, I/O at the line's offset, and the lines composed back.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aiomgr/init/aioMgrInit.h"
#include "base/utilMem.h"
#include "misc/container/iovector.h"
#include "misc/win32/w32util.h"
#include "objlib/objLibRegistry.h"
#include "platform/platformSyscall.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/flat/flatCommon.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/ioDone.h"
#include "support/fileSizeIoctl.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using Done = RuveDodTest::IODone;
using RuveDodTest::RecordIODone;

// Calls the extent interface directly, without a disk handle around it. The I/O manager and the
// object library therefore have to be started here, and are stopped in the opposite order.
class FlatExtentTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      AIOMgr_Init();
      ObjLib_Init();
   }
   void TearDown() override
   {
      // The test roots and replaced system calls are global. They are put back here so that this
      // also happens after a failed ASSERT.
      HostDisk_SetRootsForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      ObjLib_Exit();
      AIOMgr_Exit();
   }
   // The name may contain directories, which must exist already. The stream is closed at the end
   // of the statement, so the returned path can be opened at once.
   std::string Write(const std::string &name, const std::vector<uint8_t> &bytes)
   {
      const std::string path = mDir.File(name);
      std::ofstream(path, std::ios::binary)
         .write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
      return path;
   }
   std::vector<uint8_t> Read(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }
   // Stands for the descriptor parser: line is the part after the type word, and start and sectors
   // are the values parsed or added up before it. A relative name is looked up in the scratch
   // directory, and 0 sectors means that the line gives no length.
   RuveDodError Open(const char *line, uint32_t flags, uint64_t start, uint64_t sectors,
                     Extent **extent, uint32_t access = EXTENT_ACCESS_RW)
   {
      ExtentOpenParams params = {flags, access, start, sectors, EXTENT_TYPE_FLAT};
      return FlatExtentInterface.Open(&params, line, mDir.Path().c_str(), 16, nullptr, extent);
   }
   /* One request through DoRWv at the extent's sector `sector`. */
   Done Transfer(Extent *extent, uint64_t sector, std::vector<uint8_t> &buffer, bool read)
   {
      IOVector iov;
      struct iovec entry;
      // The sector counts from the start of the extent, not of the disk or the file. The buffer
      // must be a multiple of 512 bytes, because the division drops a remainder.
      IOV_InitSingle(&iov, &entry, sector, buffer.size() / 512, 512, buffer.data(), read ? 1 : 0);
      Done done;
      RuveDodIOCompletion completion = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done, 0, 0, 0};
      EXPECT_EQ(RUVEDOD_ASYNC, FlatExtentInterface.DoRWv(extent, nullptr, &iov, &completion, 0));
      // The completion and done live on this stack frame, so the callback must have run before the
      // function returns. A callback that came later would write to a dead frame; this check would
      // show that as 0 calls.
      EXPECT_EQ(1, done.calls);
      return done;
   }

   GzaTest::ScratchDir mDir{"ruvedod-flat"};
};

TEST_F(FlatExtentTest, LineErrorsByTable)
{
   struct Case {
      const char *line;
      const char *message;
   };
   // The cases follow the parser from left to right. An empty quoted name counts as missing, a
   // name without quotes is accepted and fails only at the offset, and 99999999999999999999 fails
   // because it is above the 64-bit maximum of about 1.8 * 10^19.
   const Case cases[] = {
      {"\"a.flat 0", "Missing double-quote after file path"},
      {"", "Missing file path"},
      {"\"\" 0", "Missing file path"},
      {"\"a.flat\"", "Missing offset"},
      {"\"a.flat\" x1", "Invalid offset"},
      {"\"a.flat\" 99999999999999999999", "Invalid offset"},
      {"\"a.flat\" 0 partitionUUID", "Missing partition UUID"},
      {"a.flat", "Missing offset"},
   };
   for (const Case &c : cases) {
      // Starts as a pointer that isn't null, so the check below proves that a failed open clears
      // it.
      Extent *extent = reinterpret_cast<Extent *>(1);
      GzaTest::StartLogRecording();
      EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(c.line, 0, 0, 10, &extent)) << c.line;
      GzaTest::StopLogRecording();
      EXPECT_EQ(nullptr, extent);
      // Must stop the test when nothing was logged, because the next check reads element 0. Only
      // the first line is compared; more may follow it.
      ASSERT_FALSE(GzaTest::LoggedLines().empty()) << c.line;
      EXPECT_EQ(std::string("RUVEDOD-FLAT  : FlatExtentParseExtentLine: ") + c.message + "\n",
                GzaTest::LoggedLines()[0]);
   }
}

TEST_F(FlatExtentTest, ReadsAndWritesAtTheLineOffset)
{
   const std::string path = Write("a b.flat", std::vector<uint8_t>(40 * 512, 0));
   Extent *extent = nullptr;
   // The extent covers file sectors 8 to 37 of 40. Its start of 100 in the disk is passed as well
   // and must have no influence on where the file is read or written.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"a b.flat\" 8", RUVEDOD_OPEN_LOCK, 100, 30, &extent));
   std::vector<uint8_t> pattern(20 * 512);
   for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 7 + i / 512);
   // Sector 10 of the extent is file sector 8 + 10 = 18. The 20 sectors end exactly at the end of
   // the extent, file sector 37.
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 10, pattern, false).error);
   // The filler makes sure that the match comes from the read and not from a buffer left as it
   // was.
   std::vector<uint8_t> back(20 * 512, 0xEE);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 10, back, true).error);
   EXPECT_EQ(pattern, back);

   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.GetInfo(extent, &info));
   // The info gives the full path, while the line composed below keeps the name relative, as it
   // was opened.
   EXPECT_EQ(path, info->fileName);
   EXPECT_EQ(30u, info->numSectors);
   EXPECT_EQ(static_cast<uint32_t>(EXTENT_TYPE_FLAT), info->extentType);
   // Info and composed line belong to the caller, each with its own release call.
   ExtentFreeInfo(info);
   char *part = FlatExtentInterface.ComposeFileName(extent);
   EXPECT_STREQ("\"a b.flat\" 8", part);
   Mem_Free(part);
   ExtentSizeInfo size = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.GetSizeInfo(extent, &size));
   // Both sizes are those of the extent, 30 sectors, and not those of the 40-sector file.
   EXPECT_EQ(30u * 512, size.bytes[0]);
   EXPECT_EQ(30u * 512, size.bytes[2]);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Sync(extent));
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));

   std::vector<uint8_t> file = Read(path);
   ASSERT_EQ(40u * 512, file.size());
   EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), file.begin() + 18 * 512));
   // The sectors before 18 hold the 8 that the line skips and the first 10 of the extent; neither
   // may be touched.
   EXPECT_EQ(std::vector<uint8_t>(18 * 512, 0), std::vector<uint8_t>(file.begin(), file.begin() + 18 * 512));
}

TEST_F(FlatExtentTest, SizeRulesOfTheOpen)
{
   // One file is a sector shorter than the extent of 10, one is empty and one is longer, which
   // covers each side of the size check.
   Write("short.flat", std::vector<uint8_t>(9 * 512, 0));
   Write("empty.flat", {});
   Write("long.flat", std::vector<uint8_t>(50 * 512, 0));
   Extent *extent = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open("\"short.flat\" 0", 0, 0, 10, &extent));
   GzaTest::StopLogRecording();
   EXPECT_EQ("RUVEDOD-FLAT  : \"" + mDir.File("short.flat") +
                "\" : failed to open (15): Size of extent in descriptor file larger than real "
                "size.\n",
             GzaTest::LoggedLines().back());
   // The same 9-sector file for 10 sectors opens with the tolerant flag, so the mismatch is
   // refused by rule and not by a failing file operation.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"short.flat\" 0", RUVEDOD_OPEN_TOLERANT, 0, 10, &extent));
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   // An empty file is exempt from the size check even without the tolerant flag, and the extent
   // keeps the 10 sectors of its line.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"empty.flat\" 0", 0, 0, 10, &extent));
   EXPECT_EQ(10u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   /* No length in the line: the file's, less the line's offset, whatever the start in the link. */
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"long.flat\" 0", 0, 20, 0, &extent));
   EXPECT_EQ(50u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   // 50 sectors in the file less the offset of 20 give 30. The open before it has the same start
   // of 20 but offset 0 and gives 50, which shows that only the offset is subtracted.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"long.flat\" 20", 0, 20, 0, &extent));
   EXPECT_EQ(30u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   // With neither a length nor any data the extent opens with 0 sectors instead of failing.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"empty.flat\" 0", 0, 0, 0, &extent));
   EXPECT_EQ(0u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   /* A missing file. */
   EXPECT_NE(RUVEDOD_SUCCESS, Open("\"missing.flat\" 0", 0, 0, 10, &extent));
}

TEST_F(FlatExtentTest, ManagerChoiceAndDrivesWithoutIO)
{
   Write("m.flat", std::vector<uint8_t>(512, 0));
   // The name matters only to opens with RUVEDOD_OPEN_DIRECT, as the plain open further down
   // shows.
   RuveDodLibSettings.unbufferedAioMgrName = "NoSuchManager";
   Extent *extent = nullptr;
   GzaTest::StartLogRecording();
   RuveDodError result = Open("\"m.flat\" 0", RUVEDOD_OPEN_DIRECT, 0, 1, &extent);
   GzaTest::StopLogRecording();
   // The settings are global, so they are reset before the checks.
   RuveDodLibSettings = RuveDodDefaultSettings();
   // Compares the whole error value, with the object library's own code in it, and not just the
   // general code.
   EXPECT_EQ(RuveDod_MakeError(RUVEDOD_OBJLIB, 0x50001), result);
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-FLAT  : aiomgr 'NoSuchManager' not registered\n").size());
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-FLAT  : \"" + mDir.File("m.flat") +
                                                  "\" : failed to open")
                    .size());
   /* Without OPEN_DIRECT the default manager opens it. */
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"m.flat\" 0", 0, 0, 1, &extent));
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));

   /* A drive opened for metadata only is never touched. */
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"//./PhysicalDrive12345\" 0", RUVEDOD_OPEN_NOIO, 0, 8, &extent));
   // The length comes from the line, since without I/O there is no drive size to compare it with.
   EXPECT_EQ(8u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
}

/* Opens of one file: the first fails with failErrno; the file system need not take O_DIRECT. */
struct OpenScript {
   std::string path;
   // 0 lets the first open through as well.
   int failErrno = 0;
   int calls = 0;
};
// The replacement for open is a plain function without a context argument, so its script has to be
// global.
OpenScript gOpens;

int ScriptedOpen(const char *path, int flags, mode_t mode)
{
   // The order of the conditions matters. Opens of other files are neither counted nor failed, and
   // every open of this path is counted, including those that are allowed through.
   if (gOpens.path == path && gOpens.calls++ == 0 && gOpens.failErrno != 0) {
      errno = gOpens.failErrno;
      return -1;
   }
   // Forwards to the standard function, because open itself is now replaced by this one. O_DIRECT
   // is removed for file systems that refuse it.
   return Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags & ~O_DIRECT, mode);
}

TEST_F(FlatExtentTest, UnbufferedOpenRetriesOnceWithTheDefaultManager)
{
   const std::string path = Write("u.flat", std::vector<uint8_t>(512, 0));
   ASSERT_TRUE(Platform_SyscallReplace("open", ScriptedOpen));
   /* Another spelling of the default manager, so that the open counts as unbuffered. */
   RuveDodLibSettings.unbufferedAioMgrName = "simple";
   struct Case {
      uint32_t flags;
      int failErrno;
      bool opens;
      int calls;
   };
   const Case cases[] = {
      {RUVEDOD_OPEN_DIRECT, EIO, true, 2},
      {RUVEDOD_OPEN_DIRECT, EACCES, false, 1}, /* no permission is final */
      {0, EIO, false, 1},                      /* the default manager failed already */
   };
   for (const Case &c : cases) {
      // Starts the count at 0 for each case, so that the first open of the case is the one that
      // fails.
      gOpens = {path, c.failErrno, 0};
      Extent *extent = nullptr;
      GzaTest::StartLogRecording();
      RuveDodError result = Open("\"u.flat\" 0", c.flags, 0, 1, &extent);
      GzaTest::StopLogRecording();
      EXPECT_EQ(c.calls, gOpens.calls) << c.flags << " " << c.failErrno;
      // The message about the retry must appear exactly when a second open was made, and not when
      // the error is final.
      EXPECT_EQ(c.calls == 2 ? 1u : 0u,
                GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-FLAT  : Opening unbuffered failed; trying Simple\n")
                   .size());
      if (c.opens) {
         ASSERT_EQ(RUVEDOD_SUCCESS, result);
         std::vector<uint8_t> data(512, 0x5A);
         // Shows that the extent opened on the second attempt is usable. The bytes 0x5A written
         // here are the ones checked in the file after the loop.
         EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 0, data, false).error);
         EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
      } else {
         EXPECT_NE(RUVEDOD_SUCCESS, result);
         EXPECT_EQ(nullptr, extent);
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-FLAT  : \"" + path +
                                                        "\" : failed to open")
                          .size());
      }
   }
   RuveDodLibSettings = RuveDodDefaultSettings();
   EXPECT_EQ(std::vector<uint8_t>(512, 0x5A), Read(path));
}

TEST_F(FlatExtentTest, EscapedNamesWithANewline)
{
   const std::string name = "a\nb c.flat";
   Write(name, std::vector<uint8_t>(512, 0));
   // An escape is a bar and exactly two hex digits. The newline becomes |0A and the following b
   // stays text, although it is a hex digit too; the space becomes |20.
   EXPECT_EQ("a|0Ab|20c.flat", FlatEscapeWord(name));
   EXPECT_EQ(name, FlatUnescapeWord("a|0Ab|20c.flat"));
   // A bar that isn't followed by two hex digits is kept as it stands: here 7 and another bar, G1,
   // and the end of the word.
   EXPECT_EQ("|7|G1|", FlatUnescapeWord("|7|G1|"));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("a|0Ab|20c.flat 0", 0, 0, 1, &extent));
   char *part = FlatExtentInterface.ComposeFileName(extent);
   // The escaped form is written without quotes. A name with only a space in it, as in the test of
   // the line offset, comes back in quotes instead.
   EXPECT_STREQ("a|0Ab|20c.flat 0", part);
   Mem_Free(part);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
}

TEST_F(FlatExtentTest, ComposedLines)
{
   ExtentCreateParam param = {};
   std::string file = mDir.File("x.flat");
   // Only a pointer into the string is stored, so the string has to outlive param and must not be
   // changed while param is in use.
   param.backingFile = file.data();
   param.backingFileOffset = 4;
   param.type = EXTENT_TYPE_FLAT;
   char *line = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.ComposeExtentLine(&param, mDir.Path().c_str(), &line));
   EXPECT_STREQ("FLAT \"x.flat\" 4\n", line);
   Mem_Free(line);
   // With a base directory that doesn't contain the file, the line carries the full path; with the
   // file's own directory above it carried the bare name.
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.ComposeExtentLine(&param, "/elsewhere", &line));
   EXPECT_EQ("FLAT \"" + file + "\" 4\n", std::string(line));
   Mem_Free(line);
   // The word at the start of the line follows param.type and not the interface that is called:
   // this one writes the same FLAT line as the flat interface.
   ASSERT_EQ(RUVEDOD_SUCCESS, KravoExtentInterface.ComposeExtentLine(&param, mDir.Path().c_str(), &line));
   EXPECT_STREQ("FLAT \"x.flat\" 4\n", line);
   Mem_Free(line);
   param.type = EXTENT_TYPE_KRAVO;
   ASSERT_EQ(RUVEDOD_SUCCESS, KravoExtentInterface.ComposeExtentLine(&param, mDir.Path().c_str(), &line));
   // This type writes no offset, although param still holds 4.
   EXPECT_STREQ("KRAVO \"x.flat\"\n", line);
   Mem_Free(line);

   // Allocation 5 is refused when create is 0 and accepted when it is 1; the two checks differ in
   // nothing else.
   param.allocate = 5;
   param.create = 0;
   EXPECT_EQ(RUVEDOD_INVAL, FlatExtentInterface.CheckCreateParams(&param));
   param.create = 1;
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.CheckCreateParams(&param));
}

TEST_F(FlatExtentTest, DriveLineReadsAndWritesTheImage)
{
   // The drive is an ordinary file here, which doesn't answer the ioctl requests meant for block
   // devices, so a replacement answers for it.
   ASSERT_TRUE(Platform_SyscallReplace("ioctl", RuveDodTest::FileSizeIoctl));
   ASSERT_EQ(0, mkdir(mDir.File("block").c_str(), 0755));
   ASSERT_EQ(0, mkdir(mDir.File("by-id").c_str(), 0755));
   std::vector<uint8_t> initial(64 * 512);
   // Every sector is filled with its own number plus one, so a read shows which sector it came
   // from: sector 17 holds bytes of 18.
   for (size_t i = 0; i < initial.size(); i++) initial[i] = static_cast<uint8_t>(i / 512 + 1);
   const std::string image = Write("drive.img", initial);
   // Two links lead to the same image: one named by the device numbers 7:3, used to find the
   // drive, and one whose name serves as the identity of the drive.
   ASSERT_EQ(0, symlink(image.c_str(), mDir.File("block/7:3").c_str()));
   ASSERT_EQ(0, symlink(image.c_str(), mDir.File("by-id/ata-IMAGE").c_str()));
   HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
   /* No mounts anywhere. */
   const std::string mountInfo = Write("mountinfo", {});
   ASSERT_EQ(0, mkdir(mDir.File("sys").c_str(), 0755));
   // With an empty mount list no partition is in use, so the open isn't refused on that account.
   W32Util_SetVolumeSourcesForTest(mountInfo.c_str(), mDir.File("sys").c_str());

   const std::string drive = "//./PhysicalDrive" + std::to_string(W32Util_DiskNumber(7, 3));
   const std::string lineText = "\"" + drive + "\" 16";
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(lineText.c_str(), RUVEDOD_OPEN_LOCK, 0, 32, &extent));
   std::vector<uint8_t> back(2 * 512);
   // Extent sector 1 with the line's offset of 16 is image sector 17, and two sectors are read, 17
   // and 18.
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 1, back, true).error);
   EXPECT_EQ(std::vector<uint8_t>(initial.begin() + 17 * 512, initial.begin() + 19 * 512), back);
   std::vector<uint8_t> data(512, 0xC3);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 0, data, false).error);
   char *part = FlatExtentInterface.ComposeFileName(extent);
   // The line that was opened had no identity. The composed line adds the name found in the by-id
   // directory, so that a later open can find the drive by it.
   EXPECT_EQ("\"" + drive + "\" 16 partitionUUID ata-IMAGE", std::string(part));
   Mem_Free(part);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   const std::vector<uint8_t> after = Read(image);
   ASSERT_EQ(initial.size(), after.size());
   // The write went to extent sector 0, which is image sector 16.
   EXPECT_EQ(std::vector<uint8_t>(512, 0xC3),
             std::vector<uint8_t>(after.begin() + 16 * 512, after.begin() + 17 * 512));

   /* The identity opens the drive it names, whatever name the line carries. */
   ASSERT_EQ(RUVEDOD_SUCCESS, Open("\"//./PhysicalDrive99\" 16 partitionUUID ata-IMAGE",
                                   RUVEDOD_OPEN_LOCK, 0, 32, &extent));
   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.GetInfo(extent, &info));
   // The info names the drive that the identity led to, not number 99 from the line. It is spelled
   // with backslashes, where the lines use forward slashes.
   EXPECT_EQ("\\\\.\\PhysicalDrive" + std::to_string(W32Util_DiskNumber(7, 3)),
             std::string(info->fileName));
   ExtentFreeInfo(info);
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   // TearDown doesn't reset these sources, so a test that sets them has to do it.
   W32Util_SetVolumeSourcesForTest(nullptr, nullptr);
}

TEST_F(FlatExtentTest, MountedPartitionInTheAreaRefusesTheDrive)
{
   ASSERT_TRUE(Platform_SyscallReplace("ioctl", RuveDodTest::FileSizeIoctl));
   ASSERT_EQ(0, mkdir(mDir.File("block").c_str(), 0755));
   const std::string image = Write("drive.img", std::vector<uint8_t>(64 * 512, 0));
   ASSERT_EQ(0, symlink(image.c_str(), mDir.File("block/7:3").c_str()));
   // No by-id directory is made in this test; the drive is found by its numbers, and the second
   // open below succeeds without an identity.
   HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
   /* Sectors 16-23 of the disk hold a mounted partition. */
   const std::string sys = mDir.File("sys");
   // Builds a small copy of the sysfs layout: disk img with the numbers 7:3 and its partition img1
   // with 7:4, which starts at sector 16 and is 8 sectors long.
   const std::string disk = sys + "/devices/virtual/block/img";
   ASSERT_EQ(0, system(("mkdir -p '" + disk + "/img1' '" + sys + "/dev/block'").c_str()));
   Write("sys/devices/virtual/block/img/dev", {'7', ':', '3', '\n'});
   Write("sys/devices/virtual/block/img/img1/dev", {'7', ':', '4', '\n'});
   Write("sys/devices/virtual/block/img/img1/partition", {'1', '\n'});
   Write("sys/devices/virtual/block/img/img1/start", {'1', '6', '\n'});
   Write("sys/devices/virtual/block/img/img1/size", {'8', '\n'});
   // The link targets are relative to sys/dev/block, so they stay inside the scratch directory and
   // don't reach the real /sys.
   ASSERT_EQ(0, symlink("../../devices/virtual/block/img", (sys + "/dev/block/7:3").c_str()));
   ASSERT_EQ(0, symlink("../../devices/virtual/block/img/img1", (sys + "/dev/block/7:4").c_str()));
   // The third field, 7:4, ties the mount to the partition made above.
   const std::string mounts = "36 25 7:4 / /mnt rw,relatime shared:1 - ext4 /dev/x rw\n";
   const std::string mountInfo = Write("mountinfo", std::vector<uint8_t>(mounts.begin(), mounts.end()));
   W32Util_SetVolumeSourcesForTest(mountInfo.c_str(), sys.c_str());

   const uint32_t number = W32Util_DiskNumber(7, 3);
   const std::string drive = "\"//./PhysicalDrive" + std::to_string(number) + "\"";
   Extent *extent = nullptr;
   GzaTest::StartLogRecording();
   // Offset 8 and 20 sectors cover sectors 8 to 27 of the disk, which include the mounted 16 to
   // 23.
   EXPECT_EQ(RUVEDOD_RAWDISKINUSE, Open((drive + " 8").c_str(), RUVEDOD_OPEN_LOCK, 0, 20, &extent));
   GzaTest::StopLogRecording();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-FLAT  : Open: Failed to dismount physical drive " +
                                                  std::to_string(number) +
                                                  ". Perhaps its volumes have open files on them?\n")
                    .size());
   // Sectors 40 to 59 of the same drive are clear of the partition, with the mount still listed.
   // The refusal therefore depends on the area of the extent and not on the drive as a whole.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open((drive + " 40").c_str(), RUVEDOD_OPEN_LOCK, 0, 20, &extent));
   EXPECT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Close(extent));
   W32Util_SetVolumeSourcesForTest(nullptr, nullptr);
}

struct ProgressSeen {
   // Counts the reports that reach the maximum. The tests expect exactly one, so a final report
   // that is missing or repeated shows up.
   int maxReports = 0;
   uint64_t last = 0;
   bool stopAfterFirst = false;
};

bool SeeProgress(void *data, uint64_t cur, uint64_t max)
{
   ProgressSeen *seen = static_cast<ProgressSeen *>(data);
   seen->last = cur;
   seen->maxReports += cur == max ? 1 : 0;
   // Returning false asks the running operation to stop; Create then ends with RUVEDOD_CANCELLED.
   return !seen->stopAfterFirst;
}

RuveDodProgressRecord Progress(uint64_t max, ProgressSeen *seen)
{
   RuveDodProgressRecord record = {};
   record.max = max;
   // A step is a thousandth of the whole but at least 1. For 131072 sectors it is 131; for 100 the
   // division gives 0 and 1 is used.
   record.step = max / 1000 != 0 ? max / 1000 : 1;
   record.progressFn = SeeProgress;
   record.progressData = seen;
   return record;
}

class FlatCreateTest : public FlatExtentTest {
protected:
   // Takes the path by reference because the result points into that string. After the string is
   // assigned a new value, the parameters have to be built again.
   ExtentCreateParam Param(std::string &path, uint32_t allocate, uint64_t sectors)
   {
      ExtentCreateParam param = {};
      param.backingFile = path.data();
      param.length = sectors;
      param.create = 1;
      param.type = EXTENT_TYPE_FLAT;
      param.allocate = allocate;
      return param;
   }
   static uint64_t AllocatedBytes(const std::string &path)
   {
      struct stat st = {};
      EXPECT_EQ(0, stat(path.c_str(), &st));
      // st_blocks counts units of 512 bytes whatever the block size of the file system. Unlike
      // st_size it leaves out holes, which is how the tests tell a sparse file from an allocated
      // one.
      return static_cast<uint64_t>(st.st_blocks) * 512;
   }
};

TEST_F(FlatCreateTest, OnDemandIsSparseAndPreallocatedIsZeroed)
{
   std::string sparse = mDir.File("sparse.flat");
   // 64 * 2048 sectors are 64 MiB. With allocation 1 the file gets that size but takes up less
   // than 1 MiB.
   ExtentCreateParam param = Param(sparse, 1, 64 * 2048);
   ProgressSeen seen;
   RuveDodProgressRecord record = Progress(param.length, &seen);
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Create(&param, nullptr, 0, &record, 0));
   EXPECT_EQ(1, seen.maxReports);
   struct stat st = {};
   ASSERT_EQ(0, stat(sparse.c_str(), &st));
   EXPECT_EQ(64u << 20, static_cast<uint64_t>(st.st_size));
   EXPECT_LT(AllocatedBytes(sparse), 1u << 20) << "only the last sector is written";

   std::string full = mDir.File("full.flat");
   // The 3 extra sectors make the length 16387, no multiple of 1 MiB, so the zeroing has to handle
   // a short piece at the end.
   param = Param(full, 5, 8 * 2048 + 3);
   seen = ProgressSeen();
   record = Progress(param.length, &seen);
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.Create(&param, nullptr, 0, &record, 0));
   EXPECT_EQ(1, seen.maxReports);
   EXPECT_EQ(param.length, seen.last);
   std::vector<uint8_t> bytes = Read(full);
   EXPECT_EQ(param.length * 512, bytes.size());
   EXPECT_EQ(std::vector<uint8_t>(bytes.size(), 0), bytes);
   EXPECT_GE(AllocatedBytes(full), bytes.size());
}

TEST_F(FlatCreateTest, SpaceNeededByAllocation)
{
   Write("half.flat", std::vector<uint8_t>(30 * 512, 0));
   std::string existing = mDir.File("half.flat");
   std::string fresh = mDir.File("fresh.flat");
   struct Case {
      std::string *path;
      uint32_t allocate;
      uint8_t create;
      uint64_t needed;
   };
   // The amounts are in sectors. Full allocation of 100 needs 100 for a new file, but 70 for the
   // existing one, which already has 30. Allocations 1 and 3 need a single sector, whether the
   // file exists or not.
   const Case cases[] = {
      {&fresh, 5, 1, 100}, {&existing, 5, 0, 70}, {&fresh, 1, 1, 1}, {&existing, 3, 0, 1},
   };
   for (const Case &c : cases) {
      ExtentCreateParam param = Param(*c.path, c.allocate, 100);
      param.create = c.create;
      RuveDodFsUsage *list = nullptr;
      uint8_t fits = 0;
      ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.CheckFileSystemLimits(&param, &list, &fits));
      EXPECT_EQ(1, fits);
      ASSERT_NE(nullptr, list);
      EXPECT_EQ(c.needed, list->amount) << *c.path << " " << c.allocate;
      // The list belongs to the caller and is replaced in every round, so it is freed here.
      RuveDodFreeFileSystemList(list);
   }
   std::string drive = "//./PhysicalDrive3";
   ExtentCreateParam param = Param(drive, 5, 100);
   RuveDodFsUsage *list = nullptr;
   uint8_t fits = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, FlatExtentInterface.CheckFileSystemLimits(&param, &list, &fits));
   EXPECT_EQ(1, fits);
   // A drive has no file system behind it, so the answer is that it fits, with no list to free.
   EXPECT_EQ(nullptr, list);
}

TEST_F(FlatCreateTest, FullDiskCutsTheFileBackAndStopCancels)
{
   std::string path = mDir.File("nospace.flat");
   ExtentCreateParam param = Param(path, 5, 16 * 2048);
   // The lambda below must convert to a plain function pointer and so can't capture anything; a
   // static variable is visible without a capture. It is set to 0 before each run that counts.
   static int writes;
   writes = 0;
   ASSERT_TRUE(Platform_SyscallReplace(
      "pwritev", +[](int fd, const struct iovec *iov, int count, off_t offset) -> ssize_t {
         // The first two writes reach the file and the third fails, so the file has already grown
         // when the error comes and there is something to undo.
         if (++writes == 3) {
            errno = ENOSPC;
            return -1;
         }
         return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
      }));
   // Chunks of 1 MiB split the 16 MiB into enough writes for the third to happen.
   RuveDodLibSettings.zeroChunkSectors = 2048;
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDod_ErrorCode(FlatExtentInterface.Create(&param, nullptr, 0,
                                                                            nullptr, 0)));
   EXPECT_NE(0, access(path.c_str(), F_OK)) << "a created file that failed is removed";

   /* An existing file keeps its former size. */
   Write("existing.flat", std::vector<uint8_t>(4 * 512, 0x11));
   path = mDir.File("existing.flat");
   // Built again because the assignment to path may have moved the characters that the old
   // parameters pointed to.
   param = Param(path, 5, 16 * 2048);
   param.create = 0;
   writes = 0;
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDod_ErrorCode(FlatExtentInterface.Create(&param, nullptr, 0,
                                                                            nullptr, 0)));
   // The two chunks written before the failure had made the file larger; it must be cut back to
   // its 4 sectors and not be removed, since it wasn't created here.
   EXPECT_EQ(4u * 512, Read(path).size());
   // The cancelled run below needs real writes, so that it is ended by the progress function and
   // not by an error.
   Platform_SyscallRestore("pwritev");

   std::string stopped = mDir.File("stopped.flat");
   param = Param(stopped, 5, 16 * 2048);
   ProgressSeen seen;
   seen.stopAfterFirst = true;
   RuveDodProgressRecord record = Progress(param.length, &seen);
   EXPECT_EQ(RUVEDOD_CANCELLED, FlatExtentInterface.Create(&param, nullptr, 0, &record, 0));
   // Comes last because the cancelled run uses the small chunks as well.
   RuveDodLibSettings = RuveDodDefaultSettings();
}

} // namespace
