/*
 * The change tracker over files: names, the header's bytes, the open rules and damaged files,
 * stamping across flushes and resizes, reblocking, clones, renames, crashes and a full disk.
 */
#include "ruvedod/tracking/changeTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "platform/platformSyscall.h"
#include "ruvedod/tracking/changeBitmap.h"
#include "ruvedod/tracking/changeTrackerInt.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"
#include "support/ctkFile.h"
#include "support/objLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::CtkFile;
using RuveDodTest::CtkPython;
using RuveDodTest::DumpField;
using RuveDodTest::ReadCtk;

// 2^21 sectors of 512 bytes. At 128 sectors a block this makes 16384 blocks, and with 4 bytes an
// entry behind a 512-byte header the file is 512 + 65536 = 66048 bytes, the size several tests
// expect.
const uint64_t kGiB = 2097152;  /* sectors */

// Matches a whole recorded line, so the argument must carry the exact prefix and the trailing
// newline.
bool Logged(const std::string &line) {
   const std::vector<std::string> &lines = GzaTest::LoggedLines();
   return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Binary mode keeps the bytes exact for comparing files. A file that can't be opened yields an
// empty string, not a failure.
std::string Slurp(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), {});
}

// Recording starts after the base fixture is up and stops before it goes down, so a test sees the
// log lines of its own body.
class ChangeTrackerTest : public ObjLibFixture {
protected:
   void SetUp() override {
      ObjLibFixture::SetUp();
      GzaTest::StartLogRecording();
   }
   void TearDown() override {
      GzaTest::StopLogRecording();
      ObjLibFixture::TearDown();
   }
   // Opens the fixture's own pair of names. A failure is recorded without ending the test and
   // normally shows up as a null result, which is why callers assert on the pointer before using
   // it.
   ChangeTracker *Resume(uint64_t capacity, uint32_t flags = 0) {
      ChangeTracker *t = nullptr;
      EXPECT_EQ(CTK_OK, ChangeTracker_Resume(ctk.c_str(), disk.c_str(), flags, capacity, &t));
      return t;
   }
   /* A clean 1 GiB file from the Python writer, with its reserved bytes all `fill`. */
   void WriteFixture(uint64_t capacity = kGiB, uint32_t blockSize = 128,
                     uint32_t numBlocks = 16384, uint32_t flags = 1, uint32_t mapClass = 0,
                     int fill = 0) {
      // The block count is passed through as given, not derived from capacity and block size. A
      // caller that changes one must change the others too, unless it wants a header that
      // contradicts itself.
      CtkPython("write '" + ctk + "' " + std::to_string(capacity) + " " +
                std::to_string(blockSize) + " " + std::to_string(numBlocks) + " 3 2 " +
                std::to_string(flags) + " " + std::to_string(mapClass) + " " +
                std::to_string(fill));
   }
   // Must stay declared before the two paths: their initialisers call it, and members are built in
   // declaration order.
   GzaTest::ScratchDir dir{"ruvedod-ctk"};
   std::string disk = dir.File("disk.img");
   std::string ctk = dir.File("disk-ctk.img");
};

TEST(ChangeTrackerNameTest, NamesFollowTheDiskFile)
{
   // The suffix goes in front of the last extension of the last path component. The dot in
   // "a.b/disk" belongs to the directory, so the name counts as having no extension, while
   // "d/disk.x.img" splits at its second dot.
   const struct {
      const char *path, *suffix, *expected;
   } cases[] = {
      {"/disks/disk.img", "ctk", "/disks/disk-ctk.img"},
      {"disk.img", "ctk", "disk-ctk.img"},
      {"/disks/disk", "ctk", "/disks/disk-ctk"},
      {"disk", "ctk", "disk-ctk"},
      {"/disk.img", "ctk", "/disk-ctk.img"},
      {"a.b/disk", "ctk", "a.b/disk-ctk"},
      {"d/disk.x.img", "ctk", "d/disk.x-ctk.img"},
      {"/disks/disk-ctk.img", "mirror", "/disks/disk-ctk-mirror.img"},
   };
   for (const auto &c : cases) {
      char *name = ChangeTrackerMakeFileName(c.path, c.suffix);
      EXPECT_STREQ(c.expected, name) << c.path;
      // The caller owns the returned name and frees it with Mem_Free.
      Mem_Free(name);
   }
   char *name = ChangeTracker_FileName("/disks/disk.img");
   EXPECT_STREQ("/disks/disk-ctk.img", name);
   Mem_Free(name);
}

TEST(ChangeTrackerNameTest, ErrorTextsAndTheirCarrier)
{
   // Code 27 is the last one here with a text of its own; 28 and everything tried above it fall
   // back to the same message.
   const struct {
      uint32_t code;
      const char *message;
   } cases[] = {
      {0, "@&!*@*@(msg.changetracker.OK)Change tracking encountered no errors"},
      {11, "@&!*@*@(msg.changetracker.INVALIDRANGE)Invalid change tracking range "},
      {14, "@&!*@*@(msg.changetracker.NEEDREINIT)Change tracking invalid or disk in use"},
      {19, "@&!*@*@(msg.changetracker.NOFILTER)Hyxi tracking filter not available"},
      {27, "@&!*@*@(msg.changetracker.DESTROYMIRROR)Could not destroy mirror of change "
           "tracking file"},
      {28, "@&!*@*@(msg.changetracker.INVALID)Invalid change tracker error code"},
      {29, "@&!*@*@(msg.changetracker.INVALID)Invalid change tracker error code"},
      {0xFFFFFF, "@&!*@*@(msg.changetracker.INVALID)Invalid change tracker error code"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(c.message, ChangeTracker_ErrorMessage(c.code)) << c.code;
      // The plain text is the message without its "@&!*@*@(id)" prefix. Skipping past the first
      // ')' finds it because the ids contain no parenthesis.
      EXPECT_STREQ(strchr(c.message, ')') + 1, ChangeTracker_ErrorText(c.code)) << c.code;
   }
   // A tracker code wrapped in a library error keeps its own text, while the library's error code
   // is the general RUVEDOD_CHANGETRACK.
   EXPECT_STREQ("Nonmatching disk size",
                RuveDod_Err2String(RuveDod_MakeErrorFromChangeTracker(CTK_INVALIDSIZE)));
   EXPECT_EQ(RUVEDOD_CHANGETRACK,
             RuveDod_ErrorCode(RuveDod_MakeErrorFromChangeTracker(CTK_NEEDREINIT)));
}

TEST_F(ChangeTrackerTest, CreationStampingAndTheHeaderBytes)
{
   // Proves that the open below creates the file and does not pick up an existing one.
   ASSERT_FALSE(std::filesystem::exists(ctk));
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   std::string dump = CtkPython("dump '" + ctk + "'");
   EXPECT_EQ("66048", DumpField(dump, "size"));
   // The fields are little-endian: four bytes of magic, version 1 at offset 4, and the capacity as
   // 64 bits at offset 16, where 00 00 20 00 is 0x200000 = 2097152 sectors.
   EXPECT_EQ("a2 72 19 f6 01 00 00 00 00 00 00 00 00 02 00 00 00 00 20 00 00 00 00 00",
             DumpField(dump, "head"));
   EXPECT_EQ("128", DumpField(dump, "bs"));
   EXPECT_EQ("16384", DumpField(dump, "nb"));
   EXPECT_EQ("52", DumpField(dump, "uuid0"));
   EXPECT_EQ("0", DumpField(dump, "flags")) << "in use until the close";
   // The dump lists the non-zero entries as index:epoch, so an empty string means that no block
   // has been stamped yet.
   EXPECT_EQ("", DumpField(dump, "body"));
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Auto blocksize for size 2097152 is 128.\n"));

   /* Sectors 0-128: blocks 0 and 1. */
   EXPECT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 129));
   EXPECT_EQ(CTK_OK, ChangeTracker_Close(t));
   dump = CtkPython("dump '" + ctk + "'");
   const std::string last = DumpField(dump, "last");
   EXPECT_EQ("1", DumpField(dump, "flags"));
   // Both blocks of the one write carry the same epoch, the one the header names as its last.
   EXPECT_EQ("0:" + last + ",1:" + last, DumpField(dump, "body"));
   // Kept so that the second session can be compared with the state this close left behind.
   const CtkFile first = ReadCtk(ctk);

   t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   // Sector 643 lies in block 5, which covers sectors 640 to 767.
   EXPECT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 5 * 128 + 3, 1));
   EXPECT_EQ(CTK_OK, ChangeTracker_Close(t));
   const CtkFile second = ReadCtk(ctk);
   EXPECT_GT(second.Entry(5), second.Entry(0));
   EXPECT_GT(second.Entry(5), first.Epoch()) << "a write after the close is seen from it";
   // A clean file is continued and not re-created: the UUID stays the same and block 0 keeps its
   // old stamp.
   EXPECT_EQ(first.Uuid(), second.Uuid());
   EXPECT_EQ(second.Entry(0), first.Entry(0));
}

TEST_F(ChangeTrackerTest, UnknownFieldsAndFlagBitsSurviveRewrites)
{
   /* Reserved bytes 0xAB, flag bits 4-5 set, map class 7 (read as 2, never written). */
   WriteFixture(kGiB, 128, 16384, 0x31, 7, 0xAB);
   const std::string before = CtkPython("dump '" + ctk + "'");
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   std::string open = CtkPython("dump '" + ctk + "'");
   // 0x31 is 49, bits 0, 4 and 5. Clearing bit 0 for the time of use leaves 48, and the close sets
   // it again to give 49.
   EXPECT_EQ("48", DumpField(open, "flags")) << "only bit 0 is cleared while in use";
   EXPECT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 1));
   // Forces a flush in mid-session, so the unknown bytes have to survive this rewrite as well as
   // those of the open and the close.
   EXPECT_EQ(CTK_OK, ChangeTracker_Tick(t, true));
   EXPECT_EQ(CTK_OK, ChangeTracker_Close(t));
   const std::string after = CtkPython("dump '" + ctk + "'");
   EXPECT_EQ("49", DumpField(after, "flags"));
   EXPECT_EQ("7", DumpField(after, "class"));
   EXPECT_EQ(DumpField(before, "res"), DumpField(after, "res"));
   // The reserved bytes form two areas, 32 and 416 bytes long, and each must still be filled with
   // 0xAB.
   EXPECT_EQ("ab*32|ab*416", DumpField(after, "res"));
   /* The Python body holds i % 7; block 0 is stamped above the fixture's epoch 3. */
   const CtkFile f = ReadCtk(ctk);
   // Entries that were not written keep the writer's pattern: entry 1 stays 1 and entry 16383
   // stays 3, since 16383 = 7 * 2340 + 3. The last index shows that the body was kept to its end.
   EXPECT_GT(f.Entry(0), 3u);
   EXPECT_EQ(1u, f.Entry(1));
   EXPECT_EQ(16383u % 7, f.Entry(16383));
}

TEST_F(ChangeTrackerTest, BlockSizesMapClassesAndVersions)
{
   ChangeTracker *t = nullptr;
   // Null paths give a tracker that lives in memory alone. The fourth argument is the wanted block
   // size; 64 is below the minimum and is raised, not refused.
   ASSERT_EQ(CTK_OK, ChangeTrackerInitInternal(nullptr, nullptr, kGiB, 64, 0, &t));
   EXPECT_EQ(128u, t->blockSize);
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Rounding block size up to minimum of 128 sectors.\n"));
   /* Sectors 0-127 are block 0 alone; 127-128 are blocks 0 and 1. */
   EXPECT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 128));
   EXPECT_EQ(1u, t->epochs->count);
   // Block 0 is marked already, so this range raises the count by one and not by two.
   EXPECT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 127, 2));
   EXPECT_EQ(2u, t->epochs->count);
   ChangeTracker_Close(t);

   // 2^31 / 128 is 16777216 blocks, twice the 8388608 bits a change bitmap can hold, so an
   // explicit block size that is too small is refused rather than enlarged.
   EXPECT_EQ(CTK_MAPTOOBIG, ChangeTrackerInitInternal(nullptr, nullptr, 1ULL << 31, 128, 0, &t));

   /* Map class 0 at 2^31 sectors: 1024-sector blocks, 2,097,152 entries. */
   ASSERT_EQ(CTK_OK, ChangeTrackerInitInternal(ctk.c_str(), disk.c_str(), 1ULL << 31, 0, 0, &t));
   // Block size 0 asks for an automatic choice. The file then takes 512 + 4 * 2097152 = 8389120
   // bytes and still has version 1.
   EXPECT_EQ(1024u, t->blockSize);
   ChangeTracker_Close(t);
   EXPECT_EQ(8389120u, std::filesystem::file_size(ctk));
   EXPECT_EQ(1u, ReadCtk(ctk).U32(4));

   /* A clean file of the large class and another capacity, for a 2^32-sector disk. */
   WriteFixture(kGiB, 128, 16384, 1, 1);
   // The capacity differs from the file's, so the file is re-created, but its map class is carried
   // over. 2^32 / 512 gives 8388608 blocks, exactly as many as the bitmap has bits.
   t = Resume(1ULL << 32);
   ASSERT_NE(nullptr, t);
   ChangeTracker_Close(t);
   const CtkFile big = ReadCtk(ctk);
   EXPECT_EQ(512u, big.BlockSize());
   EXPECT_EQ(8388608u, big.NumBlocks());
   // The large map brings version 2 at offset 4, and the map class itself is stored at offset
   // 0x5C.
   EXPECT_EQ(2u, big.U32(4));
   EXPECT_EQ(1u, big.U32(0x5C));
   EXPECT_EQ(512u + 4u * 8388608u, big.bytes.size());
   EXPECT_TRUE(big.BodyIsZero());
}

TEST_F(ChangeTrackerTest, FilesItCannotVouchForAreRecreatedOrUnclean)
{
   // Each case damages one thing and leaves the rest consistent, so that one check has to catch
   // it. Block size 64 comes with 32768 blocks, which does cover 1 GiB, and the truncated body is
   // 66044 bytes long, a single entry short.
   struct Case {
      const char *what;
      uint64_t capacity;
      uint32_t blockSize, numBlocks, flags;
      uintmax_t truncateTo;  /* 0: the whole file */
      uint32_t magic;        /* 0: the right one */
   };
   const Case cases[] = {
      {"capacity mismatch", kGiB * 2, 128, 32768, 1, 0, 0},
      {"left in use", kGiB, 128, 16384, 0, 0, 0},
      {"in-use bit", kGiB, 128, 16384, 3, 0, 0},
      {"block size 0", kGiB, 0, 16384, 1, 0, 0},
      {"block size 64", kGiB, 64, 32768, 1, 0, 0},
      {"numBlocks off by one", kGiB, 128, 16385, 1, 0, 0},
      {"numBlocks beyond the bitmap", 128ULL * 8388609, 128, 8388609, 1, 4096, 0},
      {"truncated body", kGiB, 128, 16384, 1, 512 + 4 * 16383, 0},
      {"shorter than a header", kGiB, 128, 16384, 1, 100, 0},
      {"another magic", kGiB, 128, 16384, 1, 0, 0x12345678},
   };
   for (const Case &c : cases) {
      for (bool readOnly : {true, false}) {
         // Written anew for each mode, because a writable open replaces the damaged file.
         WriteFixture(c.capacity, c.blockSize, c.numBlocks, c.flags);
         if (c.truncateTo != 0) {
            std::filesystem::resize_file(ctk, c.truncateTo);
         }
         if (c.magic != 0) {
            // Opening with in and out together keeps the content, so just the first four bytes
            // change. The stream closes at the end of this block, before the tracker reads the
            // file.
            std::fstream f(ctk, std::ios::in | std::ios::out | std::ios::binary);
            f.write(reinterpret_cast<const char *>(&c.magic), 4);
         }
         // A temporary file left by an earlier run. Opens in both modes must remove it, even the
         // read-only one, which otherwise leaves the tracking file as it is.
         std::ofstream(ctk + "-tmp") << "leftover";
         const std::string before = Slurp(ctk);
         // Clears the lines of the previous pass, which could otherwise satisfy the checks below.
         GzaTest::LoggedLines().clear();
         ChangeTracker *t = Resume(kGiB, readOnly ? uint32_t{RUVEDOD_OPEN_RDONLY} : 0u);
         ASSERT_NE(nullptr, t) << c.what;
         EXPECT_FALSE(std::filesystem::exists(ctk + "-tmp")) << c.what;
         if (readOnly) {
            // The open itself succeeds on a damaged file; the unclean mark and the log line are
            // what tell the caller that queries will fail.
            EXPECT_TRUE(t->unclean) << c.what;
            EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking info is unclean. Queries will "
                               "fail.\n"))
               << c.what;
            ChangeTracker_Close(t);
            EXPECT_EQ(before, Slurp(ctk)) << c.what << ": a read-only open writes nothing";
            continue;
         }
         EXPECT_FALSE(t->unclean) << c.what;
         EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n"))
            << c.what;
         ChangeTracker_Close(t);
         const CtkFile f = ReadCtk(ctk);
         EXPECT_EQ(66048u, f.bytes.size()) << c.what;
         EXPECT_TRUE(f.BodyIsZero()) << c.what;
         // The 16 bytes from 0x2C up to 0x3C hold the change UUID. The shortest file in the table
         // is 100 bytes long, so this slice of the old content lies within it each time.
         EXPECT_NE(std::string(before.begin() + 0x2C, before.begin() + 0x3C), f.Uuid())
            << c.what << ": a new change UUID";
      }
   }

   /* An unknown version is refused either way. */
   WriteFixture();
   // Changes the low byte of the version from 1 to 3. The temporary stream is destroyed at the end
   // of the statement, which writes the byte out before the open below.
   std::fstream(ctk, std::ios::in | std::ios::out | std::ios::binary).seekp(4).put(3);
   ChangeTracker *t = nullptr;
   EXPECT_EQ(CTK_UNKNOWNVERSION,
             ChangeTracker_Resume(ctk.c_str(), disk.c_str(), 0, kGiB, &t));
   EXPECT_EQ(nullptr, t);
}

/*
 * What a backup relies on: every block holding a sector written after a point P (a header
 * epoch read after a close, a forced tick or a resize) is stamped above P's epoch. The random
 * walk mixes writes, ticks with and without writes before them, resizes and reopens.
 */
TEST_F(ChangeTrackerTest, EveryWriteAfterAPointIsReportedSinceIt)
{
   // A fixed seed makes the walk the same on each run, so a failure can be reproduced.
   std::mt19937_64 rng(35);
   uint64_t capacity = 1ULL << 24;
   ChangeTracker *t = Resume(capacity);
   ASSERT_NE(nullptr, t);
   // A moment a backup could have taken, with its header epoch and the sectors written since then.
   struct Point {
      uint32_t epoch;
      std::set<uint64_t> sectors;
   };
   std::vector<Point> points;
   // Checks all earlier points against the file and then adds a new one. It must run only when the
   // file is up to date: after a close, a forced tick or a resize. Sectors are kept rather than
   // block numbers, so the lookup divides by the current block size and still holds after a
   // reblock.
   auto takePoint = [&]() {
      const CtkFile f = ReadCtk(ctk);
      const uint64_t bs = f.BlockSize();
      for (const Point &p : points) {
         for (uint64_t s : p.sectors) {
            // Strictly greater matters: a stamp equal to the point's epoch would not count as a
            // change since that point.
            ASSERT_GT(f.Entry(s / bs), p.epoch) << "sector " << s << " since epoch " << p.epoch;
         }
      }
      points.push_back({f.Epoch(), {}});
   };
   auto write = [&]() {
      const uint64_t s = rng() % capacity;
      const uint64_t n = 1 + rng() % 300;
      // Cuts a range at the end of the disk: 10 sectors before the end, a length of 300 becomes
      // 10.
      const uint64_t count = s + n > capacity ? capacity - s : n;
      ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, s, count));
      // Every point taken so far precedes this write, so each of them must report it. The first
      // and last sector stand for the range.
      for (Point &p : points) {
         p.sectors.insert(s);
         p.sectors.insert(s + count - 1);
      }
   };
   write();
   ChangeTracker_Close(t);
   t = nullptr;
   takePoint();
   for (int step = 0; step < 60; step++) {
      if (t == nullptr) {
         t = Resume(capacity);
         ASSERT_NE(nullptr, t);
      }
      // Two of six draws write, one ticks, one resizes and two close. After a close the pointer is
      // null, and the next step reopens the file with the current capacity.
      switch (rng() % 6) {
      case 0:
      case 1:
         write();
         break;
      case 2:
         ASSERT_EQ(CTK_OK, ChangeTracker_Tick(t, true));
         takePoint();
         break;
      case 3:
         // Doubles from 2^24 up to 2^31 sectors and then grows by 12345 at a time, which also
         // gives capacities that are not a multiple of the block size.
         capacity = capacity < (1ULL << 31) ? capacity * 2 : capacity + 12345;
         ASSERT_EQ(CTK_OK, ChangeTracker_Resize(t, capacity));
         takePoint();
         break;
      default:
         ChangeTracker_Close(t);
         t = nullptr;
         takePoint();
         break;
      }
   }
   /* The regression itself: a forced tick with nothing written, then a write and a close. */
   if (t == nullptr) {
      t = Resume(capacity);
   }
   // With no write pending, the tick must still leave an epoch that later stamps exceed. If the
   // write below got the same epoch as this point, the last check would fail.
   ASSERT_EQ(CTK_OK, ChangeTracker_Tick(t, true));
   takePoint();
   write();
   ChangeTracker_Close(t);
   takePoint();
   EXPECT_GT(ReadCtk(ctk).BlockSize(), 128u) << "the walk grew the disk past a reblock";
}

TEST_F(ChangeTrackerTest, ATrackerWithoutADiskFollowsItsResize)
{
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   ChangeTracker_Close(t);
   const uint32_t p = ReadCtk(ctk).Epoch();
   // No disk file is created here, so the new capacity comes from the resize call alone.
   t = Resume(kGiB);
   ASSERT_EQ(CTK_OK, ChangeTracker_Resize(t, 2 * kGiB));
   const uint32_t afterResize = ReadCtk(ctk).Epoch();
   // The last sector of the grown disk, 4194303, falls into block 32767, which did not exist
   // before the resize.
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 2 * kGiB - 1, 1));
   ChangeTracker_Close(t);
   const CtkFile f = ReadCtk(ctk);
   EXPECT_EQ(32768u, f.NumBlocks());
   EXPECT_GT(f.Entry(32767), afterResize);
   EXPECT_GT(f.Entry(32767), p);

   /* A tracker in memory only reblocks its bitmaps with the block size. */
   ASSERT_EQ(CTK_OK, ChangeTrackerInitInternal(nullptr, nullptr, kGiB, 0, 0, &t));
   // Sector 2097151 is in block 16383 at 128 sectors a block and in block 2047 at 1024. One marked
   // block must remain one after the resize.
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, kGiB - 1, 1));
   ASSERT_EQ(CTK_OK, ChangeTracker_Resize(t, 1ULL << 31));
   EXPECT_EQ(1024u, t->blockSize);
   EXPECT_EQ(1u, t->epochs->count);
   ChangeTracker_Close(t);
}

TEST_F(ChangeTrackerTest, ReblockTakesTheLargestEntryOfEachGroup)
{
   ChangeTracker *t = nullptr;
   ASSERT_EQ(CTK_OK, ChangeTrackerInitInternal(ctk.c_str(), disk.c_str(), 512, 128, 0, &t));
   // 512 sectors at 128 a block make four entries. Doubling the block size merges them in pairs:
   // max(3, 0) = 3 and max(7, 7) = 7. Taking the larger stamp keeps a change from being lost when
   // its neighbour is older.
   const uint32_t entries[4] = {3, 0, 7, 7};
   ASSERT_EQ(CTK_OK, ChangeTrackerWrite(t, entries, sizeof entries, 512));
   ASSERT_EQ(CTK_OK, ChangeTrackerReblock(t, 256));
   // Filled with 9 so that the zeros expected in the last two places must come from the file.
   uint32_t after[4] = {9, 9, 9, 9};
   ASSERT_EQ(CTK_OK, ChangeTrackerRead(t, after, sizeof after, 512));
   EXPECT_EQ((std::vector<uint32_t>{3, 7, 0, 0}), std::vector<uint32_t>(after, after + 4));
   ChangeTracker_Unlink(t, nullptr);

   std::mt19937 rng(7);
   for (uint32_t k : {8u, 16u, 64u}) {
      std::vector<uint32_t> in(k * 1000);
      for (uint32_t &v : in) {
         v = rng();  /* above 2^31 too: the maximum is unsigned */
      }
      std::vector<uint32_t> vec(1000), scalar(1000);
      // The last argument selects the vector path or the scalar one. Both get the same 1000 groups
      // of k entries and must agree.
      ChangeTrackerMaxGroups(in.data(), vec.data(), 1000, k, true);
      ChangeTrackerMaxGroups(in.data(), scalar.data(), 1000, k, false);
      EXPECT_EQ(scalar, vec) << k;
      // Anchors the scalar result to the standard library, since two paths that agree could still
      // share a mistake.
      EXPECT_EQ(*std::max_element(in.begin(), in.begin() + k), scalar[0]);
   }
}

TEST_F(ChangeTrackerTest, ClonesRenamesAndUnlinks)
{
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 1000, 10));
   const std::string destDisk = dir.File("clone.img");
   const std::string destCtk = dir.File("clone-ctk.img");
   // Something already at the destination must be replaced, and the replacement logged, instead of
   // failing the clone.
   std::ofstream(destCtk) << "leftover";
   ChangeTracker *copy = nullptr;
   ASSERT_EQ(CTK_OK, ChangeTracker_Clone(t, destDisk.c_str(), &copy));
   // Compared while both trackers are open, because a close rewrites the header of its file.
   EXPECT_EQ(Slurp(ctk), Slurp(destCtk)) << "a byte-equal copy of the flushed file";
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : ChangeTrackerCloneFD: clobbering leftover CTK file " +
                      destCtk + "\n"));
   ChangeTracker_Close(copy);
   ChangeTracker_Close(t);

   /* A mirror of the source is moved into place instead. */
   const std::string mirror = dir.File("disk-ctk-mirror.img");
   // The name follows the "mirror" suffix rule for the tracking file. With it present, the first
   // clone uses up the mirror; the second finds none and copies the source.
   std::filesystem::copy_file(ctk, mirror);
   const std::string other = dir.File("other.img");
   ASSERT_EQ(CTK_OK, ChangeTracker_CloneFile(ctk.c_str(), kGiB, 0, other.c_str(), &copy));
   EXPECT_FALSE(std::filesystem::exists(mirror));
   EXPECT_TRUE(std::filesystem::exists(dir.File("other-ctk.img")));
   ChangeTracker_Close(copy);
   ASSERT_EQ(CTK_OK, ChangeTracker_CloneFile(ctk.c_str(), kGiB, 0, other.c_str(), &copy));
   // The first 512 bytes are left out: the copy is open and marked in use, while the source is
   // closed and clean. The bodies must be equal.
   EXPECT_EQ(Slurp(ctk).substr(512), Slurp(dir.File("other-ctk.img")).substr(512));
   ChangeTracker_Close(copy);
   EXPECT_EQ(CTK_INVALID, ChangeTracker_CloneFile(nullptr, kGiB, 0, other.c_str(), &copy));
   EXPECT_EQ(CTK_INVALID, ChangeTracker_CloneFile(dir.File("none-ctk.img").c_str(), kGiB, 0,
                                                  dir.File("third.img").c_str(), &copy));
   // A source that doesn't exist must not leave a new tracking file behind.
   EXPECT_FALSE(std::filesystem::exists(dir.File("third-ctk.img")));

   /* A rename moves the open file; the tracker keeps writing to it. */
   t = Resume(kGiB);
   const std::string renamed = dir.File("renamed.img");
   // Takes the new disk name and derives renamed-ctk.img from it, as creation does.
   ASSERT_EQ(CTK_OK, ChangeTracker_Rename(t, renamed.c_str()));
   EXPECT_FALSE(std::filesystem::exists(ctk));
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 1));
   ChangeTracker_Close(t);
   EXPECT_TRUE(ReadCtk(dir.File("renamed-ctk.img")).Clean());

   // Without a tracker, the second argument names the tracking file itself, not the disk.
   EXPECT_EQ(CTK_OK, ChangeTracker_Unlink(nullptr, dir.File("renamed-ctk.img").c_str()));
   EXPECT_FALSE(std::filesystem::exists(dir.File("renamed-ctk.img")));
}

/* The order of a close's writes: body, flush, clean header, flush. */
TEST_F(ChangeTrackerTest, CloseWritesTheBodyBeforeTheCleanHeader)
{
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 1));
   // Read before the close, which ends the tracker's life. The descriptor number then picks this
   // file's calls out of the log.
   const std::string fd = std::to_string(t->fd.handle);
   Platform_SyscallLogStart();
   ChangeTracker_Close(t);
   Platform_SyscallLogStop();
   std::vector<std::string> calls;
   for (const std::string &c : Platform_SyscallLog()) {
      // The space after the number keeps descriptor 5 from matching 51. Calls on other files and
      // of other kinds are dropped.
      if (c.rfind("pwritev " + fd + " ", 0) == 0 || c == "fsync " + fd) {
         calls.push_back(c);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"pwritev " + fd + " 1v@512", "fsync " + fd,
                                       "pwritev " + fd + " 1v@0", "fsync " + fd}),
             calls);
}

typedef PlatformPwritevFn PwritevFn;

// Refuses writes from offset 512 on, where the body starts, and lets header writes through. A
// clean header could therefore still be written, and the test shows that it is not.
ssize_t FailBodyWrite(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   if (offset >= 512) {
      errno = ENOSPC;
      return -1;
   }
   return Platform_SyscallStandard<PwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

TEST_F(ChangeTrackerTest, AFullDiskAtCloseLeavesTheFileUnclean)
{
   ChangeTracker *t = Resume(kGiB);
   ASSERT_NE(nullptr, t);
   ASSERT_EQ(CTK_OK, ChangeTracker_SetChanged(t, 0, 1));
   ASSERT_TRUE(Platform_SyscallReplace("pwritev", FailBodyWrite));
   // The close reports success all the same; the failure shows in the log and in the header that
   // stays in use.
   EXPECT_EQ(CTK_OK, ChangeTracker_Close(t));
   Platform_SyscallRestore("pwritev");
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Could not flush change tracking info into file \"" + ctk +
                      "\".\n"));
   const CtkFile f = ReadCtk(ctk);
   EXPECT_FALSE(f.Clean());
   GzaTest::LoggedLines().clear();
   t = Resume(kGiB);
   EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n"));
   // If the reopen failed, the UUID is compared with itself, so the check fails instead of reading
   // through a missing tracker.
   EXPECT_NE(f.Uuid(), t != nullptr ? ReadCtk(ctk).Uuid() : f.Uuid());
   ChangeTracker_Close(t);
}

// Dies before the body write is made. SIGKILL can't be caught, so no cleanup code gets to run.
ssize_t KillOnBodyWrite(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   if (offset >= 512) {
      raise(SIGKILL);
   }
   return Platform_SyscallStandard<PwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

TEST_F(ChangeTrackerTest, AKilledWriterLeavesAFileThatIsNeverTrusted)
{
   enum Moment { kBeforeFlush, kAfterForcedFlush, kDuringBodyWrite };
   for (Moment moment : {kBeforeFlush, kAfterForcedFlush, kDuringBodyWrite}) {
      // Each moment starts with a newly created file, free of what the previous round left.
      std::filesystem::remove(ctk);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         ChangeTracker *t = nullptr;
         // The child calls the library directly and leaves through _exit, since a test failure
         // recorded in its copy of the process would not reach the parent.
         if (ChangeTracker_Resume(ctk.c_str(), disk.c_str(), 0, kGiB, &t) != CTK_OK) {
            _exit(2);
         }
         ChangeTracker_SetChanged(t, 0, 1000);
         if (moment == kAfterForcedFlush) {
            ChangeTracker_Tick(t, true);
            // This write comes after the flush, so it is pending in memory when the process dies.
            // The file on disk must not pass for complete.
            ChangeTracker_SetChanged(t, 5000, 10);
         }
         if (moment == kDuringBodyWrite) {
            Platform_SyscallReplace("pwritev", KillOnBodyWrite);
            ChangeTracker_Tick(t, true);
         }
         raise(SIGKILL);
         _exit(3);
      }
      int status = 0;
      ASSERT_EQ(child, waitpid(child, &status, 0));
      // Tells the intended kill from exit code 2, a failed open, and 3, a kill that did not take
      // effect.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << moment;
      const CtkFile crashed = ReadCtk(ctk);
      EXPECT_FALSE(crashed.Clean()) << moment;

      GzaTest::LoggedLines().clear();
      // The read-only open comes first because the writable one below re-creates the file and
      // removes the evidence.
      ChangeTracker *t = Resume(kGiB, RUVEDOD_OPEN_RDONLY);
      EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking info is unclean. Queries will fail.\n"))
         << moment;
      ChangeTracker_Close(t);

      GzaTest::LoggedLines().clear();
      t = Resume(kGiB);
      EXPECT_TRUE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n")) << moment;
      ChangeTracker_Close(t);
      const CtkFile f = ReadCtk(ctk);
      EXPECT_NE(crashed.Uuid(), f.Uuid()) << moment;
      EXPECT_TRUE(f.BodyIsZero()) << moment;
   }
}

/*
 * A kill after the k-th call that changes a file: each wrapper makes the call, counts it and,
 * at the chosen count, kills the process. The count alone (kill at 0) measures a run.
 */
int gChangeCalls = 0;
int gKillAtChange = 0;

void CountChange() {
   // The count is raised before the comparison, so the first call is number 1 and a kill count of
   // 0 never matches.
   if (++gChangeCalls == gKillAtChange) {
      raise(SIGKILL);
   }
}

template <typename Fn, typename... A>
auto Counted(const char *name, A... args) {
   // The real call is finished before it is counted, so a kill at k leaves exactly the first k
   // calls done.
   const auto result = Platform_SyscallStandard<Fn>(name)(args...);
   CountChange();
   return result;
}

// Opens are counted whatever their flags. One that changes nothing merely adds another kill point.
int CountedOpen(const char *path, int flags, mode_t mode) {
   return Counted<PlatformOpenFn>("open", path, flags, mode);
}
ssize_t CountedPwrite(int fd, const void *buf, size_t count, off_t offset) {
   return Counted<PlatformPwriteFn>("pwrite", fd, buf, count, offset);
}
ssize_t CountedPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   return Counted<PwritevFn>("pwritev", fd, iov, iovcnt, offset);
}
int CountedFsync(int fd) {
   return Counted<PlatformFsyncFn>("fsync", fd);
}
int CountedFtruncate(int fd, off_t length) {
   return Counted<PlatformFtruncateFn>("ftruncate", fd, length);
}
int CountedRename(const char *from, const char *to) {
   return Counted<PlatformRenameFn>("rename", from, to);
}
int CountedUnlink(const char *path) {
   return Counted<PlatformUnlinkFn>("unlink", path);
}

// Resets the count before the wrappers go in. After a fork the counters and replacements belong to
// the child alone, so the parent keeps its plain calls.
void CountChanges(int killAt) {
   gChangeCalls = 0;
   gKillAtChange = killAt;
   Platform_SyscallReplace("open", CountedOpen);
   Platform_SyscallReplace("pwrite", CountedPwrite);
   Platform_SyscallReplace("pwritev", CountedPwritev);
   Platform_SyscallReplace("fsync", CountedFsync);
   Platform_SyscallReplace("ftruncate", CountedFtruncate);
   Platform_SyscallReplace("rename", CountedRename);
   Platform_SyscallReplace("unlink", CountedUnlink);
}

/* The repair of a file that a killed writer left: a writable open that re-creates it and the
 * close that marks it clean. */
void Repair(const std::string &ctk, const std::string &disk) {
   ChangeTracker *t = nullptr;
   if (ChangeTracker_Resume(ctk.c_str(), disk.c_str(), 0, kGiB, &t) == CTK_OK) {
      ChangeTracker_SetChanged(t, 64, 8);
      ChangeTracker_Close(t);
   }
}

TEST_F(ChangeTrackerTest, ARepairKilledAtAnyStepLeavesARepairableFile)
{
   const pid_t writer = fork();
   ASSERT_GE(writer, 0);
   if (writer == 0) {
      ChangeTracker *t = nullptr;
      if (ChangeTracker_Resume(ctk.c_str(), disk.c_str(), 0, kGiB, &t) == CTK_OK) {
         ChangeTracker_SetChanged(t, 0, 1000);
         // Puts stamps on disk before the kill, so the crashed file has a body that the repair
         // must discard.
         ChangeTracker_Tick(t, true);
      }
      raise(SIGKILL);
      _exit(3);
   }
   int status = 0;
   ASSERT_EQ(writer, waitpid(writer, &status, 0));
   const std::string crashed = Slurp(ctk);
   ASSERT_FALSE(ReadCtk(ctk).Clean());

   /* How many changing calls a whole repair makes. */
   CountChanges(0);
   Repair(ctk, disk);
   Platform_SyscallRestoreAll();
   const int steps = gChangeCalls;
   // Guards against wrappers that saw next to nothing, which would leave the loop below with
   // hardly any kill points.
   ASSERT_GT(steps, 3);

   // The last round kills after the final call, when the repair is complete on disk but its
   // process has not yet exited.
   for (int k = 1; k <= steps; k++) {
      SCOPED_TRACE("killed after changing call " + std::to_string(k));
      // Brings back the same crashed bytes for each round. The temporary stream closes at the end
      // of the statement, before the fork.
      std::ofstream(ctk, std::ios::binary | std::ios::trunc) << crashed;
      const pid_t repair = fork();
      ASSERT_GE(repair, 0);
      if (repair == 0) {
         CountChanges(k);
         Repair(ctk, disk);
         // Reached only if the repair made fewer calls than the counted run; the signal check in
         // the parent then fails.
         _exit(0);
      }
      ASSERT_EQ(repair, waitpid(repair, &status, 0));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

      /* A read-only look changes nothing; the next repair succeeds and its file is trusted. */
      ChangeTracker *t = nullptr;
      ASSERT_EQ(CTK_OK, ChangeTracker_Resume(ctk.c_str(), disk.c_str(), RUVEDOD_OPEN_RDONLY,
                                             kGiB, &t));
      ChangeTracker_Close(t);
      // Runs without the wrappers on whatever the killed repair left and must end with a clean
      // file.
      Repair(ctk, disk);
      ASSERT_TRUE(ReadCtk(ctk).Clean());
      // The repair logs the reinitializing line itself. Clearing it here means that the check
      // below judges the last open alone.
      GzaTest::LoggedLines().clear();
      t = Resume(kGiB);
      ASSERT_NE(nullptr, t);
      EXPECT_FALSE(Logged("RUVEDOD-CTK   : Change tracking invalid; reinitializing.\n"));
      ChangeTracker_Close(t);
   }
}

} // namespace
