/*
 * Disks made by create type: a flat disk end to end against a hand-written descriptor, split
 * flat disks, the refusals before the create log line, the native types that stop before any
 * file, and the custom forms of the sparse builders.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "base/log.h"
#include "platform/platformSyscall.h"
#include "objlib/objLib.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

const char kCreateLog[] = "RUVEDOD-LIB_CREATE   : ";
// Shared between the replaced system calls and the tests, since plain function pointers cannot
// capture state. Each test that uses it clears it first. In FailFirstReopen it means that the one
// failure has already happened.
bool gLimitAsked = false;
// The path the replaced calls act on. It is a directory for SilentDirectoryStat and the descriptor
// file for FailFirstReopen.
std::string gHiddenDirectory;

// A file that cannot be opened reads as empty text, so a missing descriptor shows up as a failed
// comparison.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

bool Exists(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0;
}

// Compares whole lines, so the argument needs the kCreateLog prefix and the final newline.
bool Logged(const std::string &line)
{
   for (const std::string &logged : GzaTest::LoggedLines()) {
      if (logged == line) {
         return true;
      }
   }
   return false;
}

std::string LogText()
{
   std::string text;
   for (const std::string &logged : GzaTest::LoggedLines()) {
      text += logged;
   }
   return text;
}

// rfind with position 0 can only match at the start of the line, which makes it a prefix test. The
// values after "CREATE: " do not matter.
bool LoggedCreateLine()
{
   for (const std::string &logged : GzaTest::LoggedLines()) {
      if (logged.rfind(std::string(kCreateLog) + "CREATE: ", 0) == 0) {
         return true;
      }
   }
   return false;
}

// Every test gets its own scratch directory and an initialised library. The log is recorded from
// after RuveDod_Init, so what the library logs while starting is not among the lines.
class CreateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
      mPath = mDir.File("disk.tvdk");
   }
   void TearDown() override
   {
      // System calls go back first, so a test that stopped at a failed assertion leaves no
      // replacement active for RuveDod_Exit or for the next test.
      Platform_SyscallRestoreAll();
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   RuveDodCreateParam Param(uint32_t type, uint32_t adapter = RUVEDOD_ADAPTER_LSILOGIC)
   {
      RuveDodCreateParam param = {};
      param.createType = type;
      param.adapterType = adapter;
      // Points into mPath's own buffer, so mPath must not be changed while a parameter made here
      // is in use. The union member that fits the type is left for the test to fill.
      param.fileName = mPath.data();
      return param;
   }
   /* No file of the scratch directory was made. */
   bool DirectoryEmpty() const
   {
      // Looks for the descriptor, the single flat extent and the first split extent; files with
      // other names would not be noticed here.
      return !Exists(mPath) && !Exists(mDir.File("disk-flat.tvdk")) &&
             !Exists(mDir.File("disk-f001.tvdk"));
   }
   // Space really allocated, as opposed to the file's length. Linux counts st_blocks in units of
   // 512 bytes whatever the block size of the file system is.
   static uint64_t Blocks(const std::string &path)
   {
      struct stat st = {};
      EXPECT_EQ(0, stat(path.c_str(), &st));
      return static_cast<uint64_t>(st.st_blocks) * 512;
   }

   GzaTest::ScratchDir mDir;
   std::string mPath;
};

TEST_F(CreateTest, FlatDiskEndToEndMatchesTheNormalForm)
{
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SINGLE);
   // Capacities are in sectors: 2048 * 512 bytes is the 1 << 20 expected as the size of the extent
   // file.
   param.u.flat.capacity = 2048;
   param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   struct stat st = {};
   ASSERT_EQ(0, stat(mDir.File("disk-flat.tvdk").c_str(), &st));
   EXPECT_EQ(1 << 20, st.st_size);

   std::string text = Read(mPath);
   const std::regex uuid("ddb.uuid = \"(60 05 D1 7[^\"]*)\"");
   std::smatch found;
   ASSERT_TRUE(std::regex_search(text, found, uuid)) << text;
   // Sixteen bytes as two hex digits each with fifteen separators between them: 32 + 15 = 47
   // characters.
   EXPECT_EQ(47u, found[1].str().size());
   text = std::regex_replace(text, uuid, "ddb.uuid = \"UUID\"");
   // The last eight digits must repeat the CID, fffffffe; only the 24 digits before them vary. If
   // the pattern finds nothing, the text stays as it is and the comparison with the fixture fails.
   text = std::regex_replace(text, std::regex("longContentID = \"[0-9a-f]{24}fffffffe\""),
                             "longContentID = \"RANDOMfffffffe\"");
   // With the two varying values replaced, the descriptor has to match byte for byte, blank lines
   // and the space after "Data Base" included. The geometry gives the capacity back: 1 * 64 * 32 =
   // 2048 sectors.
   const std::string fixture = "# Disk DescriptorFile\n"
                               "version=1\n"
                               "encoding=\"UTF-8\"\n"
                               "CID=fffffffe\n"
                               "parentCID=ffffffff\n"
                               "createType=\"flatSingle\"\n"
                               "\n"
                               "# Extent description\n"
                               "RW 2048 FLAT \"disk-flat.tvdk\" 0\n"
                               "\n"
                               "# The Disk Data Base \n"
                               "#DDB\n"
                               "\n"
                               "ddb.adapterType = \"lsilogic\"\n"
                               "ddb.geometry.cylinders = \"1\"\n"
                               "ddb.geometry.heads = \"64\"\n"
                               "ddb.geometry.sectors = \"32\"\n"
                               "ddb.longContentID = \"RANDOMfffffffe\"\n"
                               "ddb.thinProvisioned = \"1\"\n"
                               "ddb.uuid = \"UUID\"\n"
                               "ddb.virtualHWVersion = \"14\"\n";
   EXPECT_EQ(fixture, text);
}

TEST_F(CreateTest, SplitFlatDisksAllocateAsAskedAndSplitAtTheMaximum)
{
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SPLIT);
   // 5000 sectors in pieces of at most 2048 make 2048 + 2048 + 904, so the last extent takes the
   // remainder and is not rounded up.
   param.u.splitFlat.capacity = 5000;
   param.u.splitFlat.maxExtentSize = 2048;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   const std::string text = Read(mPath);
   EXPECT_NE(std::string::npos, text.find("RW 2048 FLAT \"disk-f001.tvdk\" 0\n"
                                          "RW 2048 FLAT \"disk-f002.tvdk\" 0\n"
                                          "RW 904 FLAT \"disk-f003.tvdk\" 0\n"))
      << text;
   EXPECT_LT(Blocks(mDir.File("disk-f001.tvdk")), 2048u * 512) << "sparse without allocate";

   const std::string full = mDir.File("full.tvdk");
   // fileName is not const, hence the cast. The rest of param is reused, so the second disk
   // differs from the first only in its name and in allocate.
   param.fileName = const_cast<char *>(full.c_str());
   param.u.splitFlat.allocate = 1;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   // Greater or equal, because a file system may count its own bookkeeping blocks or round up to
   // whole blocks.
   EXPECT_GE(Blocks(mDir.File("full-f001.tvdk")), 2048u * 512);
   EXPECT_GE(Blocks(mDir.File("full-f003.tvdk")), 904u * 512);
}

TEST_F(CreateTest, RefusalsComeBeforeTheCreateLogLine)
{
   struct Case {
      uint32_t type;
      uint32_t adapter;
      const char *line;
   };
   // Both rows of type 3 carry the bad allocation type 7. The first also has adapter 6, and the
   // adapter is what must be reported there.
   const Case cases[] = {
      {0, 3, "Invalid create type (0)\n"},
      {29, 3, "Invalid create type (29)\n"},
      {5, 3, "Unsupported create type (5)\n"},
      {13, 3, "Unsupported create type (13)\n"},
      {3, 6, "Invalid adapter type (6)\n"},
      {3, 3, "Invalid allocation type (7)\n"},
      {1, 3, "Invalid type for extent 0 (10)\n"},
   };
   ExtentCreateParam extent = {};
   extent.type = 10;
   extent.length = 100;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.line);
      // Without this a line left by an earlier case could satisfy Logged, or make LoggedCreateLine
      // true.
      GzaTest::LoggedLines().clear();
      RuveDodCreateParam param = Param(c.type, c.adapter);
      if (c.type == RUVEDOD_CREATE_FLAT_SINGLE) {
         param.u.flat.capacity = 100;
         param.u.flat.allocateType = 7;
      } else if (c.type == RUVEDOD_CREATE_CUSTOM) {
         param.u.custom.numExtents = 1;
         // The custom form only points at the extent, which therefore has to outlive the call.
         param.u.custom.extents = &extent;
      }
      EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Create(&param, nullptr, nullptr));
      EXPECT_TRUE(Logged(std::string(kCreateLog) + c.line));
      EXPECT_FALSE(LoggedCreateLine());
   }
   EXPECT_TRUE(DirectoryEmpty());
}

TEST_F(CreateTest, NativeTypesStopBeforeAnyFile)
{
   // These types pass the checks of the refusal test, so the create line is logged, and then stop
   // without a file.
   for (uint32_t type : {11u, 12u, 16u, 17u, 19u, 26u, 27u}) {
      SCOPED_TRACE(type);
      GzaTest::LoggedLines().clear();
      RuveDodCreateParam param = Param(type);
      param.u.native.capacity = 2048;
      param.u.native.allocType = RUVEDOD_ALLOC_ON_DEMAND;
      std::string device = mDir.File("device");
      param.u.native.devicePath = device.data();
      const RuveDodError expected = type == 27 ? RUVEDOD_INVAL : RUVEDOD_NOTSUPPORTED;
      // Only the low byte is compared, as an error may carry a further number in its upper bits;
      // the size-limit test below expects one of that shape.
      EXPECT_EQ(expected, RuveDod_Create(&param, nullptr, nullptr) & 0xFF) << LogText();
      EXPECT_TRUE(LoggedCreateLine());
      EXPECT_TRUE(DirectoryEmpty());
   }
}

// Reports 16 free blocks of 512 bytes, which is 8 KiB, on a file system of 512 MiB.
int NearlyFullStatvfs(const char *, struct statvfs *st)
{
   *st = {};
   st->f_bsize = 512;
   st->f_frsize = 512;
   st->f_blocks = 1 << 20;
   st->f_bavail = 16;
   st->f_bfree = 16;
   return 0;
}

TEST_F(CreateTest, TooLittleFreeSpaceStopsTheCreateBeforeAnyFile)
{
   ASSERT_TRUE(Platform_SyscallReplace("statvfs", NearlyFullStatvfs));
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SPLIT);
   // 2048 sectors with allocate set need 1 MiB at once, far more than the 8 KiB reported free. The
   // two extents of 1024 sectors would each be too big as well.
   param.u.splitFlat.capacity = 2048;
   param.u.splitFlat.allocate = 1;
   param.u.splitFlat.maxExtentSize = 1024;
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDod_Create(&param, nullptr, nullptr));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(DirectoryEmpty());
}

/* A file system whose files stop one byte short of 1 MiB. */
long SmallFilesPathconf(const char *path, int name)
{
   // The bit count includes the sign, so 21 bits allow sizes up to 2^20 - 1 = 1048575 bytes. An
   // extent of 2048 sectors needs 1048576.
   if (name == _PC_FILESIZEBITS) {
      gLimitAsked = true;
      return 21;
   }
   // Other questions get the real answer, so nothing but the size limit changes.
   return Platform_SyscallStandard<PlatformPathconfFn>("pathconf")(path, name);
}

/* Once the limit was asked, the disk's directory cannot be looked at and leaves no OS error. */
int SilentDirectoryStat(const char *path, struct stat *st)
{
   // Waiting for gLimitAsked lets earlier looks at the directory succeed, so the failure hits only
   // the check that follows the limit. The path must equal gHiddenDirectory exactly.
   if (gLimitAsked && gHiddenDirectory == path) {
      errno = 0;
      return -1;
   }
   return Platform_SyscallStandard<PlatformStatFn>("stat")(path, st);
}

TEST_F(CreateTest, ASizeLimitStopsTheCreateBeforeAnyFile)
{
   // The globals keep their values from test to test, so both are reset before the replacement
   // goes in.
   gLimitAsked = false;
   gHiddenDirectory.clear();
   ASSERT_TRUE(Platform_SyscallReplace("pathconf", SmallFilesPathconf));
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SINGLE);
   param.u.flat.capacity = 2048;
   EXPECT_EQ(RUVEDOD_TOOBIGFORFS, RuveDod_Create(&param, nullptr, nullptr));
   EXPECT_TRUE(gLimitAsked);
   EXPECT_TRUE(DirectoryEmpty());

   /* The directory's check fails without a reason: an error all the same, never a success. */
   gLimitAsked = false;
   gHiddenDirectory = mDir.Path();
   // SmallFilesPathconf is still active from the first half, as nothing has been restored yet. It
   // has to be, since it sets the flag that arms this one.
   ASSERT_TRUE(Platform_SyscallReplace("stat", SilentDirectoryStat));
   // Although errno was 0 the result is not: the low part says RUVEDOD_SYSTEM and the upper
   // sixteen bits hold 1117.
   EXPECT_EQ((1117u << 16) | RUVEDOD_SYSTEM, RuveDod_Create(&param, nullptr, nullptr));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(gLimitAsked);
   EXPECT_TRUE(DirectoryEmpty());
}

/* The first open of the made descriptor for reading only fails; later ones pass. */
int FailFirstReopen(const char *path, int flags, mode_t mode)
{
   // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
   // compared.
   if ((flags & O_ACCMODE) == O_RDONLY && gHiddenDirectory == path && !gLimitAsked) {
      gLimitAsked = true;
      errno = EACCES;
      return -1;
   }
   return Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
}

TEST_F(CreateTest, AFailedPostCreateLeavesNoFile)
{
   gLimitAsked = false;
   // The descriptor's path this time, so only opens of that file can fail.
   gHiddenDirectory = mPath;
   ASSERT_TRUE(Platform_SyscallReplace("open", FailFirstReopen));
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SINGLE);
   param.u.flat.capacity = 2048;
   param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   // Shows that the failure came from the replaced open and not from some earlier step.
   EXPECT_TRUE(gLimitAsked);
   Platform_SyscallRestoreAll();
   const std::string log = LogText();
   EXPECT_NE(std::string::npos,
             log.find(std::string(kCreateLog) + "Encountered error in RuveDodPostCreate"))
      << log;
   EXPECT_TRUE(DirectoryEmpty());
   // The names with "~" and ".lck" are checked on top of DirectoryEmpty, which does not look for
   // them.
   EXPECT_FALSE(Exists(mPath + "~"));
   EXPECT_FALSE(Exists(mPath + ".lck"));
}

// Calls the form builders directly instead of RuveDod_Create, so the extents they plan can be
// examined. A form that is returned belongs to the test and is released with
// RuveDodFreeCustomForm.
class SparseFormTest : public CreateTest {
protected:
   RuveDodCreateParam *Legacy(uint32_t adapter, uint64_t capacity, RuveDodError expected)
   {
      RuveDodCreateParam param = Param(RUVEDOD_CREATE_LEGACY_SPARSE, adapter);
      param.u.legacySparse.capacity = capacity;
      RuveDodCreateParam *form = nullptr;
      EXPECT_EQ(expected, RuveDodBuildLegacySparse(&param, 1, 1, 0, &form));
      // The builder may change the capacity in the parameter it was given. That parameter ends
      // with this method, so the value is kept for the test.
      mRounded = param.u.legacySparse.capacity;
      return form;
   }
   uint64_t mRounded = 0;
};

TEST_F(SparseFormTest, LegacySetSplitsAtTheLegacyExtentSize)
{
   // 4192256 sectors, which is 2047 MiB, one MiB below 2 GiB.
   const uint64_t piece = 0x3FF800;
   RuveDodCreateParam *form = Legacy(RUVEDOD_ADAPTER_IDE, piece * 4, RUVEDOD_SUCCESS);
   ASSERT_NE(nullptr, form);
   ASSERT_EQ(4, form->u.custom.numExtents);
   for (int32_t i = 0; i < 4; i++) {
      // Four times the piece divides evenly, so no empty fifth extent may appear; one sector more,
      // below, adds an extent of length 1.
      EXPECT_EQ(piece, form->u.custom.extents[i].length);
      EXPECT_EQ(RUVEDOD_SPARSE_LEGACY, form->u.custom.extents[i].sparseLegacyType);
      EXPECT_EQ(4u, form->u.custom.extents[i].legacyMagic->numDisks);
   }
   EXPECT_EQ(mDir.File("disk-02.tvdk"), form->u.custom.extents[1].backingFile);
   EXPECT_STREQ("ide", form->u.custom.extents[0].legacyMagic->driveType);
   RuveDodFreeCustomForm(form);

   form = Legacy(RUVEDOD_ADAPTER_IDE, piece * 4 + 1, RUVEDOD_SUCCESS);
   ASSERT_NE(nullptr, form);
   ASSERT_EQ(5, form->u.custom.numExtents);
   EXPECT_EQ(1u, form->u.custom.extents[4].length);
   RuveDodFreeCustomForm(form);

   /* Below the legacy geometry's limit the capacity is rounded to whole cylinders first. */
   form = Legacy(RUVEDOD_ADAPTER_IDE, piece * 2, RUVEDOD_SUCCESS);
   ASSERT_NE(nullptr, form);
   // 8384512 sectors are cut to 8383536, which is 8317 * 1008. The 976 sectors lost come off the
   // last extent: 4192256 - 976 = 4191280.
   EXPECT_EQ(8383536u, mRounded);
   ASSERT_EQ(2, form->u.custom.numExtents);
   EXPECT_EQ(4192256u, form->u.custom.extents[0].length);
   EXPECT_EQ(4191280u, form->u.custom.extents[1].length);
   RuveDodFreeCustomForm(form);
}

TEST_F(SparseFormTest, LegacySetChecksAdapterAndSize)
{
   EXPECT_EQ(nullptr, Legacy(RUVEDOD_ADAPTER_LSILOGIC, 2048, RUVEDOD_INVAL));
   EXPECT_TRUE(Logged(std::string(kCreateLog) + "Invalid adapter type (3)\n"));
   // 0x10000000 sectors, or 128 GiB, is the largest size accepted. The next call asks for one
   // sector more and is refused with that number in the log.
   RuveDodCreateParam *form = Legacy(RUVEDOD_ADAPTER_IDE, 0x10000000, RUVEDOD_SUCCESS);
   EXPECT_NE(nullptr, form);
   RuveDodFreeCustomForm(form);
   EXPECT_EQ(nullptr, Legacy(RUVEDOD_ADAPTER_IDE, 0x10000001, RUVEDOD_INVAL));
   EXPECT_TRUE(Logged(std::string(kCreateLog) + "Too big a disk for legacy use (268435457)\n"));
}

TEST_F(SparseFormTest, EmbeddedAndSplitSparseForms)
{
   // Both types go through the same builder, and of the fields checked here only streamOptimized
   // differs between them.
   for (uint32_t type : {2u, 22u}) {
      RuveDodCreateParam param = Param(type);
      param.u.sparse.capacity = 4096;
      param.u.sparse.grainSize = 128;
      RuveDodCreateParam *form = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodBuildEmbeddedSparse(&param, 1, 0, &form));
      // The form carries no file name of its own.
      EXPECT_EQ(nullptr, form->fileName);
      ASSERT_EQ(1, form->u.custom.numExtents);
      EXPECT_EQ(RuveDodLibSettings.embeddedDescSectors, form->u.custom.extents[0].embeddedDescSize);
      EXPECT_EQ(type == 22 ? 1 : 0, form->u.custom.extents[0].streamOptimized);
      RuveDodFreeCustomForm(form);
   }
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_SPARSE_SPLIT);
   param.u.sparse.capacity = 5000;
   param.u.sparse.grainSize = 128;
   param.u.sparse.maxExtentSize = 2048;
   RuveDodCreateParam *form = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodBuildSplit(&param, 0, 1, 0, &form));
   // 5000 = 2048 + 2048 + 904 again, this time with the s tag in the names and the remainder in
   // the third extent.
   ASSERT_EQ(3, form->u.custom.numExtents);
   EXPECT_EQ(mDir.File("disk-s001.tvdk"), form->u.custom.extents[0].backingFile);
   EXPECT_EQ(mDir.File("disk-s003.tvdk"), form->u.custom.extents[2].backingFile);
   EXPECT_EQ(904u, form->u.custom.extents[2].length);
   RuveDodFreeCustomForm(form);
}

} // namespace
