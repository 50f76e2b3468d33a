/*
 * FastLZ block format: hand-made blocks of each instruction for both levels, the compressor's
 * exact output on small inputs, round trips over random, zero and text data, level choice by
 * size, and hostile blocks.
 */
#include "misc/codec/fastlz.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tools/testsupport/bytesText.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes
B(const std::string &s)
{
   return Bytes(s.begin(), s.end());
}

/* Decompresses into a buffer of exactly max bytes; an empty result for a refused block. */
Bytes
Decode(const Bytes &block, size_t max)
{
   Bytes out(max);
   int n = fastlz_decompress(block.data(), static_cast<int>(block.size()), out.data(),
                             static_cast<int>(max));
   out.resize(static_cast<size_t>(n));
   return out;
}

Bytes
Encode(int level, const Bytes &in)
{
   Bytes out(in.size() + in.size() / 32 + 1);
   int n = fastlz_compress_level(level, in.data(), static_cast<int>(in.size()), out.data(),
                                 static_cast<int>(out.size()));
   out.resize(static_cast<size_t>(n));
   return out;
}

/* A literal block of n distinct-ish bytes in runs of 32 (the first byte carries the level). */
Bytes
LiteralBlock(const Bytes &data, int level)
{
   Bytes out;
   for (size_t i = 0; i < data.size(); i += 32) {
      size_t run = std::min<size_t>(32, data.size() - i);
      out.push_back(static_cast<uint8_t>(run - 1));
      out.insert(out.end(), data.begin() + static_cast<long>(i),
                 data.begin() + static_cast<long>(i + run));
   }
   if (level == 2) {
      out[0] |= 0x20;
   }
   return out;
}

Bytes
TextBytes(size_t n)
{
   static const char *words[] = {"disk ", "sector ", "grain ", "extent ", "the ", "of ",
                                 "descriptor ", "metadata\n", "ddb.geometry.heads = \"255\"\n"};
   std::mt19937 rng(42);
   Bytes out;
   while (out.size() < n) {
      const char *w = words[rng() % (sizeof words / sizeof words[0])];
      out.insert(out.end(), w, w + strlen(w));
   }
   out.resize(n);
   return out;
}

/*
 * 8192 pseudo-random bytes, then copies of them up to n bytes: every later byte has a match
 * exactly 8192 back, a far distance at level 2, and the repeats run to the end of the input.
 */
Bytes
PeriodicBytes(size_t n)
{
   Bytes out(n);
   uint32_t x = 1;
   for (size_t i = 0; i < n; i++) {
      if (i < 8192) {
         x = x * 1103515245u + 12345u;
         out[i] = static_cast<uint8_t>((x >> 16) & 255);
      } else {
         out[i] = out[i - 8192];
      }
   }
   return out;
}

std::vector<Bytes>
RoundTripCorpus()
{
   std::vector<Bytes> inputs = {Bytes(1, 9),           Bytes(3, 0),           Bytes(4, 0),
                                GzaTest::SeededRandomBytes(4096, 3),  GzaTest::SeededRandomBytes(70000, 4), Bytes(1 << 20, 0),
                                TextBytes(4096),       TextBytes(300000),     PeriodicBytes(20000),
                                PeriodicBytes(65536)};
   for (size_t n = 1; n < 300; n += 7) {
      inputs.push_back(GzaTest::SeededRandomBytes(n, static_cast<uint32_t>(n)));
      inputs.push_back(TextBytes(n));
   }
   return inputs;
}

/*
 * Walks a block instruction by instruction, as the format describes it, and answers whether
 * the last instruction is a literal run; false when the walk does not end exactly at the end.
 */
bool
EndsWithLiteralRun(const Bytes &block)
{
   const size_t n = block.size();
   const int level = (block[0] >> 5) + 1;
   size_t ip = 1;
   uint8_t ctrl = block[0] & 31u;
   bool literal = false;
   for (;;) {
      literal = ctrl < 32;
      if (literal) {
         ip += ctrl + 1u;
      } else {
         if ((ctrl >> 5) == 7) {
            if (level == 1) {
               ip++;
            } else {
               while (ip < n && block[ip++] == 255) {
               }
            }
         }
         if (ip >= n) {
            return false;
         }
         bool far = level == 2 && (ctrl & 31u) == 31 && block[ip] == 255;
         ip += far ? 3 : 1;
      }
      if (ip >= n) {
         break;
      }
      ctrl = block[ip++];
   }
   return ip == n && literal;
}

TEST(FastLZTest, DecodesHandMadeLevel1Blocks) {
   struct {
      const char *name;
      Bytes block;
      Bytes expected;
   } cases[] = {
      {"literals", {0x02, 'a', 'b', 'c'}, B("abc")},
      {"shortest match, distance 1", {0x00, 'a', 0x20, 0x00}, B("aaaa")},
      {"8-byte match, distance 3", {0x02, 'a', 'b', 'c', 0xC0, 0x02}, B("abcabcabcab")},
      {"literal, match, literal", {0x01, 'a', 'b', 0x20, 0x01, 0x00, 'z'}, B("ababaz")},
      {"long match", {0x00, 'x', 0xE0, 0x05, 0x00}, Bytes(15, 'x')},
      {"longest match", {0x00, 'x', 0xE0, 0xFF, 0x00}, Bytes(265, 'x')},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Decode(c.block, 1000), c.expected) << c.name;
   }
}

TEST(FastLZTest, Level1ReachesBack8192Bytes) {
   Bytes data = GzaTest::SeededRandomBytes(8192, 1);
   Bytes block = LiteralBlock(data, 1);
   block.insert(block.end(), {0x3F, 0xFF}); /* 3 bytes from distance 31 << 8 | 255 plus 1 */
   Bytes expected = data;
   expected.insert(expected.end(), data.begin(), data.begin() + 3);
   EXPECT_EQ(Decode(block, 9000), expected);
}

TEST(FastLZTest, DecodesHandMadeLevel2Blocks) {
   /* Length extension: 6 + 255 + 1, plus 3. */
   Bytes longRun = {0x20, 'y', 0xE0, 0xFF, 0x01, 0x00};
   EXPECT_EQ(Decode(longRun, 1000), Bytes(266, 'y'));
   /* An extension ended by 0 after a 255. */
   EXPECT_EQ(Decode({0x20, 'y', 0xE0, 0xFF, 0x00, 0x00}, 1000), Bytes(265, 'y'));

   Bytes data = GzaTest::SeededRandomBytes(9000, 2);
   /* Far match: escape (31, 255), then 16 bits above 8192, high byte first. */
   Bytes far = LiteralBlock(data, 2);
   far.insert(far.end(), {0x3F, 0xFF, 0x03, 0x28}); /* distance 8192 + 808 = 9000 */
   Bytes expected = data;
   expected.insert(expected.end(), data.begin(), data.begin() + 3);
   EXPECT_EQ(Decode(far, 10000), expected);

   /* The largest plain distance is 8191 (31, 254). */
   Bytes near = LiteralBlock(data, 2);
   near.insert(near.end(), {0x3F, 0xFE});
   expected = data;
   expected.insert(expected.end(), data.begin() + 9000 - 8191, data.begin() + 9000 - 8191 + 3);
   EXPECT_EQ(Decode(near, 10000), expected);
}

TEST(FastLZTest, CompressorOutputOnSmallInputs) {
   struct {
      const char *name;
      int level;
      Bytes input;
      Bytes block;
   } cases[] = {
      {"two bytes", 1, B("ab"), {0x01, 'a', 'b'}},
      {"two bytes, level 2", 2, B("ab"), {0x21, 'a', 'b'}},
      /* The last byte always goes as a literal: a match never ends a block. */
      {"repeat to the end", 1, B("abcabcabcabc"), {0x02, 'a', 'b', 'c', 0xC0, 0x02, 0x00, 'c'}},
      {"repeat to the end, level 2", 2, B("abcabcabcabc"),
       {0x22, 'a', 'b', 'c', 0xC0, 0x02, 0x00, 'c'}},
      {"repeat of 9", 1, B("abcabcabcabcd"), {0x02, 'a', 'b', 'c', 0xE0, 0x00, 0x02, 0x00, 'd'}},
      /* Level 1 cuts matches at 264 bytes. */
      {"300 bytes alike", 1, Bytes(300, 'a'),
       {0x00, 'a', 0xE0, 0xFF, 0x00, 0xE0, 0x19, 0x00, 0x00, 'a'}},
      {"300 bytes alike, level 2", 2, Bytes(300, 'a'),
       {0x20, 'a', 0xE0, 0xFF, 0x22, 0x00, 0x00, 'a'}},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Encode(c.level, c.input), c.block) << c.name;
   }
   Bytes distinct(33);
   for (size_t i = 0; i < distinct.size(); i++) {
      distinct[i] = static_cast<uint8_t>(i * 7);
   }
   EXPECT_EQ(Encode(1, distinct), LiteralBlock(distinct, 1)); /* runs of at most 32 */
}

TEST(FastLZTest, RoundTripsOfBothLevels) {
   for (int level : {1, 2}) {
      for (const Bytes &in : RoundTripCorpus()) {
         SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(in.size()));
         Bytes block = Encode(level, in);
         ASSERT_FALSE(block.empty());
         EXPECT_LE(block.size(), in.size() + in.size() / 32 + 1);
         EXPECT_EQ(block[0] >> 5, level - 1);
         EXPECT_TRUE(EndsWithLiteralRun(block));
         EXPECT_EQ(Decode(block, in.size()), in);
      }
   }
   /*
    * Zeros shrink to 3 bytes per 264 at level 1, between a one-byte literal at each end; level
    * 2 writes one match whose length costs a byte per 255. Text at least halves.
    */
   EXPECT_EQ(Encode(1, Bytes(1 << 20, 0)).size(), 2 + ((1u << 20) - 2 + 263) / 264 * 3 + 2);
   EXPECT_LE(Encode(2, Bytes(1 << 20, 0)).size(), 2 + ((1u << 20) - 11) / 255 + 3 + 2);
   EXPECT_LT(Encode(1, TextBytes(300000)).size(), 300000u / 2);
}

TEST(FastLZTest, LevelIsChosenByInputSize) {
   for (size_t n : {65535u, 65536u}) {
      Bytes in = TextBytes(n);
      Bytes out(n + n / 32 + 1);
      int size = fastlz_compress(in.data(), static_cast<int>(n), out.data(),
                                 static_cast<int>(out.size()));
      ASSERT_GT(size, 0);
      EXPECT_EQ(out[0] >> 5, n < 65536 ? 0 : 1) << n;
      out.resize(static_cast<size_t>(size));
      EXPECT_EQ(Decode(out, n), in);
   }
}

TEST(FastLZTest, CompressRefusesWhatDoesNotFit) {
   Bytes in = GzaTest::SeededRandomBytes(1000, 5);
   Bytes out(2000, 0xEE);
   EXPECT_EQ(fastlz_compress(in.data(), 1000, out.data(), 1000), 0);
   EXPECT_EQ(out[1000], 0xEE);
   EXPECT_EQ(fastlz_compress(in.data(), 0, out.data(), 2000), 0);
   EXPECT_EQ(fastlz_compress(in.data(), -1, out.data(), 2000), 0);
   EXPECT_EQ(fastlz_compress_level(3, in.data(), 1000, out.data(), 2000), 0);
}

TEST(FastLZTest, HostileBlocksAreRefused) {
   Bytes data = GzaTest::SeededRandomBytes(9000, 6);
   Bytes far = LiteralBlock(data, 2);
   far.insert(far.end(), {0x3F, 0xFF, 0x03, 0x29}); /* one byte past the start */
   struct {
      const char *name;
      Bytes block;
      size_t max;
   } cases[] = {
      {"level 3 marker", {0x40, 'a'}, 10},
      {"literal run past the end", {0x05, 'a', 'b'}, 10},
      {"match before the output", {0x00, 'a', 0x20, 0x01}, 10},
      {"match missing its offset", {0x00, 'a', 0x20}, 10},
      {"long match missing its length", {0x00, 'a', 0xE0}, 10},
      {"match past the output", {0x00, 'a', 0xC0, 0x00}, 5},
      {"literals past the output", {0x03, 'a', 'b', 'c', 'd'}, 3},
      {"endless length extension", {0x20, 'a', 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2000},
      {"far match missing its distance", {0x20, 'a', 0x3F, 0xFF, 0x00}, 10},
      {"far match before the output", far, 10000},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(Decode(c.block, c.max), Bytes()) << c.name;
   }
   uint8_t out[8];
   EXPECT_EQ(fastlz_decompress("\x00" "a", 0, out, sizeof out), 0);
   EXPECT_EQ(fastlz_decompress("\x00" "a", 2, out, -1), 0);
}

TEST(FastLZTest, EveryPrefixOfABlockIsSafe) {
   Bytes in = TextBytes(5000);
   for (int level : {1, 2}) {
      Bytes block = Encode(level, in);
      for (size_t cut = 1; cut < block.size(); cut++) {
         Bytes prefix(block.begin(), block.begin() + static_cast<long>(cut));
         Bytes out = Decode(prefix, in.size());
         EXPECT_LE(out.size(), in.size());
         EXPECT_EQ(Bytes(in.begin(), in.begin() + static_cast<long>(out.size())), out);
      }
   }
}

} // namespace
