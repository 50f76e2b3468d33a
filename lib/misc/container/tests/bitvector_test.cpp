/*
 * Bit vectors: sizes, range updates and their counts, searches for bits and runs, OR at an
 * offset, and the bits of the last word that lie beyond the bit count.
 */
#include "misc/container/bitvector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/utilMem.h"

namespace {

// One Mem_Free releases a vector, so the tests can hold it in a unique_ptr.
struct VectorDeleter {
   void operator()(BitVector *v) const { Mem_Free(v); }
};
typedef std::unique_ptr<BitVector, VectorDeleter> VectorPtr;

// Each run is a first bit and a count, not a first and last bit: {30, 4} sets bits 30 to 33.
VectorPtr Make(uint64_t bits, std::initializer_list<std::pair<uint64_t, uint64_t>> runs = {}) {
   VectorPtr v(BitVector_Alloc(bits));
   EXPECT_NE(v, nullptr);
   for (const auto &run : runs) {
      BitVector_SetRange(v.get(), run.first, run.second);
   }
   return v;
}

// Character k stands for bit k, with the lowest bit of each word first. Bits beyond numBits are
// left out, so tail checks must look at the words directly.
std::string Bits(const BitVector *v) {
   std::string s;
   for (uint64_t k = 0; k < v->numBits; k++) {
      s += ((v->words[k / 32] >> (k % 32)) & 1) ? '1' : '0';
   }
   return s;
}

TEST(BitVectorTest, SizesAndTheUnusedTail) {
   // The word count is the bit count divided by 32 and rounded up: 33 bits take 2 words and 1000
   // bits take 32.
   struct Case {
      uint64_t bits;
      uint32_t words;
   };
   for (const Case &c : {Case{0, 0}, Case{1, 1}, Case{32, 1}, Case{33, 2}, Case{64, 2},
                         Case{65, 3}, Case{1000, 32}}) {
      VectorPtr v = Make(c.bits);
      EXPECT_EQ(v->numBits, c.bits);
      EXPECT_EQ(v->numWords, c.words) << c.bits;
      EXPECT_EQ(BitVector_PopCount(v.get()), 0u);
   }

   /* Bits 33 to 63 of a 33-bit vector, set by a whole-word fill, are not counted or found. */
   VectorPtr v = Make(33);
   v->words[0] = 0xFFFFFFFFu;
   v->words[1] = 0xFFFFFFFFu;
   // The two words hold 64 ones, of which only the 33 inside the vector may count.
   EXPECT_EQ(BitVector_PopCount(v.get()), 33u);
   uint64_t index = 0;
   // Bit 33 is already past the end. A failed search stores the bit count as the index.
   EXPECT_FALSE(BitVector_FindNext(v.get(), 33, true, &index));
   EXPECT_EQ(index, 33u);
   EXPECT_FALSE(BitVector_FindNext(v.get(), 0, false, &index));
   EXPECT_EQ(index, 33u);

   /* A vector too large for 32-bit word counts cannot be made. */
   EXPECT_EQ(BitVector_Alloc((uint64_t{UINT32_MAX} + 1) * 32), nullptr);
   EXPECT_EQ(BitVector_Alloc(UINT64_MAX), nullptr);
}

TEST(BitVectorTest, RangesAndTheirCounts) {
   // The change is the signed number of bits that really flipped: filling all 70 bits with 8
   // already set gives 62, and clearing them gives -8. Clearing 30 bits from bit 2 gives -4, since
   // only bits 2, 3, 30 and 31 were set. A range of 100 from bit 60 is cut off at bit 70 and gives
   // 10.
   struct Case {
      uint64_t bits;
      uint64_t first;
      uint64_t count;
      bool value;
      int64_t change;
      std::string after; /* from bits 0..3 and 30..33 set before */
   };
   const std::string before = std::string("1111") + std::string(26, '0') + "1111" +
                              std::string(36, '0');
   const Case cases[] = {
      {70, 0, 70, true, 62, std::string(70, '1')},
      {70, 0, 70, false, -8, std::string(70, '0')},
      {70, 2, 4, true, 2, "111111" + before.substr(6)},
      {70, 2, 30, false, -4, "11" + std::string(30, '0') + before.substr(32)},
      {70, 31, 2, true, 0, before},
      {70, 60, 100, true, 10, before.substr(0, 60) + std::string(10, '1')},
      {70, 70, 5, true, 0, before},
      {70, 5, 0, true, 0, before},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.first << "+" << c.count << "=" << c.value);
      VectorPtr v = Make(c.bits, {{0, 4}, {30, 4}});
      ASSERT_EQ(Bits(v.get()), before);
      EXPECT_EQ(BitVector_SetRangeCounted(v.get(), c.first, c.count, c.value), c.change);
      EXPECT_EQ(Bits(v.get()), c.after);
      EXPECT_EQ(BitVector_PopCount(v.get()),
                static_cast<uint64_t>(std::count(c.after.begin(), c.after.end(), '1')));
      // SetRange reports no count, so it is compared by its resulting bits on a fresh vector with
      // the same starting runs.
      if (c.value) {
         VectorPtr w = Make(c.bits, {{0, 4}, {30, 4}});
         BitVector_SetRange(w.get(), c.first, c.count);
         EXPECT_EQ(Bits(w.get()), c.after);
      }
   }
   VectorPtr wide = Make(200);
   // Bits 3 to 192 cover part of word 0, all of words 1 to 5 and one bit of word 6.
   BitVector_SetRange(wide.get(), 3, 190); /* whole words in the middle */
   EXPECT_EQ(Bits(wide.get()), std::string(3, '0') + std::string(190, '1') + std::string(7, '0'));
}

TEST(BitVectorTest, SearchesForBitsAndRuns) {
   // The start bit itself may match, unlike in the radix bitmap's search: from 7 the run 5..9 is
   // reported as starting at 7 with length 3. Without a match, first is the bit count and length
   // is 0.
   struct Case {
      uint64_t start;
      bool value;
      bool found;
      uint64_t first;
      uint64_t length;
   };
   /* 100 bits: 5..9 and 30..40 set. */
   const Case cases[] = {
      {0, true, true, 5, 5},     {5, true, true, 5, 5},      {7, true, true, 7, 3},
      {10, true, true, 30, 11},  {41, true, false, 100, 0},  {0, false, true, 0, 5},
      {5, false, true, 10, 20},  {35, false, true, 41, 59},  {99, false, true, 99, 1},
      {100, false, false, 100, 0}, {1000, true, false, 100, 0},
   };
   VectorPtr v = Make(100, {{5, 5}, {30, 11}});
   for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << "from " << c.start << " for " << c.value);
      // The odd starting values show that both outputs are written even when nothing is found.
      uint64_t first = 12345;
      uint64_t length = 12345;
      EXPECT_EQ(BitVector_FindNextRun(v.get(), c.start, c.value, &first, &length), c.found);
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(length, c.length);
      uint64_t index = 12345;
      // Must agree with the run search on whether a bit exists and where it is.
      EXPECT_EQ(BitVector_FindNext(v.get(), c.start, c.value, &index), c.found);
      EXPECT_EQ(index, c.first);
   }

   VectorPtr empty = Make(0);
   uint64_t first = 1;
   uint64_t length = 1;
   // With no bits at all, even a search for a clear bit fails, and the reported position is the
   // bit count, 0.
   EXPECT_FALSE(BitVector_FindNextRun(empty.get(), 0, false, &first, &length));
   EXPECT_EQ(first, 0u);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(BitVector_SetRangeCounted(empty.get(), 0, 10, true), 0);

   /* A run that reaches the end of the vector across many words. */
   VectorPtr tail = Make(300, {{64, 236}});
   // The run starts at word 2 and ends 12 bits into word 9, so its length must stop at bit 299 and
   // not at the end of that word.
   EXPECT_TRUE(BitVector_FindNextRun(tail.get(), 1, true, &first, &length));
   EXPECT_EQ(first, 64u);
   EXPECT_EQ(length, 236u);
}

TEST(BitVectorTest, OrAtOffsets) {
   struct Case {
      uint64_t offset;
      std::string after;
   };
   /* Source 40 bits with 0..2 and 37..39 set, ORed into 80 bits holding bit 79. */
   auto expected = [](uint64_t offset) {
      std::string s(80, '0');
      s[79] = '1';
      for (uint64_t k : {0, 1, 2, 37, 38, 39}) {
         // Source bits that land at 80 or beyond are dropped: at offset 45, bits 0 to 2 arrive at
         // 45 to 47, while 37 to 39 would land at 82 to 84.
         if (offset + k < 80) {
            s[offset + k] = '1';
         }
      }
      return s;
   };
   // Offsets 0 and 32 line up with words, 1, 31 and 33 make source words straddle two destination
   // words, and 80 and 1000 place the source entirely past the end.
   for (uint64_t offset : {0, 1, 5, 31, 32, 33, 45, 63, 79, 80, 1000}) {
      SCOPED_TRACE(::testing::Message() << "offset " << offset);
      VectorPtr source = Make(40, {{0, 3}, {37, 3}});
      source->words[1] |= 0xFFFFFF00u; /* beyond its 40 bits: must not be ORed in */
      VectorPtr destination = Make(80, {{79, 1}});
      destination->words[2] |= 0x00FF0000u; /* beyond its 80 bits: cleared */
      BitVector_OrAt(source.get(), destination.get(), offset);
      EXPECT_EQ(Bits(destination.get()), expected(offset));
      // Eighty bits use the low 16 bits of word 2, and forty use the low 8 bits of word 1. OrAt
      // clears the unused rest in both vectors, so the source is written to as well, even at
      // offsets where nothing is ORed.
      EXPECT_EQ(destination->words[2] & ~0xFFFFu, 0u);
      EXPECT_EQ(source->words[1] & ~0xFFu, 0u);
   }
}

class BitVectorDeathTest : public ::testing::Test {
protected:
   // In this style the death test runs its statement in a freshly started copy of the test program
   // instead of continuing in a forked child.
   static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BitVectorDeathTest, AllocOrPanicStopsWhenTheVectorCannotBeMade) {
   // UINT64_MAX is a size for which BitVector_Alloc returns null. The pattern takes any number
   // after the file name, so moving code in that file does not break the test.
   EXPECT_DEATH(BitVector_AllocOrPanic(UINT64_MAX), "VERIFY lib/misc/container/bitvector:[0-9]+\n");
}

} // namespace
