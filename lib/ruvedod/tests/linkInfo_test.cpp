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
#include "ruvedod/link.h"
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
   void SetUp() override { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   void TearDown() override { RuveDod_Exit(); }
   /* A one-extent flat link of 100 sectors with these header lines and DDB lines. */
   std::string Write(const std::string &name, const std::string &header, const std::string &ddb)
   {
      const std::string extent = name + "-flat";
      std::ofstream(mDir.File(extent));
      EXPECT_EQ(0, truncate(mDir.File(extent).c_str(), 100 * 512));
      const std::string path = mDir.File(name);
      std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n" << header
                          << "createType=\"flatSingle\"\n\nRW 100 FLAT \"" << extent << "\" 0\n\n"
                          << ddb;
      return path;
   }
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
   const std::string childPath =
      Write("child.tvdk", "CID=33333333\nparentCID=22222222\nparentFileNameHint=\"parent.tvdk\"\n",
            "ddb.alternateParentCID = \"11111111\"\n");
   DiskLink *parent = Open(parentPath);
   DiskLink *child = Open(childPath);
   ASSERT_NE(nullptr, parent);
   ASSERT_NE(nullptr, child);
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.IsAttachPossible(parent, child));
   const std::string text = Read(childPath);
   EXPECT_NE(std::string::npos, text.find("parentCID=11111111\n")) << text;
   EXPECT_EQ(std::string::npos, text.find("alternateParentCID")) << text;

   /* Without the remembered CID a mismatch stays one. */
   child->desc->parentCID = 0x44444444;
   EXPECT_EQ(RUVEDOD_CID_MISMATCH, DiskLinkOps.IsAttachPossible(parent, child));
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
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemove(link, "missing", 0));
   const char *const missing[] = {"missing", "absent"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, missing, 2));
   EXPECT_EQ(before, Read(path));
   const char *const keys[] = {"share", "other"};
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.DBRemoveMulti(link, keys, 2));
   EXPECT_EQ(std::string::npos, Read(path).find("ddb.share"));
   EXPECT_EQ(RUVEDOD_SUCCESS, DiskLinkOps.Close(link));
}

} // namespace
