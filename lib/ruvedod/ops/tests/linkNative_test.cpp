/*
 * Native clones, reverts and copies of a link: the whole-file clone through the test NAS
 * plug-in, and the refusals of the operations that need an extent type's native slots.
 */
#include "ruvedod/link/linkNative.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "support/handDisk.h"
#include "support/nasFixture.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using RuveDodTest::DDBValue;
using RuveDodTest::FileExists;
using RuveDodTest::FileText;

const uint64_t kSectors = 4096;

// Keeps the links that Link opens and closes them in TearDown, so a test must not close them
// itself. The disks lie in the mounts of the NAS fixture, whose control block counts clones and
// can make one fail.
class NativeTest : public RuveDodTest::NasTest {
protected:
   void TearDown() override
   {
      // The links are closed before the base class takes down the mounts that hold their files.
      for (DiskLink *link : mLinks) {
         EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkClose(link));
      }
      GzaTest::StopLogRecording();
      NasTest::TearDown();
   }

   /* A disk of the create type in mount "a", sector 0 holding 0x5A bytes. */
   std::string Disk(const char *name, uint32_t type)
   {
      const std::string path = Path("a", name);
      RuveDodCreateParam p = {};
      p.createType = type;
      // The legacy sparse type is created with an IDE adapter, the other types with LSI Logic.
      p.adapterType = type == RUVEDOD_CREATE_LEGACY_SPARSE ? RUVEDOD_ADAPTER_IDE
                                                           : RUVEDOD_ADAPTER_LSILOGIC;
      p.fileName = const_cast<char *>(path.c_str());
      if (type == RUVEDOD_CREATE_FLAT_SINGLE) {
         p.u.flat.capacity = kSectors;
         p.u.flat.allocateType = 1;
      } else if (type == RUVEDOD_CREATE_LEGACY_SPARSE) {
         p.u.legacySparse.capacity = kSectors;
      } else {
         p.u.sparse.capacity = kSectors;
         p.u.sparse.grainSize = 128;
         // Half the capacity, 2048 of 4096 sectors, so a split disk gets two extent files.
         p.u.sparse.maxExtentSize = kSectors / 2;
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&p, nullptr, nullptr)) << name;
      // The disk is opened, written and closed again here, so it is free by the time a test opens
      // it as a link. The 0x5A pattern lets the clone test recognize the data.
      DiskHandle h = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &h))
         << name;
      std::vector<uint8_t> sector(512, 0x5A);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(h, 0, 1, sector.data(), nullptr, nullptr));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      return path;
   }
   /* A hand-written disk over flat files in mount "a". */
   std::string Hand(const char *name, std::vector<std::string> extents,
                    std::vector<std::pair<std::string, std::string>> ddb = {})
   {
      RuveDodTest::HandDisk disk;
      disk.path = Path("a", name);
      disk.extents = std::move(extents);
      disk.ddb = std::move(ddb);
      return RuveDodTest::WriteHandDisk(disk);
   }
   // Only a link that was really opened is remembered for TearDown. A failure is recorded without
   // stopping the test, and the caller has to look at the pointer.
   DiskLink *Link(const std::string &path)
   {
      DiskLink *link = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOpen(path.c_str(), 0, 0, nullptr, nullptr, &link))
         << path;
      if (link != nullptr) {
         mLinks.push_back(link);
      }
      return link;
   }
   // With a null destination the clone makes new files at path; with a link it goes onto that
   // link's files.
   RuveDodError KravoClone(DiskLink *link, DiskLink *destination, const std::string &path,
                           uint32_t flags)
   {
      DiskLinkNativeKravoCloneArgs args = {path.c_str(), flags, nullptr, nullptr, nullptr};
      return DiskLinkNativeKravoClone(link, destination, &args);
   }
   // The counts of both mounts together. They keep growing during a test, so later checks compare
   // with an earlier value or expect the running total.
   uint32_t Clones() { return Control()->clones[0] + Control()->clones[1]; }
   static bool Logged(const std::string &text) { return GzaTest::AnyLoggedLineHolds(text); }

   std::vector<DiskLink *> mLinks;
};

TEST_F(NativeTest, AKravoCloneIntoNewFilesMakesTheFilesOfItsTypeAndNamesItsNativeParent)
{
   // Each listed file costs one clone, the descriptor file included: a split disk with two extents
   // takes three.
   const struct {
      uint32_t type;
      std::vector<std::string> files; /* beside "dst.tvdk", in clone order */
      bool keys;                      /* a legacy header keeps no disk database keys */
   } cases[] = {
      {RUVEDOD_CREATE_SPARSE_SINGLE, {"dst.tvdk"}, true},
      {RUVEDOD_CREATE_FLAT_SINGLE, {"dst-flat.tvdk", "dst.tvdk"}, true},
      {RUVEDOD_CREATE_LEGACY_SPARSE, {"dst.tvdk"}, false},
      {RUVEDOD_CREATE_SPARSE_SPLIT, {"dst-s001.tvdk", "dst-s002.tvdk", "dst.tvdk"}, true},
   };
   int round = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.type);
      char prefixText[16];
      snprintf(prefixText, sizeof prefixText, "t%d-", round++);
      // The rounds share one mount; the prefixes "t0-", "t1-" and so on keep their files apart.
      const std::string prefix = prefixText;
      const std::string src = Disk((prefix + "src.tvdk").c_str(), c.type);
      DiskLink *link = Link(src);
      ASSERT_NE(nullptr, link);
      // Both keys are set on the source so that the clone's treatment of them can be seen:
      // "deletable" must not be passed on, and the source's own entry turns to "false".
      ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkDBSet(link, "digestFilename", "x-digest.tvdk", 0));
      ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkDBSet(link, "deletable", "true", 0));
      // The source has no delta count until it has been cloned; the check after the clone expects
      // one.
      EXPECT_EQ("<none>", DDBValue(src, "nativeDeltaBytes"));
      const uint32_t before = Clones();
      const std::string dst = Path("a", (prefix + "dst.tvdk").c_str());
      ASSERT_EQ(RUVEDOD_SUCCESS, KravoClone(link, nullptr, dst, 0x10));
      EXPECT_EQ(c.files.size(), Clones() - before);
      for (const std::string &file : c.files) {
         EXPECT_TRUE(FileExists(Path("a", (prefix + file).c_str()))) << file;
      }
      if (c.keys) {
         // The descriptor stores a CID as eight hex digits, so the number is formatted the same
         // way for the comparison.
         char cid[16];
         snprintf(cid, sizeof cid, "%08x", link->desc->CID);
         EXPECT_EQ(prefix + "src.tvdk", DDBValue(dst, "nativeParentHint"));
         EXPECT_EQ(cid, DDBValue(dst, "nativeParentCID"));
         EXPECT_EQ("no", DDBValue(dst, "nativeDeltaBytesIsEstimate"));
         /*
          * The digest entry is not checked here: the clone's own open drops an entry whose
          * digest file is missing (see DigestEntryFollowsTheDescriptorName).
          */
         EXPECT_EQ("<none>", DDBValue(dst, "deletable"));
         EXPECT_NE("<none>", DDBValue(src, "nativeDeltaBytes"));
         EXPECT_EQ("false", DDBValue(src, "deletable"));
      }
      /* The clone reads as its own disk, through its own extent files. */
      DiskHandle h = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Open(dst.c_str(), RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY, nullptr, &h));
      // The buffer starts as zeros, so finding 0x5A everywhere proves that the clone's extent was
      // read.
      std::vector<uint8_t> sector(512);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(h, 0, 1, sector.data(), nullptr, nullptr));
      EXPECT_EQ(std::vector<uint8_t>(512, 0x5A), sector);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(h));
      // Extent files of the source contain "src-", as in "t1-src-flat.tvdk". The parent hint
      // "t1-src.tvdk" does not, so it may stay while a leftover extent name is caught.
      EXPECT_EQ(std::string::npos, FileText(dst).find("src-")) << FileText(dst);
   }
}

// The digest name is derived from the descriptor's own file name: "named.tvdk" gives
// "named-digest.tvdk", and the old entry is replaced. Only the descriptor in memory is looked at.
TEST_F(NativeTest, DigestEntryFollowsTheDescriptorName)
{
   const std::string src =
      Hand("named.tvdk", {"named-1.flat"}, {{"digestFilename", "x-digest.tvdk"}});
   DiskLink *link = Link(src);
   ASSERT_NE(nullptr, link);
   DiskLinkUpdateDigestEntry(link->desc);
   // DDB_Get hands out a string that the caller releases with Mem_Free.
   char *value = DDB_Get(link->desc->ddb, "digestFilename");
   ASSERT_NE(nullptr, value);
   EXPECT_STREQ("named-digest.tvdk", value);
   Mem_Free(value);

   /* A descriptor without the entry gets none. */
   const std::string plain = Hand("plain.tvdk", {"plain-1.flat"});
   DiskLink *other = Link(plain);
   ASSERT_NE(nullptr, other);
   DiskLinkUpdateDigestEntry(other->desc);
   EXPECT_EQ(nullptr, DDB_Get(other->desc->ddb, "digestFilename"));
}

// Cloning a split disk takes three steps, which leaves room to fail before the first and between
// them. The clone counter runs on through the whole test: 0 after the refusal, 2 after the failure
// in the second step, 5 after the dry run.
TEST_F(NativeTest, AKravoCloneIntoNewFilesClonesNothingOrLeavesNothingOnFailure)
{
   const std::string src = Disk("src.tvdk", RUVEDOD_CREATE_SPARSE_SPLIT);
   DiskLink *link = Link(src);
   ASSERT_NE(nullptr, link);
   const std::string srcText = FileText(src);
   const std::string dst = Path("a", "dst.tvdk");

   /* One destination file exists already: nothing is cloned. */
   File("a", "dst-s002.tvdk", "in the way");
   GzaTest::StartLogRecording();
   // The obstacle is the second of the three files, yet no clone is made: all the names are
   // checked before the first copy.
   EXPECT_EQ(RUVEDOD_FILEEXISTS, KravoClone(link, nullptr, dst, 0));
   EXPECT_TRUE(Logged("The destination file already exists."));
   EXPECT_EQ(0u, Clones());
   EXPECT_EQ("in the way", FileText(Path("a", "dst-s002.tvdk")));
   // The obstacle must go, or the next clone would be refused before it reaches the failing step.
   ASSERT_EQ(0, remove(Path("a", "dst-s002.tvdk").c_str()));

   /* The second of three clones fails: the first file is removed again. */
   Control()->failCloneAt = 2;
   EXPECT_EQ(RUVEDOD_NOSPACE, KravoClone(link, nullptr, dst, 0));
   Control()->failCloneAt = 0;
   // The failed attempt is counted too.
   EXPECT_EQ(2u, Clones());
   EXPECT_FALSE(FileExists(Path("a", "dst-s001.tvdk")));
   EXPECT_FALSE(FileExists(dst));

   /* A dry run runs the offload but opens, writes and changes no descriptor. */
   EXPECT_EQ(RUVEDOD_SUCCESS, KravoClone(link, nullptr, dst, 0x4));
   EXPECT_EQ(5u, Clones());
   EXPECT_FALSE(FileExists(dst));
   EXPECT_EQ(srcText, FileText(src));
   EXPECT_FALSE(FileExists(Path("a", "dst-s001.tvdk")));
}

TEST_F(NativeTest, AKravoCloneOntoALinkNeedsItsTypeAndExtentCount)
{
   const std::string src = Disk("src.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   const std::string same = Disk("same.tvdk", RUVEDOD_CREATE_FLAT_SINGLE);
   const std::string other = Disk("other.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   DiskLink *link = Link(src);
   ASSERT_NE(nullptr, link);
   // A flat source and a sparse destination differ in type, so the call is refused before the
   // storage is asked.
   EXPECT_EQ(RUVEDOD_INVAL, KravoClone(link, Link(other), "", 0));
   EXPECT_EQ(0u, Clones());
   /* The test plug-in refuses to copy over an existing file; the storage's answer stands. */
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_FILEEXISTS, KravoClone(link, Link(same), "", 0));
   // With matching types the request does reach the storage, which counts one attempt and refuses
   // it.
   EXPECT_EQ(1u, Clones());
   EXPECT_TRUE(Logged("DiskLinkNativeKravoCloneExisting: Failed to create native clone. (39).\n"));
}

TEST_F(NativeTest, ACreateTypeOutsideTheCloneTableIsRefusedBeforeAnyFile)
{
   const std::string src = Hand("custom.tvdk", {"custom-1.flat"});
   DiskLink *link = Link(src);
   ASSERT_NE(nullptr, link);
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, KravoClone(link, nullptr, Path("a", "dst.tvdk"), 0));
   EXPECT_EQ(0u, Clones());
   EXPECT_FALSE(FileExists(Path("a", "dst.tvdk")));
}

TEST_F(NativeTest, OperationsWithoutANativeExtentSlotRefuseAndLeaveNoFile)
{
   GzaTest::StartLogRecording();
   const std::string two = Hand("two.tvdk", {"two-1.flat", "two-2.flat"});
   const std::string flat = Hand("flat.tvdk", {"flat-1.flat"}, {{"nativeParentHint", "base.tvdk"}});
   const std::string base = Hand("base.tvdk", {"base-1.flat"});
   const std::string sparse = Disk("sparse.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   const std::string dstName = Path("a", "clone.tvdk");

   // The argument records point to dst and dst points to extent, so all of them have to live as
   // long as the calls that use them.
   ExtentCreateParam extent = {};
   extent.type = EXTENT_TYPE_FLAT;
   RuveDodCreateParam dst = {};
   dst.createType = RUVEDOD_CREATE_CUSTOM;
   dst.fileName = const_cast<char *>(dstName.c_str());
   dst.u.custom.numExtents = 1;
   dst.u.custom.extents = &extent;
   DiskLinkNativeCloneArgs cloneArgs = {&dst, nullptr, nullptr};
   DiskLinkRevertArgs revertArgs = {nullptr, nullptr, 0};
   DiskLinkCopyDiffsArgs copyArgs = {nullptr, nullptr};

   DiskLink *twoLink = Link(two);
   DiskLink *baseLink = Link(base);
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkNativeClone(twoLink, &cloneArgs));
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkRevert(twoLink, baseLink, &revertArgs));
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkCopyDiffs(Link(Hand("twoSnap.tvdk", {"ts-1.flat", "ts-2.flat"},
                                                        {{"nativeParentHint", "base.tvdk"}})),
                                              baseLink, &copyArgs));
   size_t multiple = 0;
   for (const std::string &line : GzaTest::LoggedLines()) {
      multiple += line.find("Multiple extents are not supported : 2\n") != std::string::npos;
   }
   // One line from each of the three operations: clone, revert and copy of differences.
   EXPECT_EQ(3u, multiple);

   for (const std::string &path : {flat, sparse}) {
      SCOPED_TRACE(path);
      DiskLink *link = Link(path);
      // Clears the lines of earlier calls, so that the checks below can only match what this round
      // logs.
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(RUVEDOD_INVAL, DiskLinkNativeClone(link, &cloneArgs));
      EXPECT_TRUE(Logged("DiskLinkNativeClone: Object Cloning not supported for '" + dstName));
      // The refused clone must not leave an object name behind in the caller's parameter.
      EXPECT_EQ(nullptr, extent.objectName);
      EXPECT_EQ(RUVEDOD_UNSUPPORTEDDEVICE, DiskLinkRevert(link, baseLink, &revertArgs));
      EXPECT_TRUE(Logged("DiskLinkRevert: Revert not supported { extent type:"));
      EXPECT_FALSE(FileExists(dstName));
   }
   Mem_Free(extent.basePath);
   /* CopyDiffs reaches its destination's extent type only for a native snapshot. */
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkCopyDiffs(Link(flat), Link(sparse), &copyArgs));
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkCopyDiffs(Link(base), Link(sparse), &copyArgs));
   EXPECT_TRUE(Logged("is not a native snapshot!\n"));

   /* An existing destination name; both revert flags at once. */
   dst.fileName = const_cast<char *>(base.c_str());
   EXPECT_EQ(RUVEDOD_FILEEXISTS, DiskLinkNativeClone(Link(flat), &cloneArgs));
   // 3 is 0x1 and 0x2 together; each of them alone is accepted in the revert test below.
   revertArgs.flags = 3;
   EXPECT_EQ(RUVEDOD_INVAL, DiskLinkRevert(Link(flat), baseLink, &revertArgs));
   EXPECT_TRUE(Logged("RUVEDOD-LINK  :DiskLinkRevert: Invalid flags passed 3\n"));
}

// A child built under the parent's own path would name itself as its parent, so that call is
// refused and leaves the output null. With another path the child gets a descriptor of its own
// that the caller has to free.
TEST_F(NativeTest, ANativeChildDescriptorNamesItsParentAndNeverItself)
{
   const std::string parent = Hand("parent.tvdk", {"parent-1.flat"},
                                   {{"nativeDeltaBytes", "7"}, {"deletable", "true"}});
   DiskLink *link = Link(parent);
   ASSERT_NE(nullptr, link);
   Descriptor *desc = nullptr;
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVAL,
             DiskLinkCreateNativeDesc(link, nullptr, parent.c_str(), nullptr, 0, &desc));
   EXPECT_TRUE(Logged("DiskLinkCreateNativeDesc: Parent is set to self '" + parent + "'\n"));
   EXPECT_EQ(nullptr, desc);

   const std::string child = Path("a", "child.tvdk");
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkCreateNativeDesc(link, nullptr, child.c_str(), nullptr, 1, &desc));
   char cid[16];
   snprintf(cid, sizeof cid, "%08x", link->desc->CID);
   // The parent's nativeDeltaBytes and deletable describe the parent alone and are not inherited.
   // The hint is a bare name because both files share a directory, and objectParentUri holds the
   // parent's extent file.
   const struct {
      const char *key;
      const char *value; /* NULL: absent */
   } keys[] = {
      {"nativeParentHint", "parent.tvdk"}, {"nativeParentCID", cid},
      {"nativeDeltaBytes", nullptr},       {"deletable", nullptr},
      {"isNativeLinkedClone", "true"},     {"objectParentUri", "parent-1.flat"},
   };
   for (const auto &k : keys) {
      char *value = DDB_Get(desc->ddb, k.key);
      EXPECT_EQ(k.value != nullptr ? k.value : "<none>",
                std::string(value != nullptr ? value : "<none>"))
         << k.key;
      Mem_Free(value);
   }
   EXPECT_EQ(child, desc->path);
   DescriptorFree(desc);
}

/* A child parameter of one extent for the snapshot slots. */
struct SnapChild {
   // param points into this object's own name and extent, so a copy would still refer to the
   // original. Use each instance where it was made.
   explicit SnapChild(const std::string &path, uint32_t flags = 0) : name(path)
   {
      extent.type = EXTENT_TYPE_KRAVO;
      param.createType = RUVEDOD_CREATE_CUSTOM;
      param.createFlags = flags;
      param.fileName = name.data();
      param.u.custom.numExtents = 1;
      param.u.custom.extents = &extent;
   }
   // Releases the two strings that a snapshot call may leave in the extent parameter. Other
   // pointers put there by a test are not freed.
   ~SnapChild()
   {
      Mem_Free(extent.basePath);
      Mem_Free(extent.objectName);
   }
   RuveDodError Snap(DiskLink *link)
   {
      DiskLinkNativeSnapArgs args = {&param, nullptr, nullptr};
      return DiskLinkNativeSnap(link, &args);
   }
   RuveDodError Prepare(DiskLink *link)
   {
      DiskLinkPrepareNativeSnapArgs args = {&param, nullptr, nullptr, nullptr, nullptr};
      return DiskLinkPrepareNativeSnap(link, &args);
   }
   std::string name;
   ExtentCreateParam extent = {};
   RuveDodCreateParam param = {};
};

TEST_F(NativeTest, NativeSnapshotsWithoutANativeExtentSlotRefuseAndLeaveNoFile)
{
   GzaTest::StartLogRecording();
   const std::string child = Path("a", "child.tvdk");
   DiskLink *two = Link(Hand("two.tvdk", {"two-1.flat", "two-2.flat"}));
   // Each call uses a fresh temporary, so nothing that one call writes into the parameters can
   // influence the next.
   EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child).Prepare(two));
   EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child).Snap(two));
   EXPECT_TRUE(Logged("RUVEDOD-LINK  :DiskLinkPrepareNativeSnap: Multiple extents are not "
                      "supported : 2\n"));
   EXPECT_TRUE(Logged("RUVEDOD-LINK  :DiskLinkNativeSnap: Multiple extents are not supported"));

   const std::string flat = Hand("flat.tvdk", {"flat-1.flat"});
   const std::string sparse = Disk("sparse.tvdk", RUVEDOD_CREATE_SPARSE_SINGLE);
   for (const std::string &path : {flat, sparse}) {
      SCOPED_TRACE(path);
      DiskLink *link = Link(path);
      // The parent's text is kept to show that a refused snapshot changes nothing on that side
      // either.
      const std::string text = FileText(path);
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child).Prepare(link));
      EXPECT_TRUE(Logged("DiskLinkPrepareNativeSnap: No Native SnapExtent for '" + child));
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child).Snap(link));
      EXPECT_TRUE(Logged("DiskLinkNativeSnap: No Native SnapExtent for '" + child));
      // With flag 0x20 the refusal is the same.
      EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child, 0x20).Snap(link));
      EXPECT_FALSE(FileExists(child));
      EXPECT_EQ(text, FileText(path));
   }

   /* An existing child is neither overwritten nor removed. */
   File("a", "child.tvdk", "someone else's");
   // The name is taken, so Prepare refuses, and the cleanup after the failure must not remove a
   // file it did not create.
   EXPECT_EQ(RUVEDOD_FILEEXISTS, SnapChild(child).Prepare(Link(flat)));
   EXPECT_EQ("someone else's", FileText(child));
}

// The objectParentUri key marks the parent as a snapshot already. Without flags a further snapshot
// is refused with INVAL and logged; with 0x200 or 0x800 the call gets past that check and ends
// with NOTSUPPORTED.
TEST_F(NativeTest, ASnapshotOfASnapshotObjectNeedsTheNestedFlags)
{
   const std::string parent =
      Hand("parent.tvdk", {"parent-1.flat"}, {{"objectParentUri", "store://obj1"}});
   const std::string text = FileText(parent);
   DiskLink *link = Link(parent);
   const std::string child = Path("a", "child.tvdk");
   GzaTest::StartLogRecording();
   EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child).Snap(link));
   EXPECT_TRUE(Logged("DiskLinkNativeSnap: Attempting to take a snapshot of '"));
   EXPECT_TRUE(Logged("' which is already a snapshot of 'store://obj1'\n"));
   /* With the flags the nested and resumed snapshots have no object record to work with. */
   for (uint32_t flags : {0x200u, 0x800u, 0x2000u | 0x200u}) {
      EXPECT_EQ(RUVEDOD_NOTSUPPORTED, SnapChild(child, flags).Snap(link)) << flags;
   }
   // 0x2000 alone does not open the way; together with 0x200 in the loop above it did.
   EXPECT_EQ(RUVEDOD_INVAL, SnapChild(child, 0x2000).Snap(link));
   EXPECT_FALSE(FileExists(child));
   EXPECT_EQ(text, FileText(parent));
}

// The nativeCopyPrepareID key decides: without it there is nothing to finish and the call
// succeeds. With it the work is tried, these extents cannot do it, and the descriptor keeps its
// text so the key is not lost.
TEST_F(NativeTest, FinalizingAChildThatWasNotCopiedPreparedDoesNothing)
{
   RuveDodProgressPair pair = {nullptr, nullptr};
   const std::string plain = Hand("plain.tvdk", {"plain-1.flat"});
   const std::string text = FileText(plain);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkFinalizeCopiedChild(Link(plain), &pair));
   EXPECT_EQ(text, FileText(plain));
   const std::string copied =
      Hand("copied.tvdk", {"copied-1.flat"}, {{"nativeCopyPrepareID", "obj-7"}});
   const std::string copiedText = FileText(copied);
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkFinalizeCopiedChild(Link(copied), &pair));
   EXPECT_EQ(copiedText, FileText(copied));
}

/* The flat extent type with native slots that only record their calls. */
class NativeSlotTest : public NativeTest {
protected:
   // The changed table is installed for the whole flat type after the base set-up and before a
   // test opens a link, so the links of the test find the native slots.
   void SetUp() override
   {
      NativeTest::SetUp();
      mOps = FlatExtentInterface;
      mOps.Revert = [](Extent *, Extent *, RuveDodProgressRecord *) -> RuveDodError {
         // The slots are plain function pointers, so the lambda cannot capture the fixture; the
         // counter is static for that reason and is reset for each test.
         sReverts++;
         return RUVEDOD_SUCCESS;
      };
      mOps.NativeSnap = [](Extent *, ExtentCreateParam *, uint32_t, RuveDodProgressRecord *,
                           uint8_t) -> RuveDodError { return RUVEDOD_SUCCESS; };
      mOps.PrepareNativeSnap = [](Extent *, ExtentCreateParam *child, uint32_t, ExtentDoneFn,
                                  void *, RuveDodProgressRecord *) -> RuveDodError {
         // The name is allocated because the child parameter's owner frees it: SnapChild does so
         // in its destructor.
         child->objectName = Mem_StrdupOrPanic("prepared-7");
         return RUVEDOD_SUCCESS;
      };
      ExtentSetTypeOpsForTest(EXTENT_TYPE_FLAT, &mOps);
      sReverts = 0;
   }
   void TearDown() override
   {
      // The type gets its own table back first. Links that are still open are closed by the base
      // class afterwards, while mOps, a member, still exists.
      ExtentSetTypeOpsForTest(EXTENT_TYPE_FLAT, nullptr);
      NativeTest::TearDown();
   }
   ExtentInterface mOps;
   static inline int sReverts = 0;
};

// Flag 0x2 reverts the data only: the extent's slot runs, but the descriptor keeps its text. The
// other reverts also take over the target's CID and longContentID.
TEST_F(NativeSlotTest, ARevertTakesTheTargetsIdentityUnlessItRevertsDataOnly)
{
   const std::string target = Hand("target.tvdk", {"target-1.flat"},
                                   {{"longContentID", "0123456789abcdef0123456789abcdef"},
                                    {"nativeParentHint", "grand.tvdk"}});
   const std::string disk = Hand("disk.tvdk", {"disk-1.flat"});
   DiskLink *link = Link(disk);
   DiskLink *targetLink = Link(target);
   ASSERT_TRUE(link != nullptr && targetLink != nullptr);
   const std::string text = FileText(disk);
   DiskLinkRevertArgs args = {nullptr, nullptr, 0x2};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkRevert(link, targetLink, &args));
   EXPECT_EQ(1, sReverts);
   EXPECT_EQ(text, FileText(disk));

   char cid[16];
   snprintf(cid, sizeof cid, "%08x", targetLink->desc->CID);
   // Without a flag the disk becomes a child of the target and names it. With 0x1 it takes over
   // the target's own hint, "grand.tvdk". The parent CID is the target's in both cases.
   const struct {
      uint32_t flags;
      const char *hint;
   } cases[] = {{0, "target.tvdk"}, {0x1, "grand.tvdk"}};
   for (const auto &c : cases) {
      args.flags = c.flags;
      EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkRevert(link, targetLink, &args)) << c.flags;
      EXPECT_EQ(c.hint, DDBValue(disk, "nativeParentHint")) << c.flags;
      EXPECT_EQ(cid, DDBValue(disk, "nativeParentCID"));
      EXPECT_EQ("0123456789abcdef0123456789abcdef", DDBValue(disk, "longContentID"));
      // The CID must change in the open link as well as in the file, or a later write would bring
      // the old one back.
      EXPECT_EQ(targetLink->desc->CID, link->desc->CID);
   }
   // One data-only revert and the two of the loop.
   EXPECT_EQ(3, sReverts);
}

TEST_F(NativeSlotTest, APreparedSnapshotWritesTheChildWithItsPrepareId)
{
   const std::string parent = Hand("parent.tvdk", {"parent-1.flat"}, {{"deletable", "true"}});
   const std::string child = Path("a", "child.tvdk");
   SnapChild snap(child);
   // Replaces the KRAVO type set by SnapChild, so the child's extent line is written as FLAT.
   snap.extent.type = EXTENT_TYPE_FLAT;
   snap.extent.backingFile = const_cast<char *>("child-flat.tvdk");
   snap.extent.length = 16;
   ASSERT_EQ(RUVEDOD_SUCCESS, snap.Prepare(Link(parent)));
   /* The storage's object is not a file here, so the child is read as text. */
   const std::string text = FileText(child);
   // The extent line carries "prepared-7", the object name set by the slot, and not the backing
   // file asked for above. The same name is kept as nativeSnapPrepareID. The length of 16 comes
   // from the child parameter.
   for (const char *line : {"ddb.nativeSnapPrepareID = \"prepared-7\"\n",
                            "ddb.nativeParentHint = \"parent.tvdk\"\n",
                            "ddb.objectParentUri = \"parent-1.flat\"\n",
                            "RW 16 FLAT \"prepared-7\" 0\n"}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line << text;
   }
   EXPECT_EQ(std::string::npos, text.find("deletable")) << text;
   snap.extent.backingFile = nullptr;
}

} // namespace
