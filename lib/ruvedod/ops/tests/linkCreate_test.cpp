/*
 * Making links from custom extent lists and growing them: the list checks, the existence
 * rules, the clean-up of a failed create, and a grown descriptor.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/link/linkCreate.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Looks for the text anywhere in a recorded line, so callers can leave out a prefix or a variable
// tail.
bool Contains(const std::string &line)
{
   for (const std::string &logged : GzaTest::LoggedLines()) {
      if (logged.find(line) != std::string::npos) {
         return true;
      }
   }
   return false;
}

// Any failure of stat counts as a missing file.
bool Exists(const std::string &path)
{
   struct stat st = {};
   return stat(path.c_str(), &st) == 0;
}

std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Takes the place of a table's Create to fail an extent without touching the disk.
RuveDodError FailCreate(ExtentCreateParam *, CryptoKeyedData *, uint64_t, RuveDodProgressRecord *,
                        uint32_t)
{
   return RUVEDOD_NOSPACE;
}

// Each call overwrites the maximum, so a test reads the total that was reported last.
struct ProgressSeen {
   uint64_t max = 0;
   int calls = 0;
};

bool SeeProgress(void *data, uint64_t, uint64_t max)
{
   ProgressSeen *seen = static_cast<ProgressSeen *>(data);
   seen->max = max;
   seen->calls++;
   return true;
}

// The fixture owns what a create parameter points to: names, extents and the descriptor path.
// Tests add extents first, then call Param to tie them together.
class LinkCreateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
      Log_SetChannel(RUVEDOD_LOG_VERBOSE, true);
      mDescriptor = mDir.File("disk.tvdk");
   }
   void TearDown() override
   {
      // The real system calls come back first, so the rest of the clean-up does not run through a
      // test's replacement.
      Platform_SyscallRestoreAll();
      Log_SetChannel(RUVEDOD_LOG_VERBOSE, false);
      GzaTest::StopLogRecording();
      // Only the object parameters and base path are released for each extent; the backing file
      // name points into mNames.
      for (ExtentCreateParam &extent : mExtents) {
         ObjLib_FreeExtParams(&extent.objExtParams);
         Mem_Free(extent.basePath);
      }
      // A null table takes out the test's own, so that it does not stay in place for the next
      // test.
      for (uint32_t type : mInstalled) {
         ExtentSetTypeOpsForTest(type, nullptr);
      }
      RuveDod_Exit();
   }

   /* A flat extent of `sectors` in the scratch directory. */
   void AddFlat(const std::string &name, uint64_t sectors, uint8_t create)
   {
      mNames.push_back(mDir.File(name));
      ExtentCreateParam extent = {};
      extent.perm = RUVEDOD_EXTENT_PERM_RW;
      extent.length = sectors;
      extent.create = create;
      extent.type = EXTENT_TYPE_FLAT;
      extent.allocate = RUVEDOD_ALLOC_ON_DEMAND;
      ObjLibExtParams *params = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_CreateObjExtParams(mNames.back().c_str(), RUVEDOD_CREATE_FLAT_SPLIT,
                                           OBJLIB_TYPE_FILE, nullptr, nullptr, &params));
      // From here on the parameters belong to the entry in mExtents, and TearDown frees them
      // there.
      extent.objExtParams = params;
      mExtents.push_back(extent);
   }
   RuveDodCreateParam &Param(bool withDescriptor = true)
   {
      // The name pointers are set only now because adding a name can make the vector move its
      // strings, which would leave earlier pointers dangling. For the same reason Param has to be
      // called again after each AddFlat.
      for (size_t i = 0; i < mExtents.size(); i++) {
         mExtents[i].backingFile = mNames[i].data();
      }
      // The parameter is rebuilt on each call, but its extent array is mExtents itself, so a
      // change made through it lasts beyond the call.
      mParam = {};
      mParam.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      mParam.createType = RUVEDOD_CREATE_CUSTOM;
      mParam.fileName = withDescriptor ? mDescriptor.data() : nullptr;
      mParam.u.custom.numExtents = static_cast<int32_t>(mExtents.size());
      mParam.u.custom.encoding = 0;
      mParam.u.custom.descriptorCreateType = RUVEDOD_CREATE_FLAT_SPLIT;
      mParam.u.custom.extents = mExtents.data();
      return mParam;
   }
   // The type is noted so that TearDown can undo the change.
   void Install(uint32_t type, const ExtentInterface &table)
   {
      ExtentSetTypeOpsForTest(type, &table);
      mInstalled.push_back(type);
   }

   GzaTest::ScratchDir mDir;
   std::string mDescriptor;
   std::vector<std::string> mNames;
   std::vector<ExtentCreateParam> mExtents;
   std::vector<uint32_t> mInstalled;
   RuveDodCreateParam mParam = {};
};

TEST_F(LinkCreateTest, ListChecksRefuseWhatNoLinkCanBeMadeOf)
{
   /* Sparse lines are checked here on their placement only. */
   ExtentInterface sparse = FlatExtentInterface;
   sparse.CheckCreateParams = nullptr;
   Install(EXTENT_TYPE_SPARSE, sparse);
   struct Case {
      const char *what;
      void (*edit)(RuveDodCreateParam &);
      RuveDodError expected;
      const char *line;
   };
   // Each edit spoils one aspect of a valid list of two flat extents, which ties the expected
   // message to that rule. The lambdas capture nothing, so they convert to plain function
   // pointers.
   const Case cases[] = {
      {"no extents", [](RuveDodCreateParam &p) { p.u.custom.numExtents = 0; }, RUVEDOD_INVAL,
       "Invalid # of custom extents"},
      {"no object parameters",
       [](RuveDodCreateParam &p) { ObjLib_FreeExtParams(&p.u.custom.extents[1].objExtParams); },
       RUVEDOD_INVAL, "Invalid object create parameters"},
      {"permission 4", [](RuveDodCreateParam &p) { p.u.custom.extents[1].perm = 4; },
       RUVEDOD_INVAL, "Invalid permission for extent 1 (4)"},
      {"length 0", [](RuveDodCreateParam &p) { p.u.custom.extents[0].length = 0; },
       RUVEDOD_INVAL, "Invalid length for extent 0"},
      {"a type without a table", [](RuveDodCreateParam &p) { p.u.custom.extents[1].type = 10; },
       RUVEDOD_INVAL, "Invalid type for extent 1 (10)"},
      {"embedded area of 1 sector",
       [](RuveDodCreateParam &p) {
          // With no descriptor file, the descriptor has to fit inside the single sparse extent.
          // One sector is refused here and two are accepted in the next case.
          p.fileName = nullptr;
          p.u.custom.extents[0].type = EXTENT_TYPE_SPARSE;
          p.u.custom.extents[0].embeddedDescSize = 1;
          p.u.custom.extents[0].sparseLegacyType = RUVEDOD_SPARSE_NEW;
          p.u.custom.numExtents = 1;
       },
       RUVEDOD_INVAL, "Invalid/ambiguous descriptor specified (0, 1)"},
      {"embedded area of 2 sectors",
       [](RuveDodCreateParam &p) {
          p.fileName = nullptr;
          p.u.custom.extents[0].type = EXTENT_TYPE_SPARSE;
          p.u.custom.extents[0].embeddedDescSize = 2;
          p.u.custom.extents[0].sparseLegacyType = RUVEDOD_SPARSE_NEW;
          p.u.custom.numExtents = 1;
       },
       RUVEDOD_SUCCESS, nullptr},
      {"flat after legacy sparse",
       [](RuveDodCreateParam &p) {
          // Only the first extent becomes legacy sparse; the second stays flat, and that mixture
          // is refused.
          p.u.custom.extents[0].type = EXTENT_TYPE_SPARSE;
          p.u.custom.extents[0].sparseLegacyType = RUVEDOD_SPARSE_LEGACY;
       },
       RUVEDOD_INVAL, "Inconsistent legacy usage (1, "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // The previous edit changed the extents in place, so they are released and built anew for
      // each case.
      for (ExtentCreateParam &extent : mExtents) {
         ObjLib_FreeExtParams(&extent.objExtParams);
      }
      mExtents.clear();
      mNames.clear();
      AddFlat("a.tvdk", 100, 1);
      AddFlat("b.tvdk", 100, 1);
      RuveDodCreateParam &param = Param();
      c.edit(param);
      // Without this, a message from an earlier case could satisfy the check below.
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(c.expected, DiskLinkCheckExtentDescriptors(&param));
      if (c.line != nullptr) {
         EXPECT_TRUE(Contains(c.line));
      }
   }
}

TEST_F(LinkCreateTest, ExistingFilesAreRefusedOnlyForExtentsToBeCreated)
{
   AddFlat("disk-f001.tvdk", 100, 1);
   // The file exists before the create, while the extent still asks for a new one.
   std::ofstream(mNames[0]) << "x";
   EXPECT_EQ(RUVEDOD_FILEEXISTS, DiskLinkCreate(&Param(), nullptr, nullptr));
   EXPECT_TRUE(Contains("RUVEDOD-LINK  :'" + mNames[0] + "' already exists.\n"));
   EXPECT_FALSE(Exists(mDescriptor));

   // With create at 0 the extent takes the file as it is, so it is first extended to the 100
   // sectors, or 51200 bytes, that its line will claim.
   mExtents[0].create = 0;
   ASSERT_EQ(0, truncate(mNames[0].c_str(), 100 * 512));
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkCreate(&Param(), nullptr, nullptr));
   EXPECT_NE(std::string::npos, Read(mDescriptor).find("RW 100 FLAT \"disk-f001.tvdk\" 0"));
}

TEST_F(LinkCreateTest, AFailedSecondExtentRemovesTheFirstAndLeavesNoDescriptor)
{
   // A copy of the flat table with only Create replaced goes under another type. The first extent
   // is then really made and just the second one fails.
   ExtentInterface failing = FlatExtentInterface;
   failing.Create = FailCreate;
   Install(EXTENT_TYPE_KRAVO, failing);
   AddFlat("disk-f001.tvdk", 100, 1);
   AddFlat("disk-f002.tvdk", 100, 1);
   mExtents[1].type = EXTENT_TYPE_KRAVO;
   ProgressSeen seen;
   EXPECT_EQ(RUVEDOD_NOSPACE, DiskLinkCreate(&Param(), SeeProgress, &seen));
   // The first extent was complete when the second failed, so its removal shows that the clean-up
   // undoes earlier work.
   EXPECT_FALSE(Exists(mNames[0]));
   EXPECT_FALSE(Exists(mDescriptor));
   EXPECT_TRUE(Contains("RUVEDOD-LINK  ::Create: failed, cleaning up 1 extents\n"));
   EXPECT_TRUE(Contains("RUVEDOD-LINK  ::Create: unlinking '" + mNames[0] + "'\n"));
   // The progress total is fixed for the whole list, 100 + 100 sectors, although the second extent
   // is never made.
   EXPECT_EQ(200u, seen.max);
}

TEST_F(LinkCreateTest, AFailedCreateNeverRemovesAFileItDidNotMake)
{
   ExtentInterface failing = FlatExtentInterface;
   failing.Create = FailCreate;
   Install(EXTENT_TYPE_KRAVO, failing);
   // This extent has create at 0, so its file belongs to the caller and not to the create under
   // test.
   AddFlat("kept.tvdk", 100, 0);
   AddFlat("new.tvdk", 100, 1);
   mExtents[1].type = EXTENT_TYPE_KRAVO;
   std::ofstream(mDir.File("kept.tvdk")) << "x";
   EXPECT_EQ(RUVEDOD_NOSPACE, DiskLinkCreate(&Param(), nullptr, nullptr));
   EXPECT_TRUE(Exists(mNames[0]));
   // The count still includes the kept extent, so the number in the message does not tell how many
   // files are removed.
   EXPECT_TRUE(Contains("cleaning up 1 extents"));
}

/* Writes to the descriptor find no room; the extents' own writes pass. */
std::string gDescriptor;
// No open file has the number -1, so no write is refused before the descriptor has been opened.
int gDescriptorFd = -1;

// Passes the call on and remembers the number given to the descriptor's path, because pwritev sees
// only the number.
int RememberDescriptorOpen(const char *path, int flags, mode_t mode)
{
   const int fd = Platform_SyscallStandard<PlatformOpenFn>("open")(path, flags, mode);
   if (gDescriptor == path) {
      gDescriptorFd = fd;
   }
   return fd;
}

ssize_t NoRoomForDescriptor(int fd, const struct iovec *iov, int count, off_t offset)
{
   // Failing with -1 and errno set is how the real call reports a full disk.
   if (fd == gDescriptorFd) {
      errno = ENOSPC;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

TEST_F(LinkCreateTest, ADescriptorThatCannotBeWrittenLeavesNoFile)
{
   AddFlat("disk-f001.tvdk", 100, 1);
   AddFlat("disk-f002.tvdk", 100, 1);
   // The path has to be known before the replaced open runs, or the descriptor's number would be
   // missed.
   gDescriptor = mDescriptor;
   gDescriptorFd = -1;
   ASSERT_TRUE(Platform_SyscallReplace("open", RememberDescriptorOpen));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", NoRoomForDescriptor));
   EXPECT_NE(RUVEDOD_SUCCESS, DiskLinkCreate(&Param(), nullptr, nullptr));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(Contains("RUVEDOD-LINK  ::Create failed to write descriptor: "));
   EXPECT_FALSE(Exists(mDescriptor));
   // Both data files were made without error before the descriptor failed, and they have to go as
   // well.
   for (const std::string &name : mNames) {
      EXPECT_FALSE(Exists(name)) << name;
   }
}

class LinkGrowTest : public LinkCreateTest {
protected:
   /* A one-extent flat link of 100 sectors, open for writing. */
   DiskLink *MakeLink()
   {
      AddFlat("disk-f001.tvdk", 100, 1);
      EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkCreate(&Param(), nullptr, nullptr));
      DiskLink *link = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                DiskLinkOps.Open(mDescriptor.c_str(), RUVEDOD_OPEN_LOCK, 64, nullptr, nullptr,
                                 &link));
      return link;
   }
   // Copies the first extent together with its object parameters pointer, which mExtents still
   // owns, so the copy must not free it. The backing file points into the given path, which
   // therefore has to outlive the returned value; a temporary string would not do.
   ExtentCreateParam NewFlat(const std::string &path, uint64_t sectors, uint8_t create)
   {
      ExtentCreateParam extent = mExtents[0];
      extent.backingFile = const_cast<char *>(path.c_str());
      extent.basePath = nullptr;
      extent.length = sectors;
      extent.create = create;
      return extent;
   }
};

TEST_F(LinkGrowTest, ReplacingTheLastExtentCountsOnlyItsGrowth)
{
   DiskLink *link = MakeLink();
   ASSERT_NE(nullptr, link);
   // Create is 0 because the file already exists and is to be extended in place.
   ExtentCreateParam grown = NewFlat(mNames[0], 150, 0);
   ProgressSeen seen;
   // The 1 before the progress callback asks for the last extent to be replaced. The link goes
   // from 100 to 150 sectors, not to 250, and progress covers just the 50 new ones.
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkGrow(link, nullptr, &grown, 1, RUVEDOD_ADAPTER_LSILOGIC, 1, SeeProgress, &seen));
   EXPECT_EQ(50u, seen.max);
   EXPECT_EQ(150u, link->capacity);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
   const std::string text = Read(mDescriptor);
   EXPECT_NE(std::string::npos, text.find("RW 150 FLAT \"disk-f001.tvdk\" 0\n")) << text;
   // The old line must be gone: a second line for the same file would describe its sectors twice.
   EXPECT_EQ(std::string::npos, text.find("RW 100 FLAT")) << text;
   struct stat st = {};
   ASSERT_EQ(0, stat(mNames[0].c_str(), &st));
   EXPECT_EQ(150 * 512, st.st_size);
}

TEST_F(LinkGrowTest, AddedExtentsAppendLinesWithTheFirstLinesTypeAndAccess)
{
   DiskLink *link = MakeLink();
   ASSERT_NE(nullptr, link);
   const std::string second = mDir.File("disk-f002.tvdk");
   const std::string third = mDir.File("disk-f003.tvdk");
   // Both names are kept in local strings because the extents hold only pointers to their
   // characters.
   ExtentCreateParam added[] = {NewFlat(second, 30, 1), NewFlat(third, 20, 1)};
   added[1].perm = RUVEDOD_EXTENT_PERM_RDONLY; /* the line takes the first line's access */
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkGrow(link, nullptr, added, 2, RUVEDOD_ADAPTER_LSILOGIC, 0, nullptr, nullptr));
   // With the replace argument at 0 the new extents are added to the old one: 100 + 30 + 20 = 150
   // sectors.
   EXPECT_EQ(150u, link->capacity);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
   const std::string text = Read(mDescriptor);
   const size_t first = text.find("RW 100 FLAT \"disk-f001.tvdk\" 0\n");
   const size_t two = text.find("RW 30 FLAT \"disk-f002.tvdk\" 0\n");
   const size_t three = text.find("RW 20 FLAT \"disk-f003.tvdk\" 0\n");
   ASSERT_NE(std::string::npos, first) << text;
   ASSERT_NE(std::string::npos, two) << text;
   ASSERT_NE(std::string::npos, three) << text;
   // The order of the lines is the order of the sectors on the disk, so it must follow the order
   // of the array.
   EXPECT_LT(first, two);
   EXPECT_LT(two, three);
   EXPECT_TRUE(Exists(second));
   EXPECT_TRUE(Exists(third));
}

TEST_F(LinkGrowTest, RefusalsComeBeforeAnyFileIsMade)
{
   DiskLink *link = MakeLink();
   ASSERT_NE(nullptr, link);
   const std::string second = mDir.File("disk-f002.tvdk");
   ExtentCreateParam added = NewFlat(second, 30, 1);
   added.type = 13;
   EXPECT_EQ(RUVEDOD_INVAL,
             DiskLinkGrow(link, nullptr, &added, 1, RUVEDOD_ADAPTER_LSILOGIC, 0, nullptr, nullptr));
   EXPECT_TRUE(Contains("Invalid type for extent 0 (13)"));
   // This asks for a new file under the name of the link's own first extent, which must not be
   // overwritten.
   added = NewFlat(mNames[0], 30, 1);
   EXPECT_EQ(RUVEDOD_FILEEXISTS,
             DiskLinkGrow(link, nullptr, &added, 1, RUVEDOD_ADAPTER_LSILOGIC, 0, nullptr, nullptr));
   EXPECT_TRUE(Contains("already exists. Cancelling the process."));
   /* A link of lines the builder cannot describe. */
   link->desc->extents[0].type = EXTENT_TYPE_ZERO;
   added = NewFlat(second, 30, 1);
   EXPECT_EQ(RUVEDOD_INVAL,
             DiskLinkGrow(link, nullptr, &added, 1, RUVEDOD_ADAPTER_LSILOGIC, 0, nullptr, nullptr));
   // The real type is put back before the link is closed, so the close works on the descriptor as
   // it was opened.
   link->desc->extents[0].type = EXTENT_TYPE_FLAT;
   // Two of the refused calls named this file, and neither of them may have made it.
   EXPECT_FALSE(Exists(second));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

} // namespace
