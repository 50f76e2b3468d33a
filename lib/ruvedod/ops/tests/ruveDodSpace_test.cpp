/*
 * Checks whether a new disk fits its file systems, and how the space of a chain's links is added
 * up. A scripted chain replaces the real one: a test fills gScript, calls the library, and the
 * scripted functions answer from it and note how they were called. Since the script is global, the
 * fixture resets it before each test, and afterwards it brings back the real chain, system calls
 * and settings. Entry points that need an initialised library are tested in a derived fixture.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// One file system's demand, turned into a usage record by ScriptedCheckExtents.
struct FsNeed {
   std::string path;
   uint64_t sectors;
};

/* What the scripted chain answers. */
struct SpaceScript {
   RuveDodError checkResult = RUVEDOD_SUCCESS;
   std::vector<FsNeed> needs;
   // Zero says that some extent is too large for its file system, which sends the check down
   // another path than a lack of free space.
   uint8_t allFit = 1;
   int checks = 0;
   /* Per link: its totals by file system. */
   std::vector<std::vector<std::pair<std::string, uint64_t>>> links;
   RuveDodError spaceResult = RUVEDOD_SUCCESS;
   // Compared with the number of lists handed out, to show that each was released, on refusals
   // too.
   int frees = 0;
   RuveDodSizeInfo size = {};
   RuveDodError sizeResult = RUVEDOD_SUCCESS;
   uint32_t sizeOffset = 0;
   uint32_t sizeLinks = 0;
};
// Global because the interface functions get no context argument through which a test could pass
// it.
SpaceScript gScript;

// Puts each need at the head of the list, so the list runs in reverse order of needs. The records
// and their strings are allocated singly because the receiver frees them. The list is filled even
// when checkResult is an error, so the caller has something to release on that path as well.
RuveDodError ScriptedCheckExtents(RuveDodCreateParam *, RuveDodFsUsage **fsList, uint8_t *allFit)
{
   gScript.checks++;
   for (const FsNeed &need : gScript.needs) {
      RuveDodFsUsage *usage = static_cast<RuveDodFsUsage *>(Mem_MallocOrPanic(sizeof *usage));
      *usage = {Mem_StrdupOrPanic("fs"), Mem_StrdupOrPanic(need.path.c_str()), need.sectors,
                *fsList};
      *fsList = usage;
   }
   *allFit = gScript.allFit;
   return gScript.checkResult;
}

RuveDodError ScriptedGetSpaceUsedInfo(DiskChain *, DiskChainSpaceUsed **out)
{
   // No list is made on failure, so none has to be freed.
   if (gScript.spaceResult != RUVEDOD_SUCCESS) {
      return gScript.spaceResult;
   }
   DiskChainSpaceUsed *list =
      static_cast<DiskChainSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(DiskChainSpaceUsed)));
   list->count = static_cast<uint32_t>(gScript.links.size());
   // One zeroed slot more than there are links, so the array ends in null and is not an empty
   // allocation for a chain without links.
   list->links = static_cast<DiskLinkSpaceUsed **>(
      Mem_CallocOrPanic(list->count + 1, sizeof(DiskLinkSpaceUsed *)));
   for (uint32_t i = 0; i < list->count; i++) {
      DiskLinkSpaceUsed *link =
         static_cast<DiskLinkSpaceUsed *>(Mem_CallocOrPanic(1, sizeof(DiskLinkSpaceUsed)));
      link->totals = RuveDodNewSpaceList();
      for (const auto &total : gScript.links[i]) {
         EXPECT_EQ(RUVEDOD_SUCCESS,
                   RuveDodAddSpaceNeeded(total.first.c_str(), total.second, link->totals));
      }
      list->links[i] = link;
   }
   *out = list;
   return RUVEDOD_SUCCESS;
}

// Undoes ScriptedGetSpaceUsedInfo from the inside out: the totals before their link, the links
// before the array that holds them.
void ScriptedFreeSpaceUsedInfo(DiskChainSpaceUsed *list)
{
   gScript.frees++;
   for (uint32_t i = 0; i < list->count; i++) {
      RuveDodFreeSpaceList(list->links[i]->totals);
      Mem_Free(list->links[i]);
   }
   Mem_Free(list->links);
   Mem_Free(list);
}

// Notes the range it was asked for, so a test can see that offset and count arrive unswapped.
RuveDodError ScriptedGetSizeInfo(DiskChain *, uint32_t linkOffset, uint32_t numLinks,
                                 RuveDodSizeInfo *out)
{
   gScript.sizeOffset = linkOffset;
   gScript.sizeLinks = numLinks;
   *out = gScript.size;
   return gScript.sizeResult;
}

// Members not named here are null, so the code under test may reach only these functions through
// the scripted chain.
const DiskChainInterface kSpaceChainOps = {
   .typeName = "chain",
   .CheckExtents = ScriptedCheckExtents,
   .GetSizeInfo = ScriptedGetSizeInfo,
   .GetSpaceUsedInfo = ScriptedGetSpaceUsedInfo,
   .FreeSpaceUsedInfo = ScriptedFreeSpaceUsedInfo,
};

int FailingStatvfs(const char *, struct statvfs *)
{
   errno = EIO;
   return -1;
}

// Installs the scripted chain in two places: as the global interface, for the free space check
// that gets only creation parameters, and in the chain of mHandle, for calls on an open disk. The
// library is not initialised here.
class SpaceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gScript = SpaceScript();
      DiskChainSetInterfaceForTest(&kSpaceChainOps);
      mChain.ops = &kSpaceChainOps;
      mHandle.chain = &mChain;
      mParam.createType = RUVEDOD_CREATE_CUSTOM;
   }
   void TearDown() override
   {
      DiskChainSetInterfaceForTest(nullptr);
      Platform_SyscallRestoreAll();
      // One test changes the free space reserve, which would otherwise carry over to later tests.
      RuveDodLibSettings = RuveDodDefaultSettings();
   }

   GzaTest::ScratchDir mDir{"ruvedod-space"};
   DiskChain mChain = {};
   DiskHandleRecord mHandle = {};
   RuveDodCreateParam mParam = {};
};

TEST_F(SpaceTest, ExtentsThatFitNeedRoomBeyondTheReserve)
{
   gScript.needs = {{mDir.File("a.tvdk"), 2048}};
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodCheckFreeSpace(&mParam));
   // One file system without room is enough to fail, although the other fits. 2^60 sectors are
   // 2^69 bytes, more than 64 bits hold, so the comparison cannot be made on a 64-bit byte count.
   gScript.needs = {{mDir.File("a.tvdk"), 2048}, {mDir.File("b.tvdk"), uint64_t{1} << 60}};
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDodCheckFreeSpace(&mParam));
   gScript.needs = {{mDir.File("a.tvdk"), 1}};
   // A single sector fits the disk but not what the reserve leaves of it.
   RuveDodLibSettings.freeSpaceReserveSectors = uint64_t{1} << 60;
   EXPECT_EQ(RUVEDOD_NOSPACE, RuveDodCheckFreeSpace(&mParam));

   // Back to no reserve, so that the failing statvfs is the only reason left for an error.
   RuveDodLibSettings.freeSpaceReserveSectors = 0;
   ASSERT_TRUE(Platform_SyscallReplace("statvfs", FailingStatvfs));
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodCheckFreeSpace(&mParam));
   GzaTest::StopLogRecording();
   EXPECT_EQ(std::vector<std::string>{"RUVEDOD-LIB_SIZE   : RuveDodCheckFreeSpace: free space "
                                      "check failed on " + mDir.File("a.tvdk") + ".\n"},
             GzaTest::LoggedLines());
}

TEST_F(SpaceTest, ExtentsThatDoNotFitExplainWhy)
{
   // When an extent is too large, the directory of each named path is looked at first. Only if it
   // exists is the size to blame, and the result is TOOBIGFORFS.
   gScript.allFit = 0;
   gScript.needs = {{mDir.File("a.tvdk"), 2048}};
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_TOOBIGFORFS, RuveDodCheckFreeSpace(&mParam));
   GzaTest::StopLogRecording();
   EXPECT_EQ(std::vector<std::string>{"RUVEDOD-LIB_SIZE   : Existence check: \"" +
                                      mDir.File("a.tvdk") + "\" maps to \"" + mDir.Path() +
                                      "\".\n"},
             GzaTest::LoggedLines());

   // Here the directory is missing, so its error is returned rather than a complaint about the
   // size.
   gScript.needs = {{mDir.File("missing/a.tvdk"), 2048}};
   RuveDodError error = RuveDodCheckFreeSpace(&mParam);
   EXPECT_NE(RUVEDOD_SUCCESS, RuveDod_ErrorCode(error));
   EXPECT_NE(RUVEDOD_TOOBIGFORFS, error);

   /* No file system named at all: the thread's last OS error, never a success. */
   gScript.needs.clear();
   // The OS error sits above the low 16 bits. With 5 set, the result is 5 << 16 with the SYSTEM
   // code; with 0 the upper half is still filled, by 0x45D.
   Platform_SetLastError(0);
   EXPECT_EQ(0x45D0009u, RuveDodCheckFreeSpace(&mParam));
   Platform_SetLastError(5);
   EXPECT_EQ((5u << 16) | RUVEDOD_SYSTEM, RuveDodCheckFreeSpace(&mParam));
}

TEST_F(SpaceTest, OnlyPlainFilesAreChecked)
{
   ObjLibExtParams objParams = {};
   objParams.type = OBJLIB_TYPE_DREEN;
   mParam.objExtParams = &objParams;
   // The script would report a misfit, so success with no call counted shows that other object
   // types skip the check entirely.
   gScript.allFit = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodCheckFreeSpace(&mParam));
   EXPECT_EQ(0, gScript.checks);
   objParams.type = OBJLIB_TYPE_FILE;
   // allFit is still 0, yet the chain's own error comes back: it takes precedence over the
   // explanation of a misfit.
   gScript.checkResult = RUVEDOD_NOTSUPPORTED;
   gScript.needs = {{mDir.File("a.tvdk"), 1}};
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, RuveDodCheckFreeSpace(&mParam));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodCheckFreeSpace(nullptr));
   /* Through the real chain layer, an extent whose format cannot check its limits. */
   DiskChainSetInterfaceForTest(nullptr);
   // A copy of the flat format's interface with one function exchanged; the rest behaves as usual.
   // The copy and the extent below live on this stack frame, so both have to be unhooked before
   // the test ends.
   ExtentInterface unchecked = FlatExtentInterface;
   unchecked.CheckFileSystemLimits = [](ExtentCreateParam *, RuveDodFsUsage **, uint8_t *) {
      return static_cast<RuveDodError>(RUVEDOD_NOTSUPPORTED);
   };
   ExtentSetTypeOpsForTest(EXTENT_TYPE_FLAT, &unchecked);
   ExtentCreateParam extent = {};
   extent.type = EXTENT_TYPE_FLAT;
   mParam.u.custom.numExtents = 1;
   mParam.u.custom.extents = &extent;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, RuveDodCheckFreeSpace(&mParam));
   ExtentSetTypeOpsForTest(EXTENT_TYPE_FLAT, nullptr);
   mParam.u.custom.numExtents = 0;
   mParam.u.custom.extents = nullptr;
}

TEST_F(SpaceTest, SpaceUsedMergesTheLinksOfTheRange)
{
   gScript.links = {{{"fs1", 100}}, {{"fs1", 10}, {"fs2", 5}}, {{"fs2", 1}}};
   RuveDodSpaceList *list = nullptr;
   // Offset 1 and two links leave out link 0 and its 100: "fs1" has 10, and "fs2" has 5 + 1 = 6.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodGetSpaceUsedInt(&mHandle, 1, 2, 0, &list));
   ASSERT_EQ(2u, RuveDodSpaceListCount(list));
   EXPECT_STREQ("fs1", RuveDodSpaceListRecord(list, 0)->name);
   EXPECT_EQ(10u, RuveDodSpaceListRecord(list, 0)->amount);
   EXPECT_EQ(6u, RuveDodSpaceListRecord(list, 1)->amount);
   RuveDodFreeSpaceList(list);
   EXPECT_EQ(1, gScript.frees);

   GzaTest::StartLogRecording();
   list = nullptr;
   // Three links exist, so offset 3 is just past the end, and 1 + 3 links reach beyond it. In the
   // last call 1 + 0xFFFFFFFF wraps to 0 in 32 bits, so a range check on that sum would let it
   // pass.
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetSpaceUsedInt(&mHandle, 3, 1, 0, &list));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetSpaceUsedInt(&mHandle, 1, 3, 0, &list));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetSpaceUsedInt(&mHandle, 1, 0xFFFFFFFFu, 0, &list));
   GzaTest::StopLogRecording();
   EXPECT_EQ(nullptr, list);
   // One list from the good call and three from the refused ones: the range is checked after the
   // list was fetched, so each refusal has to free it.
   EXPECT_EQ(4, gScript.frees);
   const std::vector<std::string> expected = {
      "RUVEDOD-LIB_SIZE   : Bogus linkOffset: 3. Total number of links: 3\n",
      "RUVEDOD-LIB_SIZE   : Bogus numLinks:3\n",
      "RUVEDOD-LIB_SIZE   : Bogus numLinks:-1\n",
   };
   EXPECT_EQ(expected, GzaTest::LoggedLines());
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetSpaceUsedInt(nullptr, 0, 1, 0, &list));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetSpaceUsedInt(&mHandle, 0, 1, 0, nullptr));
   gScript.spaceResult = RUVEDOD_NOTSUPPORTED;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, RuveDodGetSpaceUsedInt(&mHandle, 0, 1, 0, &list));
}

// Adds an initialised library to the scripted chain. TearDown runs in reverse order, so the
// library shuts down while the scripted chain is still installed.
class InitialisedSpaceTest : public SpaceTest {
protected:
   void SetUp() override
   {
      SpaceTest::SetUp();
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   }
   void TearDown() override
   {
      RuveDod_Exit();
      SpaceTest::TearDown();
   }
};

TEST_F(InitialisedSpaceTest, BottomLinkSpaceIsTheSumOfItsRecords)
{
   gScript.links = {{{"fs1", 100}, {"fs2", 28}}, {{"fs1", 7}}};
   uint64_t bytes = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_BottomLinkSpaceUsed(&mHandle, 0, &bytes));
   // Only the first link counts, 100 + 28; the 7 of the second link is left out.
   EXPECT_EQ(128u, bytes);
   // A link without records is valid and uses nothing, unlike a chain without links, tested next.
   gScript.links = {{}};
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_BottomLinkSpaceUsed(&mHandle, 0, &bytes));
   EXPECT_EQ(0u, bytes);

   // Link 0 is now outside the chain. The range check logs first and the entry point adds its own
   // line, hence two lines with the second one compared.
   gScript.links.clear();
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_BottomLinkSpaceUsed(&mHandle, 0, &bytes));
   GzaTest::StopLogRecording();
   ASSERT_EQ(2u, GzaTest::LoggedLines().size());
   EXPECT_EQ(0u, GzaTest::LoggedLines()[1].find(
                    "RUVEDOD-LIB_SIZE   : RuveDod_BottomLinkSpaceUsed: Failed to get the space "
                    "used: "));
}

TEST_F(InitialisedSpaceTest, SizeInfoOfARange)
{
   // The result is whatever the chain reports, flags included, and the range is passed on as
   // given.
   gScript.size = {{1, 2, 3, 4}, 0x5};
   RuveDodSizeInfo size = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_GetSizeInfo(&mHandle, 1, 2, &size));
   EXPECT_EQ(1u, gScript.sizeOffset);
   EXPECT_EQ(2u, gScript.sizeLinks);
   EXPECT_EQ(4u, size.bytes[3]);
   EXPECT_EQ(0x5u, size.flags);
   // A chain error such as PARTIALCHAIN comes back unchanged.
   gScript.sizeResult = RUVEDOD_PARTIALCHAIN;
   EXPECT_EQ(RUVEDOD_PARTIALCHAIN, RuveDod_GetSizeInfo(&mHandle, 0, 1, &size));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_GetSizeInfo(&mHandle, 0, 1, nullptr));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_GetSizeInfo(nullptr, 0, 1, &size));
}

// Uses the base fixture on purpose: handle and arguments are valid, so the missing initialisation
// is the only reason for the refusal.
TEST_F(SpaceTest, EntryPointsNeedTheLibrary)
{
   RuveDodSizeInfo size = {};
   uint64_t bytes = 0;
   EXPECT_EQ(RUVEDOD_NOINIT, RuveDod_GetSizeInfo(&mHandle, 0, 1, &size));
   EXPECT_EQ(RUVEDOD_NOINIT, RuveDod_BottomLinkSpaceUsed(&mHandle, 0, &bytes));
}

} // namespace
