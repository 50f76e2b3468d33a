/*
 * What a link tells about itself and changes in its descriptor: the attach test's repair of a
 * remembered parent CID, and the multi-key removal that puts values back as they were.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ruvedod/descriptor.h"
#include "ruvedod/extent.h"
#include "ruvedod/link.h"
#include "ruvedod/linkInfo.h"
#include "ruvedod/ruveDod.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

std::string Read(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

class LinkInfoTest : public ::testing::Test {
protected:
   // A fatal failure here makes gtest skip the test body.
   void SetUp() override { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   void TearDown() override { RuveDod_Exit(); }
   /* A one-extent flat link of 100 sectors with these header lines and DDB lines. */
   std::string Write(const std::string &name, const std::string &header, const std::string &ddb)
   {
      const std::string extent = name + "-flat";
      // The stream only creates an empty file; truncate then stretches it to 51200 bytes, the 100
      // sectors promised by the extent line.
      std::ofstream(mDir.File(extent));
      EXPECT_EQ(0, truncate(mDir.File(extent).c_str(), 100 * 512));
      const std::string path = mDir.File(name);
      std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << header
                          << "createType=\"flatSingle\"\n\nRW 100 FLAT \"" << extent << "\" 0\n\n"
                          << ddb;
      return path;
   }
   // A failed open is recorded but does not stop the test, so callers check the result for null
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

TEST_F(LinkInfoTest, ARememberedParentCIDRepairsTheChild)
{
   const std::string parentPath = Write("parent.tvdk", "CID=11111111\nparentCID=ffffffff\n", "");
   // The child's parentCID, 22222222, does not match the parent's 11111111, but the alternate CID
   // in its DDB does.
   const std::string childPath =
      Write("child.tvdk", "CID=33333333\nparentCID=22222222\nparentFileNameHint=\"parent.tvdk\"\n",
            "ddb.alternateParentCID = \"11111111\"\n");
   DiskLink *parent = Open(parentPath);
   DiskLink *child = Open(childPath);
   ASSERT_NE(nullptr, parent);
   ASSERT_NE(nullptr, child);
   // The check is not read-only: finding the match in the alternate CID, it rewrites the child's
   // descriptor with parentCID 11111111 and drops the alternate entry, which is now used up.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.IsAttachPossible(parent, child));
   const std::string text = Read(childPath);
   EXPECT_NE(std::string::npos, text.find("parentCID=11111111\n")) << text;
   EXPECT_EQ(std::string::npos, text.find("alternateParentCID")) << text;

   /* Without the remembered CID a mismatch stays one. */
   child->desc->parentCID = 0x44444444;
   EXPECT_EQ(RUVEDOD_CID_MISMATCH, DiskLinkOps.IsAttachPossible(parent, child));
   // The mismatch was set only in the open record, so the matching value is put back there before
   // the link is closed.
   child->desc->parentCID = 0x11111111;
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(child));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(parent));
}

TEST_F(LinkInfoTest, RemovalsWriteOnlyWhenSomethingGoes)
{
   const std::string path = Write("disk.tvdk", "CID=11111111\nparentCID=ffffffff\n",
                                  "ddb.share = \"100%\"\nddb.other = \"x\"\n");
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   const std::string before = Read(path);
   // Removing a key that is not there counts as success, for one key or several, and the file
   // stays the same byte for byte.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemove(link, "missing", 0));
   const char *const missing[] = {"missing", "absent"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, missing, 2));
   EXPECT_EQ(before, Read(path));
   const char *const keys[] = {"share", "other"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, keys, 2));
   EXPECT_EQ(std::string::npos, Read(path).find("ddb.share"));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

// The extent that starts at sector 0 reports 600, 500 and flags 0x3; the other reports 400, 400
// and 0x6. The differing values show how the link combines each field.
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
   // A copy of the flat table with one entry swapped keeps the other operations real, so the link
   // can be opened and closed as usual.
   ExtentInterface sized = FlatExtentInterface;
   sized.GetSizeInfo = SizeOfFirst;
   const std::string path = Write("disk.tvdk", "CID=11111111\nparentCID=ffffffff\n",
                                  "ddb.nativeDeltaBytes = \"500\"\n");
   std::ofstream(mDir.File("second-flat"));
   ASSERT_EQ(0, truncate(mDir.File("second-flat").c_str(), 100 * 512));
   std::string text = Read(path);
   // The new line goes in before the blank line that ends the extent list, so it becomes the
   // second extent, starting at sector 100.
   text.insert(text.find("\n\nddb."), "\nRW 100 FLAT \"second-flat\" 0");
   std::ofstream(path, std::ios::trunc) << text;
   DiskLink *link = Open(path);
   ASSERT_NE(nullptr, link);
   // The table is swapped after the open because opening the link sets up the extents with their
   // own operations.
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &sized;
   }
   ExtentSizeInfo size = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetSizeInfo(link, &size));
   // The first sum is 600 + 400 = 1000. The second is 500 + 400 = 900, and the 500 delta bytes
   // from the DDB would make it 1400, so it is capped at 1000. Flags keep only the bits both
   // extents share: 0x3 and 0x6 give 0x2.
   EXPECT_EQ(1000u, size.bytes[1]);
   EXPECT_EQ(1000u, size.bytes[2]);
   EXPECT_EQ(0x2u, size.flags);
   // The ordinary table is put back before the remaining calls and the close.
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      node->extent->ops = &FlatExtentInterface;
   }

   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.MoveDescriptor(link, mDir.File("moved.tvdk").c_str()));
   // The last argument decides the answer on this unencrypted link: 1 is not supported, while 0
   // gets as far as reporting that nothing is encrypted.
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, DiskLinkOps.DeepRekey(link, nullptr, nullptr, nullptr, 1));
   EXPECT_EQ(RUVEDOD_NOTENCRYPTED, DiskLinkOps.DeepRekey(link, nullptr, nullptr, nullptr, 0));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.ReencryptDescriptor(link, nullptr));
   // The made-up non-null pointer is never followed; it shows that the call stores null rather
   // than leaving the output alone.
   KeySafe *safe = reinterpret_cast<KeySafe *>(1);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.GetKeySafe(link, &safe));
   EXPECT_EQ(nullptr, safe);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkOps.SetChangeTrackFileName(link, mDir.File("disk-ctk.tvdk").c_str()));
   // The full path was passed in, but the descriptor keeps the bare name because both files share
   // a directory.
   EXPECT_NE(std::string::npos, Read(path).find("changeTrackPath=\"disk-ctk.tvdk\""));
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "resumeConsolidateSector", "77", 0));
   ASSERT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBSet(link, "consolidateDestFileName", "dest", 0));
   // The saved sector belongs to one destination. Naming the same "dest" keeps 77, while "other"
   // resets it to 0, and the zero is written to the file instead of the key being removed.
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.UpdateConsolidateInfo(link, "dest"));
   EXPECT_EQ(77u, DiskLinkOps.GetResumeConsolidateSector(link, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.UpdateConsolidateInfo(link, "other"));
   EXPECT_EQ(0u, DiskLinkOps.GetResumeConsolidateSector(link, nullptr));
   EXPECT_NE(std::string::npos, Read(path).find("ddb.resumeConsolidateSector = \"0\""));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

} // namespace
