/*
 * The zlib wrapper: refusals, corrupt streams, and Python's zlib in both directions.
 */
#include "misc/codec/compress.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "misc/codec/tests/support/codecLogCapture.h"
#include "tools/testsupport/bytesText.h"

namespace {

using Bytes = std::vector<uint8_t>;
using CodecTest::ScopedCodecLog;

// compressBound gives zlib's worst-case size, so the output always fits and even incompressible
// input must succeed; the buffer is then cut to the length actually written.
Bytes
Compress(const Bytes &in)
{
   Bytes out(compressBound(static_cast<uLong>(in.size())));
   size_t length = 0;
   EXPECT_TRUE(NfcFssrvrCompressZlib(in.data(), in.size(), out.data(), out.size(), &length));
   out.resize(length);
   return out;
}

TEST(ZlibTest, RefusesEmptyInputSilentlyAndATooSmallOutput) {
   ScopedCodecLog capture;
   uint8_t out[64];
   size_t length = 0;
   EXPECT_FALSE(NfcFssrvrCompressZlib(nullptr, 10, out, sizeof out, &length));
   // A valid pointer with a zero length takes the same early return as the null pointer above,
   // before anything is logged.
   EXPECT_FALSE(NfcFssrvrCompressZlib(out, 0, out, sizeof out, &length));
   EXPECT_TRUE(capture.GetLines().empty());
   // Random bytes hardly shrink, so their stream cannot fit in the 64 bytes of out and deflate
   // stops with Z_OK instead of Z_STREAM_END.
   Bytes noise = GzaTest::SeededRandomBytes(1000, 5);
   EXPECT_FALSE(NfcFssrvrCompressZlib(noise.data(), noise.size(), out, sizeof out, &length));
   EXPECT_EQ(capture.GetLines(), std::vector<std::string>{
      "error: NfcFssrvrCompressZlib: failed to deflate. Output buffer was too small."});
}

TEST(ZlibTest, DecompressRefusesCorruptStreams) {
   ScopedCodecLog capture;
   Bytes packed = Compress(GzaTest::MixedBytes(4096));
   // Flipping every bit turns the usual first byte 0x78 into 0x87, which names compression method
   // 7 instead of 8 and breaks the header checksum; inflate answers Z_DATA_ERROR, the -3 expected
   // below.
   packed[0] ^= 0xFF; /* broken zlib header */
   Bytes back(4096);
   EXPECT_FALSE(NfcFssrvrDecompressZlib(packed.data(), packed.size(), back.data(), back.size(),
                                        nullptr));
   EXPECT_EQ(capture.GetLines(), std::vector<std::string>{
      "error: NfcFssrvrDecompressZlib: failed to inflate, error = -3"});
}

/* Runs python3 over the two files; true when it exits with 0. */
bool
Python(const std::string &code, const std::string &in, const std::string &out)
{
   // The shell sees code and both paths in single quotes, so none of them may contain one; the
   // scripts below use double quotes for that reason. The paths arrive as sys.argv[1] and
   // sys.argv[2].
   std::string command = "python3 -c '" + code + "' '" + in + "' '" + out + "'";
   return system(command.c_str()) == 0;
}

void
WriteFile(const std::string &path, const Bytes &data)
{
   // The temporary stream is closed at the end of this statement, so the data is on file before
   // Python opens it.
   std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                               static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty vector, not as an error.
Bytes
ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZlibTest, InteroperatesWithPython) {
   // mkdtemp replaces the X's in place, so this must be a writable array.
   char dirTemplate[] = "/tmp/gza-codec-zlib-XXXXXX";
   ASSERT_NE(mkdtemp(dirTemplate), nullptr);
   std::string dir = dirTemplate;
   Bytes data = GzaTest::MixedBytes(100000);

   /* Ours to Python. */
   WriteFile(dir + "/ours.z", Compress(data));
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
      ASSERT_TRUE(NfcFssrvrDecompressZlib(packed.data(), packed.size(), back.data(),
                                          back.size(), &length));
      // The wrapper can also return true for a stream that ends early, so the length is checked
      // too.
      EXPECT_EQ(length, data.size());
      EXPECT_EQ(back, data);
   }
   // rmdir removes only an empty directory, so the files go first.
   for (const char *name : {"ours.z", "python.out", "plain", "python.z"}) {
      remove((dir + "/" + name).c_str());
   }
   rmdir(dir.c_str());
}

} // namespace
