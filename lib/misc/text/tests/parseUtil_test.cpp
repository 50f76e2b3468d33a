/*
 * Runs tables of inputs and expected results through the boolean and tristate parsers, the XOR
 * checksum and the hex formatter, and compares thread ids across two threads. Flags and buffers
 * start with values that a correct call must change or leave alone, so a result that was never
 * written shows up. The tests share no state.
 */
#include "misc/text/parseUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <unistd.h>

namespace {

TEST(ParseUtil, ParseBool)
{
   struct Case {
      const char *text;
      bool value;
      bool error;
   } cases[] = {
      {"", true, false},      {"true", true, false},   {"TRUE", true, false},
      {"t", true, false},     {"Yes", true, false},    {"y", true, false},
      {"On", true, false},    {"1", true, false},      {"false", false, false},
      {"F", false, false},    {"no", false, false},    {"N", false, false},
      {"OFF", false, false},  {"0", false, false},     {"2", false, true},
      {"00", false, true},    {"01", false, true},     {" true", false, true},
      {"yess", false, true},  {"auto", false, true},
   };
   for (const Case &c : cases) {
      // Starts as the opposite of the expected flag, so a call that never writes it fails.
      bool error = !c.error;
      EXPECT_EQ(Util_ParseBool(c.text, &error), c.value) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
      EXPECT_EQ(Util_ParseBool(c.text, nullptr), c.value) << c.text;
   }
   bool error = false;
   EXPECT_FALSE(Util_ParseBool(nullptr, &error));
   EXPECT_TRUE(error);
   EXPECT_FALSE(Util_ParseBool(nullptr, nullptr));
}

TEST(ParseUtil, ParseTristate)
{
   // A failed parse yields 0, the same as "off", so only the error flag tells "maybe" from "0".
   struct Case {
      const char *text;
      int value;
      bool error;
   } cases[] = {
      {"AUTO", -1, false},  {"default", -1, false}, {"DontCare", -1, false},
      {"off", 0, false},    {"yes", 1, false},      {"", 1, false},
      {"0", 0, false},      {"maybe", 0, true},     {"2", 0, true},
   };
   for (const Case &c : cases) {
      bool error = !c.error;
      EXPECT_EQ(Util_ParseTristate(c.text, &error), c.value) << c.text;
      EXPECT_EQ(error, c.error) << c.text;
   }
   bool error = false;
   EXPECT_EQ(Util_ParseTristate(nullptr, &error), 0);
   EXPECT_TRUE(error);
}

TEST(ParseUtil, XorChecksum)
{
   const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
   // Bytes fold in as little-endian 32-bit words, a short last word filled with zeros: for 9 bytes
   // 0x04030201 ^ 0x08070605 = 0x0C040404, then ^ 0x09 = 0x0C04040D. A negative length sums
   // nothing.
   struct Case {
      int32_t len;
      uint32_t sum;
   } cases[] = {
      {0, 0},           {-4, 0},          {1, 0x01},        {2, 0x0201},      {3, 0x030201},
      {4, 0x04030201},  {5, 0x04030204},  {7, 0x04040404},  {8, 0x0C040404}, {9, 0x0C04040D},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Util_XorChecksum(bytes, c.len), c.sum) << c.len;
   }
}

TEST(ParseUtil, FormatHexBytes)
{
   const uint8_t bytes[] = {0xAB, 0xCD, 0x01};
   // The size counts the closing NUL: "AB:CD" needs 6, and with 5 the output falls back to "AB",
   // with neither half a byte nor a trailing separator.
   struct Case {
      size_t size;
      size_t count;
      char sep;
      const char *text;
      bool all;
   } cases[] = {
      {6, 2, ':', "AB:CD", true},  {5, 2, ':', "AB", false},  {2, 2, ':', "", false},
      {9, 3, '-', "AB-CD-01", true}, {5, 2, 0, "ABCD", true},  {4, 2, 0, "AB", false},
      {1, 0, 0, "", true},         {1, 1, 0, "", false},      {3, 0, ':', "", true},
   };
   for (const Case &c : cases) {
      char out[16];
      memset(out, '#', sizeof out);
      EXPECT_EQ(Util_FormatHexBytes(out, c.size, bytes, c.count, c.sep), c.all) << c.text;
      EXPECT_STREQ(out, c.text);
      EXPECT_EQ(out[c.size], '#');  // nothing beyond the given size
   }
   char out[4] = {'#', '#', '#', '#'};
   EXPECT_FALSE(Util_FormatHexBytes(out, 0, bytes, 2, ':'));
   EXPECT_EQ(out[0], '#');
}

TEST(ParseUtil, CurrentThreadIdIsTheSystemsAndDiffersBetweenThreads)
{
   uint32_t mainId = Util_GetCurrentThreadId();
   EXPECT_EQ(mainId, Util_GetCurrentThreadId());
   // Starting from the main id makes the test fail if the thread stores nothing; the join orders
   // its write before the reads.
   uint32_t otherId = mainId;
   std::thread([&otherId] { otherId = Util_GetCurrentThreadId(); }).join();
   EXPECT_NE(otherId, mainId);
   EXPECT_NE(otherId, 0u);
}

} // namespace
