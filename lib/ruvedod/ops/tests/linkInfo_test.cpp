/*
 * What a link tells about itself and changes in its descriptor: the attach test's repair of a
 * remembered parent CID, and the multi-key removal that puts values back as they were.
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

#include "base/utilMem.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodSize.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// The whole file comes back as raw bytes, so texts read at two moments can be compared exactly. A
// file that cannot be opened gives an empty string rather than a failure.
std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

class LinkInfoTest : public ::testing::Test {
protected:
   // A fatal failure in SetUp makes gtest skip the test body, so the tests may take the library as
   // initialized.
   void SetUp() override { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   // Replaced system calls are put back here as well as in the tests, because a failed ASSERT
   // leaves a test early and would skip its own restore. They go back before RuveDod_Exit, so the
   // shutdown runs on the real calls.
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }
   /* A one-extent flat link of 100 sectors with these header lines and DDB lines. */
   std::string Write(const std::string &name, const std::string &header, const std::string &ddb)
   {
      // The extent's file name is the descriptor's name plus "-flat", so "disk.tvdk" lies over
      // "disk.tvdk-flat". The space test builds the same name by hand.
      const std::string extent = name + "-flat";
      // The unnamed stream creates an empty file and closes it at the end of the statement;
      // truncate needs the file to exist.
      std::ofstream(mDir.File(extent));
      // 100 sectors of 512 bytes are 51200 bytes, the length that the "RW 100" line below
      // promises.
      EXPECT_EQ(0, truncate(mDir.File(extent).c_str(), 100 * 512));
      const std::string path = mDir.File(name);
      // The header and ddb arguments are pasted in as they are, so each of their lines must bring
      // its own newline. The blank line before ddb is also what AddSecondExtent looks for.
      std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << header
                          << "createType=\"flatSingle\"\n\nRW 100 FLAT \"" << extent << "\" 0\n\n"
                          << ddb;
      return path;
   }
   /* disk.tvdk with the DDB keys share = "100%" and other = "x". */
   std::string WriteShared()
   {
      return Write("disk.tvdk", "CID=11111111\nparentCID=ffffffff\n",
                   "ddb.share = \"100%\"\nddb.other = \"x\"\n");
   }
   /* A second flat extent of 100 sectors, "second-flat", after the first line. */
   void AddSecondExtent(const std::string &path)
   {
      std::ofstream(mDir.File("second-flat"));
      ASSERT_EQ(0, truncate(mDir.File("second-flat").c_str(), 100 * 512));
      std::string text = Read(path);
      // The new line goes in front of the blank line that precedes the first "ddb." key, which
      // puts it right after the first extent line. The descriptor must therefore have at least one
      // DDB key: without one, find gives npos and insert throws. Call this before the link is
      // opened.
      text.insert(text.find("\n\nddb."), "\nRW 100 FLAT \"second-flat\" 0");
      std::ofstream(path, std::ios::trunc) << text;
   }
   // A failed open is recorded here without stopping the test, so each caller asserts the pointer
   // before using it.
   DiskLink *Open(const std::string &path)
   {
      DiskLink *link = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                DiskLinkOps.Open(path.c_str(), RUVEDOD_OPEN_LOCK, 64, nullptr, nullptr, &link));
      return link;
   }
   GzaTest::ScratchDir mDir;
};

// The child names 22222222 as its parent but remembers 11111111, which is the parent's real CID.
// The attach test accepts the pair because of the remembered value, writes it as parentCID and
// drops the alternate key.
TEST_F(LinkInfoTest, ARememberedParentCIDRepairsTheChild)
{
   const std::string parentPath = Write("parent.tvdk", "CID=11111111\nparentCID=ffffffff\n", "");
   const std::string childPath =
      Write("child.tvdk", "CID=33333333\nparentCID=22222222\nparentFileNameHint=\"parent.tvdk\"\n",
            "ddb.alternateParentCID = \"11111111\"\n");
   DiskLink *parent = Open(parentPath);
   DiskLink *child = Open(childPath);
   ASSERT_NE(nullptr, parent);
   ASSERT_NE(nullptr, child);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.IsAttachPossible(parent, child));
   // The file is read again instead of the descriptor in memory, which shows that the repair
   // reached the disk.
   const std::string text = Read(childPath);
   // The search is case-sensitive, so the "ddb.alternateParentCID" line with its capital P cannot
   // satisfy it.
   EXPECT_NE(std::string::npos, text.find("parentCID=11111111\n")) << text;
   EXPECT_EQ(std::string::npos, text.find("alternateParentCID")) << text;

   /* Without the remembered CID a mismatch stays one. */
   child->desc->parentCID = 0x44444444;
   EXPECT_EQ(RUVEDOD_CID_MISMATCH, DiskLinkOps.IsAttachPossible(parent, child));
   // The mismatch was set in memory only; the repaired value goes back before the link is closed.
   child->desc->parentCID = 0x11111111;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(child));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(parent));
}

// Removing absent keys is a success that leaves the file byte for byte the same, for one key and
// for a list. Only the removal of keys that exist changes the text.
TEST_F(LinkInfoTest, RemovalsWriteOnlyWhenSomethingGoes)
{
   const std::string path = WriteShared();
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   const std::string before = Read(path);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemove(link, "missing", 0));
   const char *const missing[] = {"missing", "absent"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, missing, 2));
   EXPECT_EQ(before, Read(path));
   const char *const keys[] = {"share", "other"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, keys, 2));
   EXPECT_EQ(std::string::npos, Read(path).find("ddb.share"));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

// Stands in for pwritev on a full disk: nothing is written and the caller sees -1 with ENOSPC. The
// signature has to match the call it replaces.
ssize_t NoRoomPwritev(int, const struct iovec *, int, off_t)
{
   errno = ENOSPC;
   return -1;
}

size_t Renames(const std::vector<std::string> &log)
{
   size_t count = 0;
   for (const std::string &entry : log) {
      // rfind with position 0 tests for a prefix only. The space in "rename " keeps out calls
      // whose names merely begin with the same letters.
      count += entry.rfind("rename ", 0) == 0 ? 1 : 0;
   }
   return count;
}

/* A write that fails puts the descriptor's keys back as they were; a change to nothing writes
 * nothing. */
TEST_F(LinkInfoTest, AFailedWriteRollsTheKeysBackAndNoChangeWritesNothing)
{
   const std::string path = WriteShared();
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   const std::string before = Read(path);

   Platform_SyscallLogStart();
   // These three calls ask for the state the descriptor already has: an equal value, an absent
   // key, and a list of equal values.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "share", "100%", 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemove(link, "missing", 0));
   const DiskChainDBPair same[] = {{"share", "100%"}, {"other", "x"}};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSetMulti(link, same, 2));
   Platform_SyscallLogStop();
   EXPECT_EQ(0u, Renames(Platform_SyscallLog())) << testing::PrintToString(Platform_SyscallLog());
   EXPECT_EQ(before, Read(path));

   // From here until the restore below, every write through pwritev fails.
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", NoRoomPwritev));
   // The list mixes one changed key with two new ones, so the rollback has to put an old value
   // back and also take added keys out again.
   const DiskChainDBPair pairs[] = {{"share", "50%"}, {"fresh", "1"}, {"newer", "2"}};
   EXPECT_NE(RUVEDOD_SUCCESS, DiskLinkOps.DBSetMulti(link, pairs, 3));
   char *value = nullptr;
   for (const char *absent : {"fresh", "newer"}) {
      // An absent key is not an error for DBGet: it answers success with a null value.
      EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBGet(link, absent, &value));
      EXPECT_EQ(nullptr, value) << absent;
   }
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBGet(link, "share", &value));
   EXPECT_STREQ("100%", value);
   Mem_Free(value);

   // "missing" had no value before the failed removal, so undoing the removal must not create it.
   const char *const keys[] = {"share", "other", "missing"};
   EXPECT_NE(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, keys, 3));
   for (const auto &[key, expected] : {std::pair{"share", "100%"}, std::pair{"other", "x"}}) {
      value = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBGet(link, key, &value));
      EXPECT_STREQ(expected, value) << key;
      Mem_Free(value);
   }
   // value still holds the pointer freed in the last round, so the null below shows that DBGet
   // writes its output for an absent key too.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBGet(link, "missing", &value));
   EXPECT_EQ(nullptr, value);
   /* The reserved room may stay behind the old text; the text itself is untouched. */
   EXPECT_EQ(before, Read(path).substr(0, before.size()));
   Platform_SyscallRestoreAll();

   /* What stays in memory is what the next write puts down. */
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "other", "y", 0));
   const std::string after = Read(path);
   EXPECT_NE(std::string::npos, after.find("ddb.share = \"100%\"")) << after;
   EXPECT_EQ(std::string::npos, after.find("fresh")) << after;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

// The extents are told apart by their start sector. The pairs differ so that each rule shows:
// bytes[1] adds up to 600 + 400 = 1000, bytes[2] to 500 + 400 = 900, and the flags 0x3 and 0x6
// share only 0x2.
RuveDodError SizeOfFirst(Extent *extent, ExtentSizeInfo *size)
{
   const bool first = extent->params.startSector == 0;
   size->bytes[1] = first ? 600 : 400;
   size->bytes[2] = first ? 500 : 400;
   size->flags = first ? 0x3 : 0x6;
   return RUVEDOD_SUCCESS;
}

TEST_F(LinkInfoTest, SizesAddUpAndTheDeltaIsCappedAtTheSecondCount)
{
   // A local copy of the flat table with one slot changed. The extents point at it only for the
   // size query and get the shared table back before the link is closed, since the copy ends with
   // the test.
   ExtentInterface sized = FlatExtentInterface;
   sized.GetSizeInfo = SizeOfFirst;
   const std::string path = Write("disk.tvdk", "CID=11111111\nparentCID=ffffffff\n",
                                  "ddb.nativeDeltaBytes = \"500\"\n");
   AddSecondExtent(path);
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &sized;
   }
   ExtentSizeInfo size = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetSizeInfo(link, &size));
   EXPECT_EQ(1000u, size.bytes[1]);
   // The extents give 900 and the descriptor's nativeDeltaBytes gives 500. The sum of 1400 is
   // above bytes[1], so 1000 is reported.
   EXPECT_EQ(1000u, size.bytes[2]);
   // A flag survives only if both extents report it: 0x3 & 0x6 = 0x2.
   EXPECT_EQ(0x2u, size.flags);
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &FlatExtentInterface;
   }

   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.MoveDescriptor(link, mDir.File("moved.tvdk").c_str()));
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.DeepRekey(link, nullptr, nullptr, nullptr, 1));
   EXPECT_EQ(RUVEDOD_NOTENCRYPTED, DiskLinkOps.DeepRekey(link, nullptr, nullptr, nullptr, 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.ReencryptDescriptor(link, nullptr));
   // The start value is a non-null marker that is never dereferenced; finding null afterwards
   // shows that GetKeySafe wrote the output.
   KeySafe *safe = reinterpret_cast<KeySafe *>(1);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetKeySafe(link, &safe));
   EXPECT_EQ(nullptr, safe);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkOps.SetChangeTrackFileName(link, mDir.File("disk-ctk.tvdk").c_str()));
   // The full path was passed in, but a file beside the descriptor is stored by its bare name.
   EXPECT_NE(std::string::npos, Read(path).find("changeTrackPath=\"disk-ctk.tvdk\""));
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "resumeConsolidateSector", "77", 0));
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "consolidateDestFileName", "dest", 0));
   // The destination matches the stored one, so the resume position of 77 is kept. The call with
   // "other" below does not match and resets the position to 0, in the file as well.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.UpdateConsolidateInfo(link, "dest"));
   EXPECT_EQ(77u, DiskLinkOps.GetResumeConsolidateSector(link, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.UpdateConsolidateInfo(link, "other"));
   EXPECT_EQ(0u, DiskLinkOps.GetResumeConsolidateSector(link, nullptr));
   EXPECT_NE(std::string::npos, Read(path).find("ddb.resumeConsolidateSector = \"0\""));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

// The two functions below are installed as plain function pointers and cannot capture anything, so
// the test hands them their paths through these globals. Both must be set before GetSpaceUsedInfo
// runs.
std::string gFirstFile;
std::string gVisible;

/* Only the scratch directory can be looked at: a host whose other paths are out of reach. */
int ScratchOnlyStat(const char *path, struct stat *st)
{
   if (std::string(path).rfind(gVisible, 0) != 0) {
      errno = ENOENT;
      return -1;
   }
   // The standard call is asked for by name because this function is itself the current
   // replacement for stat.
   return Platform_SyscallStandard<PlatformStatFn>("stat")(path, st);
}

/* The first extent's file and a file on no file system this host can name. */
RuveDodError SpaceOfFirst(Extent *extent, ExtentSpaceUsed **out)
{
   // The amounts 1000 and 24 differ, so a total can be traced to its extent. The record and its
   // name are heap copies, which the test releases through FreeSpaceUsedInfo.
   const bool first = extent->params.startSector == 0;
   *out = static_cast<ExtentSpaceUsed *>(Mem_CallocOrPanic(1, sizeof **out));
   (*out)->fileName = Mem_StrdupOrPanic(first ? gFirstFile.c_str() : "/gza-missing/x");
   (*out)->bytesUsed = first ? 1000 : 24;
   return RUVEDOD_SUCCESS;
}

TEST_F(LinkInfoTest, SpaceUsedIsCountedByFileSystemAndAnUnknownOneIsRemote)
{
   ExtentInterface spaced = FlatExtentInterface;
   spaced.GetSpaceUsed = SpaceOfFirst;
   // The DDB key is there because AddSecondExtent needs one to find its place.
   const std::string path =
      Write("disk.tvdk", "CID=11111111\nparentCID=ffffffff\n", "ddb.share = \"1\"\n");
   AddSecondExtent(path);
   gFirstFile = mDir.File("disk.tvdk-flat");
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &spaced;
   }
   gVisible = mDir.Path();
   // The replacement goes in after the link is open, so opening it still uses the real stat.
   ASSERT_TRUE(Platform_SyscallReplace("stat", ScratchOnlyStat));
   GzaTest::StartLogRecording();
   DiskLinkSpaceUsed *used = nullptr;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetSpaceUsedInfo(link, &used));
   GzaTest::StopLogRecording();
   Platform_SyscallRestoreAll();
   ASSERT_NE(nullptr, used);
   ASSERT_EQ(2, used->count);
   EXPECT_EQ(1000u, used->records[0]->bytesUsed);
   EXPECT_STREQ("/gza-missing/x", used->records[1]->fileName);
   // The two files lie on different file systems as far as the link can tell, so their amounts are
   // kept in two totals and not added up.
   ASSERT_EQ(2u, RuveDodSpaceListCount(used->totals));
   struct stat st = {};
   ASSERT_EQ(0, stat(mDir.Path().c_str(), &st));
   // A total is named after the device number in decimal; the scratch directory and the first
   // extent's file share it.
   EXPECT_EQ(std::to_string(st.st_dev), RuveDodSpaceListRecord(used->totals, 0)->name);
   EXPECT_EQ(1000u, RuveDodSpaceListRecord(used->totals, 0)->amount);
   EXPECT_STREQ("remote", RuveDodSpaceListRecord(used->totals, 1)->name);
   EXPECT_EQ(24u, RuveDodSpaceListRecord(used->totals, 1)->amount);
   EXPECT_EQ(std::vector<std::string>{"RUVEDOD-LINK  :DiskLinkGetSpaceUsedInfo: Failed to get the "
                                      "file system unique id for file /gza-missing/x, using id "
                                      "as \"remote\"\n"},
             GzaTest::LoggedLines());
   DiskLinkOps.FreeSpaceUsedInfo(used);
   // The local table must not be reachable any more when Close works through the extents.
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &FlatExtentInterface;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

} // namespace
