/*
 * Hosted sparse disks through the disk handle: a descriptor naming a sparse extent, a sparse
 * file that carries its descriptor in its embedded area, and a child over a sparse parent.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Locks without retrying. Writing needs no flag of its own: an open is writable unless
// RUVEDOD_OPEN_RDONLY is added.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

// i * 7 repeats every 256 bytes, so i / 512 shifts each sector by one: with seed 3, sector 0
// starts with 3 and sector 1 with 4. Sectors stay distinct for 256 sectors, the most used here, so
// data read from the wrong sector shows.
std::vector<uint8_t> Filled(size_t sectors, uint8_t seed)
{
   std::vector<uint8_t> bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
   }
   return bytes;
}

// Reads the file as raw bytes, which also suits a sparse file with its descriptor inside.
std::string ReadText(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test creates extents with Extent, writes the descriptor text itself, and then works only
// through the disk handle. ReadBack opens the disk anew, so what it compares must have reached the
// files.
class SparseDescriptorDiskTest : public ::testing::Test {
protected:
   // A failed ASSERT in SetUp skips the test body.
   void SetUp() override { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   void TearDown() override { RuveDod_Exit(); }

   std::string Extent(const std::string &name, uint64_t sectors, uint64_t descSectors = 0)
   {
      const std::string path = mDir.File(name);
      ExtentCreateParam p = {};
      // The field is a plain char pointer; path outlives both calls that use it.
      p.backingFile = const_cast<char *>(path.c_str());
      p.length = sectors;
      p.create = 1;
      // In sectors, 64 KiB per grain, so the 65536 sectors used here make 512 grains.
      p.grainSize = 128;
      // Zero reserves no room for an embedded descriptor.
      p.embeddedDescSize = descSectors;
      p.sparseLegacyType = RUVEDOD_SPARSE_NEW;
      // The parameters are checked first, and the same struct then goes to the create call.
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckCreateParams(&p));
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCreate(&p, nullptr, 0, nullptr, 0));
      return path;
   }

   // Builds a descriptor with one extent line. A parentCID of ffffffff stands for no parent; the
   // hint line is left out when no parent name is given.
   static std::string Text(const std::string &extent, uint64_t sectors, uint32_t cid,
                           uint32_t parentCID, const std::string &parent = "",
                           const std::string &type = "sparseSplit")
   {
      char ids[64];
      // The IDs must be eight hex digits each. The text takes 32 characters and its terminator, so
      // it fits.
      snprintf(ids, sizeof ids, "CID=%08x\nparentCID=%08x\n", cid, parentCID);
      return std::string("# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n") + ids +
             "createType=\"" + type + "\"\n" +
             (parent.empty() ? "" : "parentFileNameHint=\"" + parent + "\"\n") +
             "\n# Extent description\nRW " + std::to_string(sectors) + " SPARSE \"" + extent +
             "\"\n\n# The Disk Data Base \n#DDB\n\n";
   }

   std::string Descriptor(const std::string &name, const std::string &text)
   {
      const std::string path = mDir.File(name);
      // The temporary stream closes at the end of the statement, so the file is complete when the
      // path is returned.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      return path;
   }

   static void ReadBack(const std::string &path, uint64_t sector,
                        const std::vector<uint8_t> &expected, uint32_t flags = kRead)
   {
      DiskHandle handle = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), flags, nullptr, &handle));
      // Filled with 0xEE so that bytes the read leaves untouched are not taken for data.
      std::vector<uint8_t> back(expected.size(), 0xEE);
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, sector, expected.size() / 512, back.data(),
                                              nullptr, nullptr));
      EXPECT_EQ(expected, back) << path;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   }

   GzaTest::ScratchDir mDir{"ruvedod-sparsedisk"};
};

TEST_F(SparseDescriptorDiskTest, DescriptorNamingASparseExtent)
{
   Extent("data-s001.tvdk", 65536);
   const std::string path = Descriptor("data.tvdk", Text("data-s001.tvdk", 65536, 1, 0xFFFFFFFF));
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
   const std::vector<uint8_t> pattern = Filled(200, 3);
   // Sectors 1000 to 1199 touch grains 7, 8 and 9, the first and last only in part.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 1000, 200, pattern.data(), nullptr, nullptr));
   std::vector<uint8_t> zeros(8 * 512, 0xEE);
   // Sector 9000 lies in grain 70, which was never written, and the disk has no parent, so zeros
   // must replace the 0xEE filling.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 9000, 8, zeros.data(), nullptr, nullptr));
   EXPECT_EQ(std::vector<uint8_t>(8 * 512, 0), zeros);
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   ReadBack(path, 1000, pattern);
}

TEST_F(SparseDescriptorDiskTest, EmbeddedDescriptorOpensItsOwnFile)
{
   // Reserves 20 sectors, 10240 bytes, for the descriptor.
   const std::string path = Extent("mono.tvdk", 65536, 20);
   {
      const std::string text = Text("mono.tvdk", 65536, 2, 0xFFFFFFFF, "", "sparseSingleFile");
      // Opened for reading and writing without truncation, since the extent's header and tables
      // must stay.
      std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
      // The descriptor starts in sector 1, right behind the header sector. Its extent line names
      // this same file.
      file.seekp(512);
      file.write(text.data(), static_cast<long>(text.size()));
   }
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), kWrite, nullptr, &handle));
   const std::vector<uint8_t> pattern = Filled(64, 9);
   // The last 64 sectors of the disk, so the final grain, 511, is allocated.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 65536 - 64, 64, pattern.data(), nullptr,
                                            nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   const std::string bytes = ReadText(path);
   // The text written above has no such entry, so the library must have added it and stored the
   // descriptor back inside the sparse file.
   EXPECT_NE(std::string::npos, bytes.find("ddb.longContentID")) << "written into its area";
   // Byte 72 of the header marks an extent that was not closed cleanly; the close must clear it.
   EXPECT_EQ(0, bytes[72]) << "closed clean";
   ReadBack(path, 65536 - 64, pattern);
}

TEST_F(SparseDescriptorDiskTest, ChildReadsThroughToItsParent)
{
   Extent("base-s.tvdk", 65536);
   const std::string base = Descriptor("base.tvdk", Text("base-s.tvdk", 65536, 5, 0xFFFFFFFF));
   const std::vector<uint8_t> below = Filled(256, 1);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(base.c_str(), kWrite, nullptr, &handle));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 0, 256, below.data(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   // Writing can change the base's CID from the 5 given above, so it is read back from the file.
   // The search finds the CID line first because it stands before parentCID.
   const std::string cid = ReadText(base).substr(ReadText(base).find("CID=") + 4, 8);

   Extent("child-s.tvdk", 65536);
   // The child must carry the base's current CID as its parentCID, parsed here from hex.
   const std::string child = Descriptor(
      "child.tvdk", Text("child-s.tvdk", 65536, 6, std::stoul(cid, nullptr, 16), "base.tvdk"));
   const std::vector<uint8_t> above = Filled(10, 77);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(child.c_str(), kWrite | RUVEDOD_OPEN_PARENT, nullptr, &handle));
   // Sectors 100 to 109 are a small part of grain 0, so the other sectors of that grain must still
   // show the parent's data after the write.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 100, 10, above.data(), nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   std::vector<uint8_t> expected = below;
   // The child should read as the parent's 256 sectors with ten replaced, starting at byte 100 *
   // 512. Sectors 128 to 255 come from the parent alone.
   std::copy(above.begin(), above.end(), expected.begin() + 100 * 512);
   ReadBack(child, 0, expected, kRead | RUVEDOD_OPEN_PARENT);
   // The write to the child must not reach the base.
   ReadBack(base, 0, below);
}

} // namespace
