/*
 * Sums up space by name and by file system, and checks how large a file may become. A space list
 * adds amounts under equal names, while a usage list finds the file system of a path and adds to
 * that one's record. The size limit tests need the object library, and swap pathconf to imitate a
 * file system with small files. Replaced system calls must be put back before the next test,
 * either by the test itself or by its fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "objlib/objLibRegistry.h"
#include "platform/platformSyscall.h"
#include "ruvedod/base/ruveDodSize.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

TEST(SpaceListTest, AddsByNameAndMerges)
{
   RuveDodSpaceList *list = RuveDodNewSpaceList();
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodAddSpaceNeeded("/vm", 10, list));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodAddSpaceNeeded("/data", 5, list));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodAddSpaceNeeded("/vm", 7, list));
   ASSERT_EQ(2u, RuveDodSpaceListCount(list));
   EXPECT_STREQ("/vm", RuveDodSpaceListRecord(list, 0)->name);
   // The second "/vm" adds to the existing record, 10 + 7 = 17, and records keep the order in
   // which their names first came.
   EXPECT_EQ(17u, RuveDodSpaceListRecord(list, 0)->amount);
   EXPECT_EQ(5u, RuveDodSpaceListRecord(list, 1)->amount);
   EXPECT_EQ(nullptr, RuveDodSpaceListRecord(list, 2));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodAddSpaceNeeded(nullptr, 1, list));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodAddSpaceNeeded("/vm", 1, nullptr));

   RuveDodSpaceList *merged = RuveDodNewSpaceList();
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodAddSpaceNeeded("/data", 1, merged));
   // Merging adds the first list into the second and leaves the first unchanged, so it can be
   // repeated: "/data" becomes 1 + 5 + 5 = 11 and "/vm" 17 + 17 = 34. The target keeps its own
   // order.
   EXPECT_TRUE(RuveDodMergeSpaceLists(list, merged));
   EXPECT_TRUE(RuveDodMergeSpaceLists(list, merged));
   ASSERT_EQ(2u, RuveDodSpaceListCount(merged));
   EXPECT_STREQ("/data", RuveDodSpaceListRecord(merged, 0)->name);
   EXPECT_EQ(11u, RuveDodSpaceListRecord(merged, 0)->amount);
   EXPECT_EQ(34u, RuveDodSpaceListRecord(merged, 1)->amount);
   RuveDodFreeSpaceList(list);
   RuveDodFreeSpaceList(merged);
   RuveDodFreeSpaceList(nullptr);
}

int FailingStat(const char *, struct stat *)
{
   errno = EACCES;
   return -1;
}

TEST(FileSystemUsageTest, PathsOfOneFileSystemShareARecord)
{
   GzaTest::ScratchDir dir("ruvedod-size");
   RuveDodFsUsage *head = nullptr;
   // Both paths lie in one directory, so they share a record: 100 + 28 = 128. It keeps the path
   // that created it.
   RuveDodAddFileSystemID(&head, dir.File("a.tvdk").c_str(), 100);
   RuveDodAddFileSystemID(&head, dir.File("b.tvdk").c_str(), 28);
   ASSERT_NE(nullptr, head);
   EXPECT_EQ(nullptr, head->next);
   EXPECT_EQ(128u, head->amount);
   EXPECT_EQ(dir.File("a.tvdk"), head->path);

   // If the file system cannot be determined, the 5 is not added anywhere and the log line is the
   // only sign of it.
   ASSERT_TRUE(Platform_SyscallReplace("stat", FailingStat));
   GzaTest::StartLogRecording();
   RuveDodAddFileSystemID(&head, dir.File("c.tvdk").c_str(), 5);
   GzaTest::StopLogRecording();
   Platform_SyscallRestoreAll();
   EXPECT_EQ(128u, head->amount);
   EXPECT_EQ(nullptr, head->next);
   ASSERT_EQ(1u, GzaTest::LoggedLines().size());
   EXPECT_EQ("RUVEDOD-LIB_SIZE   : Unable to get file system ID for filename \"" +
                dir.File("c.tvdk") + "\"\n",
             GzaTest::LoggedLines()[0]);
   RuveDodFreeFileSystemList(head);
}

/* A file system whose files stay below 4 GiB, as FAT-like ones do. */
long SmallFileSizeBits(const char *, int)
{
   // The bits include the sign, so 33 bits allow file sizes up to 2^32 - 1 bytes.
   return 33;
}

class SizeLimitTest : public ::testing::Test {
protected:
   void SetUp() override { ObjLib_Init(); }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      ObjLib_Exit();
   }
};

TEST_F(SizeLimitTest, PieceSizesOfSplitDisks)
{
   GzaTest::ScratchDir dir("ruvedod-size");
   const std::string disk = dir.File("disk.tvdk");
   uint64_t sectors = 0;
   // A small disk gets 0x7F0000 sectors, 32 MiB short of 4 GiB. Larger ones get a 32nd of the
   // disk, rounded up to a multiple of 0x10000: 0x40000000 gives 0x2000000, and one sector more
   // gives 0x2010000. At 0xFE000000 the piece is the whole disk.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetMaxExtentSize(disk.c_str(), 10000000, &sectors));
   EXPECT_EQ(0x7F0000u, sectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetMaxExtentSize(disk.c_str(), 0x40000000, &sectors));
   EXPECT_EQ(0x2000000u, sectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetMaxExtentSize(disk.c_str(), 0x40000001, &sectors));
   EXPECT_EQ(0x2010000u, sectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetMaxExtentSize(disk.c_str(), 0xFE000000ull, &sectors));
   EXPECT_EQ(0xFE000000u, sectors);
   EXPECT_EQ(RUVEDOD_INVAL, RuveDodGetMaxExtentSize(nullptr, 1, &sectors));

   ASSERT_TRUE(Platform_SyscallReplace("pathconf", SmallFileSizeBits));
   sectors = 7;
   // The piece would be 0x2000000 sectors, 16 GiB, which is too large here. On failure the output
   // is not written.
   EXPECT_EQ(RUVEDOD_TOOBIGFORFS, RuveDodGetMaxExtentSize(disk.c_str(), 0x40000000, &sectors));
   EXPECT_EQ(7u, sectors);
   /* 0x7F0000 sectors are just below 4 GiB, which such a file system still holds. */
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDodGetMaxExtentSize(disk.c_str(), 10000000, &sectors));
}

TEST_F(SizeLimitTest, SizeSupportAsksTheDirectoryOfAFile)
{
   GzaTest::ScratchDir dir("ruvedod-size");
   const uint64_t fiveGiB = uint64_t{5} << 30;
   // The last argument says that the path names a file, whose directory is then asked; with 0 the
   // path is the directory itself.
   EXPECT_TRUE(RuveDodIsSizeSupported(dir.File("x.tvdk").c_str(), fiveGiB, 1));
   EXPECT_TRUE(RuveDodIsSizeSupported(dir.Path().c_str(), fiveGiB, 0));
   ASSERT_TRUE(Platform_SyscallReplace("pathconf", SmallFileSizeBits));
   EXPECT_FALSE(RuveDodIsSizeSupported(dir.File("x.tvdk").c_str(), fiveGiB, 1));
   EXPECT_TRUE(RuveDodIsSizeSupported(dir.File("x.tvdk").c_str(), 1 << 20, 1));
   EXPECT_FALSE(RuveDodIsSizeSupported("x.tvdk", fiveGiB, 1));
   EXPECT_FALSE(RuveDodIsSizeSupported(nullptr, 1, 1));
}

} // namespace
