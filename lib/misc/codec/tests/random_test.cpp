#include "misc/codec/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"
#include "platform/platformSyscall.h"

namespace {

TEST(RandomBytes, FillsTheBuffer)
{
   uint8_t a[64];
   uint8_t b[64];
   memset(a, 0, sizeof a);
   memset(b, 0, sizeof b);

   ASSERT_TRUE(RandomBytesWin32(sizeof a, a));
   ASSERT_TRUE(RandomBytesWin32(sizeof b, b));
   EXPECT_NE(memcmp(a, b, sizeof a), 0);
   EXPECT_NE(memcmp(a, std::vector<uint8_t>(sizeof a).data(), sizeof a), 0);
   EXPECT_TRUE(RandomBytesWin32(0, nullptr));

   /* A request beyond the 256 bytes one system call guarantees in one piece. */
   std::vector<uint8_t> big(1 << 20);
   ASSERT_TRUE(RandomBytesWin32(big.size(), big.data()));
   size_t zeros = 0;
   for (uint8_t v : big) {
      zeros += v == 0;
   }
   EXPECT_LT(zeros, big.size() / 128);  // about 1 in 256 expected
}

TEST(RandomBytes, RefusesCountsOf32BitsOrMoreWithoutTouching)
{
   uint8_t buf[16];
   memset(buf, 0xA5, sizeof buf);

   Pendrix::Service::ScopedLogCapture capture;
   Platform_SyscallLogStart();
   EXPECT_FALSE(RandomBytesWin32(uint64_t{1} << 32, buf));
   EXPECT_FALSE(RandomBytesWin32(UINT64_MAX, buf));
   Platform_SyscallLogStop();
   EXPECT_TRUE(Platform_SyscallLog().empty());
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 2u);
   for (const std::string &line : lines) {
      EXPECT_EQ(line.rfind("RandomBytesWin32: Overflow: ", 0), 0u) << line;
   }
   for (uint8_t v : buf) {
      EXPECT_EQ(v, 0xA5);
   }
}

/* A random source that is interrupted once, then delivers at most 100 bytes a call. */
int shortCalls;
ssize_t
ShortGetrandom(void *buf, size_t count, unsigned flags)
{
   if (shortCalls++ == 0) {
      errno = EINTR;
      return -1;
   }
   size_t n = count < 100 ? count : 100;
   return Platform_SyscallStandard<PlatformGetrandomFn>("getrandom")(buf, n, flags);
}

ssize_t
FailingGetrandom(void *, size_t, unsigned)
{
   errno = EIO;
   return -1;
}

class RandomBytesSource : public testing::Test {
protected:
   void TearDown() override { Platform_SyscallRestore("getrandom"); }
};

TEST_F(RandomBytesSource, CompletesShortAndInterruptedReads)
{
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", ShortGetrandom));
   shortCalls = 0;
   std::vector<uint8_t> buf(1000, 0);
   buf.push_back(0x5A);
   ASSERT_TRUE(RandomBytesWin32(1000, buf.data()));
   EXPECT_EQ(shortCalls, 11);
   EXPECT_EQ(buf[1000], 0x5A);
   EXPECT_NE(std::count(buf.begin(), buf.begin() + 1000, 0), 1000);
}

TEST_F(RandomBytesSource, ReportsAFailingSource)
{
   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FailingGetrandom));
   uint8_t buf[8];
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_FALSE(RandomBytesWin32(sizeof buf, buf));
   EXPECT_FALSE(RandomBytesWin32(UINT32_MAX, buf));  // the largest count gets to the source
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>(2, "RandomBytesWin32: CryptGenRandom failed: 1117")));
}

TEST(RandomTt800, SeedsGiveTheirKnownSequences)
{
   struct Case {
      uint32_t seed;
      uint32_t first[4];
      uint32_t v25, v26, v30;  // across the first wrap of the 25 words
   } cases[] = {
      {0, {0x33c2a07e, 0x6977b9d2, 0x2457c108, 0xb0e57555}, 0xbf38a639, 0x556f81ab, 0x88568473},
      {12345, {0x6c270396, 0x8a1647a4, 0xbcc2b287, 0x850b878f}, 0x2d2b83f2, 0x3f6d969c,
       0xfdc8300c},
   };

   for (const Case &c : cases) {
      SCOPED_TRACE(c.seed);
      RandomTt800State *state = Random_Tt800Seed(c.seed);
      std::vector<uint32_t> values;
      for (int k = 0; k < 30; k++) {
         values.push_back(Random_Tt800Next(state));
      }
      Mem_Free(state);

      EXPECT_EQ(values[0], c.first[0]);
      EXPECT_EQ(values[1], c.first[1]);
      EXPECT_EQ(values[2], c.first[2]);
      EXPECT_EQ(values[3], c.first[3]);
      EXPECT_EQ(values[24], c.v25);
      EXPECT_EQ(values[25], c.v26);
      EXPECT_EQ(values[29], c.v30);
   }
}

TEST(RandomTt800, SameSeedSameSequenceAndTheFirstValueReadsWordsZeroAndSeven)
{
   RandomTt800State *a = Random_Tt800Seed(77);
   RandomTt800State *b = Random_Tt800Seed(77);
   for (int k = 0; k < 100; k++) {
      ASSERT_EQ(Random_Tt800Next(a), Random_Tt800Next(b)) << k;
   }
   Mem_Free(a);
   Mem_Free(b);

   RandomTt800State *plain = Random_Tt800Seed(5);
   RandomTt800State *changed = Random_Tt800Seed(5);
   for (int k = 0; k < 25; k++) {
      if (k != 0 && k != 7) {
         changed->words[k] = ~changed->words[k];
      }
   }
   uint32_t word0 = plain->words[0];
   uint32_t word1 = plain->words[1];
   EXPECT_EQ(Random_Tt800Next(changed), Random_Tt800Next(plain));
   /* The new word goes one place after the word read: word 1, not word 0. */
   EXPECT_EQ(plain->words[0], word0);
   EXPECT_NE(plain->words[1], word1);
   EXPECT_EQ(plain->i, 0u);
   EXPECT_EQ(plain->j, 7u);
   Mem_Free(plain);
   Mem_Free(changed);
}

} // namespace
