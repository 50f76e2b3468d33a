/*
 * Parallels images: the recognisers of the three kinds and the bundle reader over hand-written
 * "DiskDescriptor.xml" files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/parallels/parallelsDescriptor.h"
#include "ruvedod/formats/parallels/parallelsSparse.h"
#include "ruveDod.h"
#include "support/parallelsImages.h"
#include "support/vhdImages.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

// Small disk files are built by hand in a scratch directory and given to the Parallels code, and
// the results and logged lines are compared with exact expectations. String helpers nest into one
// another to form the bundle's XML, while byte-level helpers lay out 2.x headers and block tables.
// The fixture starts the library and the log recorder around each test and writes the files. The
// recorded log is shared by the cases of a test, so it is cleared wherever a later check counts
// lines. One test takes its image from the QEMU helpers instead and compares the library's read
// with QEMU's raw copy.
const char kNoParent[] = "{00000000-0000-0000-0000-000000000000}";
constexpr uint32_t kRead = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_RDONLY;

// Builds one storage covering the sectors from start up to, but not including, end: (0, 100) and
// (100, 200) join without a gap or an overlap. The images argument is the finished XML of one or
// more Image() results, or empty for a storage that has none.
std::string Storage(uint32_t start, uint32_t end, const std::string &images)
{
   return "<Storage><Start>" + std::to_string(start) + "</Start><End>" + std::to_string(end) +
          "</End><Blocksize>2048</Blocksize>" + images + "</Storage>";
}

std::string Image(const std::string &guid, const std::string &file, const char *type = "Compressed")
{
   return "<Image><GUID>" + guid + "</GUID><Type>" + type + "</Type><File>" + file +
          "</File></Image>";
}

// Links a snapshot to its parent by GUID. The image files of the snapshot are not named here; they
// are tied to it by the same GUID inside each storage.
std::string Shot(const std::string &guid, const std::string &parent)
{
   return "<Shot><GUID>" + guid + "</GUID><ParentGUID>" + parent + "</ParentGUID></Shot>";
}

// The doctype goes between the XML declaration and the root element, the only place where XML
// accepts one. Passing an empty string for shots or storages keeps the enclosing element but
// leaves it without children.
std::string Bundle(const std::string &parameters, const std::string &shots,
                   const std::string &storages, const std::string &doctype = "")
{
   return "<?xml version='1.0'?>\n" + doctype + "<Parallels_disk_image><Disk_Parameters>" +
          parameters + "</Disk_Parameters><StorageData>" + storages +
          "</StorageData><Snapshots>" + shots + "</Snapshots></Parallels_disk_image>\n";
}

// The geometry gives 4 x 16 x 63 = 4032 sectors, not the 200 of the disk size. Bundles with these
// values still parse, so the two need not agree.
const char kParameters[] = "<Disk_size>200</Disk_size><Cylinders>4</Cylinders><Heads>16</Heads>"
                           "<Sectors>63</Sectors>";

class ParallelsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // A failed assertion here skips the test body, though TearDown still runs. Recording starts
      // after the library is up, which keeps start-up messages out of the lines the tests count.
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      GzaTest::StartLogRecording();
   }
   void TearDown() override
   {
      GzaTest::StopLogRecording();
      RuveDod_Exit();
   }
   std::string Write(const std::string &name, const std::string &text)
   {
      const std::string path = mDir.File(name);
      // The stream is a temporary, so it is flushed and closed at the end of this statement and
      // the file is complete before its path is returned. Truncation lets a test write the same
      // name again with shorter content.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      return path;
   }
   // Each call overwrites the same DiskDescriptor.xml in the scratch directory. A descriptor that
   // parsed successfully has to be released with ParallelsDescriptorFree before it is filled
   // again.
   bool Parse(const std::string &xml, ParallelsDescriptor *desc)
   {
      return ParallelsDescriptorParse(Write("DiskDescriptor.xml", xml).c_str(), desc);
   }
   /* Recognises a 2.x header of heads x cylinders with the given number of entries. */
   bool Is2x(const char *magic, uint32_t heads, uint32_t cylinders, uint32_t entries,
             uint32_t blockSize = 0, uint64_t totalSectors = 0)
   {
      // The table follows the 64-byte header with four bytes for each entry, all zero here. The
      // magic must have at least 16 characters, since exactly 16 are copied and no terminator is
      // stored.
      std::vector<char> header(64 + entries * 4ull, 0);
      memcpy(header.data(), magic, 16);
      memcpy(&header[20], &heads, 4);
      memcpy(&header[24], &cylinders, 4);
      memcpy(&header[28], &blockSize, 4);
      memcpy(&header[32], &entries, 4);
      // The sector count takes eight bytes, at 36 to 43, so a test can set its high word as well.
      memcpy(&header[36], &totalSectors, 8);
      const std::string path = Write("p.hdd", std::string(header.begin(), header.end()));
      ObjLibOpenParams params = {};
      params.path = path.c_str();
      params.flags = FILEIO_OPEN_ACCESS_READ;
      params.action = FILEIO_ACTION_OPEN;
      uint32_t handle = 0;
      // An ASSERT cannot be used in a function that returns a value, so a failed open is only
      // recorded and the code goes on.
      EXPECT_EQ(OBJLIB_SUCCESS, ObjLib_Open(&params, &handle));
      const bool is2x = ParallelsSparseExtentIs2xSparse(handle);
      ObjLib_Close(&handle);
      return is2x;
   }

   GzaTest::ScratchDir mDir{"ruvedod-parallels"};
};

TEST_F(ParallelsTest, RecognisersTellTheKinds)
{
   const std::string hdd = Write("disk.hdd", "x");
   // The content is a single letter, so the answer can only come from the name and the kind of
   // file. The refusals below show that the suffix must end the name, that its case matters, and
   // that the path must exist and not be a directory.
   EXPECT_TRUE(ParallelsSparseExtentIsHddName(hdd.c_str()));
   EXPECT_FALSE(ParallelsSparseExtentIsHddName(Write("disk.hdd.bak", "x").c_str()));
   EXPECT_FALSE(ParallelsSparseExtentIsHddName(Write("disk.HDD", "x").c_str()));
   EXPECT_FALSE(ParallelsSparseExtentIsHddName(mDir.File("missing.hdd").c_str()));
   ASSERT_EQ(0, mkdir(mDir.File("dir.hdd").c_str(), 0755));
   EXPECT_FALSE(ParallelsSparseExtentIsHddName(mDir.File("dir.hdd").c_str()));

   const std::string hds = Write("disk.hds", "x");
   // The same .hds file is refused before DiskDescriptor.xml exists beside it and accepted
   // afterwards. The descriptor's content is not a valid bundle, so its presence is enough. It is
   // still there for the .hdsx name, which is therefore refused for its suffix.
   EXPECT_FALSE(ParallelsSparseExtentIs3xBundle(hds.c_str()));
   Write("DiskDescriptor.xml", "<x/>");
   EXPECT_TRUE(ParallelsSparseExtentIs3xBundle(hds.c_str()));
   EXPECT_FALSE(ParallelsSparseExtentIs3xBundle(Write("disk.hdsx", "x").c_str()));

   // With this magic the table needs one entry for each head and cylinder pair: 16 x 1000 = 16000.
   // One entry fewer is refused with a log line that gives both numbers.
   EXPECT_TRUE(Is2x("WithoutFreeSpace", 16, 1000, 16000));
   EXPECT_TRUE(GzaTest::LoggedLines().empty());
   EXPECT_FALSE(Is2x("WithoutFreeSpace", 16, 1000, 15999));
   ASSERT_EQ(1u, GzaTest::LoggedLines().size());
   EXPECT_EQ("RUVEDOD-PARALLELSSPARSE: Parallels 2.x sparse disk seems to be split. Expected "
             "blocks =16000 numBlocks=15999 \n",
             GzaTest::LoggedLines()[0]);
   GzaTest::LoggedLines().clear();
   // The counts match here, so the refusal is due to the magic alone. It is silent because a file
   // of another kind is not a damaged Parallels image.
   EXPECT_FALSE(Is2x("WithFreeSpace...", 16, 1000, 16000));
   EXPECT_TRUE(GzaTest::LoggedLines().empty());
}

TEST_F(ParallelsTest, TheExtendedFormsTableMustCoverItsSectors)
{
   /* The geometry of such a header is not its table's: only the sectors count. */
   struct Case {
      uint32_t entries, blockSize;
      uint64_t totalSectors;
      bool recognised;
   };
   // The entry count must equal the sectors divided by the block size, rounded up. 131072 / 128 is
   // 1024, and 131000 / 128 is a little over 1023, which also needs 1024. One entry too few or too
   // many is refused, and a block size of 0 is refused as well instead of being used as a divisor.
   const Case cases[] = {
      {1024, 128, 131072, true},
      {1024, 128, 131000, true},            /* a last block only partly used */
      {2, 2048, uint64_t{1} << 32, false},  /* the high word of the sectors counts */
      {2097152, 2048, uint64_t{1} << 32, true},
      {1023, 128, 131072, false},
      {1025, 128, 131072, false},
      {1024, 0, 131072, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.entries);
      GzaTest::LoggedLines().clear();
      // Every case passes 16 heads and 256 cylinders, a product of 4096 that equals none of the
      // entry counts, so a check against the geometry would fail the cases that must pass.
      EXPECT_EQ(c.recognised,
                Is2x("WithouFreSpacExt", 16, 256, c.entries, c.blockSize, c.totalSectors));
      // A refusal of this magic logs exactly one line and a recognised header logs none.
      EXPECT_EQ(c.recognised ? 0u : 1u, GzaTest::LoggedLines().size());
   }
}

TEST_F(ParallelsTest, AnImageWithAParallelsMagicIsNeverReadFlat)
{
   using namespace RuveDodTest;
   const std::string image = mDir.File("q.hdd");
   ASSERT_TRUE(MakeQemuParallels(image, "64K"));
   const Bytes raw = QemuRawImage(image, "parallels");
   ASSERT_EQ(kQemuParallelsSectors * 512u, raw.size());
   DiskHandle disk = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(image.c_str(), kRead, nullptr, &disk));
   /* Sectors around the cluster boundary at 2 MiB. */
   Bytes bytes(64 * 512);
   // The read covers sectors 4064 to 4127, 32 on each side of sector 4096, so a wrong step from
   // one table entry to the next would show up in the second half.
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(disk, 4096 - 32, 64, bytes.data(), nullptr, nullptr));
   EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), raw.begin() + (4096 - 32) * 512));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(disk));

   /* A table one block short of the header's sectors: refused, not shown as data. */
   Bytes file = ReadWholeFile(image);
   // Offset 32 holds the number of table entries, the same field that Is2x fills. Only this count
   // changes; the magic and the data stay as they were.
   Put32(file, 32, Le32(file, 32) - 1);
   WriteWholeFile(image, file);
   EXPECT_EQ(RUVEDOD_INVALIDDISK,
             RuveDod_ErrorCode(RuveDod_Open(image.c_str(), kRead, nullptr, &disk)));
}

TEST_F(ParallelsTest, SnapshotExtentsFollowTheStoragesInSectorOrder)
{
   const std::string base = "{11111111-0000-0000-0000-000000000000}";
   const std::string top = "{22222222-0000-0000-0000-000000000000}";
   /* The storage of sectors 100-200 comes first in the file. */
   const std::string xml =
      Bundle(std::string(kParameters) + "<Padding>0x10</Padding>",
             Shot(base, kNoParent) + Shot(top, base),
             Storage(100, 200, Image(base, "b2.hds", "Plain") + Image(top, "t2.hds")) +
                Storage(0, 100, Image(base, "b1.hds") + Image(top, "t1.hds")));
   ParallelsDescriptor desc;
   ASSERT_TRUE(Parse(xml, &desc));
   EXPECT_EQ(200u, desc.diskSize);
   EXPECT_EQ(16u, desc.padding);
   ASSERT_EQ(2, desc.numStorages);
   // The storage of sectors 0-100 stands last in the document and so comes first in the array. The
   // parent lookup further down depends on this order.
   EXPECT_EQ(0u, desc.storages[0].start) << "storages are kept in reverse document order";

   ParallelsExtentList *list = nullptr;
   int32_t count = 0;
   // The file name only selects the snapshot: b2.hds belongs to the base GUID, so the list holds
   // the base image of both storages. It is sorted by sector, which puts b1.hds (0-100) before
   // b2.hds (100-200) whatever the document order.
   ASSERT_TRUE(ParallelsDescriptorGetSnapshotExtents(&desc, "b2.hds", &list, &count));
   ASSERT_EQ(2, count);
   EXPECT_STREQ("b1.hds", list->file);
   EXPECT_EQ(0u, list->start);
   EXPECT_STREQ("b2.hds", list->next->file);
   EXPECT_STREQ("Plain", list->next->type);
   EXPECT_EQ(200u, list->next->end);
   EXPECT_EQ(2048u, list->next->blockSize);
   EXPECT_EQ(nullptr, list->next->next);
   // The list is the caller's to free, separately from the descriptor. The strings in it are
   // checked before this call.
   ParallelsDescriptorFreeExtentList(list);
   EXPECT_FALSE(ParallelsDescriptorGetSnapshotExtents(&desc, "other.hds", &list, &count));

   // Starting from a non-null text proves that the lookup itself writes the null for a snapshot
   // without a parent, and that this case counts as success. An unknown GUID is the one that
   // returns false.
   const char *parent = "unset";
   ASSERT_TRUE(ParallelsDescriptorGetParentGUID(&desc, base.c_str(), &parent));
   EXPECT_EQ(nullptr, parent);
   /* The parent's first image in the kept order: the storage of sector 0. */
   ASSERT_TRUE(ParallelsDescriptorGetParentGUID(&desc, top.c_str(), &parent));
   EXPECT_STREQ("b1.hds", parent);
   EXPECT_FALSE(ParallelsDescriptorGetParentGUID(&desc, "{nobody}", &parent));
   ParallelsDescriptorFree(&desc);

   /* A hole in the storages leaves the snapshot incomplete. */
   ASSERT_TRUE(Parse(Bundle(kParameters, Shot(base, kNoParent),
                            Storage(0, 100, Image(base, "b1.hds")) +
                               Storage(150, 200, Image(base, "b2.hds"))),
                     &desc));
   EXPECT_FALSE(ParallelsDescriptorGetSnapshotExtents(&desc, "b1.hds", &list, &count));
   // A failed call leaves the list pointer null, so the caller has nothing to free.
   EXPECT_EQ(nullptr, list);
   ParallelsDescriptorFree(&desc);
}

TEST_F(ParallelsTest, IncompleteBundlesFailTheParse)
{
   const std::string guid = "{11111111-0000-0000-0000-000000000000}";
   const std::string shot = Shot(guid, kNoParent);
   const std::string storage = Storage(0, 200, Image(guid, "a.hds"));
   struct Case {
      const char *what;
      std::string xml;
   } cases[] = {
      {"not xml", "<Parallels_disk_image>"},
      {"no heads", Bundle("<Disk_size>200</Disk_size><Cylinders>4</Cylinders><Sectors>63</Sectors>",
                          shot, storage)},
      {"negative size", Bundle("<Disk_size>-1</Disk_size><Cylinders>4</Cylinders><Heads>16</Heads>"
                               "<Sectors>63</Sectors>", shot, storage)},
      {"a GUID twice", Bundle(kParameters, shot + shot, storage)},
      {"no snapshots", Bundle(kParameters, "", storage)},
      {"shot without parent", Bundle(kParameters, "<Shot><GUID>" + guid + "</GUID></Shot>", storage)},
      {"no storages", Bundle(kParameters, shot, "")},
      {"storage without images", Bundle(kParameters, shot, Storage(0, 200, ""))},
      {"image without file", Bundle(kParameters, shot,
                                    Storage(0, 200, "<Image><GUID>" + guid +
                                                       "</GUID><Type>Plain</Type></Image>"))},
   };
   for (const Case &c : cases) {
      ParallelsDescriptor desc;
      EXPECT_FALSE(Parse(c.xml, &desc)) << c.what;
      // A failed parse has to leave the descriptor empty. The loop relies on that and does not
      // free it.
      EXPECT_EQ(0, desc.numStorages) << c.what;
      EXPECT_EQ(nullptr, desc.snapshots) << c.what;
   }

   /* An external entity is never loaded into a value. */
   const std::string secret = Write("secret.txt", "secret");
   ParallelsDescriptor desc;
   // The parse succeeds even though the image's file name is an entity pointing at a real file.
   // What matters is that the text of that file does not turn up in the stored name.
   ASSERT_TRUE(Parse(Bundle(kParameters, shot, Storage(0, 200, Image(guid, "&x;")),
                            "<!DOCTYPE Parallels_disk_image [<!ENTITY x SYSTEM 'file://" +
                               secret + "'>]>\n"),
                     &desc));
   EXPECT_EQ(std::string::npos, std::string(desc.storages[0].images[0].file).find("secret"));
   ParallelsDescriptorFree(&desc);
}

/* A 2.x image: the header, the table and fileSectors sectors in all. */
std::string Image2x(uint32_t blockSize, const std::vector<uint32_t> &table, uint64_t fileSectors,
                    uint32_t totalSectors)
{
   // The buffer is first made large enough for both the table and the file, so that the copies
   // below stay inside it. The final resize then cuts it to the file length: 200 entries need 64 +
   // 800 = 864 bytes, and a one-sector file keeps only 512 of them.
   std::string bytes(std::max<uint64_t>(fileSectors * 512, 64 + table.size() * 4), '\0');
   memcpy(&bytes[0], "WithoutFreeSpace", 16);
   // These fields fill offsets 16 to 39 in the layout Is2x uses: heads 16, cylinders 1, block
   // size, entry count and sectors. 16 x 1 does not match the three-entry tables, yet one of them
   // opens, so the open does not insist on that product.
   const uint32_t fields[] = {2, 16, 1, blockSize, static_cast<uint32_t>(table.size()),
                              totalSectors};
   memcpy(&bytes[16], fields, sizeof fields);
   memcpy(&bytes[64], table.data(), table.size() * 4);
   bytes.resize(fileSectors * 512);
   return bytes;
}

TEST_F(ParallelsTest, SparseOpenChecksTheHeaderAndTheBlockTable)
{
   // One sector for the header and three blocks of 63 sectors make 190.
   const uint64_t fileSectors = 1 + 3 * 63;
   struct Case {
      const char *what;
      uint32_t blockSize;
      std::vector<uint32_t> table;
      uint64_t fileSectors;
      uint64_t extentSectors, fileOffset;
      bool opens;
      const char *reason;
   } cases[] = {
      {"at the last 63", 63, {1, 0, fileSectors - 63}, fileSectors, 0, 0, true, nullptr},
      {"at the last 62", 63, {1, 0, fileSectors - 62}, fileSectors, 0, 0, false,
       "ParallelsSparseCacheBlockTable Failed."},
      /* A small block may end at the end of the file. */
      {"small block at the end", 32, {1, 33, 65, 97, 129, fileSectors - 32}, fileSectors, 0, 0,
       true, nullptr},
      {"small block past the end", 32, {1, 33, 65, 97, 129, fileSectors - 31}, fileSectors, 0, 0,
       false, "ParallelsSparseCacheBlockTable Failed."},
      {"block size 0", 0, {1, 64, 127}, fileSectors, 0, 0, false, "Failed to load header."},
      {"table past the file", 63, std::vector<uint32_t>(200, 0), 1, 189, 0, false,
       "ParallelsSparseCacheBlockTable Failed."},
      {"table short of the offset", 63, {1, 64, 127}, fileSectors, 189, 1, false,
       "ParallelsSparseCacheBlockTable Failed."},
   };
   for (const Case &c : cases) {
      const std::string path =
         Write("p.hdd", Image2x(c.blockSize, c.table, c.fileSectors, 189));
      ExtentOpenParams params = {};
      params.access = EXTENT_ACCESS_RDONLY;
      params.numSectors = c.extentSectors;
      params.extentType = EXTENT_TYPE_PARALLELSSPARSE;
      GzaTest::LoggedLines().clear();
      Extent *extent = nullptr;
      // The name is given relative to the directory, while the extent's info and the log lines
      // carry the joined path.
      const RuveDodError err =
         ParallelsSparseExtentOpen(&params, "p.hdd", mDir.Path().c_str(), 0, c.fileOffset, &extent);
      if (c.opens) {
         ASSERT_EQ(RUVEDOD_SUCCESS, err) << c.what;
         ExtentInfo *info = nullptr;
         ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetInfo(extent, &info));
         EXPECT_EQ(path, info->fileName);
         EXPECT_EQ(189u, info->numSectors);
         EXPECT_EQ((uint32_t)EXTENT_TYPE_PARALLELSSPARSE, info->extentType);
         ExtentFreeInfo(info);
         EXPECT_EQ(189u, extent->params.numSectors) << "a length of 0 takes the header's";
         ExtentSizeInfo size = {};
         ASSERT_EQ(RUVEDOD_SUCCESS, extent->ops->GetSizeInfo(extent, &size));
         // The table of the opening case with blocks of 63 has one zero entry, which takes no
         // space: 2 x 63 x 512 = 64512 bytes. The case with blocks of 32 counts six whole blocks,
         // 98304 bytes, more than the 189 sectors of the disk, because the last block is only
         // partly used.
         const uint64_t allocated = c.table.size() - (c.blockSize == 63 ? 1 : 0);
         EXPECT_EQ(allocated * c.blockSize * 512, size.bytes[0]) << c.what;
         EXPECT_EQ(RUVEDOD_SUCCESS, extent->ops->Close(extent));
         continue;
      }
      EXPECT_EQ(RUVEDOD_INVALIDDISK, RuveDod_ErrorCode(err)) << c.what;
      EXPECT_EQ(nullptr, extent);
      // The cases that fail on the table also log the more exact cause, even where the table is
      // too short and no entry points past the end.
      if (strcmp(c.reason, "ParallelsSparseCacheBlockTable Failed.") == 0) {
         EXPECT_TRUE(std::find(GzaTest::LoggedLines().begin(), GzaTest::LoggedLines().end(),
                               "RUVEDOD-PARALLELSSPARSE: blockTable pointing beyond EOF \n") !=
                     GzaTest::LoggedLines().end())
            << c.what;
      }
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-PARALLELSSPARSE: \"" + path +
                                                     "\" : failed to open (")
                       .size())
         << c.what;
      ASSERT_FALSE(GzaTest::LoggedLines().empty()) << c.what;
      // The reason has to be in the last line logged, the one that closes the failed open.
      EXPECT_NE(std::string::npos, GzaTest::LoggedLines().back().find(c.reason)) << c.what;
   }
}

} // namespace
