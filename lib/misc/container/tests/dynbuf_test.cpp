/*
 * Exercises a growable byte buffer that tracks its data pointer, the bytes in use and the bytes
 * allocated. The tests follow one buffer through appending, growing, trimming and handing its
 * block to or from the caller, and check after each step which of the three fields moved. The
 * exact capacities are part of what is tested, so a change to the growth policy shows up here.
 */
#include "misc/container/dynbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/utilMem.h"

namespace {

class ByteBufferTest : public ::testing::Test {
protected:
   void SetUp() override { ByteBuffer_Init(&b); }
   void TearDown() override { ByteBuffer_Destroy(&b); }
   void Fill(uint64_t count)
   {
      std::string bytes(count, 'x');
      ASSERT_TRUE(ByteBuffer_Append(&b, bytes.data(), count));
   }
   ByteBuffer b;
};

TEST_F(ByteBufferTest, StartsEmpty)
{
   EXPECT_EQ(b.data, nullptr);
   EXPECT_EQ(b.size, 0u);
   EXPECT_EQ(b.allocated, 0u);
   EXPECT_TRUE(ByteBuffer_Append(&b, nullptr, 0));
   EXPECT_EQ(b.allocated, 0u);
}

TEST_F(ByteBufferTest, GrowsBy128ThenDoublingThen256KiBSteps)
{
   struct {
      uint64_t fillTo;
      uint64_t allocated;
   } steps[] = {
      {1, 128},       {128, 128},       {129, 256},       {257, 512},
      {0x40000, 0x40000}, {0x40001, 0x80000}, {0x80001, 0xC0000},
   };
   // The fills add up, each appending only the difference. The jump from 257 to 0x40000 takes the
   // exact minimum, because doubling 512 is not enough. The last step separates the two policies:
   // 0x80000 plus 256 KiB is 0xC0000, while doubling would give 0x100000.
   for (const auto &s : steps) {
      Fill(s.fillTo - b.size);
      EXPECT_EQ(b.size, s.fillTo);
      EXPECT_EQ(b.allocated, s.allocated) << "filled to " << s.fillTo;
   }
}

TEST_F(ByteBufferTest, AppendLargerThanAStepTakesTheMinimum)
{
   Fill(1000);
   EXPECT_EQ(b.allocated, 1000u);
   Fill(1);
   EXPECT_EQ(b.allocated, 2000u);
}

TEST_F(ByteBufferTest, AppendKeepsContent)
{
   ASSERT_TRUE(ByteBuffer_Append(&b, "hello ", 6));
   Fill(200);
   // The length 4 includes the terminator, which lets the check read a C string at offset 6 + 200.
   ASSERT_TRUE(ByteBuffer_Append(&b, "end", 4));
   EXPECT_EQ(std::string(b.data, 6), "hello ");
   EXPECT_STREQ(b.data + 206, "end");
}

TEST_F(ByteBufferTest, OverflowFailsAndLeavesTheBufferAlone)
{
   Fill(10);
   char *data = b.data;
   // 10 + UINT64_MAX wraps to 9, which would seem to fit in the 128 bytes already allocated.
   EXPECT_FALSE(ByteBuffer_Append(&b, "x", UINT64_MAX));
   EXPECT_FALSE(ByteBuffer_Enlarge(&b, UINT64_MAX));
   EXPECT_EQ(b.data, data);
   EXPECT_EQ(b.size, 10u);
   EXPECT_EQ(b.allocated, 128u);

   /* The fixed step overflowing the allocation is refused before any reallocation. */
   ByteBuffer fake = {nullptr, 0, UINT64_MAX - 16};
   EXPECT_FALSE(ByteBuffer_Enlarge(&fake, 0));
   EXPECT_EQ(fake.allocated, UINT64_MAX - 16);
}

TEST_F(ByteBufferTest, TrimShrinksToTheSizeInUse)
{
   Fill(3);
   ASSERT_TRUE(ByteBuffer_Trim(&b));
   EXPECT_EQ(b.allocated, 3u);
   EXPECT_EQ(std::string(b.data, 3), "xxx");

   ByteBuffer empty;
   ByteBuffer_Init(&empty);
   ASSERT_TRUE(ByteBuffer_Enlarge(&empty, 0));
   EXPECT_TRUE(ByteBuffer_Trim(&empty));
   EXPECT_EQ(empty.allocated, 0u);
   ByteBuffer_Destroy(&empty);
}

TEST_F(ByteBufferTest, InitOverGrowsTheCallersHeapBlock)
{
   char *storage = static_cast<char *>(Mem_MallocOrPanic(4));
   ByteBuffer_Destroy(&b);
   // The block must come from the Mem allocator, because the buffer now owns it, resizes it and
   // frees it in TearDown. Its 4 bytes double to 8; the 128-byte start is for a buffer with no
   // allocation.
   ByteBuffer_InitOver(&b, 4, storage);
   EXPECT_EQ(b.size, 0u);
   EXPECT_TRUE(ByteBuffer_Append(&b, "abcd", 4));
   EXPECT_EQ(b.allocated, 4u);
   EXPECT_TRUE(ByteBuffer_Append(&b, "e", 1));
   EXPECT_EQ(b.allocated, 8u);
   EXPECT_EQ(std::string(b.data, 5), "abcde");
}

TEST_F(ByteBufferTest, AttachAndDetachHandOverTheData)
{
   Fill(5);
   char *adopted = Mem_StrdupOrPanic("adopted");
   // 8 counts the seven letters and the terminator. The buffer takes ownership of the string
   // itself, not a copy.
   ByteBuffer_Attach(&b, 8, adopted);
   EXPECT_EQ(b.data, adopted);
   EXPECT_EQ(b.size, 8u);
   EXPECT_EQ(b.allocated, 8u);

   void *data = ByteBuffer_Detach(&b);
   EXPECT_EQ(data, adopted);
   EXPECT_EQ(b.data, nullptr);
   EXPECT_EQ(b.allocated, 0u);
   // Detach clears the pointer and the capacity but leaves the size, which stays stale until
   // Destroy resets it.
   EXPECT_EQ(b.size, 8u);
   Mem_Free(data);

   ByteBuffer_Destroy(&b);
   EXPECT_EQ(b.size, 0u);
}

} // namespace
