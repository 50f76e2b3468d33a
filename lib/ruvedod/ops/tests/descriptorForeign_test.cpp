/*
 * Images of other formats opened as disks through the handle: VHD and VHDX made by qemu, a
 * hand-made differencing VHD, Parallels 2.x images (qemu's, converted, and plain .hdd files),
 * hand-written Parallels 3.x bundles, an NBD device of the test server and a split legacy
 * sparse disk made by the library, with the write-back into its members.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/legacyDiskInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "support/parallelsImages.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/nbd_server_sim.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using namespace RuveDodTest;

// Tests take RUVEDOD_OPEN_PARENT out of these flags when they want a child opened alone, without
// the disks below it.
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES | RUVEDOD_OPEN_PARENT;
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

// Matches a whole line including its newline, so expected texts must end in one. Looks at what was
// recorded since the start of the test or the last clear().
bool HasLine(const std::string &line)
{
   const std::vector<std::string> &lines = GzaTest::LoggedLines();
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ForeignDiskTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      // This setting is global to the library. Resetting it here also covers a test that stopped
      // at a failed ASSERT after switching it on, which would otherwise change the tests that
      // follow.
      RuveDodLibSettings.ignoreExtentAccess = 0;
      RuveDod_Exit();
   }
   std::string Path(const std::string &name) const { return mDir.File(name); }
   RuveDodError Open(const std::string &path, uint32_t flags)
   {
      mHandle = nullptr;
      return RuveDod_Open(path.c_str(), flags, nullptr, &mHandle);
   }
   // Expects the close to succeed and then drops the handle, so a test calls it once for each
   // successful open and not after a refused one.
   void Close()
   {
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mHandle));
      mHandle = nullptr;
   }
   /* The open disk's create type, capacity, CIDs and parent hint. */
   struct Facts {
      uint32_t createType;
      uint64_t capacity;
      uint32_t cid;
      uint32_t parentCID;
      uint32_t links;
      std::string parent;
   };
   // Copies what the tests need out of the library's record, the parent name included, before the
   // record is freed. A missing parent name becomes an empty string, and a failed query gives
   // zeroed facts after the recorded failure.
   Facts Info()
   {
      RuveDodInfo *info = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_GetInfo(mHandle, &info));
      if (info == nullptr) {
         return {};
      }
      Facts facts = {info->createType, info->capacity, info->contentID, info->parentContentID,
                     info->numLinks,
                     info->parentFileNameHint != nullptr ? info->parentFileNameHint : ""};
      RuveDod_FreeInfo(info);
      return facts;
   }
   // A key that is not in the database still counts as a successful lookup with a null value,
   // which is turned into "(none)" so that tests can compare it as text.
   std::string Key(const char *key)
   {
      char *value = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBGet(mHandle, key, &value));
      std::string text = value != nullptr ? value : "(none)";
      Mem_Free(value);
      return text;
   }
   Bytes Read(uint64_t first, uint64_t sectors)
   {
      Bytes bytes(sectors * 512);
      // Reads in pieces of at most 2048 sectors, which is 1 MiB. A range of 5000 sectors takes
      // three calls of 2048, 2048 and 904, and the last one is cut short so that it stays inside
      // the buffer.
      for (uint64_t s = 0; s < sectors; s += 2048) {
         const uint64_t n = std::min<uint64_t>(2048, sectors - s);
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(mHandle, first + s, n, bytes.data() + s * 512,
                                                 nullptr, nullptr))
            << s;
      }
      return bytes;
   }
   // The sector count comes from the buffer's size, so data must be whole sectors; a remainder
   // would be dropped by the division. Just the code part of the error is returned, ready to
   // compare with a constant.
   RuveDodError Write(uint64_t sector, const Bytes &bytes)
   {
      return RuveDod_ErrorCode(
         RuveDod_Write(mHandle, sector, bytes.size() / 512, bytes.data(), nullptr, nullptr));
   }
   Bytes QemuRaw(const std::string &image, const char *format)
   {
      return QemuRawImage(image, format);
   }
   GzaTest::ScratchDir mDir{"ruvedod-foreign"};
   DiskHandle mHandle = nullptr;
};

TEST_F(ForeignDiskTest, QemuImagesOpenAsOneExtentDisks)
{
   struct Case {
      const char *name;
      const char *options;
      const char *format;
      uint32_t createType;
      const char *hardware;
   } cases[] = {
      {"d.vhd", "-f vpc -o subformat=dynamic", "vpc", 21, "14"},
      {"f.vhd", "-f vpc -o subformat=fixed", "vpc", 20, "14"},
      {"x.vhdx", "-f vhdx", "vhdx", 28, "10"},
   };
   for (const Case &c : cases) {
      const std::string image = Path(c.name);
      ASSERT_TRUE(Shell("qemu-img create -q " + std::string(c.options) + " '" + image + "' 8M"));
      // Two small areas are written, 64 KiB at 1 MiB and 4 KiB at 7 MiB, and the rest is left
      // untouched. The read of the whole disk therefore covers both stored data and space never
      // written.
      ASSERT_TRUE(Shell("qemu-io -f " + std::string(c.format) +
                        " -c 'write -P 0x3c 1m 64k' -c 'write -P 0x3d 7m 4k' '" + image +
                        "' >/dev/null"));
      // The content as qemu sees it is the reference, for the capacity as well as for the bytes,
      // so the test does not assume the disk is exactly the 8 MiB asked for.
      const Bytes raw = QemuRaw(image, c.format);
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(image, kRead)) << c.name;
      const Facts facts = Info();
      EXPECT_EQ(c.createType, facts.createType) << c.name;
      EXPECT_EQ(0u, facts.cid) << c.name;
      // This parent CID means that the disk has no parent; a child image of these formats reports
      // 0 instead.
      EXPECT_EQ(0xFFFFFFFFu, facts.parentCID) << c.name;
      EXPECT_EQ(1u, facts.links) << c.name;
      ASSERT_EQ(raw.size(), facts.capacity * 512) << c.name;
      EXPECT_NE("(none)", Key("geometry.cylinders")) << c.name;
      EXPECT_NE("(none)", Key("geometry.heads")) << c.name;
      EXPECT_EQ(c.hardware, Key("virtualHWVersion")) << c.name;
      EXPECT_TRUE(Read(0, facts.capacity) == raw) << c.name;
      Close();
   }
   /* The dynamic VHD's geometry is the footer's, as the extent tells it. */
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("d.vhd"), kRead));
   EXPECT_EQ("17", Key("geometry.sectors"));
   EXPECT_EQ("buslogic", Key("adapterType"));
   Close();
}

TEST_F(ForeignDiskTest, DifferencingVhdNamesItsParentAndReadsThroughIt)
{
   ASSERT_TRUE(MakeDifferencingVhd(mDir.Path(), "", R"({"0": [[0, 1, 1], [4000, 96, 4]]})"));
   const std::string parent = Path("parent.vhd");
   const Bytes parentRaw = ReadWholeFile(Path("parent.raw"));
   // Opened without its parent, the child must still tell the parent's path, so the hint comes
   // from the child image itself.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("child.vhd"), kRead & ~RUVEDOD_OPEN_PARENT));
   Facts facts = Info();
   EXPECT_EQ(21u, facts.createType);
   EXPECT_EQ(parent, facts.parent);
   EXPECT_EQ(0u, facts.parentCID);
   Close();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("child.vhd"), kRead));
   // With the parent flag back, the chain has two links and the content must match the model file,
   // which holds the expected view of child and parent together.
   EXPECT_EQ(2u, Info().links);
   EXPECT_TRUE(Read(0, parentRaw.size() / 512) == ReadWholeFile(Path("child.vhd.model")));
   Close();
}

TEST_F(ForeignDiskTest, Parallels2xSparseImageIsReadOnlyUnlessAccessIsIgnored)
{
   const std::string image = Path("p.hdd");
   ASSERT_TRUE(MakeQemuParallels2x(image, Path("q.hdd")));
   Bytes expected = QemuRaw(image, "parallels");
   const Bytes before = ReadWholeFile(image);
   // The open for writing succeeds although the extent is read-only; the refusal comes with the
   // write itself.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(image, kWrite));
   Facts facts = Info();
   EXPECT_EQ(23u, facts.createType);
   EXPECT_EQ(0u, facts.cid);
   EXPECT_EQ(uint64_t{kQemuParallelsSectors}, facts.capacity);
   EXPECT_EQ("256", Key("geometry.cylinders"));
   EXPECT_TRUE(Read(0, kQemuParallelsSectors) == expected);
   // Sector 200 lies in a block the image holds, so this refusal is about access and not about a
   // missing block. The same place is written successfully further down.
   EXPECT_EQ(RUVEDOD_PERMISSIONS, Write(200, Bytes(512, 0x66)));
   Close();
   EXPECT_TRUE(ReadWholeFile(image) == before);

   // Set while the disk is closed, so the open that follows already sees it.
   RuveDodLibSettings.ignoreExtentAccess = 1;
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(image, kWrite));
   /* Sector 40 lies in block 1, which the image does not hold. */
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED, Write(30, Bytes(20 * 512, 0x77)));
   EXPECT_TRUE(ReadWholeFile(image) == before);
   /* Blocks 6 and 7 are held: the write lands in place. */
   const Bytes data(40 * 512, 0x66);
   ASSERT_EQ(RUVEDOD_SUCCESS, Write(200, data));
   Close();
   // The same 40 sectors are patched into the raw copy at byte 102400, which is 200 * 512, so that
   // qemu can compare the two images independently of the library's own reading.
   std::copy(data.begin(), data.end(), expected.begin() + 200 * 512);
   WriteWholeFile(Path("expected.raw"), expected);
   EXPECT_EQ("Images are identical.\n",
             ShellOutput("qemu-img compare -f parallels -F raw '" + image + "' '" +
                         Path("expected.raw") + "'"));
   // The comparison covers the content; this also has qemu check the image's own structure after
   // the write in place.
   EXPECT_TRUE(Shell("qemu-img check -q -f parallels '" + image + "'"));
}

TEST_F(ForeignDiskTest, PlainHddFileIsOneFlatExtent)
{
   Bytes bytes(64 * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      // Each sector is filled with its own number, so data read from a wrong sector differs. The
      // 64 values fit a byte without wrapping.
      bytes[i] = static_cast<uint8_t>(i / 512);
   }
   WriteWholeFile(Path("plain.hdd"), bytes);
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("plain.hdd"), kRead));
   const Facts facts = Info();
   EXPECT_EQ(23u, facts.createType);
   // The file has no header to state a size, so the capacity is the file's length: 64 * 512 bytes
   // make 64 sectors.
   EXPECT_EQ(64u, facts.capacity);
   EXPECT_EQ(0xFFFFFFFFu, facts.parentCID);
   EXPECT_EQ("buslogic", Key("adapterType"));
   EXPECT_EQ("1", Key("virtualHWVersion"));
   EXPECT_EQ("1", Key("toolsVersion"));
   EXPECT_TRUE(Read(0, 64) == bytes);
   Close();
}

/* A hand-written bundle: storages of images, snapshots of GUIDs. */
struct BundleImage {
   std::string guid, file, type;
};
// Sector range of the disk, with end not included: 0 to 100 and 100 to 200 are neighbours. Each
// storage lists one image for every snapshot it has data for.
struct BundleStorage {
   uint32_t start, end, blockSize;
   std::vector<BundleImage> images;
};

// Builds the bundle's XML from its parts, where a shot is a pair of GUID and parent GUID. Storages
// and shots are written in the order given, which lets a test put them out of sequence. Text is
// inserted without escaping, so names must not contain XML markup.
std::string BundleXml(uint32_t diskSize, uint32_t padding,
                      const std::vector<std::pair<std::string, std::string>> &shots,
                      const std::vector<BundleStorage> &storages)
{
   // The cylinders, heads and sectors are fixed and not worked out from diskSize; a test finds the
   // 16 heads again in the disk's geometry.
   std::string xml = "<?xml version='1.0'?>\n<Parallels_disk_image><Disk_Parameters><Disk_size>" +
                     std::to_string(diskSize) + "</Disk_size><Cylinders>4</Cylinders>" +
                     "<Heads>16</Heads><Sectors>63</Sectors>";
   // A zero leaves the element out altogether, so the case without padding tests a bundle that
   // does not mention it.
   if (padding != 0) {
      xml += "<Padding>" + std::to_string(padding) + "</Padding>";
   }
   xml += "</Disk_Parameters><StorageData>";
   for (const BundleStorage &s : storages) {
      xml += "<Storage><Start>" + std::to_string(s.start) + "</Start><End>" +
             std::to_string(s.end) + "</End><Blocksize>" + std::to_string(s.blockSize) +
             "</Blocksize>";
      for (const BundleImage &i : s.images) {
         xml += "<Image><GUID>" + i.guid + "</GUID><Type>" + i.type + "</Type><File>" + i.file +
                "</File></Image>";
      }
      xml += "</Storage>";
   }
   xml += "</StorageData><Snapshots>";
   for (const auto &shot : shots) {
      xml += "<Shot><GUID>" + shot.first + "</GUID><ParentGUID>" + shot.second +
             "</ParentGUID></Shot>";
   }
   return xml + "</Snapshots></Parallels_disk_image>\n";
}

// Serves as the parent of the lowest snapshot; an image of such a snapshot opens as a disk without
// a parent.
const std::string kNoParentGuid = "{00000000-0000-0000-0000-000000000000}";
const std::string kBase = "{11111111-0000-0000-0000-000000000000}";
const std::string kTop = "{22222222-0000-0000-0000-000000000000}";

/* sectors sectors, sector k filled with the byte first + k. */
Bytes Counting(uint64_t sectors, uint8_t first)
{
   Bytes bytes(sectors * 512);
   for (size_t i = 0; i < bytes.size(); i++) {
      // Wraps at 256, so sector numbers stay distinct only for runs of up to 256 sectors.
      bytes[i] = static_cast<uint8_t>(first + i / 512);
   }
   return bytes;
}

/* A 2.x image of blocks of blockSize sectors; blocks[i] is the fill of block i, 0 = a hole. */
Bytes Parallels2x(uint32_t blockSize, const std::vector<uint8_t> &blocks)
{
   // One sector holds the header and the block table. The table starts at byte 64 with 4 bytes an
   // entry, so up to 112 blocks fit.
   Bytes image(512, 0);
   memcpy(image.data(), "WithoutFreeSpace", 16);
   Put32(image, 20, 16);
   Put32(image, 24, 1);
   Put32(image, 28, blockSize);
   Put32(image, 32, static_cast<uint32_t>(blocks.size()));
   // The disk's size in sectors is always a whole number of blocks: two blocks of 100 give 200.
   Put32(image, 36, static_cast<uint32_t>(blockSize * blocks.size()));
   for (size_t i = 0; i < blocks.size(); i++) {
      // A hole keeps the table's zero entry and takes no room in the file. As 0 marks a hole, a
      // stored block full of zeros cannot be made with this helper.
      if (blocks[i] != 0) {
         // The entry must be set before the block is appended, because the file's length at this
         // moment is the block's start in sectors. With two held blocks of 100 sectors the entries
         // are 1 and 101.
         Put32(image, 64 + 4 * i, static_cast<uint32_t>(image.size() / 512));
         image.insert(image.end(), blockSize * 512, blocks[i]);
      }
   }
   return image;
}

TEST_F(ForeignDiskTest, Parallels3xPlainStoragesInSectorOrderWithPadding)
{
   struct Case {
      const char *what;
      uint32_t padding, blockSize;
      uint64_t firstSectors, secondSectors, capacity;
   } cases[] = {
      {"no padding", 0, 8, 100, 100, 200},
      /* The first storage's image starts Padding in; the others start Padding early; the
       * last ends a block early. */
      {"padding", 16, 8, 100, 108, 192},
   };
   for (const Case &c : cases) {
      std::ofstream(Path("DiskDescriptor.xml"))
         << BundleXml(200, c.padding, {{kBase, kNoParentGuid}},
                      {{100, 200, c.blockSize, {{kBase, "b2.hds", "Plain"}}},
                       {0, 100, c.blockSize, {{kBase, "b1.hds", "Plain"}}}});
      const Bytes first = Counting(c.firstSectors, 0);
      // The second image's fills start at 128 and reach at most 235, while the first one's stay
      // below 100, so a mix-up of the two files shows in the bytes.
      const Bytes second = Counting(c.secondSectors, 128);
      WriteWholeFile(Path("b1.hds"), first);
      WriteWholeFile(Path("b2.hds"), second);
      // Drops the lines of the previous case; otherwise the count of opened storages below would
      // include them.
      GzaTest::LoggedLines().clear();
      // The open names an image file, not the XML, so the bundle's description has to be found
      // beside it.
      ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("b1.hds"), kRead)) << c.what;
      const Facts facts = Info();
      EXPECT_EQ(23u, facts.createType) << c.what;
      EXPECT_EQ(c.capacity, facts.capacity) << c.what;
      EXPECT_EQ(0xFFFFFFFFu, facts.parentCID) << c.what;
      EXPECT_EQ("16", Key("geometry.heads")) << c.what;
      Bytes expected(first.begin() + c.padding * 512, first.end());
      // Takes from the second image what the first leaves open: 200 - 100 = 100 sectors without
      // padding, and 192 - 84 = 108 with it.
      expected.insert(expected.end(), second.begin(),
                      second.begin() + (c.capacity - (c.firstSectors - c.padding)) * 512);
      EXPECT_TRUE(Read(0, c.capacity) == expected) << c.what;
      EXPECT_EQ(2u, GzaTest::LoggedLinesStartingWith(
                       "RUVEDOD-DSCPTR:DescriptorOpenParallels3x: Opened [")
                       .size())
         << c.what;
      Close();
   }
}

TEST_F(ForeignDiskTest, Parallels3xCompressedSnapshotsAndRefusedBundles)
{
   std::ofstream(Path("DiskDescriptor.xml"))
      << BundleXml(200, 0, {{kBase, kNoParentGuid}, {kTop, kBase}},
                   {{0, 200, 100, {{kBase, "base.hds", "Compressed"},
                                   {kTop, "top.hds", "Compressed"}}}});
   WriteWholeFile(Path("base.hds"), Parallels2x(100, {0xB0, 0xB1}));
   // The second block is a hole, so sectors 100 to 199 of the upper snapshot have to come from the
   // base.
   WriteWholeFile(Path("top.hds"), Parallels2x(100, {0x70, 0}));
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("top.hds"), kRead & ~RUVEDOD_OPEN_PARENT));
   Facts facts = Info();
   // The hint is the file name as the XML gives it, without a directory.
   EXPECT_EQ("base.hds", facts.parent);
   EXPECT_EQ(0u, facts.parentCID);
   Close();
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("top.hds"), kRead));
   EXPECT_EQ(2u, Info().links);
   Bytes expected(100 * 512, 0x70);
   expected.insert(expected.end(), 100 * 512, 0xB1);
   EXPECT_TRUE(Read(0, 200) == expected);
   Close();
   // The same bundle opened through the base image gives the disk as of that snapshot, with no
   // parent, though a newer snapshot exists.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(Path("base.hds"), kRead));
   EXPECT_EQ(0xFFFFFFFFu, Info().parentCID);
   Close();

   const std::string xml = Path("DiskDescriptor.xml");
   struct Case {
      const char *what;
      std::string bundle;
      std::string line;
   } cases[] = {
      {"a GUID twice",
       BundleXml(200, 0, {{kBase, kNoParentGuid}, {kBase, kNoParentGuid}},
                 {{0, 200, 100, {{kBase, "base.hds", "Compressed"}}}}),
       "RUVEDOD-DSCPTR: Parsing disk descriptor " + xml + " failed.\n"},
      {"a storage longer than its image",
       BundleXml(300, 0, {{kBase, kNoParentGuid}},
                 {{0, 300, 100, {{kBase, "base.hds", "Compressed"}}}}),
       "RUVEDOD-DSCPTR: Capacity of [0]: base.hds changed from 300 to 200.  Disk corrupted.\n"},
      {"an image of no snapshot",
       BundleXml(200, 0, {{kBase, kNoParentGuid}},
                 {{0, 200, 100, {{kBase, "other.hds", "Compressed"}}}}),
       "RUVEDOD-DSCPTR: ParallelsParserGetLinkInfo for file " + Path("base.hds") +
          " failed.\n"},
   };
   for (const Case &c : cases) {
      // Replaces the description while the images stay as they are, so the refusal is due to the
      // XML. The stream closes at once, before the open reads the file.
      std::ofstream(xml, std::ios::trunc) << c.bundle;
      GzaTest::LoggedLines().clear();
      EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Open(Path("base.hds"), kRead))) << c.what;
      EXPECT_TRUE(HasLine(c.line)) << c.what;
   }
}

TEST_F(ForeignDiskTest, NbdDeviceIsACustomDiskOfTheServersCapacity)
{
   GzaTest::NbdServerSim server("{}");
   // The server's file of 256 KiB gives the 512 sectors expected as capacity below.
   server.WriteFile("disk", std::string(256 * 1024, 'n'));
   const std::string name = "disk@127.0.0.1:" + std::to_string(server.Port());
   // What follows the question mark is passed to the open but is missing from the logged name, and
   // the loop at the end checks that no recorded line shows it.
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(name + "?u/secret", kWrite));
   const Facts facts = Info();
   EXPECT_EQ(1u, facts.createType);
   EXPECT_EQ(512u, facts.capacity);
   EXPECT_EQ(0u, facts.cid);
   EXPECT_TRUE(Read(0, 1) == Bytes(512, 'n'));
   Close();
   EXPECT_TRUE(HasLine("RUVEDOD-DSCPTR: \"" + name + "\" : opening NBD disk.\n"));
   for (const std::string &line : GzaTest::LoggedLines()) {
      EXPECT_EQ(std::string::npos, line.find("secret")) << line;
   }
}

TEST_F(ForeignDiskTest, SplitLegacySparseDiskOpensItsMembersAndWritesThemBack)
{
   // Not const, because the parameter block takes a writable pointer to the name, which must stay
   // alive through the create call.
   std::string path = Path("disk.tvdk");
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_LEGACY_SPARSE;
   param.adapterType = RUVEDOD_ADAPTER_IDE;
   param.fileName = path.data();
   // That is 8384612 sectors, more than one member of 0x3FF800 sectors can hold, so the library
   // has to split the disk. The format is sparse, so the files need not take up that space.
   param.u.legacySparse.capacity = 0x3FF800ull * 2 + 100;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   const uint64_t capacity = param.u.legacySparse.capacity;
   // Members are counted from 0, so 1 names the second file; the first one carries the disk's own
   // name. The returned string has to be freed.
   char *second = RuveDodMakeLegacyExtentFileName(path.c_str(), 1);
   const std::string secondPath = second;
   Mem_Free(second);

   ASSERT_EQ(RUVEDOD_SUCCESS, Open(path, kWrite));
   const Facts facts = Info();
   EXPECT_EQ(4u, facts.createType);
   EXPECT_EQ(capacity, facts.capacity);
   /* Data on both sides of the first member's end. */
   const Bytes data = Counting(8, 1);
   // Four sectors land on each side of the border, with fills 1 to 4 before it and 5 to 8 after
   // it. No fill is zero, so a half that was lost could not pass for unwritten space.
   ASSERT_EQ(RUVEDOD_SUCCESS, Write(0x3FF800 - 4, data));
   EXPECT_TRUE(Read(0x3FF800 - 4, 8) == data);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mHandle, "toolsVersion", "77"));
   // Kept for a check further down, where removing this key is meaningful only if the disk had it.
   const std::string hardware = Key("virtualHWVersion");
   Close();

   /* Each member's header carries the record's values. */
   auto membersTools = [&]() {
      std::vector<uint32_t> tools;
      for (const std::string &member : {path, secondPath}) {
         ExtentOpenParams params = {RUVEDOD_OPEN_RDONLY, EXTENT_ACCESS_RDONLY, 0, 0, 4};
         // The extent's open takes the file name as quoted text, so the quotes are part of the
         // argument.
         const std::string text = "\"" + member + "\"";
         Extent *extent = nullptr;
         EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentInterface.Open(&params, text.c_str(), nullptr,
                                                                16, nullptr, &extent));
         if (extent == nullptr) {
            continue;
         }
         LegacyDiskInfo info = {};
         EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->GetLegacyInfo(extent, &info));
         tools.push_back(info.toolsVersion);
         // The info hands over a parent file name only when there is a parent, and the caller has
         // to free it.
         if (info.hasParent) {
            Mem_Free(info.parent.parentFileName);
         }
         extent->ops->Close(extent);
      }
      return tools;
   };
   EXPECT_EQ((std::vector<uint32_t>{77, 77}), membersTools());

   /* Without a hardware version nothing is pushed, and the write succeeds. */
   ASSERT_NE("(none)", hardware);
   ASSERT_EQ(RUVEDOD_SUCCESS, Open(path, kWrite));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_DBRemove(mHandle, "virtualHWVersion"));
   // The call reports success although the members are not updated. The cancelled write shows in
   // the log line, and the headers still say 77, not 78.
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_DBSet(mHandle, "toolsVersion", "78"));
   Close();
   EXPECT_TRUE(HasLine("RUVEDOD-DSCPTR:Attempt to write incomplete descriptor cancelled.  Bad.\n"));
   EXPECT_EQ((std::vector<uint32_t>{77, 77}), membersTools());

   /* The second file alone is no disk. */
   GzaTest::LoggedLines().clear();
   // The second member lacks the disk's start, so opening it by name must be refused and not give
   // a smaller disk.
   EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(Open(secondPath, kRead)));
   EXPECT_TRUE(HasLine("RUVEDOD-DSCPTR: : \"" + secondPath +
                       "\" : This is not the first COWMember.\n"));
}

} // namespace
