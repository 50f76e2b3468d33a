/*
 * Dynamic and differencing VHD extents: images made by qemu-img and by a fixture script,
 * reads against their raw forms, the on-disk layout of a growth checked byte by byte and by
 * qemu, the order of the writes of a growth and of a bitmap update in the platform call log,
 * injected write failures, parent locators and the checks of bad layouts.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruvedod/formats/vhd/vpcSparse.h"
#include "support/ioDone.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using namespace RuveDodTest;

/* Byte offsets of the writes in the call log, in order. */
std::vector<long long> WriteOffsets()
{
   std::vector<long long> offsets;
   for (const std::string &line : Platform_SyscallLog()) {
      // The prefix matches both pwrite and pwritev lines, so a write counts whichever of the two
      // calls carries it.
      if (line.rfind("pwrite", 0) == 0) {
         // The offset is the number behind the '@'; stoll stops at the first character that is no
         // digit. A line without '@' would be parsed from its start and make stoll throw.
         offsets.push_back(std::stoll(line.substr(line.find('@') + 1)));
      }
   }
   return offsets;
}

/* The write that fails: the n-th write at that offset from now on. */
long long gFailAt = -1;
// Counts the writes at gFailAt that still pass before one fails: 0 fails the first, 1 the second.
// Both replacement calls share it.
int gFailSkip = 0;

ssize_t FailingPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   // The && keeps writes at other offsets from using up the skip count.
   if (offset == gFailAt && gFailSkip-- == 0) {
      // Disarming makes the failure happen once, so a retry at the same offset gets through. Tests
      // also read -1 here as proof that the failure was met.
      gFailAt = -1;
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

// The same rule as FailingPwritev for the plain call, so a test need not know which of the two the
// extent uses for a given write.
ssize_t FailingPwrite(int fd, const void *buffer, size_t count, off_t offset)
{
   if (offset == gFailAt && gFailSkip-- == 0) {
      gFailAt = -1;
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, buffer, count, offset);
}

class VpcSparseTest : public VhdExtentTest {
protected:
   void TearDown() override
   {
      // gFailAt is a global and outlives the fixture object; a failure that was never met would
      // otherwise stay armed for the next test.
      gFailAt = -1;
      VhdExtentTest::TearDown();
   }
   // Arms one failure. The ASSERTs leave only this helper, not the calling test, so a test goes on
   // even if a replacement was refused.
   void FailWriteAt(long long offset, int skip = 0)
   {
      gFailAt = offset;
      gFailSkip = skip;
      ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailingPwritev));
      ASSERT_TRUE(Platform_SyscallReplace("pwrite", FailingPwrite));
   }
   /* A fixture image from the script; its model is Path(name + ".model"). */
   void Fixture(const std::string &name, const std::string &json)
   {
      // The JSON stands in single quotes for the shell, so it must not contain a single quote
      // itself. Backslashes pass through untouched: the raw text C:\\images reaches the script
      // with both, and JSON turns them into one.
      ASSERT_TRUE(Shell("python3 '" GZA_SOURCE_DIR "/lib/ruvedod/ops/tests/support/vhd_fixture.py' '" +
                        Path(name) + "' '" + json + "'"));
   }
   // Returns a value, so it can only use EXPECT; after a failed open the caller gets whatever the
   // handle holds, 0 unless ObjLib_Open changed it.
   uint32_t OpenHandle(const std::string &path)
   {
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = 1;
      params.ioMgrName = "Simple";
      uint32_t handle = 0;
      EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, &handle)) << path;
      return handle;
   }
   // The recogniser takes an open object rather than a path. The handle is closed again before the
   // answer returns, so a later Open or rewrite of the file does not meet it.
   bool IsVpcSparse(const std::string &path)
   {
      uint32_t handle = OpenHandle(path);
      bool is = VpcSparseExtentIsVpcSparse(handle);
      ObjLib_Close(&handle);
      return is;
   }
   // Answers the parent's name as the extent reports it, or an empty string when there is no
   // parent. The name belongs to the caller once hasParent is set, so it is copied first and then
   // freed.
   std::string ParentOf(Extent *extent)
   {
      LegacyDiskInfo info;
      EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &info));
      std::string parent = info.hasParent ? info.parent.parentFileName : "";
      if (info.hasParent) {
         Mem_Free(info.parent.parentFileName);
      }
      return parent;
   }
   void Close(Extent *extent) { EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent)); }
};

TEST_F(VpcSparseTest, QemuDynamicImageReadsAsItsRawConversion)
{
   const std::string image = Path("d.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + image + "' 64M"));
   // The writes pick the edges: 2044k plus 8k crosses the 2 MiB block boundary, 4k on each side,
   // and 65532k lies 8 sectors before the 64 MiB mark. The blocks between stay unallocated and
   // must read as zeros.
   ASSERT_TRUE(Shell("qemu-io -f vpc -c 'write -P 0x11 0 3k' -c 'write -P 0x22 2044k 8k' "
                     "-c 'write -P 0x33 40m 1m' -c 'write -P 0x44 65532k 512' '" + image +
                     "' >/dev/null"));
   ASSERT_TRUE(IsVpcSparse(image));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "d.vhd", 0, &extent));
   // The size follows the geometry checked below, 964 * 8 * 17 = 131104 sectors, which is 32 more
   // than the 131072 of 64 MiB.
   EXPECT_EQ(131104u, extent->params.numSectors);
   LegacyDiskInfo legacy;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &legacy));
   EXPECT_EQ(0, legacy.hasParent);
   EXPECT_EQ(964u, legacy.geometry.cylinders);
   EXPECT_EQ(8u, legacy.geometry.heads);
   EXPECT_EQ(17u, legacy.geometry.sectorsPerTrack);
   EXPECT_EQ(14u, legacy.virtualHWVersion);
   EXPECT_EQ(2u, legacy.adapterId);
   ExtentInfo *info = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetInfo(extent, &info));
   EXPECT_EQ(128u, info->grainSize);
   EXPECT_EQ(EXTENT_TYPE_VPCSPARSE, info->extentType);
   ExtentFreeInfo(info);

   const std::vector<uint8_t> raw = QemuRaw(image, "vpc");
   ASSERT_EQ(131104u * 512, raw.size());
   EXPECT_TRUE(ReadAll(extent, 131104, 1500) == raw);
   Close(extent);
}

// Follows one growth and one write in place from the call log to the bytes of the file, then lets
// qemu read the result and write to it in turn.
TEST_F(VpcSparseTest, GrowthLaysOutTheBlockAsQemuReadsIt)
{
   const std::string image = Path("g.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + image + "' 64M"));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "g.vhd", 0, &extent));
   std::vector<uint8_t> data(4096, 0x42);
   Platform_SyscallLogStart();
   // A block has 4096 sectors, so sector 6144 is sector 2048 of block 1. That block is still
   // unallocated, and this write makes the file grow.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 3 * 2048, data, false));
   /* A second write into the same block writes in place: its data, then the bitmap. */
   std::vector<uint8_t> more(1024, 0x43);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 3 * 2048 + 100, more, false));
   Platform_SyscallLogStop();
   /* Footer copy at the new end, the block over the old footer, the BAT; then the second
    * write's data and its bitmap. */
   const std::vector<long long> expected = {2100224 - 512, 2048, 1536,
                                            2048 + 512 + (2048 + 100) * 512, 2048};
   // The order is the rule to keep. The BAT entry comes last in a growth, so it never names a
   // block that is not yet written; the bitmap follows the data, so a set bit never stands for
   // data still missing. Bitmap and data of the new block go out as one write at 2048, hence no
   // separate bitmap entry for the growth.
   EXPECT_EQ(expected, WriteOffsets());
   Close(extent);

   const std::vector<uint8_t> file = ReadWholeFile(image);
   // 2048 bytes of headers and BAT, 512 of bitmap, 2097152 of data and 512 of footer make 2100224.
   ASSERT_EQ(2100224u, file.size());
   // BAT entries are 4 bytes, big-endian, from byte 1536 on. Entry 1 lies at 1540 and holds sector
   // 4, which is byte 2048.
   EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 4}),
             std::vector<uint8_t>(file.begin() + 1540, file.begin() + 1544));
   for (size_t i = 0; i < 512; i++) {
      // Bits run from the high end of each byte. Sectors 2048 to 2055 fill byte 256. The second
      // write covers sectors 2148 and 2149, bits 4 and 5 of byte 268: 0x08 | 0x04 = 0x0C.
      const uint8_t wanted = i == 256 ? 0xFF : i == 268 ? 0x0C : 0;
      EXPECT_EQ(wanted, file[2048 + i]) << i;
   }
   // The trailing footer must equal the copy in the first 512 bytes, although the old one was
   // overwritten by the block.
   EXPECT_TRUE(std::equal(file.end() - 512, file.end(), file.begin()));
   EXPECT_TRUE(Shell("qemu-img info -f vpc '" + image + "' >/dev/null"));

   std::vector<uint8_t> expectedRaw(131104u * 512, 0);
   std::fill_n(expectedRaw.begin() + 3 * 1024 * 1024, 4096, 0x42);
   std::fill_n(expectedRaw.begin() + (3 * 2048 + 100) * 512, 1024, 0x43);
   WriteWholeFile(Path("expected.raw"), expectedRaw);
   EXPECT_EQ("Images are identical.\n",
             ShellOutput("qemu-img compare -f vpc -F raw '" + image + "' '" +
                         Path("expected.raw") + "'"));

   /* What qemu writes after us reads back through us. */
   ASSERT_TRUE(Shell("qemu-io -f vpc -c 'write -P 0x77 3076k 4k' -c 'write -P 0x78 30m 4k' '" +
                     image + "' >/dev/null"));
   // The extent was closed before qemu wrote, and is opened anew so that it sees qemu's changes.
   // Those are 4k in the block grown above and, at 30m, a block that qemu allocated itself.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "g.vhd", 0, &extent));
   EXPECT_TRUE(ReadAll(extent, 131104, 4096) == QemuRaw(image, "vpc"));
   Close(extent);
}

TEST_F(VpcSparseTest, HandMadeImagesOfOtherBlockSizesAndShapes)
{
   // Each block lists runs as first sector, count and a fill number. A block of 512 KiB has 1024
   // sectors, so the run at 1000 of 24 sectors ends exactly with block 6.
   Fixture("small.vhd", R"({"size": 4194304, "block": 524288,
            "blocks": {"0": [[0, 1, 1], [5, 3, 2]], "6": [[1000, 24, 3]]}})");
   ASSERT_TRUE(IsVpcSparse(Path("small.vhd")));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "small.vhd", 0, &extent));
   const std::vector<uint8_t> model = ReadWholeFile(Path("small.vhd.model"));
   EXPECT_TRUE(QemuRaw(Path("small.vhd"), "vpc") == model);
   EXPECT_TRUE(ReadAll(extent, model.size() / 512, 700) == model);
   /* Clear sectors of an allocated block of a dynamic disk are handed on as zeros. */
   bool zerosHandedOn = false;
   // Sectors 1 to 4 of block 0 are clear, between the set sectors 0 and 5, so a run of zeros has
   // to begin at sector 1.
   for (const LinkRun &run : mLink.runs) {
      zerosHandedOn = zerosHandedOn || (run.mode == LINK_RUN_ZEROS && run.startSector == 1);
   }
   EXPECT_TRUE(zerosHandedOn);
   /* Allocated chunks are those holding a sector whose bit is set, within the range asked. */
   struct Chunks {
      uint64_t first, count;
      std::vector<uint64_t> set;
   };
   // Bits count from the start of the range asked. Block 6 starts at sector 6144, so its run
   // begins at 7144: chunk 55 when asked from 0, but bit 0 when asked from 7100. The range of
   // sectors 1 to 4 yields nothing, although set sector 5 would fall into the same chunk of 128.
   const Chunks queries[] = {{0, 8160, {0, 55}}, {7100, 100, {0}}, {1, 4, {}}, {5, 1, {0}}};
   for (const Chunks &q : queries) {
      // The largest query, 8160 sectors in chunks of 128, needs 63.75 chunks, so 64 bits are just
      // enough.
      BitVector *chunks = BitVector_AllocOrPanic(64);
      ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetAllocatedSectorChunks(
                                    extent, 128, q.first, q.count, 0, nullptr, chunks));
      std::vector<uint64_t> set;
      for (uint64_t bit = 0; bit < 64; bit++) {
         // Here bit 0 is the lowest bit of a 32-bit word, unlike the on-disk bitmap with its high
         // bit first.
         if ((chunks->words[bit / 32] >> (bit % 32) & 1) != 0) set.push_back(bit);
      }
      EXPECT_EQ(q.set, set) << q.first;
      Mem_Free(chunks);
   }
   /* A write into a new 512 KiB block, read back by qemu. */
   std::vector<uint8_t> data(2048, 0x66);
   // Sector 7 of block 3, which has no BAT entry yet; the four sectors must land there and leave
   // the rest of the model unchanged.
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 3 * 1024 + 7, data, false));
   Close(extent);
   std::vector<uint8_t> written = model;
   std::copy(data.begin(), data.end(), written.begin() + (3 * 1024 + 7) * 512);
   EXPECT_TRUE(QemuRaw(Path("small.vhd"), "vpc") == written);

   // 1 MiB lies between the two block sizes used elsewhere in these tests, 512 KiB and 2 MiB, and
   // is refused by recogniser and Open alike.
   Fixture("mib.vhd", R"({"size": 4194304, "block": 1048576})");
   GzaTest::StartLogRecording();
   EXPECT_FALSE(IsVpcSparse(Path("mib.vhd")));
   EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(VpcSparseExtentInterface, "mib.vhd", 0, &extent));
   GzaTest::StopLogRecording();
   EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-VPCSPARSE: 100000 (1048576) is not a valid block size").empty());

   std::vector<uint8_t> head = ReadWholeFile(Path("small.vhd"));
   // The footer copy and the dynamic header take 512 + 1024 = 1536 bytes; one byte less must be
   // turned down by the recogniser.
   head.resize(1535);
   WriteWholeFile(Path("short.vhd"), head);
   EXPECT_FALSE(IsVpcSparse(Path("short.vhd")));

   Fixture("split.vhd", R"({"size": 4194304, "block": 524288, "trailer": false,
            "blocks": {"1": [[0, 8, 9]]}})");
   GzaTest::StartLogRecording();
   EXPECT_FALSE(IsVpcSparse(Path("split.vhd")));
   GzaTest::StopLogRecording();
   EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-VPCSPARSE: ERROR The VHD specified is a split file.").empty());
}

TEST_F(VpcSparseTest, BadLayoutsAreRefusedNamingTheField)
{
   struct Case {
      const char *json;
      const char *message;
   };
   // The disk needs 4194304 / 524288 = 8 entries, so 7 are too few. Offset 1000000 lies behind the
   // end of this small file, and 512 would put the BAT on top of the dynamic header.
   const Case cases[] = {
      {R"({"size": 4194304, "block": 524288, "max_entries": 7})",
       "Max Table Entries does not cover Current Size."},
      {R"({"size": 4194304, "block": 524288, "table_offset": 1000000})",
       "Table Offset and Max Table Entries put the BAT outside the file."},
      {R"({"size": 4194304, "block": 524288, "table_offset": 512})",
       "Table Offset and Max Table Entries put the BAT outside the file."},
   };
   for (const Case &c : cases) {
      Fixture("bad.vhd", c.json);
      Extent *extent = nullptr;
      GzaTest::StartLogRecording();
      EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(VpcSparseExtentInterface, "bad.vhd", 0, &extent))
         << c.json;
      GzaTest::StopLogRecording();
      bool logged = false;
      for (const std::string &line : GzaTest::LoggedLines()) {
         logged = logged || line.find(c.message) != std::string::npos;
      }
      EXPECT_TRUE(logged) << c.message;
   }
   /* BAT entries that name the headers, the BAT, or run into the trailing footer. */
   Fixture("blocks.vhd", R"({"size": 4194304, "block": 524288, "blocks": {"0": [[0, 1, 1]]}})");
   const std::vector<uint8_t> good = ReadWholeFile(Path("blocks.vhd"));
   // A block takes 1 bitmap sector and 1024 data sectors. The good one starts at sector 4 and ends
   // at 1029, where the footer begins; started at 6 it would end at 1031.
   const uint8_t sectors[][4] = {{0, 0, 0, 1}, {0, 0, 0, 3}, {0, 0, 0, 6}};
   for (const auto &sector : sectors) {
      std::vector<uint8_t> bad = good;
      // Replaces BAT entry 0 and nothing else, so the refusal can only come from where the block
      // is said to lie.
      std::copy(sector, sector + 4, bad.begin() + 1536);
      WriteWholeFile(Path("bad.vhd"), bad);
      Extent *extent = nullptr;
      EXPECT_EQ(RUVEDOD_INVALIDDISK, Open(VpcSparseExtentInterface, "bad.vhd", 0, &extent))
         << int{sector[3]};
   }
}

TEST_F(VpcSparseTest, DifferencingReadsMixOwnAndParentSectorsAndNameTheParent)
{
   const std::string parent = Path("parent.vhd");
   ASSERT_TRUE(Shell("qemu-img create -q -f vpc -o subformat=dynamic '" + parent + "' 8M"));
   ASSERT_TRUE(Shell("qemu-io -f vpc -c 'write -P 0x51 0 3m' -c 'write -P 0x52 5m 1m' '" +
                     parent + "' >/dev/null"));
   const std::vector<uint8_t> parentRaw = QemuRaw(parent, "vpc");
   WriteWholeFile(Path("parent.raw"), parentRaw);
   // The child takes its size from the raw conversion, not from the 8M asked for, because qemu may
   // round a size up to its geometry.
   const std::string size = std::to_string(parentRaw.size());
   // Blocks 0 and 2 mix own and clear sectors, while the others have no block at all and come
   // wholly from the parent. Block 2 spans 4 to 6 MiB, so its clear sectors meet both the parent's
   // zeros and its 0x52 data from 5 MiB on.
   Fixture("child.vhd", R"({"size": )" + size + R"(, "block": 2097152, "type": 4,
            "parent_raw": ")" + Path("parent.raw") + R"(", "parent_name": "parent.vhd",
            "locators": [["W2ku", "C:\\images\\parent.vhd"], ["W2ru", ".\\parent.vhd"]],
            "blocks": {"0": [[0, 1, 1], [2, 1, 2], [7, 9, 3], [4000, 96, 4]],
                       "2": [[1, 1, 5], [4095, 1, 6]]}})");
   ASSERT_TRUE(IsVpcSparse(Path("child.vhd")));
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "child.vhd", 0, &extent));
   // The relative W2ru name wins over the absolute W2ku one although it is listed second, and is
   // resolved against the child's directory.
   EXPECT_EQ(parent, ParentOf(extent));
   mLink.hasParent = true;
   mLink.parent = parentRaw;
   EXPECT_TRUE(ReadAll(extent, parentRaw.size() / 512, 777) ==
               ReadWholeFile(Path("child.vhd.model")));
   /* A write into clear sectors of an allocated block is the child's from then on. */
   std::vector<uint8_t> data(512, 0x99);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 1, data, false));
   std::vector<uint8_t> back(3 * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 0, back, true));
   // Compares the first byte of each sector: the fill numbers 1 and 2 of the neighbours survive,
   // and the sector between them no longer comes from the parent.
   EXPECT_EQ((std::vector<uint8_t>{1, 0x99, 2}),
             (std::vector<uint8_t>{back[0], back[512], back[1024]}));
   Close(extent);

   /* Which locator names the parent. */
   struct Case {
      const char *locators;
      std::string parent;
   };
   // A usable W2ru gets the child's directory and forward slashes. With 261 or 9 as third value it
   // is passed over, and W2ku is given back unchanged. When W2ku is the bad one and stands first,
   // or no locator exists, the parent_name answers as it stands, without a directory.
   const Case cases[] = {
      {R"([["W2ru", "sub\\p.vhd"], ["W2ku", "C:\\images\\parent.vhd"]])",
       mDir.Path() + "/sub/p.vhd"},
      {R"([["W2ru", ".\\p.vhd", 261], ["W2ku", "C:\\images\\parent.vhd"]])",
       "C:\\images\\parent.vhd"},
      {R"([["W2ru", ".\\p.vhd", 9], ["W2ku", "C:\\images\\parent.vhd"]])",
       "C:\\images\\parent.vhd"},
      {R"([["W2ku", "C:\\images\\parent.vhd", 261], ["W2ru", ".\\p.vhd"]])", "parent.vhd"},
      {R"([])", "parent.vhd"},
   };
   for (const Case &c : cases) {
      Fixture("loc.vhd", R"({"size": 4194304, "block": 2097152, "type": 4,
               "parent_raw": ")" + Path("parent.raw") + R"(", "parent_name": "parent.vhd",
               "locators": )" + c.locators + "}");
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "loc.vhd", 0, &extent));
      EXPECT_EQ(c.parent, ParentOf(extent)) << c.locators;
      Close(extent);
   }
}

// Each case fails one write, then checks three things on the same open extent: the call reports an
// error, reads still give the old contents, and a repeat succeeds. State kept in memory must
// therefore not run ahead of the disk.
TEST_F(VpcSparseTest, FailedWritesEndInErrorsAndLeaveTheImageAsItWas)
{
   /* qemu sets every bit of the blocks it allocates: this block has clear sectors. */
   const std::string image = Path("f.vhd");
   const char *base = R"({"size": 67108864, "block": 2097152, "blocks": {"0": [[0, 8, 33]]}})";
   Fixture("f.vhd", base);
   const std::vector<uint8_t> before = QemuRaw(image, "vpc");
   const long long end = static_cast<long long>(ReadWholeFile(image).size());
   struct Case {
      const char *what;
      uint64_t sector;
      long long failAt;
   };
   // Sector 4096 opens block 1 and makes the file grow; sector 100 is clear in block 0. With end =
   // 2100224 the new block goes over the old footer at 2099712, and the new footer goes 4097
   // sectors further, to 4197376.
   const Case cases[] = {
      {"footer copy of a growth", 4096, end - 512 + (1 + 4096) * 512},
      {"block of a growth", 4096, end - 512},
      {"BAT of a growth", 4096, 1536},
      {"data into clear sectors", 100, 2048 + 512 + 100 * 512},
      {"bitmap after the data", 100, 2048},
   };
   for (const Case &c : cases) {
      Extent *extent = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "f.vhd", 0, &extent));
      FailWriteAt(c.failAt);
      std::vector<uint8_t> data(4096, 0x5E);
      GzaTest::StartLogRecording();
      EXPECT_NE(RUVEDOD_SUCCESS, Transfer(extent, c.sector, data, false)) << c.what;
      GzaTest::StopLogRecording();
      EXPECT_EQ(-1, gFailAt) << c.what << ": the failure was not met";
      // The hooks must go before the reads and the repeated write below, which need the standard
      // calls.
      Platform_SyscallRestoreAll();
      EXPECT_FALSE(GzaTest::LoggedLinesStartingWith("RUVEDOD-VPCSPARSE: \"").empty()) << c.what;
      EXPECT_TRUE(ReadAll(extent, before.size() / 512, 8192) == before) << c.what;
      /* The same write then succeeds, and qemu reads it. */
      ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, c.sector, data, false)) << c.what;
      Close(extent);
      std::vector<uint8_t> after = before;
      std::copy(data.begin(), data.end(), after.begin() + c.sector * 512);
      EXPECT_TRUE(QemuRaw(image, "vpc") == after) << c.what;
      // The successful repeat changed the image, so it is rebuilt; `before` and `end` hold for the
      // next case only with the fresh file.
      Fixture("f.vhd", base);
   }
}


/* A second write into a block while its growth is in flight: the footer copy's write issues
 * it, as a completion thread of an asynchronous manager would. */
std::vector<uint8_t> gSecond(4096, 0x6B);

// What the hook needs to issue the second write. The completion and its record live here, not in
// the hook, because the write finishes after the hook has returned. The test fills the fields by
// position, so their order matters.
struct Nested {
   StandInLink *link;
   Extent *extent;
   long long at;
   bool fail;
   IODone done;
   RuveDodIOCompletion completion;
};
Nested *gNested = nullptr;

ssize_t NestingPwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
   if (gNested != nullptr && offset == gNested->at) {
      Nested *nested = gNested;
      // Cleared before the second write is issued, so the hook acts once. The waiting write later
      // puts its own footer copy at the same offset, and that one must pass.
      gNested = nullptr;
      IOVector second;
      struct iovec entry;
      // Sectors 4104 to 4111, directly behind the 8 sectors of the first write and in the same new
      // block.
      IOV_InitSingle(&second, &entry, 4096 + 8, 8, 512, gSecond.data(), 0);
      nested->completion = {second.numBytes, RUVEDOD_SUCCESS, RecordIODone, &nested->done, 0,
                            0, 0};
      // The vector and its entry are locals of this hook, so the request gets a clone that can
      // outlive them.
      EXPECT_EQ(RUVEDOD_ASYNC,
                nested->extent->ops->RWv(nested->extent, &nested->link->link, nullptr,
                                         IOV_Clone(&second), &nested->completion, nullptr, 0));
      EXPECT_EQ(0, nested->done.calls) << "the second write did not wait for the block";
      // The failure comes only after the second write is queued, so that write is already waiting
      // when the growth breaks down.
      if (nested->fail) {
         errno = EIO;
         return -1;
      }
   }
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, count, offset);
}

using VpcSparseNestedTest = VpcSparseTest;

TEST_F(VpcSparseNestedTest, AWriteBehindAGrowthWaitsAndAfterAFailureGrowsTheBlockItself)
{
   for (bool fail : {false, true}) {
      Fixture("n.vhd", R"({"size": 67108864, "block": 2097152, "blocks": {"0": [[0, 8, 33]]}})");
      const long long end = static_cast<long long>(ReadWholeFile(Path("n.vhd")).size());
      Extent *extent = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(VpcSparseExtentInterface, "n.vhd", 0, &extent));
      // The hook watches the place of the new footer, the first write of a growth, when neither
      // block nor BAT has been written.
      Nested nested = {&mLink, extent, end - 512 + (1 + 4096) * 512, fail, {}, {}};
      gNested = &nested;
      ASSERT_TRUE(Platform_SyscallReplace("pwritev", NestingPwritev));
      Platform_SyscallLogStart();
      std::vector<uint8_t> first(4096, 0x6A);
      const RuveDodError firstResult = Transfer(extent, 4096, first, false);
      Platform_SyscallLogStop();
      Platform_SyscallRestoreAll();
      EXPECT_EQ(fail, firstResult != RUVEDOD_SUCCESS) << fail;
      EXPECT_EQ(1, nested.done.calls) << fail;
      EXPECT_EQ(RUVEDOD_SUCCESS, nested.done.error) << fail;
      /* One growth when it succeeds, whose footer copy comes first; after a failure the
       * waiting write grows the block again, at the same place. */
      std::vector<long long> footers;
      for (long long offset : WriteOffsets()) {
         if (offset == nested.at) footers.push_back(offset);
      }
      // The failed call is logged too. A failure leaves the end of the file where it was, so the
      // second growth computes the same offset and the log shows it twice.
      EXPECT_EQ(fail ? 2u : 1u, footers.size()) << fail;
      std::vector<uint8_t> back(8192);
      ASSERT_EQ(RUVEDOD_SUCCESS, Transfer(extent, 4096, back, true));
      // After a failure the first 8 sectors read as zeros: the block now exists through the second
      // write, but nothing of the first may show in it.
      EXPECT_EQ(fail ? std::vector<uint8_t>(4096, 0) : first,
                std::vector<uint8_t>(back.begin(), back.begin() + 4096))
         << fail;
      EXPECT_EQ(gSecond, std::vector<uint8_t>(back.begin() + 4096, back.end())) << fail;
      Close(extent);
      EXPECT_TRUE(Shell("qemu-img info -f vpc '" + Path("n.vhd") + "' >/dev/null"));
   }
}

} // namespace
