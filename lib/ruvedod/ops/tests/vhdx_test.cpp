/*
 * VHDX extents over images qemu-img makes, and over copies of them changed byte by byte
 * (headers, metadata items, a pending log).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "misc/codec/crc32.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruveDod.h"
#include "ruvedod/formats/vhdx/vhdx.h"
#include "ruvedod/formats/vhdx/vhdxLogUtil.h"
#include "support/ioDone.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using namespace RuveDodTest;

// Images made by qemu-img are changed at chosen offsets and opened through the VHDX extent, and
// the tests compare results, log lines and data with what qemu reads or a model predicts. The
// lookup helpers chain: a GUID leads through the region table to a region, from there to a
// metadata entry, and from the entry to the item's value. Edits go to a byte vector that must be
// written out before an open sees them. A change to a header field has to be followed by a new
// checksum, or the reader takes that header for a broken one.
void FixHeaderCrc(Bytes &b, uint64_t header)
{
   // The checksum at offset 4 covers the whole 4096-byte header with its own field counted as
   // zero, so the old value is cleared before the sum is taken.
   Put32(b, header + 4, 0);
   Put32(b, header + 4, Crc32c_Update(0, b.data() + header, 4096));
}

/* The file offset of a region of the first region table. */
uint64_t Region(const Bytes &b, const VhdxGuid &guid)
{
   // The table has a 16-byte header with the entry count at offset 8, then 32-byte entries: a
   // 16-byte GUID followed by the region's 8-byte file offset. Entry 2 thus starts 80 bytes into
   // the table.
   for (uint32_t i = 0; i < Le32(b, VHDX_REGION_TABLE_OFFSET + 8); i++) {
      const size_t entry = VHDX_REGION_TABLE_OFFSET + 16 + 32 * i;
      if (memcmp(b.data() + entry, guid.bytes, 16) == 0) return Le64(b, entry + 16);
   }
   // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with offset 0.
   ADD_FAILURE() << "no such region";
   return 0;
}

/* The file offset of a metadata table entry. */
size_t MetadataEntry(const Bytes &b, const VhdxGuid &item)
{
   const uint64_t region = Region(b, VHDX_REGION_METADATA);
   // The entry count is a little-endian 16-bit value at offset 10 of the region. Entries of 32
   // bytes follow the 32-byte table header, so entry 2 begins at region + 96.
   for (uint32_t i = 0; i < uint32_t{b[region + 10]} + (uint32_t{b[region + 11]} << 8); i++) {
      const size_t entry = region + 32 + 32 * i;
      if (memcmp(b.data() + entry, item.bytes, 16) == 0) return entry;
   }
   ADD_FAILURE() << "no such item";
   return 0;
}

/* The file offset of a metadata item's value. */
size_t Item(const Bytes &b, const VhdxGuid &item)
{
   // The offset stored in a metadata entry counts from the start of the metadata region, not of
   // the file, hence the region's own offset is added.
   return Region(b, VHDX_REGION_METADATA) + Le32(b, MetadataEntry(b, item) + 16);
}

// Fixture that makes images with qemu and opens them, or altered copies of them, read-only.
class VhdxTest : public VhdExtentTest {
protected:
   void SetUp() override
   {
      VhdExtentTest::SetUp();
      // FixHeaderCrc computes CRC-32C in the test bodies, so the tables are prepared here, before
      // any of them runs.
      Crc32c_InitTables();
   }
   // `writes` is pasted unquoted into the qemu-io command line, so it can carry several -c
   // arguments. When it is empty qemu-io is not run and the image stays as created. The checks are
   // EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
   std::string Qemu(const std::string &name, const std::string &options, const char *size,
                    const std::string &writes)
   {
      const std::string image = Path(name);
      EXPECT_TRUE(Shell("qemu-img create -q -f vhdx -o " + options + " '" + image + "' " + size));
      if (!writes.empty()) {
         EXPECT_TRUE(Shell("qemu-io -f vhdx " + writes + " '" + image + "' >/dev/null"));
      }
      return image;
   }
   RuveDodError OpenRO(const std::string &name, Extent **extent)
   {
      return Open(VhdxExtentInterface, name, RUVEDOD_OPEN_RDONLY, extent, 0,
                  EXTENT_ACCESS_RDONLY);
   }
   /* The result of opening a changed copy of an image, and whether `logged` was logged. */
   RuveDodError OpenChanged(const Bytes &bytes, const char *logged = nullptr)
   {
      // The same name is overwritten on each call, so a caller must not keep an extent open on it.
      // Recording spans just the open, which keeps lines logged by the close out of the search.
      WriteWholeFile(Path("changed.vhdx"), bytes);
      Extent *extent = nullptr;
      GzaTest::StartLogRecording();
      RuveDodError result = OpenRO("changed.vhdx", &extent);
      GzaTest::StopLogRecording();
      if (extent != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
      }
      // With a null `logged` the log is not looked at. Otherwise a substring of one line is
      // enough, which lets callers pass a message without its prefix or its ending.
      if (logged != nullptr) {
         bool found = false;
         for (const std::string &line : GzaTest::LoggedLines()) {
            found = found || line.find(logged) != std::string::npos;
         }
         EXPECT_TRUE(found) << logged;
      }
      return result;
   }
};

TEST_F(VhdxTest, QemuImagesReadAsTheirRawConversion)
{
   // The writes hit different block positions. With 1M blocks, 17m 3m fills blocks 17 to 19, while
   // with 8M blocks it lies inside block 2 (16M to 24M). The 512 bytes at 39m fall in the last
   // block of the 40M disk either way.
   const char *writes = "-c 'write -P 0x11 0 5k' -c 'write -P 0x22 9m 1m' -c 'write -z 12m 1m' "
                        "-c 'write -P 0x33 39m 512' -c 'write -P 0x44 17m 3m'";
   const char *options[] = {
      "subformat=dynamic,block_size=1M,block_state_zero=off",
      "subformat=dynamic,block_size=8M,block_state_zero=on",
      "subformat=dynamic,block_size=8M,block_state_zero=off",
      "subformat=fixed,block_size=1M",
   };
   for (const char *option : options) {
      const std::string image = Qemu("q.vhdx", option, "40M", writes);
      ObjLibOpenParams params = {};
      params.path = image.c_str();
      params.flags = 1;
      params.ioMgrName = "Simple";
      uint32_t handle = 0;
      ASSERT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, &handle));
      // The format probe works on a bare handle, which is closed again before the extent opens the
      // same image.
      EXPECT_TRUE(VhdxExtentIsVhdxExtent(handle)) << option;
      ObjLib_Close(&handle);
      Extent *extent = nullptr;
      // Opening without the read-only flag is answered with RUVEDOD_OPENRDONLY. The next open
      // reuses the same pointer, so nothing is closed in between.
      EXPECT_EQ(RUVEDOD_OPENRDONLY, Open(VhdxExtentInterface, "q.vhdx", 0, &extent));
      ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("q.vhdx", &extent)) << option;
      const Bytes raw = QemuRaw(image, "vhdx");
      // The sizes are compared first, with ASSERT, because the read below takes its sector count
      // from the raw image.
      ASSERT_EQ(raw.size() / 512, extent->params.numSectors) << option;
      EXPECT_TRUE(ReadAll(extent, raw.size() / 512, 1536) == raw) << option;
      LegacyDiskInfo legacy;
      ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &legacy));
      EXPECT_EQ(10u, legacy.virtualHWVersion);
      EXPECT_EQ(0, legacy.hasParent);
      std::vector<uint8_t> write(512, 1);
      // The last argument false makes this a write, which is refused even though the extent is
      // open.
      EXPECT_EQ(RUVEDOD_NOTSUPPORTED, Transfer(extent, 0, write, false));
      EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   }
}

TEST_F(VhdxTest, PendingLogIsAppliedInMemoryAndTheFileStaysAsItWas)
{
   const std::string image = Qemu("log.vhdx", "subformat=dynamic,block_size=8M", "64M",
                                  "-c 'write -P 0x5a 16M 4k'");
   // With 8M blocks the write at 16M lands in block 2 (16 / 8), which is why BAT entry 2 is the
   // one changed below.
   Bytes bytes = ReadWholeFile(image);
   /* The entry qemu logged becomes pending: its LogGuid in both headers, and the BAT entry
    * that it updates put back to a zero block. */
   const uint64_t logOffset = Le64(bytes, VHDX_HEADER1_OFFSET + 72);
   // The header holds the log offset at 72. The test relies on the first log sector still holding
   // the entry qemu wrote, so it stops here if the signature is not found.
   ASSERT_EQ(VhdxSignature("loge"), Le32(bytes, logOffset));
   for (uint64_t header : {VHDX_HEADER1_OFFSET, VHDX_HEADER2_OFFSET}) {
      // The entry's GUID sits at offset 32 of the log entry and goes to offset 48 of the header. A
      // log counts as pending when the two agree, and the header checksum must be renewed
      // afterwards.
      std::copy_n(bytes.begin() + logOffset + 32, 16, bytes.begin() + header + 48);
      FixHeaderCrc(bytes, header);
   }
   const uint64_t bat = Region(bytes, VHDX_REGION_BAT);
   // The low three bits of a BAT entry are its state, and 6 means fully present. Writing plain 2
   // also drops the block's file offset, so block 2 reads as zeros unless the log is replayed.
   ASSERT_EQ(6u, Le64(bytes, bat + 2 * 8) & 7);
   Put64(bytes, bat + 2 * 8, 2);
   WriteWholeFile(image, bytes);
   // The hash is taken after the edits are on disk and compared again once the extent is closed,
   // so a replay that wrote to the image would change it.
   const std::string sha = ShellOutput("sha256sum < '" + image + "'");

   // qemu's refusal to read confirms that the edits really produced a pending log.
   const std::string refused = ShellOutput("qemu-io -r -f vhdx -c 'read 0 512' '" + image +
                                           "' 2>&1");
   EXPECT_NE(std::string::npos, refused.find("contains a log that needs to be replayed"))
      << refused;
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("log.vhdx", &extent));
   const Bytes ours = ReadAll(extent, extent->params.numSectors, 4096);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   ASSERT_EQ(64u << 20, ours.size());
   EXPECT_EQ(Bytes(4096, 0x5A), Bytes(ours.begin() + (16 << 20), ours.begin() + (16 << 20) + 4096));
   EXPECT_EQ(sha, ShellOutput("sha256sum < '" + image + "'"));

   // The repair by qemu-img replays the log into the image, so it runs on a copy. Its exit status
   // is not checked; the comparison of the repaired data with ours decides.
   ASSERT_TRUE(Shell("cp '" + image + "' '" + Path("copy.vhdx") + "'"));
   Shell("qemu-img check -q -r all -f vhdx '" + Path("copy.vhdx") + "' >/dev/null 2>&1");
   EXPECT_TRUE(QemuRaw(Path("copy.vhdx"), "vhdx") == ours);
}

TEST_F(VhdxTest, TheValidHeaderWithTheHigherSequenceNumberIsUsed)
{
   const std::string image = Qemu("h.vhdx", "subformat=dynamic", "8M", "");
   const Bytes good = ReadWholeFile(image);
   struct Case {
      uint64_t seq1, seq2;
      bool version2InHeader2;  /* header 2 says version 2: using it fails */
      bool breakHeader1, breakHeader2;
      RuveDodError result;
      const char *logged;
   };
   // The version field acts as a marker for the header in use. With 5 and 7 header 2 wins and its
   // version 2 is refused; with 7 and 5 header 1 wins and the same version 2 goes unnoticed.
   // Breaking the checksum of the higher one makes the other take over. Equal numbers on two valid
   // headers give no winner, and two broken headers leave nothing to use.
   const Case cases[] = {
      {5, 7, true, false, false, RUVEDOD_UNSUPPORTEDDISKVERSION,
       "VHDX version 2 not supported. Only version 1 supported."},
      {7, 5, true, false, false, RUVEDOD_SUCCESS, nullptr},
      {5, 7, true, false, true, RUVEDOD_SUCCESS, nullptr},
      {7, 5, false, true, false, RUVEDOD_SUCCESS, nullptr},
      {5, 5, false, false, false, RUVEDOD_INVALIDDISK,
       "Both headers have the same sequence number: 5."},
      {5, 7, false, true, true, RUVEDOD_INVALIDDISK, "Both headers are invalid."},
   };
   for (const Case &c : cases) {
      Bytes bytes = good;
      // The sequence number is the 8-byte field at offset 8 of a header, and the low byte of the
      // version is at offset 66.
      Put64(bytes, VHDX_HEADER1_OFFSET + 8, c.seq1);
      Put64(bytes, VHDX_HEADER2_OFFSET + 8, c.seq2);
      if (c.version2InHeader2) bytes[VHDX_HEADER2_OFFSET + 66] = 2;
      // The order matters: fields first, then both checksums, then the damage. Flipping a bit of
      // the stored checksum before this point would be undone by the recomputation.
      FixHeaderCrc(bytes, VHDX_HEADER1_OFFSET);
      FixHeaderCrc(bytes, VHDX_HEADER2_OFFSET);
      if (c.breakHeader1) bytes[VHDX_HEADER1_OFFSET + 4] ^= 1;
      if (c.breakHeader2) bytes[VHDX_HEADER2_OFFSET + 4] ^= 1;
      EXPECT_EQ(c.result, OpenChanged(bytes, c.logged)) << c.seq1 << " " << c.seq2;
   }
}

TEST_F(VhdxTest, MetadataItemsAreCheckedAsRead)
{
   const std::string image = Qemu("m.vhdx", "subformat=dynamic,block_size=1M", "8M", "");
   const Bytes good = ReadWholeFile(image);
   const size_t fileParameters = Item(good, VHDX_ITEM_FILE_PARAMETERS);
   struct Block {
      uint32_t size;
      RuveDodError result;
   };
   // 3 MiB shows that a block size need not be a power of two. 3 << 19 is 1.5 MiB, not a whole
   // number of MiB, and 512 MiB is above the format's maximum of 256 MiB.
   for (const Block &b : {Block{3u << 20, RUVEDOD_SUCCESS}, Block{3u << 19, RUVEDOD_INVALIDDISK},
                          Block{512u << 20, RUVEDOD_INVALIDDISK}}) {
      Bytes bytes = good;
      // The block size is the first 4 bytes of the file parameters item; the flags behind it stay
      // as they were.
      Put32(bytes, fileParameters, b.size);
      const std::string message = std::to_string(b.size) + " - Invalid block size.";
      EXPECT_EQ(b.result, OpenChanged(bytes, b.result == RUVEDOD_SUCCESS ? nullptr
                                                                         : message.c_str()))
         << b.size;
   }
   /* An item nobody knows: refused when required, skipped otherwise. */
   const size_t page83 = MetadataEntry(good, VHDX_ITEM_PAGE83);
   Bytes unknown = good;
   // Inverting the first GUID byte makes the entry match no known item. Bit 2 of the flags at
   // offset 24 (value 4) marks an entry as required. The second open succeeds, so a disk without
   // the page 83 item is accepted.
   unknown[page83] ^= 0xFF;
   Put32(unknown, page83 + 24, 4);
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             OpenChanged(unknown, "Required metadata entry not recognized."));
   Put32(unknown, page83 + 24, 0);
   EXPECT_EQ(RUVEDOD_SUCCESS, OpenChanged(unknown));
   /* An item or a region named twice does not stand in for a missing one. */
   Bytes twice = good;
   // The file parameters entry now carries the GUID of the disk size, so that item appears twice
   // and the file parameters are gone. The duplicate must not raise the count of 3.
   memcpy(twice.data() + MetadataEntry(good, VHDX_ITEM_FILE_PARAMETERS),
          VHDX_ITEM_VIRTUAL_DISK_SIZE.bytes, 16);
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             OpenChanged(twice, "Could not read all of the required metadata entries (3 read"));
   // The second region table lies 64 KiB behind the first. Both are changed alike, so the outcome
   // does not depend on which one is read. Matching is done on `good`, so the edits cannot disturb
   // the search.
   for (const uint64_t table : {VHDX_REGION_TABLE_OFFSET, VHDX_REGION_TABLE_OFFSET + 0x10000}) {
      for (uint32_t i = 0; i < Le32(good, table + 8); i++) {
         if (memcmp(good.data() + table + 16 + 32 * i, VHDX_REGION_BAT.bytes, 16) == 0) {
            memcpy(twice.data() + table + 16 + 32 * i, VHDX_REGION_METADATA.bytes, 16);
         }
      }
   }
   // `twice` still has the damaged metadata table from above, but the regions are counted first,
   // so this message is the one logged.
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             OpenChanged(twice, "Could not read all of the required regions (1 read"));
   /* Items that run out of their region, and a BAT too small for the disk. */
   Bytes outside = good;
   // The item offset becomes 256 bytes short of 4 GiB, far beyond the end of the metadata region.
   Put32(outside, MetadataEntry(good, VHDX_ITEM_VIRTUAL_DISK_SIZE) + 16, 0xFFFFFF00);
   EXPECT_EQ(RUVEDOD_INVALIDDISK, OpenChanged(outside, "lies outside its region"));
   Bytes huge = good;
   // 0x3F0000000000 is 63 TiB, which passes the size limit but needs about 66 million BAT entries
   // of 8 bytes at 1 MiB per block. The next value is 64 TiB plus one byte and fails on the limit
   // itself.
   Put64(huge, Item(good, VHDX_ITEM_VIRTUAL_DISK_SIZE), 0x3F0000000000ull);
   EXPECT_EQ(RUVEDOD_INVALIDDISK, OpenChanged(huge, "do not fit the BAT region"));
   Put64(huge, Item(good, VHDX_ITEM_VIRTUAL_DISK_SIZE), 0x400000000001ull);
   EXPECT_EQ(RUVEDOD_INVALIDDISK, OpenChanged(huge, "virtual disk size too big."));
}

TEST_F(VhdxTest, FourKiBLogicalSectorsAreAcceptedAndOthersRefused)
{
   const std::string image = Qemu("l.vhdx", "subformat=dynamic,block_size=1M", "16M",
                                  "-c 'write -P 0x61 0 8k' -c 'write -P 0x62 3m 1m'");
   /* qemu reads no 4 KiB-sector image; in a disk this small the BAT lies as for 512-byte
    * sectors, so the data read as before the change. */
   const Bytes raw = QemuRaw(image, "vhdx");
   Bytes bytes = ReadWholeFile(image);
   Put32(bytes, Item(bytes, VHDX_ITEM_LOGICAL_SECTOR_SIZE), 4096);
   WriteWholeFile(image, bytes);
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("l.vhdx", &extent));
   // The extent is still addressed in 512-byte sectors, whatever logical sector size the image
   // states.
   EXPECT_TRUE(ReadAll(extent, raw.size() / 512, 1000) == raw);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   Put32(bytes, Item(bytes, VHDX_ITEM_LOGICAL_SECTOR_SIZE), 1024);
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             OpenChanged(bytes, "1024 - Invalid logical sector size. Only 512 and 4096 are valid."));
}


/* UTF-16LE of an ASCII text. */
Bytes Utf16(const std::string &text)
{
   Bytes out;
   for (char c : text) {
      // Suits ASCII alone, as the high byte is fixed at zero. There is no terminator: "x" becomes
      // the two bytes 78 00.
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(0);
   }
   return out;
}

/* A parent locator item with the keys and values in order; a value of "odd" gets one byte. */
Bytes Locator(const std::vector<std::pair<std::string, std::string>> &pairs)
{
   // The item is a 20-byte header (type GUID, then the pair count at 18) and 12-byte entries, with
   // the strings appended behind them. The entry table is sized up front so that item.size() is
   // the offset of the next string. For one "volume_path" pair the table ends at 32, the 22-byte
   // key starts there and the value starts at 54.
   Bytes item(20 + 12 * pairs.size(), 0);
   memcpy(item.data(), VHDX_PARENT_LOCATOR_TYPE.bytes, 16);
   item[18] = static_cast<uint8_t>(pairs.size());
   for (size_t i = 0; i < pairs.size(); i++) {
      const Bytes key = Utf16(pairs[i].first);
      Bytes value = Utf16(pairs[i].second);
      // "odd" is 6 bytes in UTF-16, and cutting it to 5 leaves half a code unit at the end.
      if (pairs[i].second == "odd") value.resize(5);
      const size_t entry = 20 + 12 * i;
      // The offset is stored before the string is inserted; afterwards item.size() would point
      // past it.
      Put32(item, entry, static_cast<uint32_t>(item.size()));
      item.insert(item.end(), key.begin(), key.end());
      Put32(item, entry + 4, static_cast<uint32_t>(item.size()));
      item.insert(item.end(), value.begin(), value.end());
      // Lengths are in bytes, not characters, key first.
      const uint16_t lengths[2] = {static_cast<uint16_t>(key.size()),
                                   static_cast<uint16_t>(value.size())};
      memcpy(item.data() + entry + 8, lengths, 4);
   }
   return item;
}

/* A qemu image made a differencing disk: HasParent, a locator item, and BAT states set by
 * the test, with a sector bitmap block for the first chunk appended to the file. */
Bytes Differencing(Bytes bytes, const Bytes &locator, const std::vector<uint64_t> &states,
                   const std::vector<std::pair<uint32_t, uint32_t>> &presentRuns)
{
   // Bit 1 of the flags behind the block size is HasParent.
   Put32(bytes, Item(bytes, VHDX_ITEM_FILE_PARAMETERS) + 4, 2);
   const uint64_t region = Region(bytes, VHDX_REGION_METADATA);
   const uint16_t count = static_cast<uint16_t>(bytes[region + 10] | bytes[region + 11] << 8);
   // The new entry goes in the first free slot after the existing ones, and the count is raised to
   // cover it. Just the low count byte is written, so the table must stay below 256 entries.
   const size_t entry = region + 32 + 32 * count;
   memcpy(bytes.data() + entry, VHDX_ITEM_PARENT_LOCATOR.bytes, 16);
   // The locator is placed 512 KiB into the metadata region, away from the other items. The region
   // must reach that far, because the vector is not enlarged for it.
   Put32(bytes, entry + 16, 512 * 1024);
   Put32(bytes, entry + 20, static_cast<uint32_t>(locator.size()));
   Put32(bytes, entry + 24, 4);
   bytes[region + 10] = static_cast<uint8_t>(count + 1);
   std::copy(locator.begin(), locator.end(), bytes.begin() + region + 512 * 1024);
   const uint64_t bat = Region(bytes, VHDX_REGION_BAT);
   for (size_t block = 0; block < states.size(); block++) {
      const uint64_t old = Le64(bytes, bat + 8 * block);
      // States 6 and 7 need a block in the file, so they keep the old offset and replace the low
      // three bits. Other states drop the offset. Blocks past the end of `states` are left as qemu
      // wrote them.
      Put64(bytes, bat + 8 * block, (states[block] == 6 || states[block] == 7 ? old & ~7ull : 0) |
                                       states[block]);
   }
   // Blocks start on MiB boundaries, so the file size is rounded up: 5 MiB plus one byte gives 6
   // MiB. The bitmap itself fills one MiB, zeroed to mean that no sector is present.
   const uint64_t bitmap = (bytes.size() + (1 << 20) - 1) / (1 << 20) * (1 << 20);
   bytes.resize(bitmap + (1 << 20), 0);
   for (const auto &run : presentRuns) {
      for (uint32_t bit = run.first; bit < run.first + run.second; bit++) {
         // Bits run from the lowest of each byte. Sector 2148 is byte 268, bit 4.
         bytes[bitmap + bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
      }
   }
   /* With 1 MiB blocks and 512-byte sectors the chunk ratio is 4096: the bitmap entry of the
    * first chunk is entry 4096. */
   Put64(bytes, bat + 8 * 4096, bitmap | 6);
   return bytes;
}

TEST_F(VhdxTest, DifferencingDisksMixTheirDataWithTheParentsAndNameIt)
{
   const std::string image = Qemu("c.vhdx", "subformat=dynamic,block_size=1M", "8M",
                                  "-c 'write -P 0x71 1m 1m' -c 'write -P 0x72 5m 1m'");
   const Bytes qemu = ReadWholeFile(image);
   /* Block 1 partly present (sectors 0-7, 100-227 and 2047 of it), block 2 zero, block 3
    * unmapped, block 5 fully present, the others not present. */
   const Bytes child = Differencing(
      qemu, Locator({{"relative_path", ".\\p.vhdx"}, {"volume_path", "\\\\?\\Volume{1}\\p"}}),
      {0, 7, 2, 3, 0, 6, 0, 0}, {{2048, 8}, {2148, 128}, {4095, 1}});
   WriteWholeFile(image, child);
   Extent *extent = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("c.vhdx", &extent));
   LegacyDiskInfo legacy;
   ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &legacy));
   ASSERT_EQ(1, legacy.hasParent);
   // relative_path is preferred to volume_path although both are given; its ".\\" is resolved
   // against the directory of the child. The caller owns the name and frees it.
   EXPECT_EQ(mDir.Path() + "/p.vhdx", legacy.parent.parentFileName);
   Mem_Free(legacy.parent.parentFileName);

   mLink.hasParent = true;
   mLink.parent.resize(8 << 20);
   for (size_t i = 0; i < mLink.parent.size(); i++) {
      // The parent's bytes run from 0x10 to 0x16 by sector, so a shift by a few sectors shows, and
      // none equals the child's 0x71, 0x72 or 0.
      mLink.parent[i] = static_cast<uint8_t>(0x10 + i / 512 % 7);
   }
   Bytes model = mLink.parent;
   auto own = [&](uint64_t sector, uint64_t count, uint8_t value) {
      std::fill_n(model.begin() + sector * 512, count * 512, value);
   };
   // The model starts as the parent and receives what the child holds itself. Zero block 2 hides
   // the parent, while unmapped block 3 gets no overlay and must show it.
   own(2048, 8, 0x71);
   own(2048 + 100, 128, 0x71);
   own(2048 + 2047, 1, 0x71);
   own(4096, 2048, 0);
   own(5 * 2048, 2048, 0x72);
   EXPECT_TRUE(ReadAll(extent, 8 * 2048, 333) == model);
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));

   /* Which key names the parent. */
   struct Case {
      std::vector<std::pair<std::string, std::string>> keys;
      RuveDodError result;
      std::string parent;
   };
   // volume_path comes before absolute_win32_path, and parent_linkage by itself names no file. A
   // value with half a character, or one of 131 characters (262 bytes), is refused with a
   // different error.
   const Case cases[] = {
      {{{"volume_path", "\\\\?\\Volume{1}\\p"}, {"absolute_win32_path", "C:\\p.vhdx"}},
       RUVEDOD_SUCCESS, "\\\\?\\Volume{1}\\p"},
      {{{"absolute_win32_path", "C:\\p.vhdx"}, {"parent_linkage", "{1}"}}, RUVEDOD_SUCCESS,
       "C:\\p.vhdx"},
      {{{"parent_linkage", "{1}"}}, RUVEDOD_INVALIDDISK, ""},
      {{{"volume_path", "odd"}}, RUVEDOD_INVAL, ""},
      {{{"volume_path", std::string(131, 'v')}}, RUVEDOD_INVAL, ""},
   };
   for (const Case &c : cases) {
      WriteWholeFile(image, Differencing(qemu, Locator(c.keys), {0, 7}, {}));
      // The open succeeds for the bad names too; they are found when the legacy info is asked for.
      // A name is freed just in the successful cases.
      ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("c.vhdx", &extent));
      LegacyDiskInfo info;
      EXPECT_EQ(c.result, extent->ops->GetLegacyInfo(extent, &info)) << c.parent;
      if (c.result == RUVEDOD_SUCCESS) {
         EXPECT_EQ(c.parent, info.parent.parentFileName);
         Mem_Free(info.parent.parentFileName);
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   }
   /* A differencing disk without a locator, and a locator entry outside its item. */
   Bytes noLocator = qemu;
   Put32(noLocator, Item(noLocator, VHDX_ITEM_FILE_PARAMETERS) + 4, 2);
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             OpenChanged(noLocator, "Could not read the parent locator entry."));
   Bytes outside = Locator({{"volume_path", "x"}});
   // Offset 20 is the key offset of the first entry. The whole item has 56 bytes, so 5000 points
   // well outside it.
   Put32(outside, 20, 5000);
   WriteWholeFile(image, Differencing(qemu, outside, {0}, {}));
   ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("c.vhdx", &extent));
   LegacyDiskInfo info;
   EXPECT_EQ(RUVEDOD_INVALIDDISK, extent->ops->GetLegacyInfo(extent, &info));
   EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
}

/* A partially present block on a disk without a parent has no sector bitmap to read: the
 * request fails, and is completed once whether the block is its last piece or not. */
TEST_F(VhdxTest, AnUnreadablePartiallyPresentBlockCompletesTheRequestOnce)
{
   const std::string image = Qemu("p.vhdx", "subformat=dynamic,block_size=1M", "8M",
                                  "-c 'write -P 0x61 6m 2m'");
   Bytes bytes = ReadWholeFile(image);
   const uint64_t bat = Region(bytes, VHDX_REGION_BAT);
   struct Case {
      uint64_t block;        /* the block made partially present */
      uint64_t sector;       /* the request */
      uint64_t sectors;
   };
   // Blocks have 2048 sectors. The last request starts 100 sectors into block 6, so 1948 of its
   // sectors lie there and the other 1052 in block 7.
   const Case cases[] = {
      {7, 7 * 2048, 2048},          /* the partial block is the whole request */
      {7, 6 * 2048, 4096},          /* it is the last piece */
      {6, 6 * 2048 + 100, 3000},    /* a piece follows it */
   };
   for (const Case &c : cases) {
      Bytes changed = bytes;
      // The block keeps its file offset and changes state from 6 to 7. Starting from `bytes` each
      // round keeps the previous case's change out.
      Put64(changed, bat + 8 * c.block, (Le64(bytes, bat + 8 * c.block) & ~7ull) | 7);
      WriteWholeFile(image, changed);
      Extent *extent = nullptr;
      ASSERT_EQ(RUVEDOD_SUCCESS, OpenRO("p.vhdx", &extent));
      std::vector<uint8_t> buffer(c.sectors * 512);
      /* A record freed by its completion, as the handle layer's pooled one (a second
       * completion is a use after free under ASan)... */
      EXPECT_EQ(RUVEDOD_INVALIDDISK, Transfer(extent, c.sector, buffer, true)) << c.sector;
      /* ...and one that stays, so that every build counts the callbacks. */
      IOVector iov;
      struct iovec entry;
      IOV_InitSingle(&iov, &entry, c.sector, c.sectors, 512, buffer.data(), 1);
      IODone done;
      // `kept` and `done` live on the stack, so they must outlast the request; WaitForIO below
      // ensures that before they are read.
      RuveDodIOCompletion kept = {iov.numBytes, RUVEDOD_SUCCESS, RecordIODone, &done, 0, 0, 0};
      // The submission reports RUVEDOD_ASYNC even though the request fails; the error arrives
      // through the callback.
      ASSERT_EQ(RUVEDOD_ASYNC, extent->ops->RWv(extent, &mLink.link, nullptr, IOV_Clone(&iov),
                                                &kept, nullptr, 0));
      extent->ops->WaitForIO(extent);
      EXPECT_EQ(1, done.calls) << c.sector;
      EXPECT_EQ(RUVEDOD_INVALIDDISK, done.error) << c.sector;
      EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
   }
}

} // namespace
