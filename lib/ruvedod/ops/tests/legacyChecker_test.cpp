/*
 * The legacy checker on hand-made "COWD" files: a grain directory of one entry at sector 4, its
 * table at sector 5, grains of 8 sectors from sector 9 on.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ruvedod/link/chain.h"
#include "ruvedod/formats/sparse/legacyChecker.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "support/sparseDisk.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using RuveDodTest::SparseDisk;

// Reads the whole file in binary, so that its length and header can be compared byte for byte.
std::vector<uint8_t> FileBytes(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

/*
 * Writes a legacy root extent of 4096 sectors: `entries` is a Python list of (entry, sector),
 * `sectors` the file's length, `geometry` the root's cylinders, heads and sectors.
 */
void MakeLegacy(const std::string &path, const std::string &entries, uint32_t sectors,
                const std::string &geometry = "64, 4, 16")
{
   // The magic and seven little-endian integers fill bytes 0 to 31, with the file's length in
   // sectors at byte 28; the geometry follows at byte 32. A grain is filled with its index plus
   // one only when it lies wholly between sector 9 and the end of the file. An entry such as (3,
   // 4) is therefore stored in the table without overwriting the directory at sector 4.
   const std::string script = "import struct, sys\n"
                              "d = bytearray(" + std::to_string(sectors) + " * 512)\n"
                              "struct.pack_into('<4sIIIIIII', d, 0, b'COWD', 1, 3, 4096, 8, 4, 1, " +
                              std::to_string(sectors) + ")\n"
                              "struct.pack_into('<III', d, 32, " + geometry + ")\n"
                              "struct.pack_into('<I', d, 4 * 512, 5)\n"
                              "for i, s in " + entries + ":\n"
                              "    struct.pack_into('<I', d, 5 * 512 + 4 * i, s)\n"
                              "    if 9 <= s and s + 8 <= len(d) // 512: d[s * 512:(s + 8) * 512] = bytes([i + 1]) * 4096\n"
                              "open(sys.argv[1], 'wb').write(d)\n";
   // The dash makes Python read the program from the pipe and leaves the path as its first
   // argument. pclose waits for it to end, so the file is complete on return.
   FILE *python = popen(("python3 - " + path).c_str(), "w");
   ASSERT_NE(python, nullptr);
   fputs(script.c_str(), python);
   ASSERT_EQ(0, pclose(python)) << script;
}

// The library settings are global, so each test starts from the defaults and puts them back
// afterwards, whatever it changed in between.
class LegacyCheckerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      RuveDodLibSettings = RuveDodDefaultSettings();
      RuveDodLibSettings.checkFileSizeLimit = 0;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
   }
   void TearDown() override
   {
      // Stopping here as well covers a test that a failed assertion ended while it was still
      // recording.
      GzaTest::StopLogRecording();
      RuveDod_Exit();
      RuveDodLibSettings = RuveDodDefaultSettings();
   }

   /* A full check of the file opened without I/O, and its repair when asked and found. */
   bool Check(const std::string &path, RuveDodCheckSummary *summary, RuveDodError *repaired)
   {
      SparseDisk disk;
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Open(path, SPARSE_OPEN_NOIO));
      // EXPECT does not end the function, so a failed open has to be caught here before the extent
      // is used.
      if (disk.extent == nullptr) {
         return false;
      }
      *summary = {};
      // This stays null when the check finds nothing to report, and that is what the return value
      // tells the caller.
      ExtentCheckResult *report = nullptr;
      EXPECT_EQ(RUVEDOD_SUCCESS,
                SparseExtentCheckInternal(SparseExtentOf(disk.extent), true, summary, &report));
      if (repaired != nullptr && report != nullptr) {
         *repaired = SparseExtentRepair(disk.extent, report);
      }
      SparseExtentFreeCheckResult(report);
      EXPECT_EQ(RUVEDOD_SUCCESS, disk.Close());
      return report != nullptr;
   }

   GzaTest::ScratchDir mDir{"gza-legacy-check"};
};

TEST_F(LegacyCheckerTest, FaultsAreFoundAndRepaired)
{
   // Each row breaks one thing. In "geometry", 64 * 4 * 15 gives 3840 sectors against a capacity
   // of 4096. In "intoGD", entry 3 points at the grain directory, which costs one grain of 8
   // sectors. In "tailHole" the last grain ends at 17 + 8 = 25 while the file has 33 sectors, so
   // the repair cuts it to 25.
   const struct Case {
      const char *name;
      const char *entries;
      uint32_t sectors;
      const char *geometry;
      const char *line;
      uint8_t unrepairable;
      uint64_t sectorsLost;
      uint32_t repairedSectors; /* the file's length after the repair; 0: no repair */
   } cases[] = {
      {"clean", "[(0, 9), (1, 17)]", 25, "64, 4, 16", nullptr, 0, 0, 0},
      {"geometry", "[(0, 9)]", 17, "64, 4, 15", "Capacity/Geometry mismatch 4096 vs. 3840 (64/4/15)\n",
       1, 0, 0},
      {"intoGD", "[(0, 9), (3, 4)]", 17, "64, 4, 16", "The GTE [3] in GT [0] is invalid (4)\n", 0,
       8, 17},
      {"sameSector", "[(0, 9), (1, 9), (2, 17)]", 25, "64, 4, 16",
       "Block [0][0] and [0][1] point to same offset (9)\n", 1, 0, 0},
      {"tailHole", "[(0, 9), (1, 17)]", 33, "64, 4, 16",
       "Repairable hole of 8 sectors after the last block.\n", 0, 16, 25},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = mDir.File(std::string(c.name) + ".cow");
      MakeLegacy(path, c.entries, c.sectors, c.geometry);
      GzaTest::StartLogRecording();
      RuveDodCheckSummary summary;
      RuveDodError repaired = RUVEDOD_SUCCESS;
      // A null pointer keeps Check from trying a repair, so the unrepairable cases are only
      // examined.
      const bool found = Check(path, &summary, c.unrepairable ? nullptr : &repaired);
      GzaTest::StopLogRecording();
      EXPECT_EQ(c.line != nullptr, found);
      // The clean file has no report, and the fault counts below do not apply to it.
      if (c.line == nullptr) {
         continue;
      }
      EXPECT_EQ(1, summary.errorsFound);
      EXPECT_EQ(c.unrepairable, summary.unrepairable);
      EXPECT_EQ(c.sectorsLost, summary.sectorsLost);
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(std::string("RUVEDOD-LEGCHK: ") + c.line).size());
      if (std::string(c.name) == "geometry") {
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("****** Dumping legacy header of").size());
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith("****** end of legacy header dump").size());
      }
      if (std::string(c.name) == "sameSector") {
         EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                          "RUVEDOD-LEGCHK: Unrepairable disk due to ambiguous errors\n").size());
      }
      // Without a repair there is no new length or header to compare.
      if (c.unrepairable) {
         continue;
      }
      EXPECT_EQ(RUVEDOD_SUCCESS, repaired);
      EXPECT_TRUE(GzaTest::LoggedLinesStartingWith(
                     "RUVEDOD-LEGCHK: Repaired ").empty()) << "no GD entry was cleared";
      const std::vector<uint8_t> bytes = FileBytes(path);
      EXPECT_EQ(c.repairedSectors * 512u, bytes.size());
      uint32_t freeSector = 0;
      // Byte 28 is where MakeLegacy stored the file's length. The repair has to keep it in step
      // with the real size: for "tailHole" both go from 33 to 25.
      memcpy(&freeSector, bytes.data() + 28, 4);
      EXPECT_EQ(c.repairedSectors, freeSector);
      // Opening the file again proves that the repair reached the disk and not just the extent in
      // memory.
      EXPECT_FALSE(Check(path, &summary, nullptr)) << "clean after the repair";
   }
}

TEST_F(LegacyCheckerTest, HolesCanBeIgnored)
{
   const std::string path = mDir.File("hole.cow");
   // Grain 0 covers sectors 9 to 16 and grain 1 starts at 25, so sectors 17 to 24 are the hole,
   // between two grains and not at the end.
   MakeLegacy(path, "[(0, 9), (1, 25)]", 33);
   // Neither pass repairs anything, so both see the same file. The hole is logged each time; the
   // setting only decides whether it counts as a fault.
   for (bool ignore : {false, true}) {
      RuveDodLibSettings.legacyCheckerIgnoreHoles = ignore ? 1 : 0;
      GzaTest::StartLogRecording();
      RuveDodCheckSummary summary;
      EXPECT_EQ(!ignore, Check(path, &summary, nullptr));
      GzaTest::StopLogRecording();
      EXPECT_EQ(1u, GzaTest::LoggedLinesStartingWith(
                       "RUVEDOD-LEGCHK: There is a hole of 8 sectors after grain [0][0]\n").size());
      EXPECT_EQ(ignore ? 1u : 0u, GzaTest::LoggedLinesStartingWith(
                                     "RUVEDOD-LEGCHK:  Ignoring holes in extent. --Ok\n").size());
   }
}

TEST(BlockRefListTest, GrowsByWholeSteps)
{
   BlockRefList list;
   BlockRefList_Init(&list);
   for (uint32_t i = 0; i < 32769; i++) {
      // Offsets run down from 32769 to 1, so the list is in reverse order before the sort. The
      // largest index, 32768, still fits the 16-bit field.
      const BlockRef ref = {32769 - i, 0, static_cast<uint16_t>(i), 0, 0, 0};
      BlockRefList_Append(&list, &ref);
      // The first append already gives room for 32768 entries, and only the 32769th raises the
      // capacity to 65536.
      ASSERT_EQ(i < 32768 ? 32768u : 65536u, list.capacity) << i;
   }
   EXPECT_EQ(32769u, BlockRefList_Count(&list));
   // An index equal to the count is one past the end and gives null.
   EXPECT_EQ(nullptr, BlockRefList_Get(&list, 32769));
   BlockRefList_Sort(&list);
   EXPECT_EQ(1u, BlockRefList_Get(&list, 0)->offset);
   EXPECT_EQ(32769u, BlockRefList_Get(&list, 32768)->offset);
   BlockRefList_Free(&list);
}

} // namespace
