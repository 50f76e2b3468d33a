/*
 * The checker of current-format sparse extents on extents made by the library and damaged
 * with Python's struct: what each fault logs and flags, what the repair changes, and that a
 * repaired extent checks clean and reads as before.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "support/sparseDisk.h"
#include "support/sparseLibFixture.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::SparseDisk;

// Grain size in sectors: 8 * 512 = 4096 bytes.
constexpr uint64_t kGrain = 8;
// In sectors: 8192 / 8 gives 1024 grains, and 1024 / 512 entries gives the two tables. Tests that
// address table 1 depend on this.
constexpr uint64_t kCapacity = 8192; /* two tables of 512 entries */
constexpr uint64_t kWritten = 3;     /* grains 0-2, filled with 1, 2 and 3 */

// Returns the whole file, used to prove that a refused repair changed nothing. A file that can't
// be opened gives an empty vector.
std::vector<uint8_t> FileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

/* Runs a patch with the extent's layout at hand: gt(k, i) / rgt(k, i) are entry byte offsets. */
void Python(const std::string &body, const std::string &path)
{
   // Loads the file into d and reads the layout from the header before the patch runs, so a patch
   // that alters the header still computes with the old values. The -(-a // b) form rounds up. For
   // these extents ngt = 2, gds = 1 sector and gts = 4 sectors, so gt(1, 188) is byte (gd + 1 + 4)
   // * 512 + 752.
   static const char prelude[] = R"(import struct, sys
p = sys.argv[1]
d = bytearray(open(p, 'rb').read())
flags, = struct.unpack_from('<I', d, 8)
cap, grain, doff, dsize = struct.unpack_from('<QQQQ', d, 12)
gtes, = struct.unpack_from('<I', d, 44)
rgd, gd, over = struct.unpack_from('<QQQ', d, 48)
ngt = -(-cap // (gtes * grain)); gds = -(-ngt * 4 // 512); gts = gtes * 4 // 512
def gt(k, i): return (gd + gds + k * gts) * 512 + 4 * i
def rgt(k, i): return (rgd + gds + k * gts) * 512 + 4 * i
def put(off, v): struct.pack_into('<I', d, off, v)
def get(off): return struct.unpack_from('<I', d, off)[0]
)";
   // The write comes last, so a script whose assert fails never rewrites the file. A script that
   // only asserts writes the same bytes back.
   const std::string script = std::string(prelude) + body + "\nopen(p, 'wb').write(d)\n";
   // The script goes in through standard input, and the path arrives as sys.argv[1].
   FILE *python = popen(("python3 - " + path).c_str(), "w");
   ASSERT_NE(python, nullptr);
   fputs(script.c_str(), python);
   // pclose waits for Python and returns its exit status, which is nonzero after a failed assert.
   // ASSERT leaves only this helper: the calling test records the failure and goes on.
   ASSERT_EQ(0, pclose(python)) << script;
}

// Expected summary values in initializer order, so {1, 1, 0, 1} means errors found, unrepairable,
// no data lost by a repair, and checking stopped.
struct Flags {
   uint8_t errors, unrepairable, losesData, stop;
};

// Tests build a healthy extent with Make, damage it on disk through Python or in memory through
// Check's patch, and then run the checker, and where wanted the repair, through Check.
// ExpectContent shows that the data survived.
class SparseCheckerTest : public SparseLibTest {
protected:
   void TearDown() override
   {
      // Switched off here as well, so a test that turns the channel on can't leave it on for the
      // next one.
      Log_SetChannel(7021, false);
      SparseLibTest::TearDown();
   }

   /* A new extent holding kWritten grains in file order. */
   std::string Make(const std::string &name)
   {
      const std::string path = mDir.File(name);
      // Some tests use the same name for each of their cases, and each case needs an undamaged
      // extent.
      std::filesystem::remove(path);
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(path, kCapacity, kGrain));
      SparseDisk disk;
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      for (uint64_t g = 0; g < kWritten; g++) {
         // Grain g is filled with g + 1, never 0, so a written grain can't be mistaken for an
         // unallocated one, which reads as zeros.
         EXPECT_EQ(RUVEDOD_SUCCESS,
                   disk.Write(g * kGrain, std::vector<uint8_t>(kGrain * 512, uint8_t(g + 1))));
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
      return path;
   }

   /* Checks an extent opened without I/O; `patch` may damage its header in memory first. */
   bool Check(const std::string &path, bool full, RuveDodCheckSummary *summary, bool repair,
              RuveDodError *repaired = nullptr,
              const std::function<void(SparseExtentHeader *)> &patch = nullptr)
   {
      SparseDisk disk;
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Open(path, SPARSE_OPEN_NOIO));
      // The failed expectation above has already failed the test; this only avoids using a null
      // extent. The false returned here otherwise means a clean extent.
      if (disk.extent == nullptr) {
         return false;
      }
      SparseExtent *sparse = SparseExtentOf(disk.extent);
      // Changes the loaded header only, so the file on disk keeps its good one.
      if (patch) {
         patch(sparse->header);
      }
      *summary = {};
      ExtentCheckResult *report = nullptr;
      // The check returns success even when it finds faults. Those show in the summary and in a
      // report that stays null for a clean extent.
      EXPECT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckInternal(sparse, full, summary, &report));
      // *repaired is written only when a repair was asked for and there was something to report.
      // Callers that ask must pass a pointer, and otherwise their initial value stays.
      if (repair && report != nullptr) {
         *repaired = SparseExtentRepair(disk.extent, report);
      }
      // Also reached with a null report, after a clean check.
      SparseExtentFreeCheckResult(report);
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
      return report != nullptr;
   }

   // Compares the first byte of each sector in grains 0 to 3. Sector 17 lies in grain 17 / 8 = 2
   // and must hold 3; sectors 24 to 31 lie in the unwritten grain 3 and must hold 0, which also
   // covers the case that damages entry 3.
   void ExpectContent(const std::string &path)
   {
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path, SPARSE_OPEN_RDONLY));
      std::vector<uint8_t> got;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Read(0, got, (kWritten + 1) * kGrain));
      for (uint64_t s = 0; s < (kWritten + 1) * kGrain; s++) {
         const uint8_t want = s / kGrain < kWritten ? uint8_t(s / kGrain + 1) : 0;
         ASSERT_EQ(want, got[s * 512]) << "sector " << s;
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }

   // Holds the extents and descriptors of one test and outlives its TearDown.
   GzaTest::ScratchDir mDir{"gza-sparse-check"};
};

TEST_F(SparseCheckerTest, CleanExtentHandsOutNoState)
{
   const std::string path = Make("clean.tvdk");
   // Neither the quick nor the full check may hand out a report for a healthy extent.
   for (bool full : {false, true}) {
      RuveDodCheckSummary summary;
      EXPECT_FALSE(Check(path, full, &summary, false));
      // The fields are unsigned, so a sum of 0 means that each one is 0.
      EXPECT_EQ(0, summary.errorsFound + summary.unrepairable + summary.repairLosesData +
                      summary.stopChecking);
   }
}

/* Each fault: the line it logs, the flags, the repair's result, and a clean recheck after. */
TEST_F(SparseCheckerTest, FaultsAreFoundAndRepaired)
{
   // In the 'gd' case, gd * 512 + 4 is the second directory entry. The tables lie at fixed places
   // behind the directory, so its right value follows from the layout: gd + gds + gts, that is gd
   // + 5.
   const struct Case {
      // Names the extent file and the trace; the loop also picks out 'dup' by it.
      const char *name;
      // Changes d in place and may lengthen it. In 'orphan' the data of grain 2 is copied to the
      // end of the file and both tables point there, which leaves its old place, over + 16,
      // unreferenced.
      const char *patch;
      // Compared as a prefix, so a line such as 'GT Error (GZ): GT[0][1] = ' can stop before the
      // sector numbers, which depend on the layout.
      const char *line;   /* after "RUVEDOD-SPARSECHK: [path] " */
      // Repairs that rewrite directory or table entries or move a grain are flagged as losing
      // data. Excess bytes, the unclean mark and the compressed flag are not.
      Flags flags;
      // Result of SparseExtentRepair. For the two unrepairable cases it comes from the forced
      // second run.
      RuveDodError repair;
      // Null for the unrepairable cases, which leave the loop before it is used. When one of the
      // two table copies was zeroed, the assert wants the nonzero value in both; when both point
      // past the end, it wants 0 in both. In 'orphan' the moved grain must be back at over + 16,
      // with the file three grains long again.
      const char *after;  /* Python asserting the repaired file */
   } cases[] = {
      {"excess", "d += bytes(1000)", "1000 excess bytes at end of file\n", {1, 0, 0, 0},
       RUVEDOD_SUCCESS, "assert len(d) % (grain * 512) == 0"},
      {"unclean", "d[72] = 1", "", {1, 0, 0, 0}, RUVEDOD_SUCCESS, "assert d[72] == 0"},
      {"compressed", "struct.pack_into('<II', d, 4, 3, flags | 0x10000)",
       "Compressed flag set but extent not compressed\n", {1, 0, 0, 0}, RUVEDOD_SUCCESS,
       "assert struct.unpack_from('<II', d, 4) == (1, flags & ~0x10000)"},
      {"gd", "put(gd * 512 + 4, 12345)", "Invalid GD or RGD [1]: 12345,", {1, 0, 1, 0},
       RUVEDOD_SUCCESS, "assert get(gd * 512 + 4) == gd + gds + gts"},
      {"rgt0", "put(rgt(0, 1), 0)", "GT Error (GZ): GT[0][1] = ", {1, 0, 1, 0},
       RUVEDOD_SUCCESS, "assert get(rgt(0, 1)) == get(gt(0, 1)) != 0"},
      {"gt0", "put(gt(0, 1), 0)", "GT Error (ZG): GT[0][1] = 0 / ", {1, 0, 1, 0},
       RUVEDOD_SUCCESS, "assert get(rgt(0, 1)) == get(gt(0, 1)) != 0"},
      {"pastEnd", "e = len(d) // 512 + 8\nput(gt(0, 3), e)\nput(rgt(0, 3), e)",
       "GT Error (EE): GT[0][3] = ", {1, 0, 1, 0}, RUVEDOD_SUCCESS,
       "assert get(gt(0, 3)) == get(rgt(0, 3)) == 0"},
      /* Grain 2's data moves behind the end; its old place is the orphan the repair fills. */
      {"orphan",
       "at = get(gt(0, 2)); e = len(d) // 512\n"
       "d += d[at * 512:(at + grain) * 512]; d[at * 512:(at + grain) * 512] = bytes(grain * 512)\n"
       "put(gt(0, 2), e); put(rgt(0, 2), e)",
       "1 orphan(s) detected\n", {1, 0, 1, 0}, RUVEDOD_SUCCESS,
       "assert len(d) == (over + 3 * grain) * 512 and get(gt(0, 2)) == over + 2 * grain"},
      {"norgd", "struct.pack_into('<I', d, 8, flags & ~2)", "Non-zero RGTE[0][0] = ",
       {1, 0, 1, 0}, RUVEDOD_SUCCESS, "assert all(get(rgt(0, i)) == 0 for i in range(3))"},
      {"textmode", "d[75] = 10", "The file appears to have been copied in text mode",
       {1, 1, 0, 1}, RUVEDOD_NEEDSREPAIR, nullptr},
      {"dup", "put(gt(0, 5), get(gt(0, 0))); put(rgt(0, 5), 3)", " This is bug 34624.\n",
       {1, 1, 1, 0}, RUVEDOD_SUCCESS, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = Make(std::string(c.name) + ".tvdk");
      Python(c.patch, path);
      // Taken after the damage, as the state that a refused repair must preserve.
      const std::vector<uint8_t> damaged = FileBytes(path);
      // On for this one check only, and off again before the rechecks.
      Log_SetChannel(7021, true);
      GzaTest::StartLogRecording();
      RuveDodCheckSummary summary;
      RuveDodError repaired = RUVEDOD_SUCCESS;
      const bool unrepairable = c.flags.unrepairable != 0;
      // Unrepairable cases are only checked here; their repair is tried separately below.
      EXPECT_TRUE(Check(path, true, &summary, !unrepairable, &repaired));
      GzaTest::StopLogRecording();
      Log_SetChannel(7021, false);
      EXPECT_EQ(c.flags.errors, summary.errorsFound);
      EXPECT_EQ(c.flags.unrepairable, summary.unrepairable);
      EXPECT_EQ(c.flags.losesData, summary.repairLosesData);
      EXPECT_EQ(c.flags.stop, summary.stopChecking);
      const std::string line = "RUVEDOD-SPARSECHK: [" + path + "] " + c.line;
      // At least one line must match; the checker may log others for the same fault.
      EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(line).empty()) << line;
      // Entry 5 was given the sector of entry 0, so two entries claim grain #0. Its redundant copy
      // holds 3 instead, so the tables disagree about entry 5.
      if (std::string(c.name) == "dup") {
         const std::string dupLine = "RUVEDOD-SPARSECHK: [" + path + "] GT[0][";
         EXPECT_FALSE(GzaTest::LoggedLinesStartingWith(dupLine + "0] = ").empty());
         bool dxLoses = false;
         // Entry 5 may be logged more than once, and one line that rejects it is enough. Entry 0
         // is the rightful owner.
         for (const std::string &l : GzaTest::LoggedLinesStartingWith(dupLine + "5] = ")) {
            dxLoses = dxLoses || l.find("is not most-likely match for grain #0") != l.npos;
         }
         EXPECT_TRUE(dxLoses);
      }
      if (unrepairable) {
         /* A repair of this state (here forced) never touches the tables. */
         EXPECT_TRUE(Check(path, true, &summary, true, &repaired));
         // 'dup' expects success from the forced repair, 'textmode' a refusal.
         EXPECT_EQ(c.repair, repaired);
         // Only a refused repair must leave the file byte for byte as it was.
         if (c.repair == RUVEDOD_NEEDSREPAIR) {
            EXPECT_EQ(damaged, FileBytes(path));
         }
         continue;
      }
      EXPECT_EQ(c.repair, repaired);
      // Looks at the repaired bytes directly, before the checker gives its own verdict on them.
      Python(c.after, path);
      // A full check, so that the repair can't leave behind a fault that only the table passes
      // would see.
      EXPECT_FALSE(Check(path, true, &summary, false)) << "clean after the repair";
      EXPECT_EQ(0, summary.errorsFound + summary.unrepairable + summary.repairLosesData +
                      summary.stopChecking);
      ExpectContent(path);
   }
}

TEST_F(SparseCheckerTest, HeaderFaultsAreNeverRepaired)
{
   // Each patch breaks one header rule in memory: 100 is not a power of two, for example, and
   // 99999 lies far past the end of these small files.
   const struct {
      const char *line;
      std::function<void(SparseExtentHeader *)> patch;
   } cases[] = {
      {"Invalid grainsize: 100\n", [](SparseExtentHeader *h) { h->grainSize = 100; }},
      {"Invalid numGTEsPerGT 500\n", [](SparseExtentHeader *h) { h->numGTEsPerGT = 500; }},
      {"Invalid gdOffset 99999\n", [](SparseExtentHeader *h) { h->gdOffset = 99999; }},
      {"Invalid rgdOffset 0\n", [](SparseExtentHeader *h) { h->rgdOffset = 0; }},
      {"Invalid descriptor offset (0) or size (5)\n",
       [](SparseExtentHeader *h) { h->descriptorOffset = 0; h->descriptorSize = 5; }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      const std::string path = Make("header.tvdk");
      const std::vector<uint8_t> before = FileBytes(path);
      GzaTest::StartLogRecording();
      RuveDodCheckSummary summary;
      RuveDodError repaired = RUVEDOD_SUCCESS;
      // The quick check is enough to find these faults. A repair is requested each time so that
      // its refusal can be seen.
      EXPECT_TRUE(Check(path, false, &summary, true, &repaired, c.patch));
      GzaTest::StopLogRecording();
      EXPECT_EQ(1, summary.errorsFound);
      EXPECT_EQ(1, summary.unrepairable);
      EXPECT_EQ(1, summary.repairLosesData);
      const std::string line = "RUVEDOD-SPARSECHK: [" + path + "] " + c.line;
      // Exactly one line: the fault is reported once.
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(line).size()) << line;
      EXPECT_EQ(RUVEDOD_NEEDSREPAIR, repaired);
      // Neither the refused repair nor the close may write the patched header to disk.
      EXPECT_EQ(before, FileBytes(path));
   }
}

TEST_F(SparseCheckerTest, QuickModeFindsHeaderAndDirectoryFaultsOnly)
{
   // The first two patches hit a directory entry and the header, which the quick check reads. The
   // last two hit table entries, which only the full check finds.
   const struct {
      const char *patch;
      bool quickFinds;
   } cases[] = {
      {"put(gd * 512, 7)", true},
      {"d[72] = 1", true},
      {"put(rgt(0, 1), 0)", false},
      {"put(gt(0, 5), get(gt(0, 0)))", false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.patch);
      const std::string path = Make("quick.tvdk");
      Python(c.patch, path);
      RuveDodCheckSummary summary;
      EXPECT_EQ(c.quickFinds, Check(path, false, &summary, false));
      // Nothing was repaired in between, so the full check sees the same damage and must find it
      // in all cases.
      EXPECT_TRUE(Check(path, true, &summary, false));
   }
}

/* Through the disk handle: the open repairs a damaged extent, with the force flag when it must. */
TEST_F(SparseCheckerTest, DiskOpenRepairsADamagedExtent)
{
   const std::string extent = Make("disk-s.tvdk");
   // Breaks the second directory entry, a fault whose repair is flagged as losing data, as in the
   // 'gd' case above.
   Python("put(gd * 512 + 4, 12345)", extent);
   const std::string descriptor = mDir.File("disk.tvdk");
   // The stream is a temporary, so the descriptor is complete on disk before the first open. It
   // names the extent by file name alone, as both lie in the same directory.
   std::ofstream(descriptor, std::ios::binary | std::ios::trunc)
      << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=1234abcd\n"
      << "parentCID=ffffffff\ncreateType=\"custom\"\n\n# Extent description\nRW " << kCapacity
      << " SPARSE \"disk-s.tvdk\"\n\n# The Disk Data Base \n#DDB\n\n";
   const uint32_t lock = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
   DiskHandle handle = nullptr;
   // Without a repair flag the open just reports the damage. This refusal and the next leave it in
   // place, so the third open still has something to repair.
   ASSERT_EQ(RUVEDOD_NEEDSREPAIR, RuveDod_Open(descriptor.c_str(), lock, nullptr, &handle));
   ASSERT_EQ(RUVEDOD_NEEDSREPAIR,
             RuveDod_Open(descriptor.c_str(), lock | RUVEDOD_OPEN_CHECK_REPAIR, nullptr, &handle))
      << "the repair rewrites the directory: not without the force flag";
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Open(descriptor.c_str(),
                          lock | RUVEDOD_OPEN_CHECK_REPAIR | RUVEDOD_OPEN_FORCE_REPAIR, nullptr,
                          &handle));
   // Four grains, 16384 bytes: the three written ones and one that must read as zeros.
   std::vector<uint8_t> got((kWritten + 1) * kGrain * 512);
   ASSERT_EQ(RUVEDOD_SUCCESS,
             RuveDod_Read(handle, 0, (kWritten + 1) * kGrain, got.data(), nullptr, nullptr));
   for (uint64_t s = 0; s < (kWritten + 1) * kGrain; s++) {
      ASSERT_EQ(s / kGrain < kWritten ? uint8_t(s / kGrain + 1) : 0, got[s * 512]) << s;
   }
   EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
}

/* Every byte of the disk, through a read-only open. */
std::vector<uint8_t> WholeDisk(const std::string &path)
{
   SparseDisk disk;
   std::vector<uint8_t> got;
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.Open(path, SPARSE_OPEN_RDONLY));
   // After a failed open the result is empty, and the expectation above has already failed the
   // test.
   if (disk.extent != nullptr) {
      // Reads all 8192 sectors, 4 MiB, so unallocated grains are compared too.
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Read(0, got, kCapacity));
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   return got;
}

/* The orphan's repair moves the last grain into it: the disk reads as before, byte by byte. */
TEST_F(SparseCheckerTest, OrphanRepairKeepsEverySector)
{
   const std::string path = mDir.File("orphan-bytes.tvdk");
   std::filesystem::remove(path);
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseDisk::Create(path, kCapacity, kGrain));
   {
      SparseDisk disk;
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path));
      // Written out of order, so a grain's place in the file differs from its place on the disk.
      // Grains 700 and 900 fall in table 1, as entries 700 - 512 = 188 and 388.
      for (uint64_t g : {0, 700, 3, 900}) {
         std::vector<uint8_t> data(kGrain * 512);
         for (size_t i = 0; i < data.size(); i++) {
            // i * 7 repeats every 256 bytes, so i / 512 is added to tell the sectors of a grain
            // apart. g * 31 gives the four grains the different first bytes 0, 196, 93 and 252.
            data[i] = static_cast<uint8_t>(g * 31 + i * 7 + i / 512);
         }
         ASSERT_EQ(RUVEDOD_SUCCESS, disk.Write(g * kGrain, data));
      }
      ASSERT_EQ(RUVEDOD_SUCCESS, disk.Close());
   }
   // Read before the damage, as the reference for the repaired disk.
   const std::vector<uint8_t> before = WholeDisk(path);
   /* Grain 700 (GT 1, entry 188) moves behind the end; its old place is the orphan. */
   Python("at = get(gt(1, 188)); e = len(d) // 512\n"
          "d += d[at * 512:(at + grain) * 512]; d[at * 512:(at + grain) * 512] = bytes(grain * 512)\n"
          "put(gt(1, 188), e); put(rgt(1, 188), e)",
          path);
   // The file now holds five grain places: 0, the hole, 3, 900 and the moved 700.
   const uintmax_t damagedSize = std::filesystem::file_size(path);
   RuveDodCheckSummary summary;
   // Starts as an error, so success can only come from a repair that really ran.
   RuveDodError repaired = RUVEDOD_INVAL;
   EXPECT_TRUE(Check(path, true, &summary, true, &repaired));
   EXPECT_EQ(RUVEDOD_SUCCESS, repaired);
   // Moving the last grain into the hole shortens the file by one grain, 4096 bytes.
   EXPECT_EQ(damagedSize - kGrain * 512, std::filesystem::file_size(path));
   EXPECT_FALSE(Check(path, true, &summary, false));
   EXPECT_TRUE(WholeDisk(path) == before);
}

/*
 * A full check reads the tables and the redundant tables once per pass, as runs of tables that
 * lie back to back (both tables of this extent in one read); the second pass needs what the
 * first found over the whole disk.
 */
TEST_F(SparseCheckerTest, FullCheckReadsTheTablesOncePerPass)
{
   const std::string path = Make("reads.tvdk");
   SparseDisk disk;
   ASSERT_EQ(RUVEDOD_SUCCESS, disk.Open(path, SPARSE_OPEN_NOIO));
   SparseExtent *sparse = SparseExtentOf(disk.extent);
   // Byte offsets of the first table and the first redundant table, to match the offsets in the
   // system call log.
   const uint64_t gt0 = SparseUtil_PregeneratedGTSector(sparse, 0) * 512;
   const uint64_t rgt0 = SparseUtil_PregeneratedRGTSector(sparse, 0) * 512;
   // Length of one set of tables: 2 * 512 * 4 = 4096 bytes.
   const uint64_t tables = SparseExtentNumGTs(sparse) * SparseExtentGTEsPerGT(sparse) * 4;
   // The range above and the reads expected below hold for two adjacent tables.
   ASSERT_EQ(2u, SparseExtentNumGTs(sparse));
   // Started after the open, so the reads done while opening are not counted.
   Platform_SyscallLogStart();
   RuveDodCheckSummary summary = {};
   ExtentCheckResult *report = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, SparseExtentCheckInternal(sparse, true, &summary, &report));
   Platform_SyscallLogStop();
   EXPECT_EQ(nullptr, report);
   std::vector<uint64_t> tableReads;
   for (const std::string &line : Platform_SyscallLog()) {
      // Only positioned reads matter; the trailing space keeps 'pread ' from matching 'preadv'.
      if (line.rfind("pread ", 0) != 0 && line.rfind("preadv ", 0) != 0) {
         continue;
      }
      // The file offset follows the '@'; stoull stops at the first character that is not a digit.
      const uint64_t at = std::stoull(line.substr(line.find('@') + 1));
      // A read is counted by where it starts, with the end excluded. If table 1 were read
      // separately, its offset gt0 + 2048 would show up and break the comparison.
      if ((at >= gt0 && at < gt0 + tables) || (at >= rgt0 && at < rgt0 + tables)) {
         tableReads.push_back(at);
      }
   }
   std::sort(tableReads.begin(), tableReads.end());
   // Two passes over two sets of tables make four reads. Both lists are sorted, so neither the
   // order of the passes nor which set lies first in the file matters.
   std::vector<uint64_t> expected = {gt0, gt0, rgt0, rgt0};
   std::sort(expected.begin(), expected.end());
   EXPECT_EQ(expected, tableReads);
   EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
}

TEST_F(SparseCheckerTest, DisabledCheckerFindsNothing)
{
   const std::string path = Make("off.tvdk");
   // Breaks the first directory entry, which even the quick check finds when the checker is
   // enabled.
   Python("put(gd * 512, 7)", path);
   RuveDodLibSettings.sparseCheckerDisabled = 1;
   GzaTest::StartLogRecording();
   RuveDodCheckSummary summary;
   // No report despite the damage and a full check.
   EXPECT_FALSE(Check(path, true, &summary, false));
   GzaTest::StopLogRecording();
   // This line has no extent path in brackets, unlike the others.
   EXPECT_FALSE(
      GzaTest::LoggedLinesStartingWith("RUVEDOD-SPARSECHK:  Sparse checker has been disabled\n")
         .empty());
}

} // namespace
