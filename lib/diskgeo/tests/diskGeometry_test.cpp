/*
 * Checks how a sector count is turned into cylinders, heads and sectors, and which capacity and
 * sector size combinations are accepted. The table-driven tests put a row's values into their
 * comparison messages, so a failing row can be told from its neighbours. Results come back through
 * out parameters, and several tests preset these to values that show whether the call wrote them.
 */
#include <gtest/gtest.h>

#include "diskgeo/diskGeometry.h"

namespace {

struct CapacityCase {
   uint32_t adapter;
   uint64_t capacity;
   // Nonzero expects 56 sectors per track for 4194304 (4194304 / 255 / 56 gives 293), while the
   // 0x1BE400000000 row still expects 63.
   uint8_t largeTracks;
   DiskGeometry expected;
};

TEST(DiskGeometryTest, FromCapacityFollowsTheAdapterTranslation)
{
   // Quotients round down: 20000000 / (16 * 63) is 19841, held to 16383 cylinders. The last row
   // divides to exactly 0x80000000 cylinders and expects 0x7FFFFFFF.
   const CapacityCase cases[] = {
      {DISKGEO_ADAPTER_IDE, 1000, 0, {1, 15, 63}},
      {DISKGEO_ADAPTER_IDE, 20000000, 0, {16383, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 62, 0, {1, 1, 62}},
      {DISKGEO_ADAPTER_IDE, 1008, 0, {1, 16, 63}},
      {3, 4194304, 0, {261, 255, 63}},
      {3, 4194304, 1, {293, 255, 56}},
      {3, 2097151, 0, {1023, 64, 32}},
      {3, 31, 0, {1, 1, 31}},
      {3, 2047, 0, {1, 63, 32}},
      {3, 0x3FFFFF, 1, {1023, 128, 32}},
      {3, 0x1BE400000000ull, 1, {static_cast<uint32_t>(0x1BE400000000ull / 255 / 63), 255, 63}},
      {3, 0x1F6080000000ull, 0, {0x7FFFFFFF, 255, 63}},
   };
   for (const CapacityCase &c : cases) {
      DiskGeometry geometry = {};
      EXPECT_TRUE(DiskGeometry_FromCapacity(c.adapter, c.capacity, c.largeTracks, &geometry));
      EXPECT_EQ(c.expected.cylinders, geometry.cylinders) << c.capacity;
      EXPECT_EQ(c.expected.heads, geometry.heads) << c.capacity;
      EXPECT_EQ(c.expected.sectors, geometry.sectors) << c.capacity;
   }
}

TEST(DiskGeometryTest, EmptyDiskHasNoGeometry)
{
   // The nonzero presets show that a failing call still writes 0 cylinders, 1 head and 1 sector.
   DiskGeometry geometry = {9, 9, 9};
   EXPECT_FALSE(DiskGeometry_FromCapacity(DISKGEO_ADAPTER_IDE, 0, 0, &geometry));
   EXPECT_EQ(0u, geometry.cylinders);
   EXPECT_EQ(1u, geometry.heads);
   EXPECT_EQ(1u, geometry.sectors);
}

TEST(DiskGeometryTest, LegacyGeometryRoundsToCylinders)
{
   // The rounded size is whole cylinders, 992 * 1008 = 999936 for 1000000, but at 16383 cylinders
   // the five surplus sectors stay in it. 1000 is less than one cylinder, so the answer is false
   // with heads and sectors still filled in.
   struct {
      uint32_t adapter;
      uint64_t capacity;
      bool answer;
      uint32_t rounded;
      DiskGeometry expected;
   } const cases[] = {
      {DISKGEO_ADAPTER_IDE, 1000000, true, 992 * 16 * 63, {992, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 16514064 + 5, true, 16514064 + 5, {16383, 16, 63}},
      {DISKGEO_ADAPTER_IDE, 1000, false, 0, {0, 16, 63}},
      {DISKGEO_ADAPTER_BUSLOGIC, 1000000, true, 488 * 2048, {488, 64, 32}},
      {DISKGEO_ADAPTER_BUSLOGIC, 3000000, true, 732 * 4096, {732, 128, 32}},
      {DISKGEO_ADAPTER_BUSLOGIC, 8388608, true, 522 * 16065, {522, 255, 63}},
   };
   for (const auto &c : cases) {
      DiskGeometry geometry = {};
      // Starts at 1 so that the 0 of the refused row must have been written by the call.
      uint32_t rounded = 1;
      EXPECT_EQ(c.answer, DiskGeometry_Legacy(c.adapter, c.capacity, &rounded, &geometry))
         << c.capacity;
      EXPECT_EQ(c.rounded, rounded) << c.capacity;
      EXPECT_EQ(c.expected.cylinders, geometry.cylinders) << c.capacity;
      EXPECT_EQ(c.expected.heads, geometry.heads) << c.capacity;
      EXPECT_EQ(c.expected.sectors, geometry.sectors) << c.capacity;
   }
}

TEST(DiskGeometryTest, LegacyGeometryRefusesOtherAdapters)
{
   // A refused adapter leaves both outputs as they were, unlike a disk that is too small.
   DiskGeometry geometry = {7, 7, 7};
   uint32_t rounded = 7;
   EXPECT_FALSE(DiskGeometry_Legacy(3, 1000000, &rounded, &geometry));
   EXPECT_EQ(7u, rounded);
   EXPECT_EQ(7u, geometry.cylinders);
}

TEST(DiskGeometryTest, SectorSizes)
{
   // Capacity is in bytes here. 1536 is a multiple of 512 but no power of two, and 512 << 15 (16
   // MiB) passes where the next doubling fails.
   struct {
      uint64_t capacity;
      uint32_t logical;
      uint32_t physical;
      bool valid;
   } const cases[] = {
      {4096, 512, 4096, true},
      {1000, 512, 512, false},
      {0, 512, 512, false},
      {4096, 512, 1536, false},
      {4096, 256, 256, false},
      {8192, 4096, 4096, true},
      {6144, 3072, 3072, false},
      {4096, 4096, 512, false},
      {1ull << 40, 512, 512u << 15, true},
      {1ull << 40, 512, 512u << 16, false},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.valid, DiskGeometry_IsValidSectorSize(c.capacity, c.logical, c.physical))
         << c.capacity << " " << c.logical << " " << c.physical;
   }
}

} // namespace
