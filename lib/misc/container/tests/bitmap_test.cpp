/*
 * Radix bitmaps: pages made and collapsed as regions stop and start being uniform, the
 * previous values SetBit reports, FindNext across regions, and a random run against a model.
 */
#include "misc/container/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>

namespace {

// A slot that holds no marker holds its child page's address as an integer. The result may be
// dereferenced only for such a slot.
const BitmapPage *Child(const BitmapPage *page, uint32_t slot) {
   return reinterpret_cast<const BitmapPage *>(static_cast<uintptr_t>(page->slot[slot]));
}

class BitmapTest : public ::testing::Test {
protected:
   void SetUp() override { bitmap = Bitmap_Create(); }
   void TearDown() override { Bitmap_Destroy(&bitmap); }

   // Checks the counters and the slots separately, so a page released without its count being
   // corrected, or the reverse, is noticed.
   void ExpectEmptyRoot() const {
      EXPECT_EQ(bitmap->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS);
      EXPECT_EQ(bitmap->count[BITMAP_COUNT_FULL], 0);
      for (uint64_t slot : bitmap->slot) {
         ASSERT_EQ(slot, BITMAP_SLOT_EMPTY);
      }
   }

   Bitmap *bitmap = nullptr;
};

TEST_F(BitmapTest, SetThenClearReleasesThePagesOnTheWay) {
   ExpectEmptyRoot();
   // The number divides into 9, 9, 9 and 5 bits: root slot 36, middle slot 209, leaf slot 179 and
   // bit 24 of that leaf word.
   const uint32_t bit = 0x12345678;
   // SetBit returns the bit's previous value, so the first set gives false and the repeat below
   // gives true.
   EXPECT_FALSE(Bitmap_SetBit(bitmap, bit, true));
   const BitmapPage *middle = Child(bitmap, bit >> 23);
   ASSERT_NE(bitmap->slot[bit >> 23], BITMAP_SLOT_EMPTY);
   EXPECT_EQ(bitmap->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS - 1);
   EXPECT_EQ(middle->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS - 1);
   const BitmapPage *leaf = Child(middle, (bit >> 14) & 511);
   EXPECT_EQ(leaf->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS - 1);
   EXPECT_EQ(leaf->slot[(bit >> 5) & 511], uint64_t{1} << (bit & 31));

   EXPECT_TRUE(Bitmap_SetBit(bitmap, bit, true));
   EXPECT_TRUE(Bitmap_Test(bitmap, bit));
   EXPECT_FALSE(Bitmap_Test(bitmap, bit + 1));
   EXPECT_TRUE(Bitmap_SetBit(bitmap, bit, false));
   // Clearing a bit that is already clear must report false and leave no pages behind, which the
   // final root check confirms.
   EXPECT_FALSE(Bitmap_SetBit(bitmap, bit, false));
   EXPECT_FALSE(Bitmap_Test(bitmap, bit));
   ExpectEmptyRoot();
}

TEST_F(BitmapTest, AFullLeafRegionBecomesOneMarker) {
   // A leaf covers 512 slots of 32 bits, 16384 bits in all, so the last insertion fills it and the
   // middle page's slot turns into the full marker.
   for (uint32_t bit = 0; bit < 16384; bit++) {
      ASSERT_FALSE(Bitmap_SetBit(bitmap, bit, true));
   }
   const BitmapPage *middle = Child(bitmap, 0);
   EXPECT_EQ(middle->slot[0], BITMAP_SLOT_FULL);
   EXPECT_EQ(middle->count[BITMAP_COUNT_FULL], 1);
   EXPECT_EQ(middle->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS - 1);
   EXPECT_TRUE(Bitmap_Test(bitmap, 16383));
   EXPECT_FALSE(Bitmap_Test(bitmap, 16384));

   /* Clearing one bit again needs a leaf page that is full but for that bit. */
   EXPECT_TRUE(Bitmap_SetBit(bitmap, 77, false));
   const BitmapPage *leaf = Child(middle, 0);
   EXPECT_EQ(middle->count[BITMAP_COUNT_FULL], 0);
   EXPECT_EQ(leaf->count[BITMAP_COUNT_FULL], BITMAP_PAGE_SLOTS - 1);
   EXPECT_EQ(leaf->count[BITMAP_COUNT_EMPTY], 0);
   // Bit 77 is 2 * 32 + 13, so only word 2 of the leaf has a hole, at bit 13.
   EXPECT_EQ(leaf->slot[2], 0xFFFFFFFFu & ~(1u << 13));
   EXPECT_EQ(leaf->slot[3], 0xFFFFFFFFu);
   EXPECT_EQ(Bitmap_FindNext(bitmap, 0, false), 77u);
   // The search starts after bit 77, passes the rest of the leaf and ends at the first bit of the
   // empty region behind it.
   EXPECT_EQ(Bitmap_FindNext(bitmap, 77, false), 16384u);

   // Filling the only hole must collapse the leaf a second time.
   EXPECT_FALSE(Bitmap_SetBit(bitmap, 77, true));
   EXPECT_EQ(middle->slot[0], BITMAP_SLOT_FULL);
}

TEST_F(BitmapTest, AFullRootRegionCollapsesIntoTheRoot) {
   // One root slot covers 512 leaf regions of 16384 bits, which is 2^23 bits. The loop fills root
   // slot 1, so leaves collapse into the middle page and then the middle page into the root.
   const uint32_t region = 1u << 23;
   for (uint32_t bit = region; bit < 2 * region; bit++) {
      Bitmap_SetBit(bitmap, bit, true);
   }
   EXPECT_EQ(bitmap->slot[1], BITMAP_SLOT_FULL);
   EXPECT_EQ(bitmap->count[BITMAP_COUNT_FULL], 1);
   EXPECT_EQ(bitmap->count[BITMAP_COUNT_EMPTY], BITMAP_PAGE_SLOTS - 1);
   EXPECT_EQ(Bitmap_FindNext(bitmap, 0, true), region);
   EXPECT_EQ(Bitmap_FindNext(bitmap, region + 5, true), region + 6);
   // The whole region is one marker, so the search has to step over it to the next root slot.
   EXPECT_EQ(Bitmap_FindNext(bitmap, region, false), 2 * region);

   /* Splitting the root marker makes a middle page of full markers and a leaf page. */
   EXPECT_TRUE(Bitmap_SetBit(bitmap, 2 * region - 1, false));
   EXPECT_EQ(bitmap->count[BITMAP_COUNT_FULL], 0);
   const BitmapPage *middle = Child(bitmap, 1);
   EXPECT_EQ(middle->count[BITMAP_COUNT_FULL], BITMAP_PAGE_SLOTS - 1);
   EXPECT_EQ(middle->slot[0], BITMAP_SLOT_FULL);
   // The cleared bit is the last of the region, in the middle page's slot 511. Slot 0 therefore
   // stays full and the search crosses 511 full markers to reach the hole.
   EXPECT_EQ(Bitmap_FindNext(bitmap, region, false), 2 * region - 1);
}

TEST_F(BitmapTest, FindNextTable) {
   // The search begins strictly after the given bit, and returning that same number means nothing
   // was found.
   struct Case {
      uint32_t after;
      bool value;
      uint32_t expected;
   };
   // Bits 31 and 32 sit in neighbouring leaf words, 1000000 lies in another leaf, and the last two
   // end the 32-bit range, where a step past the end would wrap to 0.
   for (uint32_t bit : {31u, 32u, 1000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      Bitmap_SetBit(bitmap, bit, true);
   }
   const Case cases[] = {
      {0, true, 31},
      {31, true, 32},
      {32, true, 1000000},
      {100, true, 1000000},
      {1000000, true, 0xFFFFFFFE},
      {0xFFFFFFFE, true, 0xFFFFFFFF},
      {0xFFFFFFFF, true, 0xFFFFFFFF}, /* nothing after the last bit number */
      {30, false, 33},
      {0, false, 1},
      {999999, false, 1000001},
      {0xFFFFFFFD, false, 0xFFFFFFFD}, /* the rest is set: no answer */
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Bitmap_FindNext(bitmap, c.after, c.value), c.expected)
         << "after " << c.after << " for " << c.value;
   }

   Bitmap *empty = Bitmap_Create();
   EXPECT_EQ(Bitmap_FindNext(empty, 100, true), 100u);
   EXPECT_EQ(Bitmap_FindNext(empty, 100, false), 101u);
   Bitmap_Destroy(&empty);
   EXPECT_EQ(empty, nullptr);
   // The first call set the pointer to null; a second call on it must do nothing.
   Bitmap_Destroy(&empty);
}

TEST_F(BitmapTest, RandomChangesAgreeWithASet) {
   // The fixed seed makes each run repeat the same steps.
   std::mt19937 random(20240611);
   std::set<uint32_t> model;
   /* A window around a root-slot boundary, so pages of every level come and go. */
   const uint32_t base = (1u << 23) - 40000;
   std::uniform_int_distribution<uint32_t> offset(0, 80000);
   for (int step = 0; step < 60000; step++) {
      uint32_t bit = base + offset(random);
      // The first 40000 steps set a bit about three times in four; the last 20000 only clear, so
      // pages fill up and then empty again.
      bool value = step < 40000 ? (random() % 4 != 0) : false;
      bool previous = model.count(bit) != 0;
      ASSERT_EQ(Bitmap_SetBit(bitmap, bit, value), previous) << bit;
      if (value) {
         model.insert(bit);
      } else {
         model.erase(bit);
      }
      if (step % 97 == 0) {
         auto next = model.upper_bound(bit);
         // upper_bound gives the first set bit strictly after this one; with none left, FindNext
         // must return the bit itself.
         ASSERT_EQ(Bitmap_FindNext(bitmap, bit, true), next == model.end() ? bit : *next);
         uint32_t clear = bit + 1;
         while (model.count(clear) != 0) {
            clear++;
         }
         ASSERT_EQ(Bitmap_FindNext(bitmap, bit, false), clear);
      }
   }
   for (uint32_t bit = base; bit <= base + 80000; bit++) {
      ASSERT_EQ(Bitmap_Test(bitmap, bit), model.count(bit) != 0) << bit;
   }
   // Clears what the run left set. The root can be empty afterwards only if the pages below it
   // have all been collapsed.
   for (uint32_t bit : std::set<uint32_t>(model)) {
      Bitmap_SetBit(bitmap, bit, false);
   }
   ExpectEmptyRoot();
}

} // namespace
