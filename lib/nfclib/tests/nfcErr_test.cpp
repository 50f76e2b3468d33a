/*
 * NFC error codes: the name and text lookups at the ends of the table and beyond, and the
 * packed detail.
 */
#include "nfclib/nfcErr.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

/*
 * The table is made from one list; what can still go wrong is the lookup around it: the first
 * and last rows, the empty texts, and every code outside the list.
 */
TEST(NfcErrTest, LookupsAnswerTheRowOfTheCodeAtBothEnds) {
   struct {
      uint32_t code;
      const char *name;
      const char *text;
   } cases[] = {
      {NFC_SUCCESS, "NFC_SUCCESS", "The operation completed successfully"},
      {NFC_THREAD_ERROR, "NFC_THREAD_ERROR", ""},
      {NFC_AIO_SCHEDULE_ERROR, "NFC_AIO_SCHEDULE_ERROR", "Error occurred during AIO scheduling"},
      {NFC_ERROR_CODE_COUNT, "UNKNOWN", "UNKNOWN"},
      {NFC_ERROR_CODE_COUNT + 1, "UNKNOWN", "UNKNOWN"},
      {255, "UNKNOWN", "UNKNOWN"},
      {0x80000000u, "UNKNOWN", "UNKNOWN"},
      {0xFFFFFFFFu, "UNKNOWN", "UNKNOWN"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.code);
      EXPECT_STREQ(Nfc_ErrCodeName(c.code), c.name);
      EXPECT_STREQ(Nfc_ErrCodeText(c.code), c.text);
   }
   /* The codes travel on the wire: the list must not renumber them. */
   EXPECT_EQ(NFC_ERROR_CODE_COUNT, 43u);
   EXPECT_EQ(NFC_AIO_SCHEDULE_ERROR, 42u);
   EXPECT_EQ(NFC_COMPRESSION_ERROR, 21u);
}

TEST(NfcErrTest, PackedDetailDecodesByItsLowByte) {
   struct {
      uint64_t detail;
      uint64_t expected;
   } cases[] = {
      {0x40ull << 8 | NFC_FILE_ERROR, 0x40},                 /* FileIO result above the code */
      {0x12345678ull << 8 | NFC_RUVEDOD_ERROR, 0x12345678},  /* disk-library error */
      {0xAB12345678ull << 8 | NFC_RUVEDOD_ERROR, 0x12345678}, /* cut to 32 bits */
      {0x10000ull | 0x2Aull << 8 | NFC_OBJECT_ERROR, 0x1002A}, /* byte 1 to byte 0, bit 16 kept */
      {0xFF00000000000000ull | 0x07ull << 8 | NFC_OBJECT_ERROR, 0xFF00000000000007ull},
      {0x7700ull | NFC_TIMEOUT, NFC_TIMEOUT},                /* other codes: the low byte */
      {0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.detail);
      EXPECT_EQ(Nfc_ErrToRuveDodErr(c.detail), c.expected);
   }
}

} // namespace
