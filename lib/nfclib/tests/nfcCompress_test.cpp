/*
 * NFC compression: output bounds, every codec through the NFC entry points and their lines on
 * the NFC channels, the FastLZ glue, unknown types, and the checks of a read reply.
 */
#include "nfclib/nfcCompress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/bytesText.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pendrix::Service::ScopedLogCapture;

// Drives the NFC compression entry points with real codecs and compares results, lengths and exact
// log lines. The log level is shared by the process, so the fixture sets it to errors before each
// test and puts the old level back afterwards; a test may change it in between. Log lines are
// collected by a ScopedLogCapture that has to exist before the call under test. Compress produces
// the packed input for the round-trip and read tests, which then feed it to the decompressing
// side.
class NfcCompressTest : public ::testing::Test {
protected:
   void SetUp() override { previousLevel = Nfc_SetLogLevel(NFC_LOG_ERROR); }
   void TearDown() override { Nfc_SetLogLevel(previousLevel); }

   // Allocates the bound for the type, compresses into it and shrinks the result to the length
   // reported. It uses EXPECT because fatal gtest assertions need a function returning void, so
   // after a failure the caller still gets a vector back.
   Bytes Compress(uint32_t type, const Bytes &in)
   {
      uint32_t bound = NfcFssrvrCompressOutputMaxSize(type, static_cast<uint32_t>(in.size()),
                                                      nullptr);
      Bytes out(bound);
      size_t length = 0;
      EXPECT_TRUE(NfcFssrvrCompress(type, in.data(), in.size(), out.data(), out.size(), &length));
      out.resize(length);
      return out;
   }

   int32_t previousLevel = 0;
};

TEST_F(NfcCompressTest, OutputBounds) {
   // SkipZ adds 8 bytes. FastLZ adds 5 for each full hundred plus 1, so 1000 gives 1000 + 50 + 1 =
   // 1051 and 101 gives 107. Zlib adds 15 percent plus 8, so 1000 gives 1158 and an empty input
   // still needs 8. No compression and the unknown type 4 return the input size unchanged.
   struct {
      uint32_t type;
      uint32_t n;
      uint32_t bound;
   } cases[] = {
      {NFC_COMPRESSION_ZLIB, 1000, 1158},  {NFC_COMPRESSION_FASTLZ, 1000, 1051},
      {NFC_COMPRESSION_SKIPZ, 1000, 1008}, {NFC_COMPRESSION_FASTLZ, 100, 106},
      {NFC_COMPRESSION_ZLIB, 1001, 1001 + 150 + 8}, {NFC_COMPRESSION_FASTLZ, 101, 101 + 5 + 1},
      {NFC_COMPRESSION_ZLIB, 0, 8},        {NFC_COMPRESSION_NONE, 1000, 1000},
      {4, 1000, 1000},
   };
   for (const auto &c : cases) {
      // Starts as true so that the check below proves the function clears the flag and does not
      // merely leave it alone.
      bool overflow = true;
      EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(c.type, c.n, &overflow), c.bound)
         << c.type << "/" << c.n;
      EXPECT_FALSE(overflow);
   }
}

TEST_F(NfcCompressTest, BoundOverflowIsFlagged) {
   ScopedLogCapture capture;
   bool overflow = false;
   // 0xFFFFFFF8 + 8 is exactly 2^32 and no longer fits in 32 bits, so the answer is 0 with the
   // flag set. One byte less gives 0xFFFFFFFF, the largest bound that can be returned.
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_SKIPZ, 0xFFFFFFF8u, &overflow),
             0u);
   EXPECT_TRUE(overflow);
   overflow = false;
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_SKIPZ, 0xFFFFFFF7u, &overflow),
             0xFFFFFFFFu);
   EXPECT_FALSE(overflow);
   // 15 percent of 0xF0000000 is about 604 million, which takes 4026531840 past 4294967295.
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_ZLIB, 0xF0000000u, &overflow), 0u);
   EXPECT_TRUE(overflow);
   EXPECT_EQ(capture->GetLines()[0], "[NFC ERROR]NfcFssrvrCompressOutputMaxSize: Input size is "
                                     "too large to fit in size type, inSize=4294967288.");
}

TEST_F(NfcCompressTest, RoundTripsOfEveryCodec) {
   for (uint32_t type : {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ}) {
      // The inputs cover mixed data, all zeros, random bytes that hardly compress and so may grow,
      // a length above 65536, and a single byte of value 7.
      for (const Bytes &data : {GzaTest::MixedBytes(65536), GzaTest::MixedBytes(4096), Bytes(4096, 0),
                                GzaTest::SeededRandomBytes(4096, 1), GzaTest::SeededRandomBytes(70000, 2), Bytes(1, 7)}) {
         SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(data.size()));
         Bytes packed = Compress(type, data);
         Bytes back(data.size());
         size_t length = 0;
         ASSERT_TRUE(NfcFssrvrDecompress(type, packed.data(), packed.size(), back.data(),
                                         back.size(), &length));
         EXPECT_EQ(length, data.size());
         EXPECT_EQ(back, data);
      }
   }
}

TEST_F(NfcCompressTest, CodecLinesGoThroughTheNfcChannelsAndLevel) {
   // One byte short of the 8 that SkipZ adds as its header, so decompression has to refuse it
   // before reading the header.
   const uint8_t shortStream[7] = {};
   Bytes zeros(64, 0);
   Bytes out(64 + NFC_SKIPZ_HEADER_SIZE);
   size_t length = 0;
   {
      // Each level gets its own block and so a fresh capture; lines from one step cannot be
      // counted in the next.
      ScopedLogCapture capture;
      EXPECT_FALSE(NfcFssrvrDecompress(NFC_COMPRESSION_SKIPZ, shortStream, sizeof shortStream,
                                       out.data(), out.size(), nullptr));
      // This call succeeds and must add nothing at error level. The same call at verbose level
      // below gives two lines.
      EXPECT_TRUE(NfcFssrvrCompress(NFC_COMPRESSION_SKIPZ, zeros.data(), zeros.size(),
                                    out.data(), out.size(), &length));
      EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
         "[NFC ERROR]NfcFssrvrDecompressSkipZ: Input buffer too small inSize=7."});
   }
   Nfc_SetLogLevel(NFC_LOG_VERBOSE);
   {
      ScopedLogCapture capture;
      EXPECT_TRUE(NfcFssrvrCompress(NFC_COMPRESSION_SKIPZ, zeros.data(), zeros.size(),
                                    out.data(), out.size(), &length));
      EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
         "[NFC VERBOSE]NfcFssrvrGetZeroedRange: Zeroes 64@0",
         "[NFC VERBOSE]NfcFssrvrCompressSkipZ: Skipping 64 zeroes",
      }));
   }
   // With logging off even a failing call stays silent; the failure is still reported by the
   // return value.
   Nfc_SetLogLevel(NFC_LOG_NONE);
   {
      ScopedLogCapture capture;
      EXPECT_FALSE(NfcFssrvrDecompress(NFC_COMPRESSION_ZLIB, shortStream, sizeof shortStream,
                                       out.data(), out.size(), nullptr));
      EXPECT_TRUE(capture->GetLines().empty());
   }
}

TEST_F(NfcCompressTest, FastLZOutputMustHoldTheBound) {
   ScopedLogCapture capture;
   Bytes data = GzaTest::MixedBytes(1000);
   // One byte below the bound of 1051. The call is refused before compressing, although the data
   // would have fitted: the last check of this test shows a result shorter than the input.
   Bytes out(1050);
   size_t length = 0;
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_FASTLZ, data.data(), data.size(), out.data(),
                                  out.size(), &length));
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrCompressFastLZ: Compression output buffer not large enough. "
      "inSize=1000 outMaxSize=1050 minOutSize = 1051"});
   out.resize(1051);
   EXPECT_TRUE(NfcFssrvrCompress(NFC_COMPRESSION_FASTLZ, data.data(), data.size(), out.data(),
                                 out.size(), &length));
   EXPECT_LT(length, data.size());
}

TEST_F(NfcCompressTest, FastLZStopsInsteadOfOverrunningAnExactBound) {
   /* 199 random bytes need 7 run headers; the bound gives 6 spare bytes. */
   Bytes data = GzaTest::SeededRandomBytes(199, 11);
   // Only one full hundred counts, so the bound is 199 + 5 + 1 = 205. A FastLZ literal run holds
   // up to 32 bytes, so 199 bytes that do not compress take 7 runs and 206 bytes, one too many.
   uint32_t bound = NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_FASTLZ, 199, nullptr);
   ASSERT_EQ(bound, 205u);
   Bytes out(bound);
   size_t length = 0;
   ScopedLogCapture capture;
   // The buffer passes the size check made at the start, so the failure has to come from the codec
   // itself, with a different message from that of the previous test.
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_FASTLZ, data.data(), data.size(), out.data(),
                                  out.size(), &length));
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrCompressFastLZ: Compressed data does not fit in the output buffer "
      "inSize=199 outMaxSize=205."});
}

TEST_F(NfcCompressTest, FastLZDecompressRefusesCorruptData) {
   ScopedLogCapture capture;
   const uint8_t bad[] = {0x05, 'a'}; /* a literal run of 6 with 1 byte present */
   uint8_t out[16];
   EXPECT_FALSE(NfcFssrvrDecompress(NFC_COMPRESSION_FASTLZ, bad, sizeof bad, out, sizeof out,
                                    nullptr));
   // The size claims 2147483648 bytes, one more than a signed 32-bit int can hold, while the array
   // has two. The size must be refused before any data is read.
   EXPECT_FALSE(NfcFssrvrDecompress(NFC_COMPRESSION_FASTLZ, bad, 0x80000000ull, out, sizeof out,
                                    nullptr));
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrDecompressFastLZ: Corrupt data or output buffer too small inSize=2 "
      "outMaxSize=16.",
      "[NFC ERROR]NfcFssrvrDecompressFastLZ: Overly large buffer size(s) inSize=2147483648 "
      "outMaxSize=16.",
   }));
}

TEST_F(NfcCompressTest, UnknownTypeFailsInBothDirections) {
   ScopedLogCapture capture;
   uint8_t data[16] = {};
   uint8_t out[64];
   size_t length = 0;
   EXPECT_FALSE(NfcFssrvrCompress(4, data, sizeof data, out, sizeof out, &length));
   EXPECT_FALSE(NfcFssrvrDecompress(4, data, sizeof data, out, sizeof out, &length));
   // No compression is also refused here, so callers must handle plain data themselves and not
   // pass it through this function.
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_NONE, data, sizeof data, out, sizeof out,
                                  &length));
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrCompress: Unknown/unsupported compression type 4",
      "[NFC ERROR]NfcFssrvrDecompress: Unknown/unsupported compression type 4",
      "[NFC ERROR]NfcFssrvrCompress: Unknown/unsupported compression type 0",
   }));
}

TEST_F(NfcCompressTest, ReadHeaderChecks) {
   // Each row gives the codec and length in the reply header, the codec asked for, and whether the
   // caller takes compressed data as it is. The length asked is 4096 throughout. Taking data as
   // received permits a short length, as in the row with 4000 and true, but not a codec that was
   // never asked for, as in the row with 3, 8, 0 and true.
   struct {
      uint32_t headerType;
      uint32_t headerLength;
      uint32_t asked;
      bool callerCompressed;
      NfcErrorCode result;
   } cases[] = {
      {0, 4096, 1, false, NFC_SUCCESS},          /* server sent it plain */
      {1, 200, 1, false, NFC_SUCCESS},           /* compressed as asked */
      {2, 200, 1, false, NFC_SESSION_ERROR},     /* another codec than asked */
      {3, 8, 0, false, NFC_SESSION_ERROR},       /* compressed, none asked */
      {3, 8, 0, true, NFC_SESSION_ERROR},
      {0, 4097, 0, false, NFC_INVALID_ARGUMENT}, /* more than asked */
      {0, 4000, 0, false, NFC_SESSION_ERROR},    /* plain but short */
      {0, 4000, 1, false, NFC_SESSION_ERROR},
      {0, 4000, 1, true, NFC_SUCCESS},           /* handed back as received */
      {1, 10, 1, true, NFC_SUCCESS},
   };
   ScopedLogCapture capture;
   for (const auto &c : cases) {
      NfcIoReadHeader header{c.headerType, c.headerLength};
      EXPECT_EQ(NfcFssrvrCheckReadHeader(&header, c.asked, c.callerCompressed, 4096), c.result)
         << c.headerType << "/" << c.headerLength << "/" << c.asked << "/" << c.callerCompressed;
   }
   // The first line must come from the first failing row, the third one, so this also shows that
   // the two successful rows before it log nothing. Reordering the table changes this text.
   EXPECT_EQ(capture->GetLines()[0], "[NFC ERROR]NfcFssrvrCheckReadHeader: Read reply carries "
                                     "compression 2, but compression 1 was asked");
}

TEST_F(NfcCompressTest, DecompressedReadMustFillTheLengthAsked) {
   for (uint32_t type : {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ}) {
      SCOPED_TRACE(type);
      // The packed data is valid but holds 4000 bytes. When 4096 are asked, a plain success would
      // leave the last 96 bytes of the caller's buffer without data from the reply.
      Bytes packed = Compress(type, GzaTest::MixedBytes(4000));
      Bytes out(4096);
      ScopedLogCapture capture;
      EXPECT_FALSE(NfcFssrvrDecompressRead(type, packed.data(), packed.size(), out.data(),
                                           out.size()));
      EXPECT_EQ(capture->GetLines().back(), "[NFC ERROR]NfcFssrvrDecompressRead: Decompressed "
                                            "4000 bytes where 4096 were asked");
      // The same packed bytes pass when exactly 4000 are asked, so the refusal above was due to
      // the length alone.
      EXPECT_TRUE(NfcFssrvrDecompressRead(type, packed.data(), packed.size(), out.data(), 4000));
   }
}

} // namespace
