/*
 * The disk database through a handle: entries that would not read back are refused before
 * anything changes, the typed getter, the delimited-list editor, the bulk copy's rules, the
 * delta-bytes keys and the information record of a new flat disk.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "base/utilMem.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Reads the descriptor from disk behind the open handle, which shows what has really been written
// and not just what the handle holds in memory.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

// Each test starts with a fresh flat disk open and locked in mDisk. A test may close it and open
// another in its place, as long as mDisk is null in between.
class DiskDBTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
      mPath = Make("disk.tvdk");
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &mDisk));
   }
   void TearDown() override
   {
      // Null when opening failed or when a test had closed the disk and could not open the next
      // one; closing twice is avoided that way.
      if (mDisk != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mDisk));
      }
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   /* A new 2048-sector flat disk. */
   std::string Make(const char *name)
   {
      std::string path = mDir.File(name);
      RuveDodCreateParam param = {};
      param.createType = RUVEDOD_CREATE_FLAT_SINGLE;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = path.data();
      param.u.flat.capacity = 2048;
      param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
      return path;
   }
   // A key that does not exist is a success with a null value, which becomes "<absent>". The value
   // belongs to the caller and is freed here.
   std::string Get(DiskHandle disk, const char *key)
   {
      char *value = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(disk, key, &value));
      std::string text = value != nullptr ? value : "<absent>";
      Mem_Free(value);
      return text;
   }

   GzaTest::ScratchDir mDir;
   std::string mPath;
   DiskHandle mDisk = nullptr;
};

TEST_F(DiskDBTest, EntriesThatWouldNotReadBackAreRefusedBeforeAnythingChanges)
{
   const std::string before = Read(mPath);
   struct Case {
      const char *key;
      const char *value;
   };
   // A newline or carriage return would start another descriptor line, as the forged extent in the
   // first row shows. An equals sign would move the end of the key, and a trailing blank or tab
   // would not survive reading. The last two keys are refused whatever their case.
   const Case cases[] = {
      {"note", "x\nRW 8 FLAT \"/etc/passwd\" 0"},
      {"note", "x\rparentCID=1"},
      {"no\nte", "x"},
      {"a=b", "x"},
      {"note ", "x"},
      {"note\t", "x"},
      {"CreateType", "twoGbMaxExtentFlat"},
      {"PARENTFILENAME", "other.tvdk"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.key);
      EXPECT_EQ(RUVEDOD_INVAL, RuveDod_DBSet(mDisk, c.key, c.value));
      // The list editor must apply the same rules, or it would be a way around DBSet.
      EXPECT_EQ(RUVEDOD_INVAL, RuveDod_DBSetDelimited(mDisk, 1, c.key, ',', c.value));
   }
   EXPECT_EQ(before, Read(mPath));
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(mDisk, &info));
   // The hint becomes part of info, so it is allocated with the library's allocator and released
   // by RuveDod_FreeInfo.
   info->parentFileNameHint = Mem_StrdupOrPanic("p.tvdk\nRW 8 FLAT \"x\" 0");
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_SetInfo(mDisk, info));
   RuveDod_FreeInfo(info);
   EXPECT_EQ(before, Read(mPath));
}

TEST_F(DiskDBTest, TypedGetterAndDelimitedLists)
{
   // The number must reach the end of the value: the blank after 512 is enough for the getter to
   // refuse it.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "number", "512 "));
   uint32_t value = 0;
   EXPECT_FALSE(RuveDodDBGetU32(mDisk, "number", &value));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "number", "512"));
   EXPECT_TRUE(RuveDodDBGetU32(mDisk, "number", &value));
   EXPECT_EQ(512u, value);
   EXPECT_FALSE(RuveDodDBGetU32(mDisk, "missing", &value));

   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSetDelimited(mDisk, 1, "list", ',', "a"));
   // Blanks around an entry are dropped, and adding "a" a second time changes nothing. The order
   // of the entries is not fixed, so both are accepted.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSetDelimited(mDisk, 1, "list", ',', " b "));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSetDelimited(mDisk, 1, "list", ',', "a"));
   const std::string both = Get(mDisk, "list");
   EXPECT_TRUE(both == "a,b" || both == "b,a") << both;
   // 0 as the second argument removes the entry instead of adding it.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSetDelimited(mDisk, 0, "list", ',', "a"));
   EXPECT_EQ("b", Get(mDisk, "list"));
   // Taking out the last entry removes the whole key, from the file as well, and leaves no empty
   // value behind.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSetDelimited(mDisk, 0, "list", ',', "b"));
   EXPECT_EQ("<absent>", Get(mDisk, "list"));
   EXPECT_EQ(std::string::npos, Read(mPath).find("ddb.list"));
}

TEST_F(DiskDBTest, BulkCopyLeavesTheFlaggedKeysBehind)
{
   const std::string other = Make("other.tvdk");
   DiskHandle destination = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(other.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &destination));
   // Both disks have a uuid of their own; the destination must still have its own after the copy.
   const std::string uuid = Get(destination, "uuid");
   // digestFilename and nativeDeltaBytes have to stay behind, adapterType meets a value already
   // present in the destination, and zz.last is an ordinary key that must arrive.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "digestFilename", "d.tvdk"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "adapterType", "buslogic"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "zz.last", "copied"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mDisk, "nativeDeltaBytes", "5"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodDBCopy(mDisk, destination, 0, 0));
   EXPECT_EQ(uuid, Get(destination, "uuid"));
   EXPECT_EQ("<absent>", Get(destination, "digestFilename"));
   EXPECT_EQ("<absent>", Get(destination, "nativeDeltaBytes"));
   EXPECT_EQ("lsilogic", Get(destination, "adapterType")) << "kept: the destination had one";
   EXPECT_EQ("copied", Get(destination, "zz.last"));
   /* Written even though the source's last keys were left behind. */
   EXPECT_NE(std::string::npos, Read(other).find("ddb.zz.last = \"copied\""));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(destination));
   // The key is compared without regard to case. Flag 0x100 lets iofilters itself through, but
   // iofilters.copy and a null key are skipped even with all flags set.
   EXPECT_TRUE(RuveDodDBCopySkip("IOFILTERS", 0));
   EXPECT_FALSE(RuveDodDBCopySkip("iofilters", 0x100));
   EXPECT_TRUE(RuveDodDBCopySkip("iofilters.copy", 0xFFFFFFFF));
   EXPECT_TRUE(RuveDodDBCopySkip(nullptr, 0xFFFFFFFF));
}

TEST_F(DiskDBTest, DeltaBytesOfAllOnesSetsOnlyTheEstimateFlag)
{
   // UINT64_MAX stands for no byte count: the number is left out and only the flag is written. A
   // real count writes both keys.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_SetDeltaBytes(mDisk, UINT64_MAX, 1));
   EXPECT_EQ("<absent>", Get(mDisk, "nativeDeltaBytes"));
   EXPECT_EQ("yes", Get(mDisk, "nativeDeltaBytesIsEstimate"));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_SetDeltaBytes(mDisk, 4096, 0));
   EXPECT_EQ("4096", Get(mDisk, "nativeDeltaBytes"));
   EXPECT_EQ("no", Get(mDisk, "nativeDeltaBytesIsEstimate"));
}

TEST_F(DiskDBTest, InformationOfANewFlatDisk)
{
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(mDisk, &info));
   EXPECT_EQ(2048u, info->capacity);
   EXPECT_EQ(RUVEDOD_CREATE_FLAT_SINGLE, info->createType);
   // With a single link the top and the bottom of the chain are the same disk, so both types
   // agree. The two-link test below tells them apart.
   EXPECT_EQ(RUVEDOD_CREATE_FLAT_SINGLE, info->topCreateType);
   EXPECT_EQ(0xFFFFFFFEu, info->contentID);
   // All ones is what the descriptor of a disk without a parent holds as parentCID.
   EXPECT_EQ(0xFFFFFFFFu, info->parentContentID);
   EXPECT_TRUE(info->sameAsParent);
   EXPECT_EQ(512u, info->logicalSectorSize);
   EXPECT_EQ(512u, info->physicalSectorSize);
   EXPECT_TRUE(info->deletable);
   EXPECT_EQ(0xFFFFFFFFu, info->clusterValue5);
   ASSERT_EQ(1u, info->numLinks);
   EXPECT_EQ(mPath, info->linkNames[0]);
   EXPECT_NE(nullptr, info->objParams);
   RuveDod_FreeInfo(info);

   char *name = RuveDodAdapterTypeName(RUVEDOD_ADAPTER_LEGACY);
   EXPECT_STREQ("legacyHyx", name);
   Mem_Free(name);
   // A name that is not known gives 0 instead of an error.
   EXPECT_EQ(0u, RuveDodAdapterTypeFromName("scsi"));
   RuveDodCreateParam param = {};
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDodGetAdapterType(mDisk, &param));
   EXPECT_EQ(static_cast<uint32_t>(RUVEDOD_ADAPTER_LSILOGIC), param.adapterType);
}

TEST_F(DiskDBTest, InformationOfATwoLinkChain)
{
   const std::string child = mDir.File("child.tvdk");
   std::ofstream(mDir.File("child-flat.tvdk")).close();
   // 2048 sectors of 512 bytes, the length that the child's extent line promises.
   ASSERT_EQ(0, truncate(mDir.File("child-flat.tvdk").c_str(), 2048 * 512));
   // Written by hand so that the link is known exactly: parentCID fffffffe is the CID a new disk
   // starts with, and the hint names the fixture's disk in the same directory.
   std::ofstream(child) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                           "CID=0000abcd\nparentCID=fffffffe\ncreateType=\"custom\"\n"
                           "parentFileNameHint=\"disk.tvdk\"\n\n"
                           "RW 2048 FLAT \"child-flat.tvdk\" 0\n\n"
                           "ddb.adapterType = \"lsilogic\"\n";
   // The fixture's handle has the future parent open with a lock, so it is closed before the chain
   // is opened.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mDisk));
   mDisk = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(child.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT, nullptr, &mDisk));
   RuveDodInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(mDisk, &info));
   EXPECT_EQ(2048u, info->capacity);
   // createType comes from the base disk at the bottom and topCreateType from the child that was
   // opened.
   EXPECT_EQ(RUVEDOD_CREATE_FLAT_SINGLE, info->createType);
   EXPECT_EQ(RUVEDOD_CREATE_CUSTOM, info->topCreateType);
   ASSERT_EQ(2u, info->numLinks);
   // Names run from the opened child down to its base.
   EXPECT_EQ(child, info->linkNames[0]);
   EXPECT_EQ(mPath, info->linkNames[1]);
   // The content ID is the child's, but the parent ID is that of the bottom link: all ones, not
   // the fffffffe written in the child.
   EXPECT_EQ(0xabcdu, info->contentID);
   EXPECT_EQ(0xFFFFFFFFu, info->parentContentID);
   EXPECT_EQ(nullptr, info->parentFileNameHint) << "the bottom link's: a base disk has none";
   EXPECT_FALSE(info->sameAsParent);
   EXPECT_EQ(512u, info->logicalSectorSize);
   EXPECT_EQ(512u, info->physicalSectorSize);
   RuveDod_FreeInfo(info);

   /* Opened alone, the child is a redo log: it takes no delta bytes. */
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mDisk));
   mDisk = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &mDisk));
   const std::string before = Read(child);
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_SetDeltaBytes(mDisk, 4096, 1));
   // The refusal must come before any write, so the descriptor is compared as a whole.
   EXPECT_EQ(before, Read(child));
}

} // namespace
