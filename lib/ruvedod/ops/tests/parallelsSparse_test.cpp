/*
 * The Parallels sparse extent's block I/O, information and allocation map, over images that
 * qemu made in its own form and one converted to the classic form, driven through a stand-in
 * link.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/link/link.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "support/parallelsImages.h"
#include "support/vhdImages.h"

namespace RuveDodTest {
namespace {

class ParallelsSparseTest : public VhdExtentTest {
protected:
   void SetUp() override
   {
      // The base class goes first because Path needs its directory. If making the images fails,
      // the test body is not run.
      VhdExtentTest::SetUp();
      ASSERT_TRUE(MakeQemuParallels2x(Path("p.hdd"), Path("q.hdd")));
   }
   RuveDodError OpenImage(const std::string &name, Extent **extent, uint64_t fileOffset = 0,
                          uint64_t sectors = 0)
   {
      // With both defaults at 0 the whole image is opened and numSectors is taken from the image.
      // A bundle member passes its first sector and its length instead.
      ExtentOpenParams params = {0, EXTENT_ACCESS_RW, 0, sectors, EXTENT_TYPE_PARALLELSSPARSE};
      return ParallelsSparseExtentOpen(&params, name.c_str(), mDir.Path().c_str(), 16,
                                       fileOffset, extent);
   }
   /* The raw image qemu gives for the converted file. */
   std::vector<uint8_t> Raw() { return QemuRaw(Path("p.hdd"), "parallels"); }
};

TEST_F(ParallelsSparseTest, QemuImagesOfEveryClusterSizeReadAsQemuReadsThem)
{
   for (const char *cluster : {"16K", "64K", "256K", "1M"}) {
      SCOPED_TRACE(cluster);
      const std::string name = std::string("c") + cluster + ".hdd";
      ASSERT_TRUE(MakeQemuParallels(Path(name), cluster));
      Extent *extent = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, OpenImage(name, &extent));
      EXPECT_EQ(uint64_t{kQemuParallelsSectors}, extent->params.numSectors);
      const std::vector<uint8_t> raw = QemuRaw(Path(name), "parallels");
      // Checks the size first, so a short conversion by qemu shows up as such and not as a content
      // mismatch.
      ASSERT_EQ(kQemuParallelsSectors * 512u, raw.size());
      // Requests of 1000 sectors span many 16K clusters but less than one of 1M (2048 sectors), so
      // both splitting and partial reads are covered. Comparing inside EXPECT_TRUE avoids printing
      // whole images on failure.
      EXPECT_TRUE(ReadAll(extent, kQemuParallelsSectors, 1000) == raw);
      ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   }
}

TEST_F(ParallelsSparseTest, ConvertedQemuImageReadsAsQemuReadsIt)
{
   // Makes sure the conversion to the classic form kept the contents, so that a later mismatch
   // points to the extent and not to the test image.
   EXPECT_EQ("Images are identical.\n",
             ShellOutput("qemu-img compare -f parallels -F parallels '" + Path("q.hdd") + "' '" +
                         Path("p.hdd") + "'"));
   EXPECT_TRUE(Shell("qemu-img check -q -f parallels '" + Path("p.hdd") + "'"));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenImage("p.hdd", &extent));
   ASSERT_EQ(uint64_t{kQemuParallelsSectors}, extent->params.numSectors);
   const std::vector<uint8_t> raw = Raw();
   ASSERT_EQ(kQemuParallelsSectors * 512u, raw.size());
   /* Requests of 50 sectors cross block ends everywhere. */
   EXPECT_TRUE(ReadAll(extent, kQemuParallelsSectors, 50) == raw);

   /* Sectors 20-83: block 0 held, 1 not, 2 not; each run stays inside its block. */
   mLink.runs.clear();
   // Blocks have 32 sectors, so sectors 20-83 split into 20-31 (12 sectors), 32-63 and 64-83 (20
   // sectors). Mode 0 marks the run read from the file, mode 1 the runs without a block behind
   // them.
   std::vector<uint8_t> buffer(64 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 20, buffer, true));
   ASSERT_EQ(3u, mLink.runs.size());
   EXPECT_EQ(0u, mLink.runs[0].mode);
   EXPECT_EQ(12u, mLink.runs[0].numSectors);
   EXPECT_EQ(1u, mLink.runs[1].mode);
   EXPECT_EQ(32u, mLink.runs[1].startSector);
   EXPECT_EQ(1u, mLink.runs[2].mode);
   EXPECT_EQ(20u, mLink.runs[2].numSectors);

   /* An unallocated block reads from the parent when there is one. */
   mLink.hasParent = true;
   // Sector 40 lies in the unheld block 1, so the fill byte can only come from the parent.
   mLink.parent.assign(kQemuParallelsSectors * 512u, 0x5A);
   std::vector<uint8_t> sector(512);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 40, sector, true));
   EXPECT_EQ(std::vector<uint8_t>(512, 0x5A), sector);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Sync(extent));
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

TEST_F(ParallelsSparseTest, WritesLandOnlyInAllocatedBlocks)
{
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenImage("p.hdd", &extent));
   // Taken before the write; the written range is then laid over it to form the expected image.
   std::vector<uint8_t> expected = Raw();
   /* Sectors 200-239 cross from block 6 into block 7, both held. */
   std::vector<uint8_t> data(40 * 512, 0x66);
   // Sector 200 is 8 sectors into block 6 (192-223), so 24 sectors go there and the remaining 16
   // into block 7.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 200, data, false));
   std::copy(data.begin(), data.end(), expected.begin() + 200 * 512);
   WriteWholeFile(Path("expected.raw"), expected);
   // Lets qemu compare the result, which shows that the data landed at the right place in the file
   // and not merely where this code reads it back.
   EXPECT_EQ("Images are identical.\n",
             ShellOutput("qemu-img compare -f parallels -F raw '" + Path("p.hdd") + "' '" +
                         Path("expected.raw") + "'"));
   EXPECT_TRUE(Shell("qemu-img check -q -f parallels '" + Path("p.hdd") + "'"));

   // The cases below must not change a byte of the file, header and block table included, whether
   // they are refused or succeed.
   const std::vector<uint8_t> before = ReadWholeFile(Path("p.hdd"));
   struct Case {
      const char *what;
      uint64_t sector, sectors;
      uint8_t fill;
      bool parent;
      RuveDodError result;
   } cases[] = {
      /* Data that reaches block 1 is refused whole, block 0's part too. */
      {"data into a hole", 30, 4, 0x77, false, RUVEDOD_NOTSUPPORTED},
      {"data into a hole with a parent", 40, 1, 0x77, true, RUVEDOD_NOTSUPPORTED},
      /* The zeros a child stores over its parent have no block to go to either. */
      {"zeros over a parent", 40, 1, 0, true, RUVEDOD_NOTSUPPORTED},
      /* Without a parent zeros need no storing. */
      {"zeros without a parent", 40, 8, 0, false, RUVEDOD_SUCCESS},
   };
   for (const Case &c : cases) {
      // The parent alone decides about zeros: with one, they would have to hide its data and so
      // need a block; without one, a hole already reads as zeros.
      mLink.hasParent = c.parent;
      std::vector<uint8_t> bytes(c.sectors * 512, c.fill);
      EXPECT_EQ(c.result, Transfer(extent, c.sector, bytes, false)) << c.what;
      EXPECT_TRUE(ReadWholeFile(Path("p.hdd")) == before) << c.what;
   }
   /* Every byte still reads as qemu reads it. */
   mLink.hasParent = false;
   // Needs the parent switched off again, as otherwise the holes would read from it and differ
   // from qemu's image.
   EXPECT_TRUE(ReadAll(extent, kQemuParallelsSectors, 4096) == Raw());
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

TEST_F(ParallelsSparseTest, InformationSpaceAndAllocationMap)
{
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenImage("p.hdd", &extent));
   LegacyDiskInfo info;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &info));
   EXPECT_EQ(1u, info.numMembers);
   EXPECT_EQ(0u, info.memberIndex);
   EXPECT_EQ(uint64_t{kQemuParallelsSectors}, info.capacity);
   EXPECT_EQ(uint64_t{kQemuParallelsSectors}, info.sectorsPerMember);
   EXPECT_EQ(1u, info.cid);
   EXPECT_EQ(1u, info.toolsVersion);
   EXPECT_EQ(14u, info.virtualHWVersion);
   EXPECT_EQ(2u, info.adapterId);
   EXPECT_EQ(0, info.hasParent);
   EXPECT_EQ(256u, info.geometry.cylinders);
   EXPECT_EQ(16u, info.geometry.heads);
   EXPECT_EQ(63u, info.geometry.sectorsPerTrack);

   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetSpaceUsed(extent, &used));
   EXPECT_EQ(Path("p.hdd"), used->fileName);
   // Four blocks of 16384 bytes are held, 65536 bytes in all; holes do not count.
   EXPECT_EQ(4u * 16384, used->bytesUsed);
   Mem_Free(used->fileName);
   Mem_Free(used);

   /* Chunks of 16 sectors: two per block. */
   BitVector *chunks = BitVector_AllocOrPanic(kQemuParallelsSectors / 16);
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetAllocatedSectorChunks(
                                 extent, 16, 0, kQemuParallelsSectors, 0, nullptr, chunks));
   std::vector<uint64_t> set;
   uint64_t at = 0;
   // FindNext stores the position of the next set bit in "at", and the increment in the body steps
   // past it. Without that the loop would find the same bit for ever.
   while (BitVector_FindNext(chunks, at, true, &at)) {
      set.push_back(at++);
   }
   // Two chunks for each held block: 0 and 1 are block 0, 12 to 15 are blocks 6 and 7, and 7680
   // and 7681 are block 3840. That agrees with the four blocks counted above.
   EXPECT_EQ((std::vector<uint64_t>{0, 1, 12, 13, 14, 15, 7680, 7681}), set);
   // A map starting at sector 32 is refused although 32 is a chunk and block boundary.
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, extent->ops->GetAllocatedSectorChunks(
                                      extent, 16, 32, kQemuParallelsSectors - 32, 0, nullptr,
                                      chunks));
   Mem_Free(chunks);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

TEST_F(ParallelsSparseTest, BundleMemberTellsWhatItWasGiven)
{
   ASSERT_TRUE(Shell("cp '" + Path("p.hdd") + "' '" + Path("m.hds") + "'"));
   // The stream is a temporary, closed at the end of the statement, so the file is complete before
   // the image is opened. Its content is no real descriptor, and the member opens all the same.
   std::ofstream(Path("DiskDescriptor.xml")) << "<x/>";
   Extent *extent = nullptr;
   /* A member starting 200 sectors into its image (inside block 6). */
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenImage("m.hds", &extent, 200, 1000));
   std::vector<uint8_t> sector(512);
   // The member's sector 0 is sector 200 of the image.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 0, sector, true));
   EXPECT_EQ(std::vector<uint8_t>(512, 0x22), sector);

   LegacyDiskInfo given = {};
   given.numMembers = 3;
   given.memberIndex = 0;
   given.geometry.sectorsPerTrack = 32;
   // Before this call the extent knows nothing about its bundle. The member count and geometry
   // given here are what GetLegacyInfo returns afterwards.
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->SetLegacyInfo(extent, &given));
   LegacyDiskInfo info;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &info));
   EXPECT_EQ(3u, info.numMembers);
   EXPECT_EQ(0, info.hasParent);
   EXPECT_EQ(32u, info.geometry.sectorsPerTrack);

   // A writable array, because the field takes a non-const pointer.
   char parent[] = "base.hds";
   given.hasParent = 1;
   given.parent.parentFileName = parent;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->SetLegacyInfo(extent, &given));
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &info));
   ASSERT_EQ(1, info.hasParent);
   EXPECT_STREQ("base.hds", info.parent.parentFileName);
   // The capacity is still that of the image, neither the 1000 sectors the member was opened with
   // nor the 0 in the given information.
   EXPECT_EQ(uint64_t{kQemuParallelsSectors}, info.capacity);
   // The name returned is a heap copy owned by the caller; the one passed in lives on the stack
   // and could not be freed.
   Mem_Free(info.parent.parentFileName);

   /* The map counts from the member's own sector 0: blocks 6 and 7 hold its sectors 0-55. */
   BitVector *chunks = BitVector_AllocOrPanic(1000 / 16 + 1);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             extent->ops->GetAllocatedSectorChunks(extent, 16, 0, 1000, 0, nullptr, chunks));
   // 56 held sectors fill three chunks and half of the fourth, and a chunk that is only partly
   // held is still marked.
   EXPECT_EQ(4u, BitVector_PopCount(chunks));
   uint64_t first = 0;
   EXPECT_TRUE(BitVector_FindNext(chunks, 0, true, &first));
   EXPECT_EQ(0u, first);
   Mem_Free(chunks);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

} // namespace
} // namespace RuveDodTest
