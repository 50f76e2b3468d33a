/*
 * Checks the aligned allocator's contract: page alignment for sizes on and off a page multiple,
 * zero filling, release of a null block, and the exact stop message of a failed request.
 */
#include "public/memaligned.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

bool IsPageAligned(const void *block) {
   return reinterpret_cast<uintptr_t>(block) % 4096 == 0;
}

TEST(MemAlignedTest, BlocksAreAlignedAndReleasedWithAlignedFree) {
   for (size_t size : {size_t{1}, size_t{512}, size_t{4096}, size_t{10000}}) {
      unsigned char *block = static_cast<unsigned char *>(Mem_AlignedMallocOrPanic(size));
      ASSERT_NE(block, nullptr);
      EXPECT_TRUE(IsPageAligned(block)) << size;
      memset(block, 0xab, size); /* the whole size is usable */
      Aligned_Free(block);
   }
   Aligned_Free(nullptr);
}

TEST(MemAlignedTest, CallocZeroFills) {
   unsigned char *block = static_cast<unsigned char *>(Mem_AlignedCallocOrPanic(3, 1000));
   ASSERT_NE(block, nullptr);
   EXPECT_TRUE(IsPageAligned(block));
   for (size_t i = 0; i < 3000; i++) {
      ASSERT_EQ(block[i], 0) << i;
   }
   Aligned_Free(block);
}

TEST(MemAlignedDeathTest, FailureStopsWithItsVerifyLine) {
   // The threadsafe style runs the death test in a freshly started process, not just a forked
   // copy.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // SIZE_MAX / 2 exceeds SIZE_MAX / 4, so the overflow check stops the call before any allocation
   // is tried.
   volatile size_t huge = SIZE_MAX / 2;
   EXPECT_DEATH(Mem_AlignedCallocOrPanic(huge, 4), "VERIFY lib/public/memaligned:245\n");
}

} // namespace
