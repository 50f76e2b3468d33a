/*
 * The change bitmap: pages, the full marker, the counters, runs across pages, merging and
 * the allocator that it takes every byte from.
 */
#include "ruvedod/tracking/changeBitmap.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<uint32_t, uint32_t>> Runs;

bool CollectRun(void *context, uint32_t first, uint32_t last) {
   static_cast<Runs *>(context)->emplace_back(first, last);
   return true;
}

Runs AllRuns(const HierBitmap *bitmap, uint32_t first = 0,
             uint32_t last = HIERBITMAP_TOTAL_BITS - 1) {
   Runs runs;
   EXPECT_EQ(HIERBITMAP_OK, HierBitmap_ForEachSet(bitmap, first, last, CollectRun, &runs));
   return runs;
}

/* An allocator that counts what it holds and fails once its budget of allocations is spent. */
struct CountingHeap {
   int budget = 1 << 30;
   long live = 0;
   static void *Alloc(void *context, size_t size) {
      CountingHeap *heap = static_cast<CountingHeap *>(context);
      if (heap->budget <= 0) {
         return nullptr;
      }
      heap->budget--;
      heap->live++;
      return malloc(size);
   }
   static void Release(void *context, void *block) {
      static_cast<CountingHeap *>(context)->live--;
      free(block);
   }
};

class HierBitmapTest : public ::testing::Test {
protected:
   void SetUp() override {
      saved = RuveDodLibSettings.hierBitmapAllocator;
      RuveDodLibSettings.hierBitmapAllocator = {CountingHeap::Alloc, CountingHeap::Release,
                                                &heap};
   }
   void TearDown() override {
      EXPECT_EQ(0, heap.live) << "every allocation goes back to the allocator";
      RuveDodLibSettings.hierBitmapAllocator = saved;
   }
   HierBitmap *Make(uint16_t flags = 0) {
      HierBitmap *b = nullptr;
      EXPECT_EQ(HIERBITMAP_OK, HierBitmap_Create(&b, flags));
      return b;
   }
   CountingHeap heap;
   HierBitmapAllocator saved;
};

TEST_F(HierBitmapTest, RangesSetCountsAndRuns)
{
   struct Step {
      uint32_t first, last;
   };
   struct Case {
      std::vector<Step> steps;
      uint32_t setCount;
      uint32_t fullPages;
      uint32_t realPages;
      Runs runs;
   };
   const Case cases[] = {
      /* A whole page never costs memory. */
      {{{0, 4095}}, 4096, 1, 0, {{0, 4095}}},
      /* A page filled bit by bit collapses to the marker. */
      {{{0, 4094}, {4095, 4095}}, 4096, 1, 0, {{0, 4095}}},
      /* Tail of page 0, page 1 whole, head of page 2: one run across three pages. */
      {{{4000, 8200}}, 4201, 1, 2, {{4000, 8200}}},
      /* Overlapping and repeated ranges count each bit once. */
      {{{10, 20}, {15, 30}, {10, 30}}, 21, 0, 1, {{10, 30}}},
      /* Runs separated by clear bits, in one word and across words. */
      {{{0, 0}, {2, 2}, {63, 64}, {200, 300}}, 105, 0, 1, {{0, 0}, {2, 2}, {63, 64}, {200, 300}}},
      /* A run that ends on the last bit of a word reports up to that bit. */
      {{{64, 127}}, 64, 0, 1, {{64, 127}}},
      /* A last bit beyond the bitmap is lowered to its last bit. */
      {{{8388000, 9000000}}, 608, 0, 1, {{8388000, 8388607}}},
      /* A run ending at a NULL page closes before it; one crossing page ends. */
      {{{4090, 4100}, {8192 + 5, 8192 + 5}}, 12, 0, 3, {{4090, 4100}, {8197, 8197}}},
   };
   for (const Case &c : cases) {
      HierBitmap *b = Make();
      for (const Step &s : c.steps) {
         ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, s.first, s.last));
      }
      EXPECT_EQ(c.setCount, b->setCount) << c.steps[0].first;
      EXPECT_EQ(c.fullPages, b->fullPages) << c.steps[0].first;
      EXPECT_EQ(16416u + 512u * c.realPages, b->bytesAllocated) << c.steps[0].first;
      EXPECT_EQ(c.runs, AllRuns(b)) << c.steps[0].first;
      HierBitmap_Destroy(b);
   }
}

TEST_F(HierBitmapTest, BadArgumentsChangeNothing)
{
   HierBitmap *b = Make();
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_SetRange(b, 10, 5));
   EXPECT_EQ(HIERBITMAP_RANGE, HierBitmap_SetRange(b, 8388608, 8388610));
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_SetRange(nullptr, 0, 1));
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_ForEachSet(b, 0, 10, nullptr, nullptr));
   Runs runs;
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_ForEachSet(b, 10, 5, CollectRun, &runs));
   EXPECT_EQ(HIERBITMAP_RANGE, HierBitmap_ForEachSet(b, 8388608, 8388609, CollectRun, &runs));
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_Merge(b, nullptr));
   EXPECT_EQ(HIERBITMAP_INVALID, HierBitmap_Create(nullptr, 0));
   EXPECT_EQ(0u, b->setCount);
   EXPECT_EQ(16416u, b->bytesAllocated);
   EXPECT_TRUE(runs.empty());
   HierBitmap_Destroy(b);
   HierBitmap_Destroy(nullptr);
}

TEST_F(HierBitmapTest, WalksClipToTheRangeAndStopWhenAsked)
{
   HierBitmap *b = Make();
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, 4096, 8191));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, 100, 200));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, 9000, 9001));
   /* Inside one marker page: that exact range. */
   EXPECT_EQ((Runs{{5000, 6000}}), AllRuns(b, 5000, 6000));
   /* Inside a run of a real page, and a range that ends inside the marker. */
   EXPECT_EQ((Runs{{150, 160}}), AllRuns(b, 150, 160));
   EXPECT_EQ((Runs{{150, 200}, {4096, 4500}}), AllRuns(b, 150, 4500));
   /* Nothing set in the range: no call. */
   EXPECT_TRUE(AllRuns(b, 201, 4095).empty());

   int calls = 0;
   auto stopAtFirst = [](void *context, uint32_t, uint32_t) {
      ++*static_cast<int *>(context);
      return false;
   };
   EXPECT_EQ(HIERBITMAP_STOPPED, HierBitmap_ForEachSet(b, 0, 10000, stopAtFirst, &calls));
   EXPECT_EQ(1, calls);
   HierBitmap_Destroy(b);
}

TEST_F(HierBitmapTest, MergeOrsEveryKindOfPage)
{
   HierBitmap *target = Make();
   HierBitmap *source = Make();
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(target, 0, 99));      /* real + real */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 50, 149));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 4096, 8191)); /* NULL + marker */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(target, 8192, 8200)); /* real + marker */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 8192, 12287));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 20000, 20010)); /* NULL + real */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(target, 12288, 16383)); /* marker + real */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 12300, 12301));
   /* Two halves of a page make a full page, which collapses. */
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(target, 16384, 16384 + 2047));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 16384 + 2048, 20479));

   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_Merge(target, source));
   EXPECT_EQ((Runs{{0, 149}, {4096, 20479}}), AllRuns(target));
   EXPECT_EQ(150u + (20479 - 4096 + 1), target->setCount);
   EXPECT_EQ(4u, target->fullPages);
   EXPECT_EQ(16416u + 512u, target->bytesAllocated);

   /* Merging a bitmap into itself changes nothing. */
   const uint32_t count = target->setCount;
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_Merge(target, target));
   EXPECT_EQ(count, target->setCount);
   HierBitmap_Destroy(target);
   HierBitmap_Destroy(source);
}

TEST_F(HierBitmapTest, ExhaustionFailsOrOverReportsByFlag)
{
   /* Creation takes two allocations: header and page array. */
   HierBitmap *b = nullptr;
   heap.budget = 1;
   EXPECT_EQ(HIERBITMAP_NOMEM, HierBitmap_Create(&b, 0));
   EXPECT_EQ(nullptr, b);

   heap.budget = 2;
   HierBitmap *strict = Make(0);
   EXPECT_EQ(HIERBITMAP_NOMEM, HierBitmap_SetRange(strict, 5, 5));
   EXPECT_EQ(0u, strict->setCount);
   EXPECT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(strict, 0, 4095)) << "a marker needs no memory";

   heap.budget = 2;
   HierBitmap *lenient = Make(HIERBITMAP_FLAG_FULL_ON_NOMEM);
   EXPECT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(lenient, 5, 5));
   EXPECT_TRUE(HierBitmapIsFullMarker(lenient->pages[0]));
   EXPECT_EQ(4096u, lenient->setCount);
   EXPECT_EQ(1u, lenient->fullPages);

   /* A merge that runs out keeps what it merged so far; with the flag it over-reports. */
   heap.budget = 1 << 30;
   HierBitmap *source = Make();
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(source, 10000, 10000));
   heap.budget = 0;
   EXPECT_EQ(HIERBITMAP_NOMEM, HierBitmap_Merge(strict, source));
   EXPECT_EQ(4096u, strict->setCount);
   EXPECT_EQ(HIERBITMAP_OK, HierBitmap_Merge(lenient, source));
   EXPECT_EQ(8192u, lenient->setCount);
   HierBitmap_Destroy(strict);
   HierBitmap_Destroy(lenient);
   HierBitmap_Destroy(source);
}

TEST_F(HierBitmapTest, AFullyWrittenBitmapHoldsOnlyItsHeaderAndPageArray)
{
   HierBitmap *b = Make();
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, 3, 5));
   ASSERT_EQ(HIERBITMAP_OK, HierBitmap_SetRange(b, 0, 8388607));
   EXPECT_EQ(16416u, b->bytesAllocated);
   EXPECT_EQ(8388608u, b->setCount);
   EXPECT_EQ(2048u, b->fullPages);
   EXPECT_EQ(2, heap.live);
   EXPECT_EQ((Runs{{0, 8388607}}), AllRuns(b));
   HierBitmap_Destroy(b);
}

} // namespace
