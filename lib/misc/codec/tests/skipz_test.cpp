/*
 * SkipZ: golden streams of the format's typical shapes, raw form, and the protocol errors of
 * the decoder.
 */
#include "misc/codec/compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "misc/codec/tests/support/codecLogCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CodecTest::ScopedCodecLog;

void
Append32(Bytes &out, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
}

void
Append64(Bytes &out, uint64_t v)
{
   for (int i = 0; i < 8; i++) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
}

/* A stream: the total, then records of {offset, data}. */
Bytes
Stream(uint64_t total, std::initializer_list<std::pair<uint32_t, Bytes>> records)
{
   Bytes out;
   Append64(out, total);
   for (const auto &r : records) {
      Append32(out, r.first);
      Append32(out, static_cast<uint32_t>(r.second.size()));
      out.insert(out.end(), r.second.begin(), r.second.end());
   }
   return out;
}

Bytes
Word(uint8_t b)
{
   return Bytes(8, b);
}

class SkipZTest : public ::testing::Test {
protected:
   static Bytes Compress(const Bytes &in)
   {
      Bytes out(in.size() + 8, 0xEE);
      size_t length = 0;
      EXPECT_TRUE(NfcFssrvrCompressSkipZ(in.data(), in.size(), out.data(), out.size(),
                                         &length));
      out.resize(length);
      return out;
   }

   static Bytes Decompress(const Bytes &stream, size_t outSize, bool expectOk = true)
   {
      Bytes out(outSize, 0xEE);
      size_t length = 0;
      EXPECT_EQ(NfcFssrvrDecompressSkipZ(stream.data(), stream.size(), out.data(), out.size(),
                                         &length),
                expectOk);
      out.resize(expectOk ? length : 0);
      return out;
   }

};

TEST_F(SkipZTest, FourKiBOfZerosIsEightBytes) {
   Bytes packed = Compress(Bytes(4096, 0));
   EXPECT_EQ(packed, (Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
   EXPECT_EQ(Decompress(packed, 4096), Bytes(4096, 0));
}

TEST_F(SkipZTest, GoldenStreams) {
   Bytes firstWord = Bytes(4096, 0);
   memset(firstWord.data(), 0x11, 8);

   Bytes singleZeroWord; /* a lone zero word between data stays data */
   for (const Bytes &w : {Word(1), Word(0), Word(2)}) {
      singleZeroWord.insert(singleZeroWord.end(), w.begin(), w.end());
   }
   singleZeroWord.resize(singleZeroWord.size() + 64, 0);

   Bytes twoRecords = Bytes(64, 0);
   memset(twoRecords.data() + 16, 0x22, 8);
   memset(twoRecords.data() + 48, 0x33, 16);

   Bytes shortTail = Bytes(35, 0); /* not a multiple of 8: the tail counts as data */
   shortTail[34] = 0x44;

   struct {
      const char *name;
      Bytes input;
      Bytes stream;
   } cases[] = {
      {"first word", firstWord, Stream(4096, {{0, Word(0x11)}})},
      {"single zero word", singleZeroWord,
       Stream(88, {{0, [] { Bytes b = Word(1); b.resize(16, 0); b.resize(24, 2); return b; }()}})},
      {"two records", twoRecords, Stream(64, {{16, Word(0x22)}, {48, Bytes(16, 0x33)}})},
      {"short tail", shortTail, Stream(35, {{32, Bytes{0, 0, 0x44}}})},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(Compress(c.input), c.stream);
      EXPECT_EQ(Decompress(c.stream, c.input.size()), c.input);
   }
   EXPECT_EQ(Compress(firstWord).size(), 24u);
}

TEST_F(SkipZTest, DataWithoutALongZeroRunIsRaw) {
   Bytes input;
   for (int i = 0; i < 64; i++) {
      Bytes w = Word(static_cast<uint8_t>(i % 2 == 0 ? 0 : i)); /* zero words never two in a row */
      input.insert(input.end(), w.begin(), w.end());
   }
   Bytes packed = Compress(input);
   ASSERT_EQ(packed.size(), input.size() + 8);
   EXPECT_EQ(Bytes(packed.begin() + 8, packed.end()), input);
   EXPECT_EQ(Decompress(packed, input.size()), input);
}

TEST_F(SkipZTest, RecordsThatSaveNothingGiveTheRawForm) {
   /* Two records around one 16-byte zero run cost exactly what the run saves. */
   Bytes input(32, 0);
   memset(input.data(), 0x5A, 8);
   memset(input.data() + 24, 0xA5, 8);
   Bytes packed = Compress(input);
   ASSERT_EQ(packed.size(), input.size() + 8);
   EXPECT_EQ(Bytes(packed.begin() + 8, packed.end()), input);
   EXPECT_EQ(Decompress(packed, input.size()), input);
}

TEST_F(SkipZTest, EmptyInputIsAHeaderAlone) {
   Bytes packed = Compress(Bytes());
   EXPECT_EQ(packed, Bytes(8, 0));
   EXPECT_EQ(Decompress(packed, 0), Bytes());
}

TEST_F(SkipZTest, CompressNeedsRoomForTheRawForm) {
   ScopedCodecLog capture;
   Bytes input(64, 1);
   Bytes out(71);
   size_t length = 0;
   EXPECT_FALSE(NfcFssrvrCompressSkipZ(input.data(), input.size(), out.data(), out.size(),
                                       &length));
}

TEST_F(SkipZTest, ProtocolErrorsAreRefused) {
   Bytes trailing = Stream(64, {{0, Word(1)}});
   trailing.resize(trailing.size() + 3, 0);
   struct {
      const char *name;
      Bytes stream;
      size_t outSize;
      const char *line;
   } cases[] = {
      {"short", Bytes(7, 0), 64,
       "NfcFssrvrDecompressSkipZ: Input buffer too small inSize=7."},
      {"total too big", Stream(65, {}), 64,
       "NfcFssrvrDecompressSkipZ: Output buffer too small inSize=8 outMaxSize=64."},
      {"backward", Stream(64, {{8, Word(1)}, {8, Word(2)}}), 64,
       "NfcFssrvrDecompressSkipZ: Protocol error, seeking backward from 16 to 8."},
      {"overlap", Stream(64, {{0, Bytes(16, 1)}, {8, Word(2)}}), 64,
       "NfcFssrvrDecompressSkipZ: Protocol error, seeking backward from 16 to 8."},
      {"offset past total", Stream(64, {{65, Word(1)}}), 64,
       "NfcFssrvrDecompressSkipZ: Protocol error, 65 bytes going into 64 buffer."},
      {"data past total", Stream(64, {{60, Word(1)}}), 64,
       "NfcFssrvrDecompressSkipZ: Protocol error, storing 8 bytes while there is space for 4 "
       "only."},
      {"trailing bytes", trailing, 64,
       "NfcFssrvrDecompressSkipZ: Unexpected 3 bytes in input stream."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      ScopedCodecLog capture;
      Decompress(c.stream, c.outSize, false);
      ASSERT_EQ(capture.GetLines().size(), 1u);
      EXPECT_EQ(capture.GetLines()[0], std::string("error: ") + c.line);
   }

   /* A record longer than what is left of the stream. */
   Bytes truncated = Stream(64, {{0, Bytes(32, 1)}});
   truncated.erase(truncated.end() - 4, truncated.end());
   ScopedCodecLog capture;
   Decompress(truncated, 64, false);
   EXPECT_EQ(capture.GetLines()[0], "error: NfcFssrvrDecompressSkipZ: Protocol error, "
                                    "retrieving 32 bytes while only 28 left.");
}

TEST_F(SkipZTest, GapsAndTheTailAreZeroed) {
   Bytes out = Decompress(Stream(40, {{8, Word(7)}}), 64);
   Bytes expected(40, 0);
   memset(expected.data() + 8, 7, 8);
   EXPECT_EQ(out, expected);
}

} // namespace
