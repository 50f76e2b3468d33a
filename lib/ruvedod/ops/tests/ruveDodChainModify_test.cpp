/*
 * Chain modification on hand-written disks: the refusal for a base disk, the parent hint
 * for ordinary and native children, the native delta-bytes estimate and its record, and the
 * removal of a native parent.
 */
#include "ruvedod/ops/ruveDodChainModify.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platformSyscall.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "support/handDisk.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::DDBValue;
using RuveDodTest::FileText;
using RuveDodTest::HandDisk;
using RuveDodTest::WriteHandDisk;

// Expected lines are compared whole, so this prefix, its padding and the trailing newline in each
// expectation all have to match.
const std::string kPrefix = "RUVEDOD-LIB_CHAINMODIFY   : ";

// Holds the library and the log recording for one test at a time; the disks are written by hand,
// so a test can give them links and counts that point at missing or looping parents.
class ChainModifyTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RuveDod_Init(), RUVEDOD_SUCCESS);
      GzaTest::StartLogRecording();
      ASSERT_EQ(0, mkdir(mDir.File("sub").c_str(), 0755));
      // "alias" leads back to the scratch directory itself, so alias/p.tvdk and p.tvdk are one
      // file under two paths, while "sub" is a directory of its own.
      ASSERT_EQ(0, symlink(mDir.Path().c_str(), mDir.File("alias").c_str()));
   }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   /* A disk named name (in the scratch directory unless name holds a '/'). */
   std::string Disk(const std::string &name, uint32_t cid,
                    std::vector<std::pair<std::string, std::string>> ddb = {},
                    const std::string &parentHint = "", uint32_t parentCID = 0xFFFFFFFF)
   {
      HandDisk disk;
      disk.path = mDir.File(name + ".tvdk");
      disk.cid = cid;
      // The default marks a disk without an ordinary parent. Native children keep it too: their
      // link stands only in the disk database entries nativeParentHint and nativeParentCID.
      disk.parentCID = parentCID;
      disk.parentHint = parentHint;
      // For "sub/q" the disk is sub/q.tvdk and its extent entry is q.flat. Without a '/', rfind
      // gives npos and npos + 1 wraps to 0, so the whole name is used.
      disk.extents = {name.substr(name.rfind('/') + 1) + ".flat"};
      disk.ddb = std::move(ddb);
      return WriteHandDisk(disk);
   }
   // Searches all lines recorded since the last clear, so a test that expects the same line twice
   // has to clear the record in between.
   static bool Logged(const std::string &line)
   {
      for (const std::string &logged : GzaTest::LoggedLines()) {
         if (logged == line) {
            return true;
         }
      }
      return false;
   }
   // The info is still read after its handle is closed, and the caller has to give it back with
   // RuveDod_FreeInfo. The checks are EXPECT ones because an ASSERT cannot be used in a function
   // that returns a value.
   static RuveDodInfo *Info(const std::string &path)
   {
      DiskHandle handle = nullptr;
      RuveDodInfo *info = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                RuveDod_OpenWithInfo(path.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle, &info));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      return info;
   }

   GzaTest::ScratchDir mDir;
};

TEST_F(ChainModifyTest, ABaseDiskHasNoParentToChange)
{
   const std::string base = Disk("base", 0x11);
   const std::string other = Disk("other", 0x22);
   // The text is kept so that each refusal below can be shown to happen before a write.
   const std::string before = FileText(base);
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Reparent(base.c_str(), other.c_str(), nullptr, 0));
   EXPECT_TRUE(Logged(kPrefix + "Cannot reparent '" + base +
                      "' - no parent detected: One of the parameters supplied is invalid (1).\n"));
   // One refusal gives two lines: the inner one names the reason, this one reports the failed call
   // as a whole.
   EXPECT_TRUE(Logged(kPrefix + "Failed to reparent '" + base + "' : One of the parameters supplied is invalid (1).\n"));
   EXPECT_EQ(before, FileText(base)) << "nothing is written";

   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_RemoveNativeParent(base.c_str(), nullptr, 1));
   EXPECT_TRUE(Logged(kPrefix + "RuveDod_RemoveNativeParent: '" + base +
                      "' is not a native snapshot child disk\n"));
   EXPECT_EQ(before, FileText(base));
   const std::string child = Disk("child", 0x33, {}, "other.tvdk", 0x22);
   const std::string childText = FileText(child);
   // The new parent is the child itself seen through the symlink, so comparing the two path
   // strings would not reveal it.
   EXPECT_EQ(RUVEDOD_INVAL,
             RuveDod_Reparent(child.c_str(), mDir.File("alias/child.tvdk").c_str(), nullptr, 0));
   EXPECT_EQ(childText, FileText(child)) << "a disk is never its own parent";
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_Reparent(nullptr, other.c_str(), nullptr, 0));
   EXPECT_EQ(RUVEDOD_FILENOTFOUND,
             RuveDod_ErrorCode(RuveDod_Reparent(mDir.File("none.tvdk").c_str(), other.c_str(),
                                                nullptr, 0)));
}

// Each round reparents an ordinary child and a native child to the same new parent, once in the
// child's own directory and once in another.
TEST_F(ChainModifyTest, TheHintIsTheBaseNameBesideTheChildElseTheFullPath)
{
   const std::string here = Disk("p", 0xAAAA);
   const std::string there = Disk("sub/q", 0xBBBB);
   const struct {
      std::string newParent;
      std::string hint;
   } cases[] = {
      {mDir.File("alias/p.tvdk"), "p.tvdk"}, /* the same directory under another spelling */
      {there, there},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.newParent);
      // Both rounds use the same child path, so lines left from the first round would satisfy the
      // checks of the second.
      GzaTest::LoggedLines().clear();
      // The child is written afresh each round. Its old parent old.tvdk does not exist, which the
      // reparent has to tolerate, and 0x1234 is the CID of neither new parent, so a changed
      // parentCID would show.
      const std::string child = Disk("child", 0x33, {}, "old.tvdk", 0x1234);
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Reparent(child.c_str(), c.newParent.c_str(), nullptr, 0));
      RuveDodInfo *info = Info(child);
      EXPECT_STREQ(info->parentFileNameHint, c.hint.c_str());
      EXPECT_EQ(0x1234u, info->parentContentID) << "an ordinary child keeps its parentCID";
      RuveDod_FreeInfo(info);
      /* Bookkeeping of an ordinary child fails, and only its lines tell. */
      EXPECT_TRUE(Logged(kPrefix + "RuveDodReparentInt: Failed to estimate delta bytes '" +
                         child + "': One of the parameters supplied is invalid (1)\n"));
      // The number is 2^64 - 1, the largest uint64_t, which stands in the line when there is no
      // estimate to record.
      EXPECT_TRUE(Logged(kPrefix + "RuveDodReparentInt: Failed to set delta bytes "
                                   "18446744073709551615 for '" +
                         child + "': One of the parameters supplied is invalid (1)\n"));
      EXPECT_EQ("<none>", DDBValue(child, "nativeDeltaBytes"));
      EXPECT_EQ("<none>", DDBValue(child, "nativeDeltaBytesIsEstimate"));

      const std::string native =
         Disk("native", 0x44, {{"nativeParentHint", "old.tvdk"}, {"nativeParentCID", "00000777"}});
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Reparent(native.c_str(), c.newParent.c_str(), nullptr, 1));
      /* The old parent is gone, so the estimate fails and only its mark is written. */
      EXPECT_EQ("<none>", DDBValue(native, "nativeDeltaBytes"));
      EXPECT_EQ("yes", DDBValue(native, "nativeDeltaBytesIsEstimate"));
      info = Info(native);
      EXPECT_STREQ(info->nativeParentHint, c.hint.c_str());
      // Unlike the ordinary child above, a native child takes over the CID of its new parent.
      EXPECT_EQ(c.newParent == there ? 0xBBBBu : 0xAAAAu, info->nativeParentCID);
      // The link stays in the native entries; the reparent does not add an ordinary hint beside
      // it.
      EXPECT_EQ(nullptr, info->parentFileNameHint);
      RuveDod_FreeInfo(info);
      // These entries go with the last argument 1 of the call; the reparent with 0 in the next
      // test leaves isNativeLinkedClone absent.
      EXPECT_EQ("true", DDBValue(native, "isNativeLinkedClone"));
      // The value is the new parent's extent file in the directory as the caller spelled it. The
      // alias stays in this path, although the hint was cut to the bare name.
      EXPECT_EQ(c.newParent == there ? mDir.File("sub/q.flat") : mDir.File("alias/p.flat"),
                DDBValue(native, "objectParentUri"));
   }
}

TEST_F(ChainModifyTest, NativeDeltaBytesAreSummedUpToTheNewParent)
{
   /* child -> p1 -> p2 (in another directory) -> p3; p2 holds no count. */
   const std::string p3 = Disk("p3", 0x3, {{"nativeDeltaBytes", "4000"}});
   // Without a nativeDeltaBytes entry this disk adds 0 to a sum, and the walk still goes on
   // through it to p3.
   const std::string p2 =
      Disk("sub/p2", 0x2, {{"nativeParentHint", p3}, {"nativeParentCID", "00000003"}});
   const std::string p1 = Disk("p1", 0x1, {{"nativeDeltaBytes", "200"},
                                           {"nativeParentHint", p2},
                                           {"nativeParentCID", "00000002"}});
   const std::string child = Disk("child", 0x9, {{"nativeDeltaBytes", "30"},
                                                 {"nativeParentHint", "p1.tvdk"},
                                                 {"nativeParentCID", "00000001"}});
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(child.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
   // The disk at stopAt is not counted. With no stop the sum is 30 + 200 + 0 + 4000 = 4230, with
   // p2 it is 30 + 200 = 230, and with p1 only the child's own 30. The child itself cannot be the
   // stop, since it is looked for among the parents.
   const struct {
      const char *stopAt;
      RuveDodError expected;
      uint64_t bytes;
   } cases[] = {
      {nullptr, RUVEDOD_SUCCESS, 4230},
      {p2.c_str(), RUVEDOD_SUCCESS, 230},
      {p1.c_str(), RUVEDOD_SUCCESS, 30},
      {child.c_str(), RUVEDOD_INVAL, 0},
   };
   for (const auto &c : cases) {
      // A value no case expects, so the failing case shows that the output is set to 0 and not
      // just left alone.
      uint64_t bytes = 99;
      EXPECT_EQ(c.expected, RuveDodGetEstimateDeltaBytes(handle, c.stopAt, nullptr, &bytes));
      EXPECT_EQ(c.bytes, bytes);
   }
   EXPECT_TRUE(Logged(kPrefix + "RuveDodGetEstimateDeltaBytes: Cannot find '" + child +
                      "' in disk chain\n"));
   EXPECT_TRUE(Logged(kPrefix + "RuveDodGetEstimateDeltaBytes: Estimate of delta bytes 4230\n"));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   // The estimate has to come from the old chain, which still leads through p1 and p2 to p3: 30 +
   // 200 + 0 = 230.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Reparent(child.c_str(), p3.c_str(), nullptr, 0));
   EXPECT_EQ("230", DDBValue(child, "nativeDeltaBytes")) << "child, p1 and p2, not p3";
   EXPECT_EQ("yes", DDBValue(child, "nativeDeltaBytesIsEstimate"));
   RuveDodInfo *info = Info(child);
   EXPECT_STREQ(info->nativeParentHint, "p3.tvdk");
   EXPECT_EQ(0x3u, info->nativeParentCID);
   RuveDod_FreeInfo(info);
   EXPECT_EQ("<none>", DDBValue(child, "isNativeLinkedClone"));

   /* The new parent is now outside the chain below p3: the estimate fails, the reparent not. */
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Reparent(child.c_str(), p1.c_str(), nullptr, 0));
   EXPECT_EQ("230", DDBValue(child, "nativeDeltaBytes")) << "a failed estimate leaves it";
   EXPECT_EQ("yes", DDBValue(child, "nativeDeltaBytesIsEstimate"));
   EXPECT_TRUE(Logged(kPrefix + "RuveDodReparentInt: Failed to estimate delta bytes '" + child +
                      "': One of the parameters supplied is invalid (1)\n"));
}

// With no parent left to stop at, the sum covers the child and everything below it: 24 + 1000 =
// 1024.
TEST_F(ChainModifyTest, RemovingTheNativeParentRecordsTheWholeChain)
{
   const std::string parent = Disk("parent", 0x5, {{"nativeDeltaBytes", "1000"}});
   const std::string child = Disk("child", 0x6, {{"nativeDeltaBytes", "24"},
                                                 {"nativeParentHint", "parent.tvdk"},
                                                 {"nativeParentCID", "00000005"}});
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_RemoveNativeParent(child.c_str(), nullptr, 1));
   RuveDodInfo *info = Info(child);
   EXPECT_EQ(nullptr, info->nativeParentHint);
   EXPECT_EQ(0u, info->nativeParentCID);
   RuveDod_FreeInfo(info);
   // The entry is taken out, not set to zero; the 0 read above is how the info shows an absent
   // CID.
   EXPECT_EQ("<none>", DDBValue(child, "nativeParentCID"));
   EXPECT_EQ("1024", DDBValue(child, "nativeDeltaBytes"));
   EXPECT_EQ("yes", DDBValue(child, "nativeDeltaBytesIsEstimate"));
   EXPECT_EQ(RUVEDOD_INVAL, RuveDod_RemoveNativeParent(child.c_str(), nullptr, 0))
      << "no native parent any more";

   /* A chain whose hints lead back to the disk ends with an error, not a walk without end. */
   const std::string a = Disk("a", 0xA, {{"nativeParentHint", "b.tvdk"}, {"nativeParentCID", "0b"}});
   Disk("b", 0xB, {{"nativeParentHint", "a.tvdk"}, {"nativeParentCID", "0a"}});
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(a.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
   uint64_t bytes = 0;
   EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDodGetEstimateDeltaBytes(handle, nullptr, nullptr, &bytes));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

} // namespace
