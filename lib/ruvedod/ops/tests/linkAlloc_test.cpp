/*
 * The allocated-chunk map of flat disks through the handle: extents that do not begin on a
 * chunk boundary, the bit count, the parameter checks and the chunk size of flat links.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "misc/container/bitvector.h"
#include "ruveDod.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

class AllocatedChunksTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init()); }
   void TearDown() override
   {
      // The handle stays null when a test fails before the disk is open. An open disk must be
      // closed before the library is shut down.
      if (mDisk != nullptr) {
         EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(mDisk));
      }
      RuveDod_Exit();
   }
   /* A flat disk of one file per length, opened. */
   void Open(std::initializer_list<uint64_t> lengths)
   {
      std::string lines;
      int i = 0;
      for (uint64_t length : lengths) {
         const std::string name = "disk-f00" + std::to_string(++i) + ".tvdk";
         std::ofstream(mDir.File(name));
         // The new file is empty, and truncate extends it to the extent's full length without
         // writing data.
         ASSERT_EQ(0, truncate(mDir.File(name).c_str(), static_cast<off_t>(length * 512)));
         lines += "RW " + std::to_string(length) + " FLAT \"" + name + "\" 0\n";
      }
      const std::string path = mDir.File("disk.tvdk");
      // The temporary stream closes at the end of this statement, so the descriptor is complete
      // before the disk is opened.
      std::ofstream(path) << "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\n"
                             "CID=12345678\nparentCID=ffffffff\ncreateType=\"flatSplit\"\n\n"
                          << lines << "\nddb.adapterType = \"lsilogic\"\n";
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(path.c_str(), RUVEDOD_OPEN_LOCK, nullptr, &mDisk));
   }
   // Returns the map as text, one digit per chunk with the lowest chunk first. The caller's count
   // is both passed in and updated.
   RuveDodError Chunks(uint64_t chunk, uint64_t start, uint64_t *nbBits, std::string *set)
   {
      BitVector *bits = nullptr;
      RuveDodError err = RuveDod_GetAllocatedSectorChunksInRange(mDisk, 0, 0, chunk, start, 0,
                                                                 nullptr, nullptr, nbBits, &bits);
      set->clear();
      // The string stays empty when the call returns no vector.
      for (uint64_t i = 0; bits != nullptr && i < bits->numBits; i++) {
         // Bits are packed from the lowest up in 32-bit words: chunk 33 is bit 1 of word 1.
         set->push_back((bits->words[i / 32] >> (i % 32)) & 1 ? '1' : '0');
      }
      free(bits);
      return err;
   }

   GzaTest::ScratchDir mDir;
   DiskHandle mDisk = nullptr;
};

/* What the memory account sees: every report and the running sum. */
std::vector<int32_t> gAccounted;
void Account(int32_t delta)
{
   gAccounted.push_back(delta);
}

TEST_F(AllocatedChunksTest, AnExtentOffAChunkBoundaryMarksEveryChunkItTouches)
{
   // The extents cover sectors 0 to 99 and 100 to 299. Chunk 0 is shared by both, and chunk 2 is
   // only partly inside the disk.
   Open({100, 200});
   uint64_t nbBits = 100;
   std::string set;
   gAccounted.clear();
   RuveDodMemAccountHook = Account;
   const RuveDodError err = Chunks(128, 0, &nbBits, &set);
   // The hook is cleared before the assertion, so a failure cannot leave it set for later tests.
   RuveDodMemAccountHook = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, err);
   EXPECT_EQ(3u, nbBits);
   EXPECT_EQ("111", set) << "sectors 256-299 hold data";
   /* One scratch vector per extent, each of 1 or 2 bits: 24 bytes in, 24 bytes out. */
   const std::vector<int32_t> perExtent = {24, -24, 24, -24};
   EXPECT_EQ(perExtent, gAccounted);
   uint64_t chunk = 0;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_GetSectorChunkSize(mDisk, 0, 0, &chunk));
   EXPECT_EQ(128u, chunk);
}

TEST_F(AllocatedChunksTest, BitCountAndParameterChecks)
{
   Open({1000});
   uint64_t nbBits = 100;
   std::string set;
   ASSERT_EQ(RUVEDOD_SUCCESS, Chunks(128, 0, &nbBits, &set));
   // 1000 / 128 is 7.8, rounded up to 8; the last chunk holds only sectors 896 to 999.
   EXPECT_EQ(8u, nbBits);
   EXPECT_EQ("11111111", set);
   nbBits = 100;
   // A chunk size of 3 is refused, and so is a start of 100, which is no multiple of 128.
   EXPECT_EQ(RUVEDOD_INVAL, Chunks(3, 0, &nbBits, &set));
   EXPECT_EQ(RUVEDOD_INVAL, Chunks(128, 100, &nbBits, &set));
   nbBits = 100;
   // Sector 1000 is the disk's end and a multiple of 8, so the call succeeds with an empty map.
   EXPECT_EQ(RUVEDOD_SUCCESS, Chunks(8, 1000, &nbBits, &set));
   EXPECT_EQ(0u, nbBits);
}

} // namespace
