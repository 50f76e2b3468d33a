/*
 * Compressed streams: frame sizes, reads served from the decompression buffer, corrupt frames,
 * sizes, seeks and truncates of compressed files.
 */
#include "encFile/encFile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/cryptoCipher.h"
#include "encFile/tests/support/encFileTestSupport.h"
#include "misc/codec/fastlz.h"
#include "platform/platformError.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/log_recorder.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using namespace EncFileTest;
using GzaTest::JsonLineValue;
using GzaTest::SeededRandomBytes;
using GzaTest::ToHex;

// Checks compressed files from both sides: frames the container writes are compared with frames
// built by hand, and frames built by hand are fed to its reader. Frame puts the raw length and the
// stored length, 8 bytes each in host byte order, before the stored bytes. It does not compare the
// lengths with the bytes, which is what lets the corrupt cases be built. The fixture supplies a
// key and a path for one test, Create and Reopen give handles that the test has to close, and
// WriteStream plants a chosen stream in a container.
std::vector<uint8_t> Frame(uint64_t raw, uint64_t stored, const std::vector<uint8_t> &bytes) {
   std::vector<uint8_t> frame(16 + bytes.size());
   memcpy(frame.data(), &raw, 8);
   memcpy(frame.data() + 8, &stored, 8);
   std::copy(bytes.begin(), bytes.end(), frame.begin() + 16);
   return frame;
}

class EncFileCompressedTest : public testing::Test {
protected:
   void SetUp() override { key = SequenceKey("AES-128"); }
   void TearDown() override { CryptoKey_Free(key); }

   EncFile *Create() {
      EncFile *file = nullptr;
      // EXPECT is used because gtest's ASSERT macros return without a value, which a function
      // returning a pointer cannot do; after a failed open the caller still gets the pointer.
      EXPECT_EQ(EncFile_OpenEx(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                               FILEIO_ACTION_CREATE_TRUNCATE, ENCFILE_FLAG_COMPRESSED, key),
                0u);
      return file;
   }
   EncFile *Reopen() {
      EncFile *file = nullptr;
      // No compression flag is passed here: the reader has to learn it from the stored header.
      EXPECT_EQ(EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN,
                             key),
                0u);
      return file;
   }
   /* The stored stream, frames and all, as the Python reader decrypts it. */
   std::string StoredStream() { return JsonLineValue(PythonRead(key, path), "data"); }
   /* A compressed file whose stream is exactly these bytes, with this uncompressed size. */
   void WriteStream(const std::vector<uint8_t> &stream, uint64_t uncompressed) {
      EncFile *file = Create();
      // With the flag off, the write stores the bytes as they are instead of framing them again.
      // The flag must be back before the close, so that the header that reaches the disk marks the
      // stream as compressed.
      file->header.flags &= ~ENCFILE_FLAG_COMPRESSED;
      ASSERT_EQ(EncFile_Write(file, stream.data(), stream.size(), nullptr), 0u);
      file->header.flags |= ENCFILE_FLAG_COMPRESSED;
      // Set by hand to whatever the test claims; it need not agree with the lengths inside the
      // frames.
      file->header.uncompressedSize = uncompressed;
      ASSERT_EQ(EncFile_Close(file), 0);
   }

   // Must stay above path, whose initialiser calls dir.File: members are initialised in
   // declaration order.
   GzaTest::ScratchDir dir{"encfile-lz"};
   std::string path = dir.File("f.enc");
   CryptoKey *key = nullptr;
};

// Three writes give three frames: 10 bytes and 16 bytes of noise stay raw, 100 equal letters are
// packed. The raw total is 10 + 16 + 100 = 126.
TEST_F(EncFileCompressedTest, FramesAreRawBelow16BytesOrWhenTheyDoNotShrink) {
   EncFile *file = Create();
   const std::vector<uint8_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
   const std::vector<uint8_t> noise = SeededRandomBytes(16, 5);
   const std::vector<uint8_t> text(100, 'a');
   size_t done = 0;
   ASSERT_EQ(EncFile_Write(file, ten.data(), ten.size(), &done), 0u);
   EXPECT_EQ(done, 10u);
   // A 16-byte head and the 10 raw bytes.
   EXPECT_EQ(file->header.size, 26u);
   ASSERT_EQ(EncFile_Write(file, noise.data(), noise.size(), nullptr), 0u);
   EXPECT_EQ(file->header.size, 26u + 32);
   ASSERT_EQ(EncFile_Write(file, text.data(), text.size(), nullptr), 0u);
   // The first two frames take 26 + 32 = 58 bytes, so the rest is the third one; less than 116
   // means it was stored packed.
   const uint64_t textFrame = file->header.size - 58;
   EXPECT_LT(textFrame, 16u + 100);
   EXPECT_EQ(EncFile_GetSize(file), 126);
   ASSERT_EQ(EncFile_Close(file), 0);

   const std::string stream = StoredStream();
   // The stream is hex text with two characters for each byte, hence 2 * 58.
   EXPECT_EQ(stream.substr(0, 2 * 58),
             ToHex(Frame(10, 10, ten).data(), 26) + ToHex(Frame(16, 16, noise).data(), 32));
   std::vector<uint8_t> packed(200);
   // Packing the same text directly with the library gives the exact bytes expected in the third
   // frame, so a change of compression settings in the container shows up here.
   const int n = fastlz_compress(text.data(), 100, packed.data(), 200);
   packed.resize(n);
   const std::vector<uint8_t> third = Frame(100, n, packed);
   EXPECT_EQ(stream.substr(2 * 58), ToHex(third.data(), third.size()));
   const std::string seen = PythonRead(key, path);
   EXPECT_EQ(JsonLineValue(seen, "version"), "2");
   EXPECT_EQ(JsonLineValue(seen, "flags"), "1");
   EXPECT_EQ(JsonLineValue(seen, "uncompressed"), "126");

   /* Read back in one call, and in 3-byte steps. */
   file = Reopen();
   std::vector<uint8_t> all(126);
   // One call crosses all three frames. It asks for exactly what is there and succeeds; the end is
   // reported only by the next read.
   ASSERT_EQ(EncFile_Read(file, all.data(), all.size(), &done), 0u);
   std::vector<uint8_t> expected = ten;
   expected.insert(expected.end(), noise.begin(), noise.end());
   expected.insert(expected.end(), text.begin(), text.end());
   EXPECT_EQ(all, expected);
   uint8_t more;
   EXPECT_EQ(EncFile_Read(file, &more, 1, &done), FILEIO_EOF);
   EXPECT_EQ(done, 0u);
   EncFile_Close(file);
}

TEST_F(EncFileCompressedTest, SmallReadsDecompressAFrameOnce) {
   const std::vector<uint8_t> text = GzaTest::MixedBytes(100);
   EncFile *file = Create();
   ASSERT_EQ(EncFile_Write(file, text.data(), text.size(), nullptr), 0u);
   ASSERT_EQ(EncFile_Close(file), 0);
   file = Reopen();
   std::vector<uint8_t> seen;
   uint8_t three[3];
   size_t done = 0;
   EncFileResult result = 0;
   // A short read returns FILEIO_EOF along with its bytes, so the loop ends with the last byte
   // still in the small array, and it is added after the loop.
   while ((result = EncFile_Read(file, three, sizeof three, &done)) == 0) {
      seen.insert(seen.end(), three, three + done);
      /* The frame was read at the first call; later ones only take from the buffer. */
      EXPECT_EQ(file->pos, file->header.size);
      // 97 bytes are left after the first read and 1 after the thirty-third.
      EXPECT_EQ(file->decompRemaining, 100 - seen.size());
      EXPECT_EQ(file->uncompressedPos, seen.size());
   }
   seen.insert(seen.end(), three, three + done);
   EXPECT_EQ(result, FILEIO_EOF);
   EXPECT_EQ(done, 1u);  // 100 = 33 * 3 + 1
   EXPECT_EQ(seen, text);
   EncFile_Close(file);
}

// Each case is a one-frame stream in an otherwise valid container, so the refusal has to come from
// the frame's lengths or packed bytes, not from the header or a MAC.
TEST_F(EncFileCompressedTest, CorruptFramesGive16BeforeAnythingIsHandedOut) {
   const std::vector<uint8_t> text(300, 'q');
   std::vector<uint8_t> packed(400);
   packed.resize(fastlz_compress(text.data(), 300, packed.data(), 400));
   struct Case {
      const char *what;
      std::vector<uint8_t> stream;
   };
   // The packed bytes really give 300, so 301 and 200 miss on either side. In the last case the
   // raw length is one below 2 GiB and the stored length 15 below that, so neither of the earlier
   // limits accounts for the refusal.
   const Case cases[] = {
      {"raw length above what the bytes give", Frame(301, packed.size(), packed)},
      {"raw length below what the bytes give", Frame(200, packed.size(), packed)},
      {"stored length above the raw length", Frame(10, 11, std::vector<uint8_t>(11, 1))},
      {"raw length of 2 GiB", Frame(0x80000000ull, 16, std::vector<uint8_t>(16, 1))},
      {"raw length of 2^64 - 1", Frame(~0ull, ~0ull, {})},
      {"garbage bytes", Frame(300, 20, std::vector<uint8_t>(20, 0xff))},
      {"more raw bytes than 20 stored ones can give", Frame(20 * 256 + 513, 20, packed)},
      {"stored bytes beyond the stream", Frame(0x7fffffff, 0x7ffffff0, packed)},
   };
   for (const Case &c : cases) {
      WriteStream(c.stream, 300);
      EncFile *file = Reopen();
      GzaTest::StartLogRecording();
      // 300 is the whole claimed size and 3 is less than each frame's raw length, so both large
      // and small reads meet the bad frame.
      for (size_t want : {size_t(300), size_t(3)}) {
         std::vector<uint8_t> out(want);
         // A nonzero start value shows that the failing read itself sets the count to 0.
         size_t done = 99;
         EncFile_Seek(file, -1, 1);  // back to the first frame
         EXPECT_EQ(EncFile_Read(file, out.data(), want, &done), ENCFILE_ERROR_CORRUPT) << c.what;
         EXPECT_EQ(done, 0u) << c.what;
      }
      GzaTest::StopLogRecording();
      // One line for each of the two reads.
      EXPECT_EQ(GzaTest::LoggedLinesStartingWith("EncFileReadCompressed: decompression error")
                   .size(),
                2u)
         << c.what;
      EncFile_Close(file);
   }

   /* A head cut short by the end of the stream reads as its end. */
   WriteStream(Frame(300, packed.size(), packed), 300);
   EncFile *file = Reopen();
   // Ten bytes are fewer than the 16 of a head. The size is changed only in the open handle, after
   // the header was read.
   file->header.size = 10;
   std::vector<uint8_t> out(300);
   size_t done = 0;
   EXPECT_EQ(EncFile_Read(file, out.data(), out.size(), &done), FILEIO_EOF);
   EXPECT_EQ(done, 0u);
   EncFile_Close(file);
}

// Each accepted seek resolves to 5000, where the write left the position; 10 and 5001 are refused,
// since a position inside the stream cannot be turned into a frame's start.
TEST_F(EncFileCompressedTest, SeekTakesOnlyTheCurrentPositionAndTruncateOnlyTheSize) {
   EncFile *file = Create();
   const std::vector<uint8_t> data = GzaTest::MixedBytes(5000);
   ASSERT_EQ(EncFile_Write(file, data.data(), data.size(), nullptr), 0u);
   EXPECT_EQ(EncFile_Seek(file, 0, 1), 5000);
   EXPECT_EQ(EncFile_Seek(file, 0, 2), 5000);
   EXPECT_EQ(EncFile_Seek(file, 5000, 0), 5000);
   EXPECT_EQ(EncFile_Seek(file, 10, 0), -1);
   EXPECT_EQ(EncFile_Seek(file, 1, 1), -1);
   const uint64_t stored = file->header.size;

   EXPECT_TRUE(EncFile_Truncate(file, 5000));
   for (uint64_t size : {0ull, 4999ull, 5001ull, 100000ull}) {
      // Cleared each time, so that the code read below was set by this call and not by the one
      // before.
      Platform_SetLastError(0);
      EXPECT_FALSE(EncFile_Truncate(file, size)) << size;
      EXPECT_EQ(Platform_GetLastError(), ERROR_NOT_SUPPORTED);
   }
   EXPECT_EQ(file->header.size, stored);
   EXPECT_EQ(EncFile_GetSize(file), 5000);
   ASSERT_EQ(EncFile_Close(file), 0);

   /* A seek that wraps below the start goes back to the first frame, buffer dropped. */
   file = Reopen();
   uint8_t part[10];
   ASSERT_EQ(EncFile_Read(file, part, sizeof part, nullptr), 0u);
   // The 5000 bytes were one write and so one frame; 10 of them have been handed out.
   EXPECT_EQ(file->decompRemaining, 4990u);
   // 10 - 11 is below 0, which rewinds. This is the one move away from the current position that
   // succeeds.
   EXPECT_EQ(EncFile_Seek(file, -11, 1), 0);
   EXPECT_EQ(file->decompRemaining, 0u);
   std::vector<uint8_t> all(5000);
   ASSERT_EQ(EncFile_Read(file, all.data(), all.size(), nullptr), 0u);
   EXPECT_EQ(all, data);
   EncFile_Close(file);
}

// The empty frame comes first in the file, so the read at the end has to step over a raw length of
// 0 without taking it for the end of the stream.
TEST_F(EncFileCompressedTest, EmptyAndLargeWrites) {
   EncFile *file = Create();
   size_t done = 7;
   ASSERT_EQ(EncFile_Write(file, "", 0, &done), 0u);
   EXPECT_EQ(done, 0u);
   EXPECT_EQ(file->header.size, 16u);  // an empty frame
   const std::vector<uint8_t> big = GzaTest::MixedBytes(300000);
   ASSERT_EQ(EncFile_Write(file, big.data(), big.size(), nullptr), 0u);
   // Two heads plus the unpacked bytes would be the size without compression.
   EXPECT_LT(file->header.size, 16u + 16 + big.size());
   ASSERT_EQ(EncFile_Close(file), 0);
   file = Reopen();
   std::vector<uint8_t> back(big.size());
   ASSERT_EQ(EncFile_Read(file, back.data(), back.size(), &done), 0u);
   EXPECT_EQ(back, big);
   EncFile_Close(file);
}

} // namespace
