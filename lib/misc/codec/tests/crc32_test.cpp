/*
 * Checks CRC-32 and CRC-32C by comparing the general update calls, the table path and the hardware
 * path with each other, with zlib and with known check values. The table path is itself held to
 * zlib and the fixed vectors, and then serves as the reference for the hardware path. Where a call
 * takes a final flag, true selects CRC-32 and false CRC-32C.
 */
#include "misc/codec/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "misc/codec/crc32Internal.h"

namespace {

std::vector<uint8_t>
RandomBuffer(size_t n, uint32_t seed)
{
   // A fixed seed gives the same bytes in every run, so a reported start and length can be
   // reproduced.
   std::mt19937 rng(seed);
   std::vector<uint8_t> buf(n);
   for (uint8_t &b : buf) {
      b = static_cast<uint8_t>(rng());
   }
   return buf;
}

class CrcTest : public testing::Test {
protected:
   // Runs once, before the first test of the suite. Tests that need the tables must therefore use
   // TEST_F with this fixture.
   static void SetUpTestSuite()
   {
      Crc_BuildTables(true);
      Crc32c_InitTables();
   }
};

TEST_F(CrcTest, CheckValues)
{
   const char digits[] = "123456789";
   // Length 9 leaves out the array's terminating NUL.
   EXPECT_EQ(Crc32c_Update(0, digits, 9), 0xE3069283u);
   EXPECT_EQ(Crc_Update(0, digits, 9, false), 0xE3069283u);
   EXPECT_EQ(Crc_Update(0, digits, 9, true), 0xCBF43926u);
   EXPECT_EQ(CrcUpdateTable(0, digits, 9, false), 0xE3069283u);
   EXPECT_EQ(CrcUpdateTable(0, digits, 9, true), 0xCBF43926u);
}

TEST_F(CrcTest, Rfc3720Crc32cVectors)
{
   std::vector<uint8_t> zeros(32, 0x00);
   std::vector<uint8_t> ones(32, 0xFF);
   std::vector<uint8_t> up(32);
   std::vector<uint8_t> down(32);
   for (int i = 0; i < 32; i++) {
      up[i] = static_cast<uint8_t>(i);
      down[i] = static_cast<uint8_t>(31 - i);
   }
   struct Case {
      const std::vector<uint8_t> *bytes;
      uint32_t crc;
   } cases[] = {
      {&zeros, 0x8A9136AAu}, {&ones, 0x62A8AB43u}, {&up, 0x46DD794Eu}, {&down, 0x113FDB5Cu},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Crc32c_Update(0, c.bytes->data(), 32), c.crc);
      EXPECT_EQ(CrcUpdateTable(0, c.bytes->data(), 32, false), c.crc);
   }
}

TEST_F(CrcTest, Crc32MatchesZlibForEveryLengthAndStart)
{
   // The 8 extra bytes keep the largest start, 7, plus 4096 bytes inside the buffer.
   std::vector<uint8_t> buf = RandomBuffer(4096 + 8, 1);

   for (size_t start = 0; start < 8; start++) {
      for (size_t n = 0; n <= 4096; n++) {
         const uint8_t *p = buf.data() + start;
         // zlib also starts from 0 and does its inversions internally, so the results compare
         // directly.
         uint32_t expected = static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
         ASSERT_EQ(Crc_Update(0, p, n, true), expected) << "start " << start << " length " << n;
         ASSERT_EQ(CrcUpdateTable(0, p, n, true), expected) << "start " << start << " length " << n;
      }
   }
}

TEST_F(CrcTest, HardwarePathMatchesTablePath)
{
   // Must come before any hardware call: executing instructions the processor lacks would kill the
   // whole test program.
   if (!CrcHardwareAvailable()) {
      GTEST_SKIP() << "no SSE4.2 and PCLMULQDQ on this processor";
   }
   std::vector<uint8_t> buf = RandomBuffer(4096 + 8, 2);
   for (bool crc32 : {true, false}) {
      for (size_t start = 0; start < 8; start++) {
         for (size_t n = 0; n <= 4096; n++) {
            const uint8_t *p = buf.data() + start;
            // A nonzero start value also checks that both paths take in a running CRC alike.
            ASSERT_EQ(CrcUpdateHardware(0x12345678, p, n, crc32),
                      CrcUpdateTable(0x12345678, p, n, crc32))
               << (crc32 ? "CRC-32" : "CRC-32C") << " start " << start << " length " << n;
         }
      }
   }

   /* Lengths around the long three-stream stretches and the big folding loop. */
   std::vector<uint8_t> big = RandomBuffer((1 << 20) + 8, 3);
   // One byte either side of 6144 catches errors at the boundary; 6144 * 3 + 191 leaves a tail
   // after whole multiples.
   for (size_t n : {6143, 6144, 6145, 6144 * 3 + 191, 65536, 1 << 20}) {
      for (bool crc32 : {true, false}) {
         EXPECT_EQ(CrcUpdateHardware(0, big.data() + 3, n, crc32),
                   CrcUpdateTable(0, big.data() + 3, n, crc32))
            << n;
      }
   }
   // Outside the loops crc32 is zlib's function again, not the flag that hides it there.
   EXPECT_EQ(CrcUpdateHardware(0, big.data(), big.size(), true),
             static_cast<uint32_t>(crc32(0, big.data(), static_cast<uInt>(big.size()))));
}

TEST_F(CrcTest, ChainingAtEverySplitEqualsOneUpdate)
{
   std::vector<uint8_t> buf = RandomBuffer(300, 4);
   for (bool crc32 : {true, false}) {
      uint32_t whole = Crc_Update(0, buf.data(), buf.size(), crc32);
      // Both ends are included, so at split 0 and 300 one of the two updates is empty.
      for (size_t split = 0; split <= buf.size(); split++) {
         uint32_t c = Crc_Update(0, buf.data(), split, crc32);
         // The first result is passed back unchanged; callers undo no final inversion between
         // pieces.
         c = Crc_Update(c, buf.data() + split, buf.size() - split, crc32);
         ASSERT_EQ(c, whole) << (crc32 ? "CRC-32" : "CRC-32C") << " split " << split;
      }
   }
}

TEST_F(CrcTest, EmptyUpdateKeepsTheRunningValue)
{
   uint8_t byte = 0;
   for (uint32_t crc : {0u, 0xCBF43926u, 0xFFFFFFFFu}) {
      EXPECT_EQ(Crc_Update(crc, &byte, 0, true), crc);
      EXPECT_EQ(Crc32c_Update(crc, &byte, 0), crc);
      // With length 0 the table path must not read its pointer, so null is allowed here.
      EXPECT_EQ(CrcUpdateTable(crc, nullptr, 0, false), crc);
   }
}

} // namespace
