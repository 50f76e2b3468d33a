/*
 * NFC compression: output bounds, zlib against Python's zlib in both directions, FastLZ
 * through the NFC entry points, unknown types, and the checks of a read reply.
 */
#include "nfclib/nfcCompress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/bytesText.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Pendrix::Service::ScopedLogCapture;

/* Disk-like data: text, zeros and a few random stretches. */
Bytes
MixedBytes(size_t n)
{
   Bytes out;
   const std::string text = "The quick brown fox jumps over the lazy dog. ";
   Bytes noise = GzaTest::SeededRandomBytes(n, 3);
   while (out.size() < n) {
      out.insert(out.end(), text.begin(), text.end());
      out.insert(out.end(), 300, 0);
      out.insert(out.end(), noise.begin(), noise.begin() + 50);
   }
   out.resize(n);
   return out;
}

class NfcCompressTest : public ::testing::Test {
protected:
   void SetUp() override { previousLevel = Nfc_SetLogLevel(NFC_LOG_ERROR); }
   void TearDown() override { Nfc_SetLogLevel(previousLevel); }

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
      bool overflow = true;
      EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(c.type, c.n, &overflow), c.bound)
         << c.type << "/" << c.n;
      EXPECT_FALSE(overflow);
   }
}

TEST_F(NfcCompressTest, BoundOverflowIsFlagged) {
   ScopedLogCapture capture;
   bool overflow = false;
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_SKIPZ, 0xFFFFFFF8u, &overflow),
             0u);
   EXPECT_TRUE(overflow);
   overflow = false;
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_SKIPZ, 0xFFFFFFF7u, &overflow),
             0xFFFFFFFFu);
   EXPECT_FALSE(overflow);
   EXPECT_EQ(NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_ZLIB, 0xF0000000u, &overflow), 0u);
   EXPECT_TRUE(overflow);
   EXPECT_EQ(capture->GetLines()[0], "[NFC ERROR]NfcFssrvrCompressOutputMaxSize: Input size is "
                                     "too large to fit in size type, inSize=4294967288.");
}

TEST_F(NfcCompressTest, RoundTripsOfEveryCodec) {
   for (uint32_t type : {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ}) {
      for (const Bytes &data : {MixedBytes(65536), MixedBytes(4096), Bytes(4096, 0),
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

TEST_F(NfcCompressTest, ZlibRefusesEmptyInputSilentlyAndATooSmallOutput) {
   ScopedLogCapture capture;
   uint8_t out[64];
   size_t length = 0;
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_ZLIB, nullptr, 10, out, sizeof out, &length));
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_ZLIB, out, 0, out, sizeof out, &length));
   EXPECT_TRUE(capture->GetLines().empty());
   Bytes noise = GzaTest::SeededRandomBytes(1000, 5);
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_ZLIB, noise.data(), noise.size(), out,
                                  sizeof out, &length));
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrCompressZlib: failed to deflate. Output buffer was too small."});
}

TEST_F(NfcCompressTest, ZlibDecompressRefusesCorruptStreams) {
   ScopedLogCapture capture;
   Bytes packed = Compress(NFC_COMPRESSION_ZLIB, MixedBytes(4096));
   packed[0] ^= 0xFF; /* broken zlib header */
   Bytes back(4096);
   EXPECT_FALSE(NfcFssrvrDecompress(NFC_COMPRESSION_ZLIB, packed.data(), packed.size(),
                                    back.data(), back.size(), nullptr));
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrDecompressZlib: failed to inflate, error = -3"});
}

/* Runs python3 over the two files; true when it exits with 0. */
bool
Python(const std::string &code, const std::string &in, const std::string &out)
{
   std::string command = "python3 -c '" + code + "' '" + in + "' '" + out + "'";
   return system(command.c_str()) == 0;
}

void
WriteFile(const std::string &path, const Bytes &data)
{
   std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
}

Bytes
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(NfcCompressTest, ZlibInteroperatesWithPython) {
   char dirTemplate[] = "/tmp/gza-nfc-zlib-XXXXXX";
   ASSERT_NE(mkdtemp(dirTemplate), nullptr);
   std::string dir = dirTemplate;
   Bytes data = MixedBytes(100000);

   /* Ours to Python. */
   WriteFile(dir + "/ours.z", Compress(NFC_COMPRESSION_ZLIB, data));
   ASSERT_TRUE(Python("import sys, zlib; open(sys.argv[2], \"wb\").write("
                      "zlib.decompress(open(sys.argv[1], \"rb\").read()))",
                      dir + "/ours.z", dir + "/python.out"));
   EXPECT_EQ(ReadFile(dir + "/python.out"), data);

   /* Python's, at its default level and at 9, to ours. */
   WriteFile(dir + "/plain", data);
   for (int level : {6, 9}) {
      ASSERT_TRUE(Python("import sys, zlib; open(sys.argv[2], \"wb\").write(zlib.compress("
                         "open(sys.argv[1], \"rb\").read(), " + std::to_string(level) + "))",
                         dir + "/plain", dir + "/python.z"));
      Bytes packed = ReadFile(dir + "/python.z");
      ASSERT_FALSE(packed.empty());
      Bytes back(data.size());
      size_t length = 0;
      ASSERT_TRUE(NfcFssrvrDecompress(NFC_COMPRESSION_ZLIB, packed.data(), packed.size(),
                                      back.data(), back.size(), &length));
      EXPECT_EQ(length, data.size());
      EXPECT_EQ(back, data);
   }
   for (const char *name : {"ours.z", "python.out", "plain", "python.z"}) {
      remove((dir + "/" + name).c_str());
   }
   rmdir(dir.c_str());
}

TEST_F(NfcCompressTest, FastLZOutputMustHoldTheBound) {
   ScopedLogCapture capture;
   Bytes data = MixedBytes(1000);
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
   uint32_t bound = NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_FASTLZ, 199, nullptr);
   ASSERT_EQ(bound, 205u);
   Bytes out(bound);
   size_t length = 0;
   ScopedLogCapture capture;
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
   EXPECT_FALSE(NfcFssrvrCompress(NFC_COMPRESSION_NONE, data, sizeof data, out, sizeof out,
                                  &length));
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrCompress: Unknown/unsupported compression type 4",
      "[NFC ERROR]NfcFssrvrDecompress: Unknown/unsupported compression type 4",
      "[NFC ERROR]NfcFssrvrCompress: Unknown/unsupported compression type 0",
   }));
}

TEST_F(NfcCompressTest, ReadHeaderChecks) {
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
   EXPECT_EQ(capture->GetLines()[0], "[NFC ERROR]NfcFssrvrCheckReadHeader: Read reply carries "
                                     "compression 2, but compression 1 was asked");
}

TEST_F(NfcCompressTest, DecompressedReadMustFillTheLengthAsked) {
   for (uint32_t type : {NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ}) {
      SCOPED_TRACE(type);
      Bytes packed = Compress(type, MixedBytes(4000));
      Bytes out(4096);
      ScopedLogCapture capture;
      EXPECT_FALSE(NfcFssrvrDecompressRead(type, packed.data(), packed.size(), out.data(),
                                           out.size()));
      EXPECT_EQ(capture->GetLines().back(), "[NFC ERROR]NfcFssrvrDecompressRead: Decompressed "
                                            "4000 bytes where 4096 were asked");
      EXPECT_TRUE(NfcFssrvrDecompressRead(type, packed.data(), packed.size(), out.data(), 4000));
   }
}

} // namespace
