/*
 * Checks an array of fixed-width elements laid over a growable byte buffer: its count follows the
 * bytes in use, a failed resize changes nothing, and sorting works in place through a qsort-style
 * comparator.
 */
#include "misc/container/dynarray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Compares instead of subtracting, since an unsigned difference such as 3 - 5 would wrap to a
// large value.
int
CompareU32(const void *a, const void *b)
{
   uint32_t x = *static_cast<const uint32_t *>(a);
   uint32_t y = *static_cast<const uint32_t *>(b);
   return x < y ? -1 : x > y;
}

TEST(ElementArrayTest, CountFollowsTheSizeInUse)
{
   ElementArray a;
   ASSERT_TRUE(ElementArray_Init(&a, 3, sizeof(uint32_t)));
   EXPECT_EQ(ElementArray_Count(&a), 3u);
   EXPECT_EQ(a.buffer.size, 12u);

   ASSERT_TRUE(ElementArray_SetCount(&a, 100));
   EXPECT_EQ(ElementArray_Count(&a), 100u);
   // 100 elements of 4 bytes need 400; the buffer may reserve more because it grows in steps.
   EXPECT_GE(a.buffer.allocated, 400u);
   ASSERT_TRUE(ElementArray_SetCount(&a, 1));
   EXPECT_EQ(ElementArray_Count(&a), 1u);
   ElementArray_Destroy(&a);

   ASSERT_TRUE(ElementArray_Init(&a, 0, 8));
   EXPECT_EQ(ElementArray_Count(&a), 0u);
   // UINT64_MAX / 4 elements of 8 bytes do not fit in 64 bits, so the size calculation must fail
   // rather than wrap.
   EXPECT_FALSE(ElementArray_SetCount(&a, UINT64_MAX / 4));
   EXPECT_EQ(ElementArray_Count(&a), 0u);
   ElementArray_Destroy(&a);
}

TEST(ElementArrayTest, SortOrdersTheElements)
{
   const uint32_t input[] = {5, 3, 9, 1, 3, 0};
   ElementArray a;
   ASSERT_TRUE(ElementArray_Init(&a, 6, sizeof(uint32_t)));
   memcpy(a.buffer.data, input, sizeof input);
   ElementArray_Sort(&a, CompareU32);
   const uint32_t *e = reinterpret_cast<const uint32_t *>(a.buffer.data);
   EXPECT_EQ(std::vector<uint32_t>(e, e + 6), (std::vector<uint32_t>{0, 1, 3, 3, 5, 9}));
   ElementArray_Destroy(&a);
}

TEST(ElementArrayDeathTest, SortNeedsAnElementSize)
{
   ElementArray a;
   ASSERT_TRUE(ElementArray_Init(&a, 0, 0));
   EXPECT_DEATH(ElementArray_Sort(&a, CompareU32), "VERIFY .*misc/container/dynarray:[0-9]+");
   ElementArray_Destroy(&a);
}

} // namespace
