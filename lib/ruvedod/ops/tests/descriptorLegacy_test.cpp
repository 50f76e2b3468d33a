/*
 * Legacy descriptors: the file form over flat files, the device form over a drive behind the
 * replaceable device root, the parse failures with their reasons, and the write-back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "misc/win32/w32util.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorLegacy.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "support/fileSizeIoctl.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Compares whole lines, so an expected text must include the prefix and the line feed at its end.
bool Logged(const std::string &line)
{
   for (const std::string &l : GzaTest::LoggedLines()) {
      if (l == line) return true;
   }
   return false;
}

std::string Ddb(const Descriptor *desc, const char *key)
{
   char *value = DDB_Get(desc->ddb, key);
   std::string text = value != nullptr ? value : "<none>";
   Mem_Free(value);
   return text;
}

// Gives each test a scratch directory and a path for its descriptor, with the library started and
// the log recorded throughout. Since recording is not restarted inside a test, loops clear the
// lines themselves before each case. TearDown undoes the replaced device roots and system calls
// whether or not the test made them.
class DescriptorLegacyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
      mPath = mDir.File("legacy.dsk");
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      HostDisk_SetRootsForTest(nullptr, nullptr);
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }
   void Write(const std::string &text)
   {
      // The temporary stream is closed at the end of the statement, so the file is complete when
      // the function returns. Old contents are cut off first, which lets a test replace the file
      // under a record it already holds.
      std::ofstream(mPath, std::ios::binary | std::ios::trunc) << text;
   }
   std::string Text() const
   {
      std::ifstream in(mPath, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }
   void MakeFile(const std::string &name, uint64_t sectors, char fill)
   {
      std::ofstream(mDir.File(name), std::ios::binary | std::ios::trunc)
         << std::string(sectors * 512, fill);
   }
   /* The record of the descriptor, without its extents; NULL on failure. */
   RuveDodError Parse(Descriptor **desc)
   {
      *desc = nullptr;
      return DescriptorOpen(mPath.c_str(), desc, 0, nullptr, nullptr, nullptr, nullptr);
   }
   /* Each extent as "access length text;". */
   static std::string Extents(const Descriptor *desc)
   {
      std::string shown;
      for (int32_t i = 0; i < desc->numExtents; i++) {
         const DescriptorExtent &e = desc->extents[i];
         shown += std::to_string(e.access) + " " + std::to_string(e.length) + " " +
                  (e.text != nullptr ? e.text : "") + ";";
      }
      return shown;
   }
   /* A drive of the given sectors behind the test device root; its drive path. */
   std::string Drive(uint64_t sectors)
   {
      // Turns a plain image file into something the device code accepts as a drive. The ioctl
      // replacement answers for a regular file, and the link block/7:3 leads to the image by
      // device number, the same 7 and 3 from which the returned drive name is made. Call it once
      // per test: the link cannot be created a second time in the same directory.
      EXPECT_TRUE(Platform_SyscallReplace("ioctl", RuveDodTest::FileSizeIoctl));
      mkdir(mDir.File("block").c_str(), 0755);
      mkdir(mDir.File("by-id").c_str(), 0755);
      MakeFile("drive.img", sectors, 'd');
      EXPECT_EQ(0, symlink(mDir.File("drive.img").c_str(), mDir.File("block/7:3").c_str()));
      HostDisk_SetRootsForTest(mDir.File("block").c_str(), mDir.File("by-id").c_str());
      return "PhysicalDrive" + std::to_string(W32Util_DiskNumber(7, 3));
   }

   GzaTest::ScratchDir mDir{"ruvedod-legacy"};
   std::string mPath;
};

// The two numbers of an extent line are its start on the disk and its length, here 0 8 and 8 4,
// which add up to the capacity of 12. A name with a blank in it needs quotes.
TEST_F(DescriptorLegacyTest, FileFormOverTwoFlatFiles)
{
   MakeFile("a.flat", 8, 'a');
   MakeFile("b b.flat", 4, 'b');
   Write("# old disk\n"
         "DRIVETYPE scsi\n"
         "#vm|CAPACITY 12\n"
         "CYLINDERS 1\nHEADS 2\nSECTORS 6\n"
         "#vm|VERSION 3\n#vm|TOOLSVERSION 7\n\n"
         "ACCESS a.flat 0 8\n"
         "RDONLY \"b b.flat\" 8 4\n");
   Descriptor *desc = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Parse(&desc));
   EXPECT_EQ(DESCRIPTOR_KIND_LEGACY, desc->kind);
   EXPECT_EQ((uint32_t)RUVEDOD_CREATE_LEGACY_FLAT_SPLIT, desc->createType);
   EXPECT_EQ(0u, desc->CID);
   EXPECT_EQ(0xFFFFFFFFu, desc->parentCID);
   // ACCESS reads as access 2 and RDONLY as 1. The second extent starts at sector 8 of the disk,
   // yet its text ends in offset 0, because the file form counts from the start of each file.
   EXPECT_EQ("2 8 \"a.flat\" 0 ;1 4 \"b b.flat\" 0 ;", Extents(desc));
   EXPECT_EQ(EXTENT_TYPE_FLAT, desc->extents[1].type);
   EXPECT_EQ("buslogic", Ddb(desc, "adapterType"));
   EXPECT_EQ("1/2/6", Ddb(desc, "geometry.cylinders") + "/" + Ddb(desc, "geometry.heads") + "/" +
                         Ddb(desc, "geometry.sectors"));
   EXPECT_EQ("3", Ddb(desc, "virtualHWVersion"));
   EXPECT_EQ("7", Ddb(desc, "toolsVersion"));
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Parsed successfully in legacy mode.\n"));
   DescriptorFree(desc);

   /* Through the disk: every sector comes from its file. */
   DiskHandle handle = nullptr;
   // Opens the disk itself, so that the mapping is proved by data: sectors 0 to 7 must hold the
   // bytes of the first file and 8 to 11 those of the second.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY,
                                           nullptr, &handle));
   std::vector<char> sectors(12 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 0, 12, sectors.data(), nullptr, nullptr));
   EXPECT_EQ(std::string(8 * 512, 'a') + std::string(4 * 512, 'b'),
             std::string(sectors.begin(), sectors.end()));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

// Each extent must start where the one before it ended. In the first case the first extent covers
// sectors 0 to 7, so the second has to start at 8 and its 9 is refused. Faults in the shape of a
// line log an additional entry that names the part which could not be read.
TEST_F(DescriptorLegacyTest, ParseFailuresGiveTheirReasons)
{
   struct Case {
      const char *what;
      std::string body;
      const char *reason;
      const char *lineError;
   } cases[] = {
      {"not the running sum", "ACCESS a 0 8\nACCESS b 9 8\n", "Bad format in descriptor line.", nullptr},
      {"no sectors", "ACCESS a 0 0\n", "Bad format in descriptor line.", nullptr},
      {"unknown permission", "READ a 0 8\n", "Unknown permStr.", nullptr},
      {"permission alone", "ACCESS\n", "Wrong format in descriptor line.", "Perm Line Error"},
      {"open quote", "ACCESS \"a 0 8\n", "Wrong format in descriptor line.", "FileName error"},
      {"no numbers", "ACCESS a x\n", "Wrong format in descriptor line.", "FirstSecond error"},
      {"capacity 0", "CAPACITY 0\nACCESS a 0 8\n", "Capacity of 0 sectors.", nullptr},
      {"no extent", "CYLINDERS 4\n", "No extent.", nullptr},
   };
   for (const Case &c : cases) {
      // The DRIVETYPE line makes the text recognisable as the file form, so a case fails in the
      // parser and not in the recognition before it.
      Write("DRIVETYPE ide\n" + c.body);
      GzaTest::LoggedLines().clear();
      Descriptor *desc = nullptr;
      EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Parse(&desc))) << c.what;
      EXPECT_EQ(nullptr, desc);
      EXPECT_TRUE(Logged(std::string("RUVEDOD-DSCPTR: Failed to parse in legacy mode : ") +
                         c.reason + "\n"))
         << c.what;
      if (c.lineError != nullptr) {
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                          "RUVEDOD-DSCPTR: Failed to parse descriptor line in legacy ").size())
            << c.what;
         EXPECT_NE(std::string::npos, GzaTest::LoggedLinesStartingWith(
                                         "RUVEDOD-DSCPTR: Failed to parse descriptor line")[0]
                                         .find(std::string(":") + c.lineError + "\n"))
            << c.what;
      }
   }

   /* 10000 extents are the most a file may list. */
   std::string lines = "DRIVETYPE ide\nCAPACITY 10000\nCAPACITY 10000\n";
   // One sector per extent makes the start of each equal to its index, which satisfies the running
   // sum. The extra line added later starts at 10000 and continues that sum, so its count is the
   // one rule it breaks. The repeated CAPACITY line is there for the log entry about overwriting.
   for (int i = 0; i < 10000; i++) {
      lines += "ACCESS f " + std::to_string(i) + " 1\n";
   }
   Write(lines);
   Descriptor *desc = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Parse(&desc));
   EXPECT_EQ(10000, desc->numExtents);
   EXPECT_EQ("ide", Ddb(desc, "adapterType"));
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Overwrote capacity by the new format; previous was 10000\n"));
   DescriptorFree(desc);
   Write(lines + "ACCESS f 10000 1\n");
   GzaTest::LoggedLines().clear();
   EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Parse(&desc)));
   EXPECT_TRUE(Logged("RUVEDOD-DSCPTR: Failed to parse in legacy mode : Too many extents.\n"));
}

TEST_F(DescriptorLegacyTest, RecognitionNeedsOneKindWithinTheFirst22Lines)
{
   struct Case {
      const char *what;
      std::string text;
      bool legacy, fileForm;
   } cases[] = {
      {"drive type", "DRIVETYPE ide\nACCESS a 0 8\n", true, true},
      {"device", "DEVICE sda\nRDONLY 0 9\n", true, false},
      {"both", "DRIVETYPE ide\nDEVICE sda\n", false, false},
      {"line 22", std::string(21, '\n') + "DRIVETYPE ide\n", true, true},
      {"line 23", std::string(22, '\n') + "DRIVETYPE ide\n", false, false},
      {"normal form", "version=1\nDRIVETYPE ide\n", false, true},
      {"lower case", "drivetype ide\n", false, false},
   };
   for (const Case &c : cases) {
      Write(c.text);
      Descriptor *desc = DescriptorAlloc(mPath.c_str());
      /* A file of no kind at all fails its recognition; the others keep their file open. */
      const RuveDodError err = DescriptorOpenInt(desc, 0);
      EXPECT_EQ(c.legacy, err == RUVEDOD_SUCCESS && desc->kind == DESCRIPTOR_KIND_LEGACY)
         << c.what;
      if (err == RUVEDOD_SUCCESS) {
         // Starts as the opposite of the expected answer, so the check fails if the call leaves it
         // unset.
         bool fileForm = !c.fileForm;
         EXPECT_EQ(c.legacy, DescriptorIsLegacy(desc, &fileForm)) << c.what;
         EXPECT_EQ(c.fileForm, fileForm) << c.what;
      }
      /* A recognised file keeps its object open for the reader that would follow. */
      if (desc->objectOpen) {
         EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Close(&desc->object));
         desc->objectOpen = 0;
      }
      DescriptorFree(desc);
   }
}

// In the device form the two numbers are the first and last sector, both included, so 0 99 is 100
// sectors. On a drive of 1000 sectors the ranges 0 to 99 and 200 to 299 leave 100 sectors between
// them and 700 from sector 300 on. Those gaps become extents of access 3, and the lengths add up
// to 1000 again.
TEST_F(DescriptorLegacyTest, DeviceFormMapsRangesAndFillsTheGapsWithNoAccess)
{
   const std::string drive = Drive(1000);
   const std::string path = "\"\\\\.\\" + drive + "\" ";
   Write("DEVICE " + drive + "\nRDONLY 0 99\nRDONLY 200 299\n");
   Descriptor *desc = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Parse(&desc));
   EXPECT_EQ((uint32_t)RUVEDOD_CREATE_LEGACY_FLAT_SINGLE, desc->createType);
   EXPECT_EQ("1 100 " + path + "0 ;3 100 " + path + "100 ;1 100 " + path + "200 ;3 700 " + path +
                "300 ;",
             Extents(desc));
   // Only the presence of these keys is checked, as the text names neither a geometry nor an
   // adapter.
   EXPECT_NE("<none>", Ddb(desc, "geometry.biosCylinders"));
   EXPECT_NE("<none>", Ddb(desc, "adapterType"));
   DescriptorFree(desc);

   // The overlap case starts at 50 although sectors up to 99 are taken. The range 990 to 1000 goes
   // one sector too far, since the last sector of the drive is 999.
   struct Case {
      const char *what;
      std::string text;
      const char *reason;
   } cases[] = {
      {"range before the device", "RDONLY 0 9\nDEVICE " + drive + "\n", "Device not found."},
      {"overlap", "DEVICE " + drive + "\nRDONLY 0 99\nNO_ACCESS 50 60\n",
       "Bad offset in descriptor line."},
      {"beyond the drive", "DEVICE " + drive + "\nRDONLY 990 1000\n",
       "Bad offset in descriptor line."},
      {"long name", "DEVICE " + std::string(65, 'x') + "\nRDONLY 0 9\n", "Extent name too long."},
      {"unknown drive", "DEVICE PhysicalDrive1\nRDONLY 0 9\n", "Couldn't get Device Facts"},
   };
   for (const Case &c : cases) {
      Write(c.text);
      GzaTest::LoggedLines().clear();
      EXPECT_NE(RUVEDOD_SUCCESS, Parse(&desc)) << c.what;
      EXPECT_TRUE(Logged(std::string("RUVEDOD-DSCPTR: Failed to parse in legacy mode : ") +
                         c.reason + "\n"))
         << c.what;
   }
}

// The version lines are taken out wherever they stand and written again at the end with the values
// of the data base, so VERSION 3 becomes VERSION 4. The other lines, comments included, keep their
// text and order.
TEST_F(DescriptorLegacyTest, WriteBackMovesTheVersionLinesToTheEnd)
{
   const std::string body = "DRIVETYPE ide\n#vm|VERSION 3\nACCESS a 0 8\n#vm|TOOLSVERSION 7\n"
                            "# a comment\n";
   Write(body);
   Descriptor *desc = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Parse(&desc));
   DDB_Set(desc->ddb, "virtualHWVersion", "%s", "4");
   // The test marks the record as changed by hand and does not count on DDB_Set to do it.
   desc->changed = 1;
   ASSERT_EQ(RUVEDOD_SUCCESS, DescriptorWriteInt(desc, nullptr, false, false));
   EXPECT_EQ("DRIVETYPE ide\nACCESS a 0 8\n# a comment\n#vm|VERSION 4\n#vm|TOOLSVERSION 7\n",
             Text());
   DescriptorFree(desc);

   /* Without version keys nothing is appended. */
   Write("DRIVETYPE ide\nACCESS a 0 8\n");
   ASSERT_EQ(RUVEDOD_SUCCESS, Parse(&desc));
   // Marked as changed with no version key present, the file must come out with the same bytes.
   desc->changed = 1;
   ASSERT_EQ(RUVEDOD_SUCCESS, DescriptorWriteInt(desc, nullptr, false, false));
   EXPECT_EQ("DRIVETYPE ide\nACCESS a 0 8\n", Text());

   /* A re-read that stops early (a line longer than 8192) leaves the file as it was. */
   const std::string longLine = body + "#" + std::string(9000, 'x') + "\n";
   // Replaces the file under a record parsed from the earlier, shorter text. Writing back reads
   // the file again and meets the long line there.
   Write(longLine);
   // Gives the writer a version line to append, so an unchanged file afterwards shows that nothing
   // is written before the whole file has been read.
   DDB_Set(desc->ddb, "virtualHWVersion", "%s", "9");
   desc->changed = 1;
   EXPECT_NE(RUVEDOD_SUCCESS, DescriptorWriteInt(desc, nullptr, false, false));
   EXPECT_EQ(longLine, Text());
   DescriptorFree(desc);
}

} // namespace
