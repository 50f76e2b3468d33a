/*
 * Fixed VHD extents over images qemu-img makes, the footer reader's edges, and the CHS rule
 * against the geometry qemu-img writes into its footers.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruveDod.h"
#include "ruvedod/formats/vhd/vpcFlat.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using namespace RuveDodTest;

// Fixed VHD images from qemu-img are read and written through the extent, then compared with
// qemu's raw conversion, and altered copies probe the footer reader and the open checks. The data
// starts at offset 0 and a 512-byte footer ends the file, so footer fields are addressed from the
// end of the byte vector. Numbers in the footer are big-endian, which the reader here decodes. The
// remaining tests check the CHS rule, once against fixed values and once against footers qemu
// wrote.
uint32_t Be32(const std::vector<uint8_t> &bytes, size_t at)
{
   return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 |
          bytes[at + 3];
}

// Adds access by bare handle to the shared fixture, because the footer reader and the format probe
// work without an extent.
class VpcFlatTest : public VhdExtentTest {
protected:
   /* A handle on a file for the footer reader. */
   uint32_t OpenHandle(const std::string &path)
   {
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = 1;
      params.ioMgrName = "Simple";
      uint32_t handle = 0;
      EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, &handle)) << path;
      // The caller closes the handle. A failed open is recorded but does not end the test.
      return handle;
   }
   bool IsFixed(const std::string &path)
   {
      uint32_t handle = OpenHandle(path);
      bool fixed = VpcFlatExtentIsVpcFlat(handle);
      ObjLib_Close(&handle);
      return fixed;
   }
};

TEST_F(VpcFlatTest, QemuFixedImageReadsAndWritesAsItsRawConversion)
{
   const std::string image = Path("fixed.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=fixed '" + image + "' 8M"));
   ASSERT_TRUE(Shell("qemu-io -f vpc -c 'write -P 0x11 0 64k' -c 'write -P 0x22 3m 4k' "
                     "-c 'write -P 0x33 8063k 1k' '" + image + "' >/dev/null"));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcFlatExtentInterface, "fixed.vhd", 0, &extent));
   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetInfo(extent, &info));
   EXPECT_EQ(EXTENT_TYPE_VPCFLAT, info->extentType);
   // qemu may round the size asked for to whole cylinders, so the sector count is taken from the
   // extent and not computed from 8M.
   const uint64_t sectors = info->numSectors;
   EXPECT_EQ(sectors, extent->params.numSectors);
   EXPECT_EQ(image, info->fileName);
   ExtentFreeInfo(info);

   std::vector<uint8_t> raw = QemuRaw(image, "vpc");
   // The raw conversion holds the data without the footer, so the sizes must agree exactly before
   // the contents are compared.
   ASSERT_EQ(sectors * 512, raw.size());
   EXPECT_TRUE(ReadAll(extent, sectors, 1000) == raw);

   /* A write lands where qemu reads it; the footer behind the data stays. */
   const std::vector<uint8_t> footerBefore = ReadWholeFile(image);
   // 8192 bytes are the last 16 sectors, directly before the footer, where a write that ran too
   // far would damage it. The same change is made to `raw`, which then serves as the expected
   // content.
   std::vector<uint8_t> data(8192, 0x5A);
   std::copy(data.begin(), data.end(), raw.end() - 8192);
   EXPECT_EQ(RUVEDOD_SUCCESS, Transfer(extent, sectors - 16, data, false));
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Sync(extent));
   ExtentSizeInfo size = {};
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->GetSizeInfo(extent, &size));
   // The first size is the data alone, the second includes the 512 bytes of the footer.
   EXPECT_EQ(sectors * 512, size.bytes[0]);
   EXPECT_EQ(sectors * 512 + 512, size.bytes[1]);
   ExtentSpaceUsed *used = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetSpaceUsed(extent, &used));
   EXPECT_EQ(sectors * 512 + 512, used->bytesUsed);
   // The name is a separate allocation and is freed before the structure that points to it.
   Mem_Free(used->fileName);
   Mem_Free(used);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   std::vector<uint8_t> after = ReadWholeFile(image);
   EXPECT_TRUE(std::equal(after.end() - 512, after.end(), footerBefore.end() - 512));
   EXPECT_TRUE(QemuRaw(image, "vpc") == raw);
}

TEST_F(VpcFlatTest, FooterReaderEdges)
{
   const std::string image = Path("one.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=fixed '" + image + "' 1M"));
   std::vector<uint8_t> bytes = ReadWholeFile(image);
   EXPECT_TRUE(IsFixed(image));

   /* A footer one byte short of its sector is read at size - 511. */
   WriteWholeFile(Path("short.vhd"), std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
   EXPECT_TRUE(IsFixed(Path("short.vhd")));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcFlatExtentInterface, "short.vhd", 0, &extent));
   // For a file of n bytes, dropping the last leaves n - 1, and (n - 1) - 511 is still n - 512,
   // the footer's start. The sector count therefore stays that of the full image.
   EXPECT_EQ((bytes.size() - 512) / 512, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));

   // This file is nothing but the footer's last 511 bytes, so the footer's first byte is missing.
   WriteWholeFile(Path("tiny.vhd"), std::vector<uint8_t>(bytes.end() - 511, bytes.end()));
   EXPECT_FALSE(IsFixed(Path("tiny.vhd")));
   uint32_t handle = OpenHandle(Path("tiny.vhd"));
   VhdFooter footer;
   // Starts as true so that the check below proves the reader cleared it.
   bool found = true;
   EXPECT_EQ(RUVEDOD_INVAL, VpcFlatReadFooter(handle, &footer, &found, nullptr));
   EXPECT_FALSE(found);
   ObjLib_Close(&handle);

   /* A dynamic disk's type is not taken for a fixed one. */
   std::vector<uint8_t> dynamic = bytes;
   // The disk type is a big-endian 32-bit field at offset 60 of the footer; 63 is its low byte,
   // and 3 stands for a dynamic disk.
   dynamic[dynamic.size() - 512 + 63] = 3;
   WriteWholeFile(Path("dynamic.vhd"), dynamic);
   EXPECT_FALSE(IsFixed(Path("dynamic.vhd")));
}

TEST_F(VpcFlatTest, OpenRefusesWhatIsNotAWholeFixedDisk)
{
   const std::string image = Path("one.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=fixed '" + image + "' 1M"));
   std::vector<uint8_t> bytes = ReadWholeFile(image);
   /* A Current Size that runs into the footer. */
   std::vector<uint8_t> big = bytes;
   // Current Size occupies bytes 48 to 55, big-endian, so one step in byte 53 is worth 65536.
   // Adding 2 claims 128 KiB more than the file has.
   big[big.size() - 512 + 53] += 2;
   WriteWholeFile(Path("big.vhd"), big);
   WriteWholeFile(Path("plain.bin"), std::vector<uint8_t>(4096, 7));

   struct Case {
      const char *line;
      const char *message;
   };
   // The first two lines fail on their quotes although big.vhd exists. The last two are well
   // formed and get as far as the footer.
   const Case cases[] = {
      {"big.vhd", "Failed to parse first quote in extent line."},
      {"\"big.vhd", "Failed to parse last quote in extent line."},
      {"\"plain.bin\"", "Failed to load header."},
      {"\"big.vhd\"", "Current Size in the footer larger than the file."},
   };
   for (const Case &c : cases) {
      ExtentOpenParams params = {0, EXTENT_ACCESS_RW, 0, 0, EXTENT_TYPE_VPCFLAT};
      // A non-null dummy, never followed, so the later check shows that a failed open resets the
      // pointer.
      Extent *extent = reinterpret_cast<Extent *>(1);
      GzaTest::StartLogRecording();
      // The interface is called directly so that the malformed line reaches it unchanged.
      EXPECT_EQ(RUVEDOD_INVALIDDISK, VpcFlatExtentInterface.Open(&params, c.line,
                                                                 mDir.Path().c_str(), 16,
                                                                 nullptr, &extent))
         << c.line;
      GzaTest::StopLogRecording();
      EXPECT_EQ(nullptr, extent);
      bool logged = false;
      for (const std::string &line : GzaTest::LoggedLines()) {
         logged = logged || line.find(c.message) != std::string::npos;
      }
      EXPECT_TRUE(logged) << c.message;
   }
   /* A descriptor that claims more sectors than the footer holds. */
   const uint64_t capacity = (bytes.size() - 512) / 512;
   Extent *extent = nullptr;
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             Open(VpcFlatExtentInterface, "one.vhd", 0, &extent, capacity + 1));
   // A descriptor may claim fewer sectors than the footer, and its number then sets the extent's
   // size. One sector more than the capacity is refused.
   EXPECT_EQ(RUVEDOD_SUCCESS, Open(VpcFlatExtentInterface, "one.vhd", 0, &extent, 100));
   EXPECT_EQ(100u, extent->params.numSectors);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

TEST(VpcCHSTest, RuleAtItsBounds)
{
   struct Case {
      uint64_t capacity;
      uint32_t cylinders, heads, sectorsPerTrack;
   };
   // 65535 * 16 * 255 is 267382800, the largest geometry, and one sector more gives the same
   // answer. 66059280 is 65535 * 16 * 63, where 255 sectors per track come into use. For 2048,
   // 2048 / 17 is 120 tracks, and with the minimum of 4 heads that makes 30 cylinders, or 2040
   // sectors: the rule rounds down.
   const Case cases[] = {
      {267382801, 65535, 16, 255},
      {267382800, 65535, 16, 255},
      {2048, 30, 4, 17},
      {66059280, 16191, 16, 255},
      {131072, 963, 8, 17},
   };
   for (const Case &c : cases) {
      uint32_t cylinders = 0, heads = 0, perTrack = 0;
      VpcCHS(c.capacity, &cylinders, &heads, &perTrack);
      EXPECT_EQ(c.cylinders, cylinders) << c.capacity;
      EXPECT_EQ(c.heads, heads) << c.capacity;
      EXPECT_EQ(c.sectorsPerTrack, perTrack) << c.capacity;
   }
}

/* qemu-img rounds a size without force_size to whole CHS; its footer geometry is the
 * rule's answer for the capacity it wrote. */
TEST_F(VpcFlatTest, RuleGivesTheGeometryOfQemuFooters)
{
   // 300G is above the largest geometry, about 127.5 GiB, so it tests the clamped result; 127G
   // stays just below.
   const char *sizes[] = {"1M", "10M", "64M", "127M", "500M", "1G", "4G", "31G", "40G",
                          "127G", "300G"};
   for (const char *size : sizes) {
      const std::string image = Path(std::string("g") + size + ".vhd");
      ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + image + "' " + size));
      const std::vector<uint8_t> bytes = ReadWholeFile(image);
      // A dynamic image begins with a copy of its footer, so these offsets count from the start of
      // the file. The capacity comes from the footer because qemu may have rounded the size.
      const uint64_t current = uint64_t{Be32(bytes, 48)} << 32 | Be32(bytes, 52);
      // Cylinders take the upper 16 bits, then heads and sectors per track 8 bits each: 30/4/17 is
      // 0x001E0411.
      const uint32_t geometry = Be32(bytes, 56);
      LegacyDiskInfo info;
      VpcFillLegacyInfo(&info, current / 512, 14);
      EXPECT_EQ(geometry >> 16, info.geometry.cylinders) << size;
      EXPECT_EQ((geometry >> 8) & 0xFF, info.geometry.heads) << size;
      EXPECT_EQ(geometry & 0xFF, info.geometry.sectorsPerTrack) << size;
      EXPECT_EQ(14u, info.virtualHWVersion);
      EXPECT_EQ(2u, info.adapterId);
   }
}

} // namespace
