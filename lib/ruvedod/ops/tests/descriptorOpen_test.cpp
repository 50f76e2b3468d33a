/*
 * Checks which files and paths DescriptorOpen accepts and what it hands back. Each test writes a
 * small descriptor, or names a path with no file, opens it with chosen flags and compares the
 * error, the record and the list of extents. Check-only opens give a bare descriptor. Opens that
 * pass an extent pointer also build the linked extents, which the test closes through their own
 * ops before it frees the descriptor.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "aiomgr/init/aioMgrInit.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "support/objLibFixture.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

class DescriptorOpenTest : public ObjLibFixture {
protected:

   std::string Write(const std::string &bytes)
   {
      const std::string path = dir.File("d.tvdk");
      // Truncation matters where a test calls this twice: both texts go to the same name.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
      return path;
   }

   GzaTest::ScratchDir dir{"gza-descriptor-open"};
};

const char kNormal[] = "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\n"
                       "createType=\"custom\"\n\n# Extent description\n";

TEST_F(DescriptorOpenTest, RecognitionByFirstMeaningfulLine)
{
   // Comments and blank lines are passed over before the first line that counts. The third text
   // drops the 22 bytes of the opening "# Disk DescriptorFile" line from kNormal, so version=1
   // comes first and is accepted; the second has "version = 1" in that place and is refused.
   struct Case {
      std::string bytes;
      RuveDodError expected;
   } cases[] = {
      {"", RUVEDOD_INVALIDDISK},                                /* empty file */
      {"# c\n\nversion = 1\nRW 8 ZERO\n", RUVEDOD_INVALIDDISK}, /* not the normal form */
      {"# c\n\n" + std::string(kNormal + 22) + "RW 8 ZERO\n", RUVEDOD_SUCCESS},
      {"garbage\n", RUVEDOD_INVALIDDISK},
   };
   for (const Case &c : cases) {
      const std::string path = Write(c.bytes);
      Descriptor *desc = nullptr;
      const RuveDodError error = DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_CHECKONLY,
                                                nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(RuveDod_ErrorCode(error), c.expected) << c.bytes;
      // Only a successful open leaves a descriptor to free; a check-only one holds no open object,
      // so nothing has to be closed before it.
      if (error == RUVEDOD_SUCCESS) {
         EXPECT_EQ(desc->kind, DESCRIPTOR_KIND_NORMAL);
         EXPECT_FALSE(desc->objectOpen);
         DescriptorFree(desc);
      }
   }
}

TEST_F(DescriptorOpenTest, PathsThatNameNoFile)
{
   Descriptor *desc = nullptr;
   // No such file exists: the form of the path alone decides the kind.
   ASSERT_EQ(DescriptorOpen("user@host:10809", &desc, RUVEDOD_OPEN_CHECKONLY, nullptr, nullptr,
                            nullptr, nullptr),
             RUVEDOD_SUCCESS);
   EXPECT_EQ(desc->kind, DESCRIPTOR_KIND_NBD);
   DescriptorFree(desc);
   EXPECT_EQ(RuveDod_ErrorCode(DescriptorOpen("nothere://x", &desc, RUVEDOD_OPEN_CHECKONLY, nullptr,
                                              nullptr, nullptr, nullptr)),
             RUVEDOD_FILENOTFOUND);
   EXPECT_EQ(RuveDod_ErrorCode(DescriptorOpen(dir.File("missing.tvdk").c_str(), &desc, 0, nullptr,
                                              nullptr, nullptr, nullptr)),
             RUVEDOD_FILENOTFOUND);
}

TEST_F(DescriptorOpenTest, ExtentsOpenAndRefusals)
{
   const std::string path = Write(std::string(kNormal) + "RW 8 ZERO\nRDONLY 4 ZERO\n");
   Descriptor *desc = nullptr;
   Extent *first = nullptr;
   ASSERT_EQ(
      DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_NOIO, nullptr, nullptr, &first, nullptr),
      RUVEDOD_SUCCESS);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->params.numSectors, 8u);
   ASSERT_NE(first->node->next, nullptr);
   Extent *second = first->node->next->extent;
   // Start sectors add up along the list: the first extent covers 0 to 7, so the second begins at
   // 8.
   EXPECT_EQ(second->params.startSector, 8u);
   EXPECT_EQ(second->node->next, nullptr);
   EXPECT_EQ(DescriptorPrepareMove(desc, "/x.tvdk"), RUVEDOD_NOTSUPPORTED);
   second->ops->Close(second);
   first->ops->Close(first);
   /* The tolerant flag needs metadata-only opens. */
   EXPECT_EQ(DescriptorOpenExtents(desc, RUVEDOD_OPEN_TOLERANT, nullptr, &first), RUVEDOD_INVAL);
   DescriptorFree(desc);

   /* A type that only its own disk reader makes is refused, never opened. */
   const std::string parallels = Write(std::string(kNormal) + "RW 8 PARALLELSSPARSE \"p.hds\"\n");
   // It still points at the extent closed above; cleared, it can show that the refused open gave
   // none.
   first = nullptr;
   EXPECT_EQ(DescriptorOpen(parallels.c_str(), &desc, RUVEDOD_OPEN_NOIO, nullptr, nullptr, &first,
                            nullptr),
             RUVEDOD_INVAL);
   EXPECT_EQ(first, nullptr);
}

TEST_F(DescriptorOpenTest, KravoExtentAndFillerOfAMissingExtent)
{
   std::ofstream(dir.File("k.bin"), std::ios::binary) << std::string(8 * 512, 'k');
   std::string text = kNormal;
   // The create type is set to one that does not fit the extents, to see the open replace it.
   text.replace(text.find("custom"), 6, "sparseSplit");
   const std::string path = Write(text + "RW 8 KRAVO \"k.bin\"\nRW 4 FLAT \"gone.bin\" 0\n");
   Descriptor *desc = nullptr;
   Extent *first = nullptr;
   /* Without the tolerant flag the missing file stops the open. */
   EXPECT_NE(
      DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_NOIO, nullptr, nullptr, &first, nullptr),
      RUVEDOD_SUCCESS);
   ASSERT_EQ(DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_TOLERANT, nullptr,
                            nullptr, &first, nullptr),
             RUVEDOD_SUCCESS);
   // The KRAVO line opens through the FLAT ops, and the record follows: its create type becomes
   // native flat and it is marked changed, so that a later write stores the new form.
   EXPECT_EQ(desc->createType, RUVEDOD_CREATE_NATIVE_FLAT);
   EXPECT_TRUE(desc->changed);
   EXPECT_EQ(first->ops, ExtentTypeToOps(EXTENT_TYPE_FLAT));
   // The tolerant open puts a ZERO extent in place of the missing file. It keeps its place in the
   // disk, starting at sector 8 after the 8 sectors of k.bin.
   Extent *filler = first->node->next->extent;
   EXPECT_EQ(filler->ops, ExtentTypeToOps(EXTENT_TYPE_ZERO));
   EXPECT_EQ(filler->params.startSector, 8u);
   filler->ops->Close(filler);
   first->ops->Close(first);
   DescriptorFree(desc);
}

/* A FLAT extent of 0 sectors takes its file's size, 8 sectors here. */
TEST_F(DescriptorOpenTest, ExtentWhoseCapacityDiffersFromItsLine)
{
   std::ofstream(dir.File("m.bin"), std::ios::binary) << std::string(8 * 512, 'm');
   /* In the middle it would move every sector after it. */
   std::string path = Write(std::string(kNormal) + "RW 0 FLAT \"m.bin\" 0\nRW 4 ZERO\n");
   Descriptor *desc = nullptr;
   Extent *first = nullptr;
   GzaTest::StartLogRecording();
   // With m.bin counted as 8 sectors, the ZERO extent would begin at sector 8 instead of 0, so the
   // open is refused and no extent comes back.
   EXPECT_EQ(
      DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_NOIO, nullptr, nullptr, &first, nullptr),
      RUVEDOD_INVALIDDISK);
   GzaTest::StopLogRecording();
   EXPECT_EQ(first, nullptr);
   bool logged = false;
   for (const std::string &line : GzaTest::LoggedLines()) {
      logged = logged || line.find("RUVEDOD-DSCPTR: Capacity of [0]: \"m.bin\" 0 changed from 0 "
                                   "to 8.  Disk corrupted.") != std::string::npos;
   }
   EXPECT_TRUE(logged);

   /* The last extent may have grown: the record takes its size and is to be written back. */
   path = Write(std::string(kNormal) + "RW 0 FLAT \"m.bin\" 0\n");
   ASSERT_EQ(
      DescriptorOpen(path.c_str(), &desc, RUVEDOD_OPEN_NOIO, nullptr, nullptr, &first, nullptr),
      RUVEDOD_SUCCESS);
   // The line said 0 and the file holds 8 * 512 bytes, so the record now says 8.
   EXPECT_EQ(desc->extents[0].length, 8u);
   EXPECT_TRUE(desc->changed);
   first->ops->Close(first);
   DescriptorFree(desc);
}

} // namespace
