/*
 * Defragment, shrink and grain invalidation of hosted sparse extents, through the slots of the
 * "sparse" table: what each leaves in the file (grain order, table entries, file length), that
 * every grain kept reads as before, the space and rename failures of the copy, the refusals,
 * and a process killed at every write of an in-place shrink and of an invalidation.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitvector.h"
#include "platform/platformSyscall.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "support/sparseDisk.h"
#include "support/sparseLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::SparseDisk;

// Counted in 512-byte sectors, like the positions given to Read and Write and the values in the
// table entries, so grain g starts at virtual sector g * 8. File lengths and logged offsets are in
// bytes and need the extra factor of 512.
constexpr uint64_t kGrain = 8;
constexpr uint64_t kCapacity = 8192; /* two tables of 512 entries */
constexpr uint64_t kGrainBytes = kGrain * 512;

/* Grain g's contents: its number in every byte, so that a grain read elsewhere shows. */
std::vector<uint8_t> Content(uint64_t g)
{
   // The + 1 keeps grain 0 apart from a zero grain. The byte wraps at 256, so grain 600 holds 601
   // - 512 = 89. Grains used together must differ modulo 256, and numbers such as 255 or 511 would
   // give all zeros and count as empty.
   return std::vector<uint8_t>(kGrainBytes, uint8_t(g + 1));
}

std::vector<uint8_t> Zeros()
{
   return std::vector<uint8_t>(kGrainBytes, 0);
}

// What a completion leaves behind. The error starts as RUVEDOD_ASYNC and the count as 0, so a
// completion that has not run cannot pass for a success.
struct Done {
   int calls = 0;
   RuveDodError error = RUVEDOD_ASYNC;
};

void Record(void *data, RuveDodError error)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->error = error;
}

/* The table entry of every grain, by grain number. */
void CollectEntry(SparseExtent *, uint32_t k, uint32_t i, const uint32_t *entries, void *data)
{
   (*static_cast<std::map<uint64_t, uint32_t> *>(data))[uint64_t{k} * 512 + i] = entries[i];
}

// Walks the tables through CollectEntry, which keys entry i of table k as k * 512 + i, so entry 88
// of table 1 is grain 600. The tests look grains up with at(), which throws for a grain whose
// table was not walked, where operator[] would quietly supply a 0.
std::map<uint64_t, uint32_t> Entries(Extent *extent)
{
   std::map<uint64_t, uint32_t> entries;
   EXPECT_EQ(RUVEDOD_SUCCESS,
             SparseExtentWalkGTEs(SparseExtentOf(extent), false, 0, 0, CollectEntry, &entries));
   return entries;
}

/* The byte offsets of the reads the call log holds since it was started. */
std::vector<uint64_t> ReadOffsets()
{
   std::vector<uint64_t> offsets;
   for (const std::string &line : Platform_SyscallLog()) {
      // The space after each name matters: a bare "pread" would also match the preadv lines. The
      // offset is the number behind the '@', and stoull stops at the first character that is not a
      // digit.
      if (line.rfind("pread ", 0) == 0 || line.rfind("preadv ", 0) == 0) {
         offsets.push_back(std::stoull(line.substr(line.find('@') + 1)));
      }
   }
   return offsets;
}

bool CancelAfterThree(void *data, uint64_t, uint64_t)
{
   // The counter behind data goes 1, 2, 3, and the answers are true, true, false, so the third
   // report is the one that asks for the cancel. The counter belongs to the caller and must start
   // at 0 for each run.
   return ++*static_cast<int *>(data) < 3;
}

class SparseShrinkTest : public SparseLibTest {
protected:
   void TearDown() override
   {
      // A failed ASSERT leaves a test before its own stop and restore calls. Undoing both here
      // keeps a replaced system call or a running log from reaching the base class's teardown or
      // the next test.
      Platform_SyscallLogStop();
      Platform_SyscallRestoreAll();
      SparseLibTest::TearDown();
   }

   /* A new extent; grains[j] goes to grain order[j] (zeros where it is empty). */
   std::string Make(const std::string &name, const std::vector<uint64_t> &order,
                    const std::set<uint64_t> &zero = {}, uint32_t compress = 0,
                    bool stream = false)
   {
      const std::string path = mDir.File(name);
      // The tests with a table of cases use one name again and again, so the file of the case
      // before has to go first.
      std::filesystem::remove(path);
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(path, kCapacity, kGrain, compress, stream));
      SparseDisk disk;
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      for (uint64_t g : order) {
         // A grain gets its place in the file at its first write, behind those already there, so
         // the order of these writes is the file order. Zeros written here take up a grain too,
         // which is what gives the shrink something to drop.
         EXPECT_EQ(RUVEDOD_SUCCESS,
                   disk.Write(g * kGrain, zero.count(g) != 0 ? Zeros() : Content(g)));
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
      return path;
   }

   /* Every grain of `order` reads as written, except the ones in `gone`, which read zeros. */
   static void ExpectContent(SparseDisk &disk, const std::vector<uint64_t> &order,
                             const std::set<uint64_t> &zero, const std::set<uint64_t> &gone = {})
   {
      for (uint64_t g : order) {
         std::vector<uint8_t> got;
         // ASSERT ends only this helper, not the test that called it, so the caller goes on to its
         // next check after a failed read.
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(g * kGrain, got, kGrain));
         const bool empty = zero.count(g) != 0 || gone.count(g) != 0;
         // Comparing inside EXPECT_TRUE makes a failure name the grain instead of printing two
         // 4096-byte vectors.
         EXPECT_TRUE(got == (empty ? Zeros() : Content(g))) << "grain " << g;
      }
   }

   /* Runs one asynchronous slot; the completion's result, after checking its bytes. */
   template <typename Call>
   static RuveDodError RunSlot(Call call)
   {
      // Both objects live in this frame and the slot gets pointers to them, so the completion must
      // have run before the function returns. The check for exactly one call below holds the slots
      // to that.
      Done done;
      RuveDodIOCompletion completion = {kCapacity * 512, RUVEDOD_SUCCESS, Record, &done, 0, 0, 0};
      const RuveDodError answer = call(&completion);
      // Any other answer is a direct result, such as a refusal or an early failure, and is handed
      // on without looking at the completion.
      if (answer != RUVEDOD_ASYNC) {
         return answer;
      }
      EXPECT_EQ(1, done.calls);
      return done.error;
   }

   // The tests use mode 1 for the in-place shrink and modes 0 and 2 for the copying one; 3 is
   // refused. A nonzero hasParent marks a child, for which mode 1 falls back to the copy.
   static RuveDodError Shrink(SparseDisk &disk, uint8_t hasParent, uint32_t mode,
                              RuveDodProgressRecord *progress = nullptr,
                              const char *tmpDir = nullptr)
   {
      return RunSlot([&](RuveDodIOCompletion *c) {
         return disk.extent->ops->Shrink(disk.extent, c, progress, hasParent, mode, tmpDir);
      });
   }

   static RuveDodError Defragment(SparseDisk &disk, const char *tmpDir = nullptr)
   {
      return RunSlot([&](RuveDodIOCompletion *c) {
         return disk.extent->ops->Defragment(disk.extent, c, nullptr, tmpDir);
      });
   }

   /* The byte range of the primary tables. */
   static std::pair<uint64_t, uint64_t> TableArea(SparseDisk &disk)
   {
      // A half-open range from the first table to the end of the last one. It relies on the
      // primary tables lying in ascending order, as the directory entries are sectors and only the
      // first and last are looked at.
      const GrainMetadata *md = SparseExtentOf(disk.extent)->grainMD;
      return {uint64_t{md->gd[0]} * 512,
              uint64_t{md->gd[md->numGTs - 1]} * 512 + md->gtBytes};
   }

   uint64_t Overhead(SparseDisk &disk)
   {
      // The first sector of grain data. With the grains packed, the j-th in file order has the
      // table entry overhead + j * 8, and a file of n grains is (overhead + n * 8) * 512 bytes
      // long. Read it again after a copy, since the header is then that of the new file.
      return SparseExtentOf(disk.extent)->header->overhead;
   }

   // A member of the fixture, so every test gets its own directory and file names need to be
   // unique only within one test.
   GzaTest::ScratchDir mDir{"gza-sparse-shrink"};
};

TEST_F(SparseShrinkTest, DefragmentPutsGrainsInDiskOrder)
{
   // Grain 9 comes first in the file and grain 0 last: ten grains with nine steps between
   // neighbours, all of them backwards. Grain 4 is written as zeros to show that a defragment,
   // unlike a shrink, keeps it.
   const std::vector<uint64_t> order = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
   const std::string path = Make("frag.tvdk", order, {4});
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   uint32_t fragmented = 0, total = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.extent->ops->GetFragmentation(disk.extent, &fragmented, &total));
   EXPECT_EQ(9u, fragmented);
   // The same pointer is used again after the defragment, so the swap of files must happen inside
   // the open extent object. The table policy and start sector belong to that open extent and have
   // to survive the swap.
   SparseExtent *sparse = SparseExtentOf(disk.extent);
   const uint32_t policy = sparse->gtPolicy;
   const uint64_t first = sparse->head.params.startSector;

   Platform_SyscallLogStart();
   ASSERT_EQ(RUVEDOD_SUCCESS, Defragment(disk));
   Platform_SyscallLogStop();
   /* One rename over the old file, after the new one is synced, then the directory's sync. */
   const std::vector<std::string> calls = Platform_SyscallLog();
   const auto rename = std::find(calls.begin(), calls.end(),
                                 "rename " + path + ".tmp " + path);
   ASSERT_NE(calls.end(), rename);
   // The search stops at the rename, so getting the rename back means that no fsync came before
   // it. Without that sync a crash could leave the name pointing at a file whose data never
   // reached the disk.
   EXPECT_NE(rename, std::find_if(calls.begin(), rename, [](const std::string &c) {
                return c.rfind("fsync ", 0) == 0;
             }));
   // The search begins at the rename, because only a directory sync issued after it makes the new
   // name durable. The sync is in turn looked for behind this open.
   const auto dirOpen = std::find_if(rename, calls.end(), [&](const std::string &c) {
      return c.rfind("open " + mDir.Path() + " ", 0) == 0;
   });
   ASSERT_NE(calls.end(), dirOpen);
   EXPECT_NE(calls.end(), std::find_if(dirOpen, calls.end(), [](const std::string &c) {
                return c.rfind("fsync ", 0) == 0;
             }));
   // Unlinking a .tmp file is allowed. Any other unlink would open a moment in which neither the
   // old nor the new file has the name.
   EXPECT_EQ(calls.end(), std::find_if(calls.begin(), calls.end(), [](const std::string &c) {
                return c.rfind("unlink ", 0) == 0 && c.find(".tmp") == std::string::npos;
             })) << "the old file is replaced, never deleted first";
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.extent->ops->GetFragmentation(disk.extent, &fragmented, &total));
   EXPECT_EQ(0u, fragmented);
   EXPECT_EQ(10u, total);
   EXPECT_EQ(policy, sparse->gtPolicy);
   EXPECT_EQ(first, sparse->head.params.startSector);
   const std::map<uint64_t, uint32_t> entries = Entries(disk.extent);
   for (uint64_t g = 0; g < 10; g++) {
      // Grain g now sits in place g, and this includes the zero grain 4, which still has a real
      // entry of overhead + 32.
      EXPECT_EQ(Overhead(disk) + g * kGrain, entries.at(g)) << g;
   }
   ExpectContent(disk, order, {4});
   EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   /* The file at the path is the new one, whole. */
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(path));
}

// The source has a compressed stream layout. The copy must stay compressed but lose the embedded
// grain addresses, and its header must name the directory's real place instead of the marker for a
// directory at the end.
TEST_F(SparseShrinkTest, DefragmentOfStreamOptimisedGivesOrdinaryCompressedExtent)
{
   const std::vector<uint64_t> order = {0, 1, 2, 5};
   const std::string path = Make("stream.tvdk", order, {}, SPARSE_COMPRESSALGORITHM_DEFLATE, true);
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   ASSERT_EQ(RUVEDOD_SUCCESS, Defragment(disk));
   // Fetched after the defragment, so that the checks see the header of the copy and not that of
   // the source.
   const SparseExtentHeader *h = SparseExtentOf(disk.extent)->header;
   EXPECT_EQ(0u, h->flags & SPARSEFLAG_EMBEDDED_LBA);
   EXPECT_NE(0u, h->flags & SPARSEFLAG_COMPRESSED);
   /* The header is packed: its fields are copied before the checks bind references to them. */
   const uint16_t algorithm = h->compressionAlgorithm;
   const uint64_t gdOffset = h->gdOffset;
   EXPECT_EQ(SPARSE_COMPRESSALGORITHM_DEFLATE, algorithm);
   EXPECT_NE(SPARSE_GD_AT_END, gdOffset);
   ExpectContent(disk, order, {});
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

// Counts the questions ShortOfSpace has answered. Each case sets it back to 0 together with
// gRoomFrom, since both outlive a test.
std::atomic<int> gStatvfsCalls{0};
std::atomic<int> gRoomFrom{0};

/* The volume is full for the first gRoomFrom questions. */
int ShortOfSpace(const char *path, struct statvfs *st)
{
   // The real call fills in the whole structure first, so that only the free blocks are falsified.
   // With gRoomFrom at 1, question 0 is answered with no room and question 1 with the true figure.
   const int rc = Platform_SyscallStandard<PlatformStatvfsFn>("statvfs")(path, st);
   if (gStatvfsCalls++ < gRoomFrom) {
      st->f_bavail = 0;
   }
   return rc;
}

TEST_F(SparseShrinkTest, CopyUsesTheGivenDirectoryWhenTheVolumeIsFull)
{
   const std::string spare = mDir.File("spare");
   std::filesystem::create_directories(spare);
   // The first question is about the extent's own volume and the second about the given directory.
   // One full answer sends the copy to the spare directory, or fails if none was given; two full
   // answers leave no place; with none, the spare directory is not touched.
   const struct Case {
      int fullAnswers;
      const char *tmpDir;
      RuveDodError result;
      bool inSpare;
   } cases[] = {
      {1, spare.c_str(), RUVEDOD_SUCCESS, true},
      {1, nullptr, RUVEDOD_NOSPACE, false},
      {2, spare.c_str(), RUVEDOD_NOSPACE, false},
      {0, spare.c_str(), RUVEDOD_SUCCESS, false},
   };
   const std::vector<uint64_t> order = {3, 1};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.fullAnswers);
      const std::string path = Make("space.tvdk", order);
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      // Set before the replacement is installed, and that comes after the open, so the count
      // covers only the questions asked by the defragment.
      gStatvfsCalls = 0;
      gRoomFrom = c.fullAnswers;
      ASSERT_TRUE(Platform_SyscallReplace("statvfs", ShortOfSpace));
      GzaTest::StartLogRecording();
      Platform_SyscallLogStart();
      EXPECT_EQ(c.result, Defragment(disk, c.tmpDir));
      Platform_SyscallLogStop();
      GzaTest::StopLogRecording();
      Platform_SyscallRestoreAll();
      bool openedInSpare = false;
      for (const std::string &line : Platform_SyscallLog()) {
         // The rename back to the extent's name leaves nothing in the spare directory, so the log
         // of opens is the evidence of where the copy was made.
         openedInSpare |= line.rfind("open " + spare + "/space.tvdk.tmp", 0) == 0;
      }
      EXPECT_EQ(c.inSpare, openedInSpare);
      // The first line reports the extent's own volume as full and appears even when the spare
      // directory then saves the operation. The second, checked below, comes only when that
      // directory is full as well.
      EXPECT_EQ(c.fullAnswers > 0 ? 1u : 0u,
                GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: Not enough space for '").size());
      EXPECT_EQ(c.fullAnswers > 1 ? 1u : 0u,
                GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: Not enough space.  You need ")
                   .size());
      // Holds for all four cases: after a success the data comes from the copy, after a failure
      // from the untouched original.
      ExpectContent(disk, order, {});
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      // After a success the copy has been renamed away. After a failure no partial copy may stay
      // behind.
      EXPECT_TRUE(std::filesystem::is_empty(spare));
   }
}

int FailRename(const char *, const char *)
{
   // The caller puts an error text behind the two paths in its log line, so errno needs a value;
   // the check matches the line only up to that text.
   errno = EACCES;
   return -1;
}

TEST_F(SparseShrinkTest, FailedRenameKeepsTheOldFileOpen)
{
   // Grain 0 is second in the file, so its entry is overhead + 8. A finished defragment would have
   // put it at overhead, which is how the entry check further down tells the old layout from the
   // new.
   const std::vector<uint64_t> order = {2, 0};
   const std::string path = Make("rename.tvdk", order);
   const std::uintmax_t before = std::filesystem::file_size(path);
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   ASSERT_TRUE(Platform_SyscallReplace("rename", FailRename));
   GzaTest::StartLogRecording();
   EXPECT_NE(RUVEDOD_SUCCESS, Defragment(disk));
   Platform_SyscallRestoreAll();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE: Failed to rename from '" +
                                                  path + ".tmp' to '" + path + "': ")
                    .size());
   EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
   EXPECT_EQ(before, std::filesystem::file_size(path));
   /* Still the old layout, and still usable for reads and writes. */
   EXPECT_EQ(Overhead(disk) + kGrain, Entries(disk.extent).at(0));
   ExpectContent(disk, order, {});
   // Writing a grain that was not there before proves that the extent can still grow, not merely
   // that its old data can be read.
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(5 * kGrain, Content(5)));
   ExpectContent(disk, {0, 2, 5}, {});
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A directory on another volume holds the copy, which cannot take the old file's name. */
TEST_F(SparseShrinkTest, CopyInADirectoryOnAnotherVolumeKeepsTheOldFile)
{
   if (!std::filesystem::is_directory("/dev/shm")) {
      GTEST_SKIP() << "no tmpfs at /dev/shm";
   }
   // The process number keeps test runs that go on at the same time apart, as this directory lies
   // outside the scratch directory. It also has to be removed by hand at the end.
   const std::string spare = "/dev/shm/gza-shrink-" + std::to_string(getpid());
   std::filesystem::create_directories(spare);
   const std::vector<uint64_t> order = {4, 1};
   const std::string path = Make("volume.tvdk", order);
   const std::uintmax_t before = std::filesystem::file_size(path);
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   gStatvfsCalls = 0;
   // One full answer is enough to push the copy out to the other volume. The rename then has to
   // cross file systems, which the system refuses, and that must come back as RUVEDOD_X_FS.
   gRoomFrom = 1;
   ASSERT_TRUE(Platform_SyscallReplace("statvfs", ShortOfSpace));
   EXPECT_EQ(RUVEDOD_X_FS, Defragment(disk, spare.c_str()));
   Platform_SyscallRestoreAll();
   EXPECT_TRUE(std::filesystem::is_empty(spare));
   EXPECT_EQ(before, std::filesystem::file_size(path));
   ExpectContent(disk, order, {});
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   std::filesystem::remove_all(spare);
}

/* A copy shrink keeps the zero grains of a child as zero entries, and drops a base's. */
TEST_F(SparseShrinkTest, CopyShrinkDropsZeroGrains)
{
   // A dropped zero grain of a child needs the marker SPARSE_MAGIC_GTE, because an entry of 0
   // would let the parent's data show through. A base has nothing beneath it, so 0 already reads
   // as zeros. Mode 1 for a child must log the fallback and then give the same result as mode 0.
   const struct Case {
      uint8_t hasParent;
      uint32_t mode;
      uint32_t zeroEntry;
      bool fallbackLine;
   } cases[] = {
      {1, 1, SPARSE_MAGIC_GTE, true},
      {1, 0, SPARSE_MAGIC_GTE, false},
      {0, 0, 0, false},
      {0, 2, 0, false},
   };
   const std::vector<uint64_t> order = {0, 1, 2, 3};
   for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.hasParent) + " mode " + std::to_string(c.mode));
      const std::string path = Make("copy.tvdk", order, {1, 2});
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      GzaTest::StartLogRecording();
      ASSERT_EQ(RUVEDOD_SUCCESS, Shrink(disk, c.hasParent, c.mode));
      EXPECT_EQ(c.fallbackLine ? 1u : 0u,
                GzaTest::LoggedLinesStartingWith(
                   "RUVEDOD-SPARSE: Shrink: \"" + path +
                   "\": SHRINK_IN_PLACE not implemented for child links, falling back to "
                   "SHRINK_COPY.\n")
                   .size());
      const std::map<uint64_t, uint32_t> entries = Entries(disk.extent);
      EXPECT_EQ(c.zeroEntry, entries.at(1));
      EXPECT_EQ(c.zeroEntry, entries.at(2));
      // Only grains 0 and 3 are left, packed side by side: entries overhead and overhead + 8, and
      // a file that ends at overhead + 16 sectors.
      EXPECT_EQ(Overhead(disk), entries.at(0));
      EXPECT_EQ(Overhead(disk) + kGrain, entries.at(3));
      // The header flag has to go along with the marker entries, so that a reader knows the value
      // is not a sector number.
      EXPECT_EQ(c.hasParent ? SPARSEFLAG_MAGIC_GTE : 0u,
                SparseExtentOf(disk.extent)->header->flags & SPARSEFLAG_MAGIC_GTE);
      EXPECT_EQ((Overhead(disk) + 2 * kGrain) * 512, std::filesystem::file_size(path));
      ExpectContent(disk, order, {1, 2});
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
}

/*
 * In place: zero grains become holes that the highest grains fill, and the file ends behind
 * the last grain kept. Every table is read once.
 */
TEST_F(SparseShrinkTest, InPlaceShrinkFillsHolesFromTheEnd)
{
   // In "middle", place 1 is the hole and grain 4, last in the file, moves into it. In "several",
   // places 1, 2 and 4 are holes: 3 moves from place 5 to 1, then 700 from place 3 to 2, giving 5,
   // 3, 700. "noZero" stays unsorted, as this shrink does not reorder, and "allZero" ends right at
   // the overhead. Grains 600 and 700 bring in the second table.
   const struct Case {
      const char *name;
      std::vector<uint64_t> order;  /* file order */
      std::set<uint64_t> zero;
      std::vector<uint64_t> after;  /* the grains in file order afterwards */
   } cases[] = {
      {"lastZero", {0, 1, 2, 3}, {3}, {0, 1, 2}},
      {"noZero", {3, 0, 600, 2}, {}, {3, 0, 600, 2}},
      {"middle", {0, 1, 600, 3, 4}, {1}, {0, 4, 600, 3}},
      {"several", {5, 1, 2, 700, 4, 3}, {1, 2, 4}, {5, 3, 700}},
      {"allZero", {1, 2}, {1, 2}, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Make(std::string(c.name) + ".tvdk", c.order, c.zero);
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      const auto [tablesStart, tablesEnd] = TableArea(disk);
      GzaTest::StartLogRecording();
      Platform_SyscallLogStart();
      ASSERT_EQ(RUVEDOD_SUCCESS, Shrink(disk, 0, 1));
      // Stopped before the checks below walk the tables and read the grains, so that their reads
      // do not count as the shrink's.
      Platform_SyscallLogStop();
      std::set<uint64_t> tableReads;
      for (uint64_t at : ReadOffsets()) {
         if (at >= tablesStart && at < tablesEnd) {
            // insert reports false for an offset already in the set, which is how a second read of
            // the same table shows.
            EXPECT_TRUE(tableReads.insert(at).second) << "table at byte " << at << " read again";
         }
      }
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                       "RUVEDOD-SPARSE: " + std::to_string(c.after.size()) +
                       " grains left in disk.\n")
                       .size());
      const std::map<uint64_t, uint32_t> entries = Entries(disk.extent);
      for (size_t j = 0; j < c.after.size(); j++) {
         EXPECT_EQ(Overhead(disk) + j * kGrain, entries.at(c.after[j])) << c.after[j];
      }
      for (uint64_t g : c.zero) {
         EXPECT_EQ(0u, entries.at(g)) << g;
      }
      EXPECT_EQ((Overhead(disk) + c.after.size() * kGrain) * 512, std::filesystem::file_size(path));
      ExpectContent(disk, c.order, c.zero);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      RuveDodCheckSummary summary = {};
      // A repair can succeed by mending the file, so the success alone proves little. The summary
      // must also show that nothing had to be mended.
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(path, &summary));
      EXPECT_EQ(0, summary.errorsFound);
   }
}

// A byte offset in the file. Reads that start at or behind it fail with EIO, while those below it,
// where the header and primary tables lie, go through.
std::atomic<uint64_t> gFailReadsFrom{0};

ssize_t FailingGrainPreadv(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
   if (static_cast<uint64_t>(offset) >= gFailReadsFrom) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPreadvFn>("preadv")(fd, iov, iovcnt, offset);
}

ssize_t FailingGrainPread(int fd, void *buf, size_t count, off_t offset)
{
   if (static_cast<uint64_t>(offset) >= gFailReadsFrom) {
      errno = EIO;
      return -1;
   }
   return Platform_SyscallStandard<PlatformPreadFn>("pread")(fd, buf, count, offset);
}

/* A grain that cannot be read stops the shrink with the error; the tables still hold. */
TEST_F(SparseShrinkTest, UnreadableGrainStopsTheShrink)
{
   const std::vector<uint64_t> order = {0, 1, 2};
   const std::string path = Make("unreadable.tvdk", order, {1});
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   // The first byte of grain data, so the tables stay readable and the very first grain the shrink
   // looks at fails. That is why the log line names grain 0.
   gFailReadsFrom = Overhead(disk) * 512;
   // Both read calls are replaced, so the failure does not depend on which of them the extent uses
   // for a grain.
   ASSERT_TRUE(Platform_SyscallReplace("preadv", FailingGrainPreadv));
   ASSERT_TRUE(Platform_SyscallReplace("pread", FailingGrainPread));
   GzaTest::StartLogRecording();
   EXPECT_NE(RUVEDOD_SUCCESS, Shrink(disk, 0, 1));
   Platform_SyscallRestoreAll();
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                    "RUVEDOD-SPARSE: SparseExtentInPlaceShrink: Could not read grain 0 in \"" +
                    path + "\": ")
                    .size());
   ExpectContent(disk, order, {1});
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

TEST_F(SparseShrinkTest, InvalidationMakesMarkedGrainsHoles)
{
   /* File order 0 1 2 600 4 5; grains 1 and 4 are marked, 2 of them through its second chunk. */
   const std::vector<uint64_t> order = {0, 1, 2, 600, 4, 5};
   const std::string path = Make("invalidate.tvdk", order);
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   // Half a grain, so two bits stand for each grain: bits 2g and 2g + 1.
   constexpr uint64_t kChunk = 4;
   BitVector *marks = BitVector_AllocOrPanic(kCapacity / kChunk);
   // Sets bit 2, the first chunk of grain 1; the next call sets bit 5, the second chunk of grain
   // 2; the last sets bits 8 and 9, all of grain 4. The checks expect 1 and 4 to go and 2 to stay,
   // so the bit of a grain's first chunk decides.
   BitVector_SetRange(marks, 1 * kGrain / kChunk, 1);
   BitVector_SetRange(marks, 2 * kGrain / kChunk + 1, 1);
   BitVector_SetRange(marks, 4 * kGrain / kChunk, 2);
   const auto [tablesStart, tablesEnd] = TableArea(disk);
   Platform_SyscallLogStart();
   // This slot takes no completion; its return value is the final result.
   ASSERT_EQ(RUVEDOD_SUCCESS,
             disk.extent->ops->InvalidateGrains(disk.extent, kChunk, nullptr, marks));
   Platform_SyscallLogStop();
   const std::map<uint64_t, uint32_t> entries = Entries(disk.extent);
   EXPECT_EQ(0u, entries.at(1));
   EXPECT_EQ(0u, entries.at(4));
   /* 5 fills the hole of 1, 600 stays, 4's place is given up: 0 5 2 600. */
   EXPECT_EQ(Overhead(disk) + 1 * kGrain, entries.at(5));
   EXPECT_EQ(Overhead(disk) + 3 * kGrain, entries.at(600));
   // Six grains less two. Place 4 needs no filling, because once grain 5 has moved to place 1 the
   // last grain kept is 600 at place 3.
   EXPECT_EQ((Overhead(disk) + 4 * kGrain) * 512, std::filesystem::file_size(path));
   ExpectContent(disk, order, {}, {1, 4});
   /* No grain is read to decide: besides the tables, the moved grain is all that is read. */
   std::vector<uint64_t> grainReads;
   std::set<uint64_t> tableReads;
   for (uint64_t at : ReadOffsets()) {
      if (at >= tablesStart && at < tablesEnd) {
         EXPECT_TRUE(tableReads.insert(at).second) << "table at byte " << at << " read again";
      } else {
         grainReads.push_back(at);
      }
   }
   // Grain 5 was at place 5, hence the offset of overhead + 40 sectors. Grain 600 does not move
   // and so must not be read.
   EXPECT_EQ(std::vector<uint64_t>{(Overhead(disk) + 5 * kGrain) * 512}, grainReads);
   Mem_Free(marks);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

TEST_F(SparseShrinkTest, CancelledProgressStopsShrinkAndInvalidation)
{
   const std::vector<uint64_t> order = {0, 1, 2, 3, 4, 5, 6, 7};
   // The zero grains are also the ones marked for invalidation, so they read as zeros whether or
   // not the cancelled run had reached them. One expectation therefore fits any point of stopping.
   const std::set<uint64_t> zero = {0, 1, 2};
   for (bool invalidate : {false, true}) {
      SCOPED_TRACE(invalidate);
      const std::string path = Make("cancel.tvdk", order, zero);
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      // Declared inside the loop, so that each of the two runs is cancelled at its own third
      // report.
      int calls = 0;
      RuveDodProgressRecord progress = {8 * kGrain, 0, 1, CancelAfterThree, &calls, 0, 0};
      if (invalidate) {
         BitVector *marks = BitVector_AllocOrPanic(kCapacity / kGrain);
         BitVector_SetRange(marks, 0, 3);
         EXPECT_EQ(RUVEDOD_CANCELLED,
                   disk.extent->ops->InvalidateGrains(disk.extent, kGrain, &progress, marks));
         Mem_Free(marks);
      } else {
         EXPECT_EQ(RUVEDOD_CANCELLED, Shrink(disk, 0, 1, &progress));
      }
      ExpectContent(disk, order, zero);
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
      // The file is checked and opened afresh because the reads above went through the extent that
      // was already open; these show that what reached the disk agrees.
      ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(path));
      SparseDisk again;
      ASSERT_EQ(RUVEDOD_SUCCESS, again.Open(path));
      ExpectContent(again, order, zero);
      ASSERT_EQ(RUVEDOD_SUCCESS, again.Close());
   }
}

TEST_F(SparseShrinkTest, RefusedRequests)
{
   const std::string path = Make("refuse.tvdk", {0});
   const std::string legacy = mDir.File("refuse.cowd");
   std::filesystem::remove(legacy);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CreateLegacy(legacy, kCapacity, kGrain));
   SparseDisk disk, old;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   ASSERT_EQ(RUVEDOD_SUCCESS, old.Open(legacy));
   GzaTest::StartLogRecording();
   // No completion is passed, here or in the refusals below, so each request has to be turned down
   // before a completion is needed.
   EXPECT_EQ(RUVEDOD_INVAL, disk.extent->ops->Shrink(disk.extent, nullptr, nullptr, 0, 3, nullptr));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE:Shrink: \"" + path +
                                                  "\": invalid mode parameter.\n")
                    .size());
   EXPECT_EQ(RUVEDOD_INVAL, old.extent->ops->Shrink(old.extent, nullptr, nullptr, 0, 1, nullptr));
   EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSE:Shrink: \"" + legacy +
                                                  "\": in-place shrink not supported for "
                                                  "legacy disks.\n")
                    .size());
   BitVector *marks = BitVector_AllocOrPanic(kCapacity / kGrain);
   EXPECT_EQ(RUVEDOD_INVAL, disk.extent->ops->InvalidateGrains(disk.extent, 0, nullptr, marks));
   EXPECT_EQ(RUVEDOD_INVAL, old.extent->ops->InvalidateGrains(old.extent, kGrain, nullptr, marks));
   Mem_Free(marks);
   /* The 4096-entry variant, as its extent line would have opened it. */
   SparseExtentOf(old.extent)->legacyBig = 1;
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             old.extent->ops->Defragment(old.extent, nullptr, nullptr, nullptr));
   EXPECT_EQ(RUVEDOD_NOTSUPPORTED,
             old.extent->ops->Shrink(old.extent, nullptr, nullptr, 0, 0, nullptr));
   // Put back before the close, so that the extent is closed with the layout it was opened with.
   SparseExtentOf(old.extent)->legacyBig = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, old.Close());
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* A legacy extent is copied into a legacy extent with its header's values. */
TEST_F(SparseShrinkTest, LegacyExtentIsCopiedAsLegacy)
{
   const std::string legacy = mDir.File("copy.cowd");
   std::filesystem::remove(legacy);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CreateLegacy(legacy, kCapacity, kGrain));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(legacy));
   const std::vector<uint64_t> order = {7, 3, 1000};
   for (uint64_t g : order) {
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(g * kGrain, Content(g)));
   }
   // Copied by value, because the defragment puts another file's header in place of this one. The
   // pointer for the comparison is fetched afresh afterwards.
   const LegacySparseHeader before = *SparseExtentOf(disk.extent)->legacyHeader;
   ASSERT_EQ(RUVEDOD_SUCCESS, Defragment(disk));
   const LegacySparseHeader *after = SparseExtentOf(disk.extent)->legacyHeader;
   ASSERT_NE(nullptr, after);
   EXPECT_EQ(before.flags, after->flags);
   EXPECT_EQ(before.generation, after->generation);
   EXPECT_EQ(0, memcmp(before.driveType, after->driveType, sizeof before.driveType));
   EXPECT_EQ(SparseUtil_LegacyCapacity(&before, 0), SparseUtil_LegacyCapacity(after, 0));
   ExpectContent(disk, order, {});
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* Through a link opened from a descriptor: the link's shrink and defragment reach the extent. */
TEST_F(SparseShrinkTest, LinkShrinksAndDefragmentsItsSparseExtent)
{
   // The shrink drops grain 0 at place 1 and moves grain 2 from the end into it, giving 6, 2, 5.
   // The defragment then has real work to do and leaves 2, 5, 6.
   const std::vector<uint64_t> order = {6, 0, 5, 2};
   const std::set<uint64_t> zero = {0};
   const std::string path = Make("linked-s.tvdk", order, zero);
   const std::string descriptor = mDir.File("linked.tvdk");
   // The extent is named relative to the descriptor, in whose directory it lies. The parentCID of
   // ffffffff says there is no parent, so the link counts as a base and its zero grain may be
   // dropped altogether.
   std::ofstream(descriptor, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
      << "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\nRW " << kCapacity
      << " SPARSE \"linked-s.tvdk\"\n\n# The Disk Data Base \n#DDB\n\n";
   DiskLink *link = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS,
             DiskLinkOps.Open(descriptor.c_str(), RUVEDOD_OPEN_LOCK, 64, nullptr, nullptr, &link));
   Done done;
   ASSERT_EQ(RUVEDOD_ASYNC, link->ops->Shrink(link, nullptr, nullptr, Record, &done, 1, nullptr));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
   // Clears the count and the error, or the second operation would be judged by the result of the
   // first.
   done = {};
   ASSERT_EQ(RUVEDOD_ASYNC, link->ops->Defragment(link, nullptr, Record, &done, nullptr));
   EXPECT_EQ(1, done.calls);
   EXPECT_EQ(RUVEDOD_SUCCESS, done.error);
   // Starts at 1 where 0 is expected, so a call that does not fill it in is noticed.
   uint32_t fragmented = 1, total = 0;
   EXPECT_EQ(RUVEDOD_SUCCESS, link->ops->GetFragmentation(link, &fragmented, &total));
   EXPECT_EQ(0u, fragmented);
   EXPECT_EQ(3u, total);
   // The link was opened with a lock, so it is closed before the extent is opened on its own.
   ASSERT_EQ(RUVEDOD_SUCCESS, link->ops->Close(link));
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
   EXPECT_EQ((Overhead(disk) + 3 * kGrain) * 512, std::filesystem::file_size(path));
   ExpectContent(disk, order, zero);
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

/* ---- A process killed at every write --------------------------------------------------- */

std::atomic<int> gWritesLeft{0};

void CountWrite()
{
   // The signal comes before the real call: for n = 3, two writes are in the file and the third
   // has not begun. SIGKILL cannot be caught, so nothing is flushed or tidied up. Finished writes
   // stay visible to the parent, so this models the death of the process and not a loss of power.
   if (--gWritesLeft == 0) {
      raise(SIGKILL);
   }
}

ssize_t KillingPwrite(int fd, const void *buf, size_t count, off_t offset)
{
   CountWrite();
   return Platform_SyscallStandard<PlatformPwriteFn>("pwrite")(fd, buf, count, offset);
}

ssize_t KillingPwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset)
{
   CountWrite();
   return Platform_SyscallStandard<PlatformPwritevFn>("pwritev")(fd, iov, iovcnt, offset);
}

/*
 * For n = 1, 2, ... a child runs the operation on a fresh copy of the extent and raises
 * SIGKILL at its n-th write, until a child gets through. After each kill the extent repairs,
 * opens, and every grain kept reads as before.
 */
TEST_F(SparseShrinkTest, KilledAtAnyWriteLeavesAnExtentThatReadsAsBefore)
{
   // The shrink fills places 1 and 4 with grains 7 and 6. The invalidation leaves the zero grains
   // 1 and 4 allocated and fills places 2 and 5 instead. Both therefore move two grains, with
   // table updates in between where a kill can fall.
   const std::vector<uint64_t> order = {0, 1, 2, 3, 4, 5, 6, 7};
   const std::set<uint64_t> zero = {1, 4};
   const std::set<uint64_t> marked = {2, 5};
   for (bool invalidate : {false, true}) {
      SCOPED_TRACE(invalidate);
      const std::string original = Make("crash-original.tvdk", order, zero);
      const std::string path = mDir.File("crash.tvdk");
      int n = 1;
      for (; n < 200; n++) {
         SCOPED_TRACE(n);
         // The run before was killed half way and its file repaired, so each n has to start again
         // from the same bytes.
         std::filesystem::copy_file(original, path,
                                    std::filesystem::copy_options::overwrite_existing);
         const pid_t pid = fork();
         if (pid == 0) {
            SparseDisk disk;
            // The child leaves through _exit, so that it does not run the test program's exit
            // handlers or remove the scratch directory the parent still needs.
            if (disk.Open(path) != RUVEDOD_SUCCESS) _exit(2);
            // Set after the open, so that only the writes of the operation and of the close are
            // counted. The replacements live in the child's memory alone; the parent's repair and
            // checks use the real calls.
            gWritesLeft = n;
            Platform_SyscallReplace("pwrite", KillingPwrite);
            Platform_SyscallReplace("pwritev", KillingPwritev);
            RuveDodError result;
            if (invalidate) {
               BitVector *marks = BitVector_AllocOrPanic(kCapacity / kGrain);
               for (uint64_t g : marked) BitVector_SetRange(marks, g, 1);
               result = disk.extent->ops->InvalidateGrains(disk.extent, kGrain, nullptr, marks);
            } else {
               result = Shrink(disk, 0, 1);
            }
            // The close is part of the run under test, as it may still write, and a kill can hit
            // it too.
            _exit(result == RUVEDOD_SUCCESS && disk.Close() == RUVEDOD_SUCCESS ? 0 : 3);
         }
         int status = 0;
         ASSERT_EQ(pid, waitpid(pid, &status, 0));
         if (!WIFSIGNALED(status)) {
            // A child that was not killed has had fewer than n writes to make, and must then have
            // finished with success. Codes 2 and 3 stand for a failed open and a failed operation
            // or close.
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
         }
         // The repair comes before the open, since a kill may leave the extent in need of it.
         ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::CheckAndRepair(path));
         SparseDisk disk;
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
         /* A marked grain may read either way until the invalidation is through. */
         std::vector<uint64_t> kept;
         for (uint64_t g : order) {
            if (!invalidate || marked.count(g) == 0) kept.push_back(g);
         }
         ExpectContent(disk, kept, zero);
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
         if (!WIFSIGNALED(status)) {
            break;
         }
      }
      // Still below 200 only if the loop ended with a run that was not killed. The other bound
      // asks for at least five kills, so that the test cannot pass when the replaced writes are
      // hardly ever reached.
      EXPECT_LT(n, 200);
      EXPECT_GT(n, 5);
   }
}

} // namespace
