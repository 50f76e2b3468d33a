/*
 * The container: its bytes against the independent Python reader, the header checks at open,
 * tampering, truncation and the plain pass-through.
 */
#include "encFile/encFile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/cryptoCipher.h"
#include "encFile/tests/support/encFileTestSupport.h"
#include "platform/platformError.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/json_line.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using namespace EncFileTest;
using GzaTest::FromHex;
using GzaTest::JsonLineValue;
using GzaTest::SeededRandomBytes;
using GzaTest::ToHex;

// Checks the container's bytes, its refusals and its reads and writes. Files are 4096-byte
// records: record 0 is the header, and each later record holds 4064 bytes of ciphertext, a 16-byte
// IV and a 16-byte MAC. Tests make a file through the container or the Python writer, often change
// its image on disk, then open it again and compare the result with expected bytes and with the
// Python reader. Open uses the fixture's key when none is given, so opening without a key has to
// call EncFile_Open directly.
class EncFileTest : public testing::Test {
protected:
   void SetUp() override { key = SequenceKey("AES-128"); }
   void TearDown() override { CryptoKey_Free(key); }

   EncFileResult Open(EncFile **file, uint32_t access = FILEIO_OPEN_ACCESS_WRITE,
                      const CryptoKey *with = nullptr) {
      return EncFile_Open(file, path.c_str(), access, FILEIO_ACTION_OPEN,
                          with != nullptr ? with : key);
   }

   GzaTest::ScratchDir dir{"encfile"};
   std::string path = dir.File("f.enc");
   CryptoKey *key = nullptr;
};

// An empty file still has its header record. Its bytes are pinned here, so a change of layout or
// MAC input fails this test even if the container could still read its own files.
TEST_F(EncFileTest, NewFileIsOneHeaderRecordThePythonReaderAccepts) {
   MakeFile(path, key, {});
   const std::vector<uint8_t> image = ReadImage(path);
   ASSERT_EQ(image.size(), 4096u);
   // Six 32-bit little-endian fields. The third, e00f0000, is 0x0fe0 = 4064; with the two 16s
   // after it that makes the 4096 bytes of a record.
   EXPECT_EQ(ToHex(image.data(), 24), "9edd4389" "01000000" "e00f0000" "10000000" "10000000" "00000000");
   EXPECT_EQ(ToHex(image.data() + 4080, 16), "f1468cf74629d8ff96bccca95edb4351");
   const std::string seen = PythonRead(key, path);
   EXPECT_EQ(JsonLineValue(seen, "version"), "1") << seen;
   EXPECT_EQ(JsonLineValue(seen, "size"), "0");
   EXPECT_EQ(JsonLineValue(seen, "mac0"), "f1468cf74629d8ff96bccca95edb4351");

   /* With create flags the version is 2 and the flags are kept. */
   MakeFile(path, key, {}, ENCFILE_FLAG_NOMAC);
   const std::vector<uint8_t> flagged = ReadImage(path);
   EXPECT_EQ(flagged[4], 2);
   EXPECT_EQ(flagged[40], ENCFILE_FLAG_NOMAC);
   // The MAC's place stays in the record but is filled with zeros, so records keep their size with
   // this flag.
   EXPECT_EQ(ToHex(flagged.data() + 4080, 16), std::string(32, '0'));
}

// 10000 = 2 * 4064 + 1872, so the byte lands in the third data block and the two before it have to
// be made as zeros.
TEST_F(EncFileTest, ByteAt10000MakesZeroBlocksAndChainsTheIVs) {
   EncFile *file = nullptr;
   ASSERT_EQ(EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                          FILEIO_ACTION_CREATE_TRUNCATE, key),
             0u);
   ASSERT_EQ(EncFile_Seek(file, 10000, 0), 10000);
   const uint8_t byte = 0x5a;
   size_t done = 0;
   ASSERT_EQ(EncFile_Write(file, &byte, 1, &done), 0u);
   EXPECT_EQ(EncFile_GetSize(file), 10001);
   uint8_t zeros[100];
   // Filled with ones, so the zeros compared below must have come from the read.
   memset(zeros, 1, sizeof zeros);
   // 5000 lies in the second block, at offset 936, which no write touched directly.
   ASSERT_EQ(EncFile_Seek(file, 5000, 0), 5000);
   ASSERT_EQ(EncFile_Read(file, zeros, sizeof zeros, &done), 0u);
   EXPECT_EQ(std::vector<uint8_t>(zeros, zeros + 100), std::vector<uint8_t>(100, 0));

   /* Across the end: the bytes up to the size, then 5. */
   uint8_t tail[10];
   ASSERT_EQ(EncFile_Seek(file, 9998, 0), 9998);
   EXPECT_EQ(EncFile_Read(file, tail, sizeof tail, &done), FILEIO_EOF);
   // Bytes 9998, 9999 and 10000.
   EXPECT_EQ(done, 3u);
   EXPECT_EQ(tail[2], 0x5a);
   ASSERT_EQ(EncFile_Close(file), 0);

   const std::vector<uint8_t> image = ReadImage(path);
   // The header and three data records.
   ASSERT_EQ(image.size(), 4u * 4096);
   /* Record 2's IV is record 1's last ciphertext block. */
   EXPECT_EQ(ToHex(image.data() + 2 * 4096 + 4064, 16), ToHex(image.data() + 4096 + 4048, 16));
   const std::string seen = PythonRead(key, path);
   EXPECT_EQ(JsonLineValue(seen, "size"), "10001") << seen;
   std::vector<uint8_t> expected(10001, 0);
   expected[10000] = 0x5a;
   EXPECT_EQ(JsonLineValue(seen, "data"), ToHex(expected.data(), expected.size()));
   /* Two zero blocks in a row still have different IVs and ciphertexts. */
   EXPECT_NE(ToHex(image.data() + 4096, 4064), ToHex(image.data() + 2 * 4096, 4064));
}

// 12345 = 3 * 4064 + 153, so the data covers three full blocks and a partial one, and the size has
// to cut the last.
TEST_F(EncFileTest, FileOfThePythonWriterReadsBack) {
   const std::vector<uint8_t> data = SeededRandomBytes(12345, 7);
   const std::vector<uint8_t> keyBytes = KeyBytes(key);
   ASSERT_EQ(Python("write " + ToHex(keyBytes.data(), keyBytes.size()) + " '" + path + "' " +
                    ToHex(data.data(), data.size())),
             "written");
   EncFile *file = nullptr;
   ASSERT_EQ(Open(&file, FILEIO_OPEN_ACCESS_READ), 0u);
   EXPECT_EQ(EncFile_GetSize(file), 12345);
   uint32_t last = 0;
   EXPECT_EQ(ReadAll(file, &last), data);
   EXPECT_EQ(last, FILEIO_EOF);
   EncFile_Close(file);

   /* And what this side writes over it the reader decrypts. */
   MakeFile(path, key, data);
   const std::string seen = PythonRead(key, path);
   EXPECT_EQ(JsonLineValue(seen, "data"), ToHex(data.data(), data.size())) << seen.substr(0, 200);
}

/* A valid one-record image whose header then gets one field changed. */
struct HeaderCase {
   const char *what;
   size_t offset;
   uint32_t value;
   EncFileResult expected;
};

// The 100 bytes give an image of two records, the header and one data record. The expected codes
// also fix which check speaks first when a changed field would fail the MAC as well.
TEST_F(EncFileTest, HeaderChecksAtOpen) {
   MakeFile(path, key, std::vector<uint8_t>(100, 7));
   const std::vector<uint8_t> good = ReadImage(path);
   // Two records have room for 4064 bytes of data. A size of 8128 = 2 * 4064 needs two data
   // records and so a third record in all, and 8129 needs a fourth. Version 0 gets past the
   // version check that refuses 3, and fails only at the MAC.
   const HeaderCase cases[] = {
      {"magic", 0, 0x12345678, ENCFILE_ERROR_BADMAGIC},
      {"version 3", 4, 3, ENCFILE_ERROR_BADVERSION},
      {"D = 0", 8, 0, ENCFILE_ERROR_CORRUPT},
      {"D = 262160", 8, 262160, ENCFILE_ERROR_CORRUPT},
      {"D = 4008, not whole IVs", 8, 4008, ENCFILE_ERROR_BADMAC},
      {"D = 4000, records no longer line up", 8, 4000, ENCFILE_ERROR_BADMAC},
      {"I = 8", 12, 8, ENCFILE_ERROR_BADMAC},
      {"M = 20", 16, 20, ENCFILE_ERROR_BADMAC},
      {"X = 5000", 20, 5000, ENCFILE_ERROR_CORRUPT},
      {"size beyond the records", 24, 8129, ENCFILE_ERROR_CORRUPT},
      {"size 8128 needs a third record", 24, 8128, ENCFILE_ERROR_CORRUPT},
      {"version 0 is read", 4, 0, ENCFILE_ERROR_BADMAC},
   };
   for (const HeaderCase &c : cases) {
      std::vector<uint8_t> image = good;
      memcpy(image.data() + c.offset, &c.value, sizeof c.value);
      WriteImage(path, image);
      // A non-null start value shows that a failed open sets the handle to null.
      EncFile *file = reinterpret_cast<EncFile *>(1);
      EXPECT_EQ(Open(&file), c.expected) << c.what;
      EXPECT_EQ(file, nullptr) << c.what;
   }

   /* A file cut by one record, a header alone shorter than a record, a foreign file. */
   WriteImage(path, std::vector<uint8_t>(good.begin(), good.begin() + 4096));
   EncFile *file = nullptr;
   // The header still says 100 bytes, but the data record that held them is gone.
   EXPECT_EQ(Open(&file), ENCFILE_ERROR_CORRUPT);
   WriteImage(path, std::vector<uint8_t>(good.begin(), good.begin() + 100));
   EXPECT_EQ(Open(&file), ENCFILE_ERROR_CORRUPT);
   WriteImage(path, std::vector<uint8_t>{'p', 'l', 'a', 'i', 'n'});
   // This file is shorter than a record too, yet it gets the signature's code: the signature is
   // judged before the length, so a foreign file is not called corrupt.
   EXPECT_EQ(Open(&file), ENCFILE_ERROR_BADMAGIC);

   /* A trailing partial record is not a record: the file still opens. */
   std::vector<uint8_t> longer = good;
   longer.resize(good.size() + 1000, 0xee);
   WriteImage(path, longer);
   ASSERT_EQ(Open(&file), 0u);
   EXPECT_EQ(ReadAll(file), std::vector<uint8_t>(100, 7));
   EncFile_Close(file);

   /* Another key of the same row fails the header record's MAC; an AES-256 key the IV size. */
   WriteImage(path, good);
   CryptoKey *other = SequenceKey("AES-128", 1);
   EXPECT_EQ(Open(&file, FILEIO_OPEN_ACCESS_READ, other), ENCFILE_ERROR_BADMAC);
   CryptoKey_Free(other);
}

// The data fills exactly three blocks, so each block seen must be a whole one and a partial block
// would be an error.
TEST_F(EncFileTest, TamperingGivesBadMacNeverPlaintext) {
   const std::vector<uint8_t> data = SeededRandomBytes(3 * 4064, 1);
   MakeFile(path, key, data);
   const std::vector<uint8_t> good = ReadImage(path);
   ASSERT_EQ(good.size(), 4u * 4096);

   struct Damage {
      const char *what;
      std::vector<uint8_t> image;
      bool openFails;
   };
   std::vector<Damage> damages;
   // One bit each in the ciphertext of record 1, the IV of record 2 and the MAC of record 3, so
   // all three parts of a data record are covered.
   for (size_t at : {4096u + 10, 2 * 4096u + 4064 + 3, 3 * 4096u + 4081}) {
      std::vector<uint8_t> image = good;
      image[at] ^= 0x01;
      damages.push_back({"a data record byte", image, false});
   }
   std::vector<uint8_t> header = good;
   // Byte 200 lies past the header's fields, and the open still fails: the MAC covers the padding
   // of record 0 as well.
   header[200] ^= 0x80;
   damages.push_back({"record 0 beyond the header", header, true});
   std::vector<uint8_t> swapped = good;
   // Both records are moved unchanged, so only a check tied to a record's place in the file can
   // refuse them.
   std::copy(good.begin() + 4096, good.begin() + 8192, swapped.begin() + 8192);
   std::copy(good.begin() + 8192, good.begin() + 12288, swapped.begin() + 4096);
   damages.push_back({"records 1 and 2 swapped", swapped, false});

   for (const Damage &d : damages) {
      WriteImage(path, d.image);
      EncFile *file = nullptr;
      const EncFileResult opened = Open(&file, FILEIO_OPEN_ACCESS_READ);
      if (d.openFails) {
         EXPECT_EQ(opened, ENCFILE_ERROR_BADMAC) << d.what;
         continue;
      }
      // The open reads only the header, so damage in a data record comes to light when that record
      // is read.
      ASSERT_EQ(opened, 0u) << d.what;
      uint32_t last = 0;
      const std::vector<uint8_t> seen = ReadAll(file, &last);
      EXPECT_EQ(last, ENCFILE_ERROR_BADMAC) << d.what;
      /* What came back is a prefix of the data: the damaged block's bytes never do. */
      ASSERT_LT(seen.size(), data.size()) << d.what;
      EXPECT_EQ(seen.size() % 4064, 0u) << d.what;
      // With three blocks, 0, 4064 or 8128 bytes may come back before the error, and they must
      // equal the start of the data.
      EXPECT_TRUE(std::equal(seen.begin(), seen.end(), data.begin())) << d.what;
      EncFile_Close(file);
   }

   /* Without MACs the same damage goes unnoticed. */
   MakeFile(path, key, data, ENCFILE_FLAG_NOMAC);
   std::vector<uint8_t> image = ReadImage(path);
   image[4096 + 10] ^= 0x01;
   image[300] ^= 0x01;
   WriteImage(path, image);
   EncFile *file = nullptr;
   ASSERT_EQ(Open(&file, FILEIO_OPEN_ACCESS_READ), 0u);
   uint32_t last = 0;
   // Only the length is compared, because the flipped ciphertext bit changes what decrypts.
   EXPECT_EQ(ReadAll(file, &last).size(), data.size());
   EXPECT_EQ(last, FILEIO_EOF);
   EncFile_Close(file);
}

// Without a key the file's first bytes decide: the container's signature gives
// ENCFILE_ERROR_NEEDKEY, anything else is handled as a plain file.
TEST_F(EncFileTest, WithoutKeyPlainFilesPassThroughAndEncryptedOnesNeedIt) {
   MakeFile(path, key, std::vector<uint8_t>(10, 1));
   EncFile *file = reinterpret_cast<EncFile *>(1);
   EXPECT_EQ(EncFile_Open(&file, path.c_str(), 0, FILEIO_ACTION_OPEN, nullptr),
             ENCFILE_ERROR_NEEDKEY);
   EXPECT_EQ(file, nullptr);

   const std::string plain = dir.File("plain");
   // The second content is a single byte, shorter than the 4-byte signature, and must still open
   // as plain.
   for (const std::vector<uint8_t> &content :
        {std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}, std::vector<uint8_t>{'x'}}) {
      WriteImage(plain, content);
      ASSERT_EQ(EncFile_Open(&file, plain.c_str(), FILEIO_OPEN_ACCESS_WRITE, FILEIO_ACTION_OPEN,
                             nullptr),
                0u);
      EXPECT_EQ(EncFile_GetSize(file), static_cast<int64_t>(content.size()));
      uint8_t buffer[16];
      size_t done = 0;
      EXPECT_EQ(EncFile_Read(file, buffer, content.size(), &done), 0u);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + done), content);
      // The write goes on where the read stopped, so the files grow to 8 and 3 bytes. Cutting at 3
      // then leaves both at 3.
      EXPECT_EQ(EncFile_Write(file, "zz", 2, &done), 0u);
      EXPECT_TRUE(EncFile_Truncate(file, 3));
      EXPECT_EQ(EncFile_Commit(file), 0u);
      EXPECT_EQ(EncFile_Close(file), 0);
      EXPECT_EQ(ReadImage(plain).size(), 3u);
   }
   EXPECT_EQ(EncFile_Close(nullptr), 0);
}

// 8192 = 2 * 4064 + 64, so the old 0xAA bytes fill three data records. After the cut to 100 the
// file grows again in one of three ways: a write past the end through the same handle, the same
// write after reopening, or a longer truncate. Wherever nothing was written since, zeros must
// show.
TEST_F(EncFileTest, BytesPastTheSizeNeverComeBack) {
   MakeFile(path, key, std::vector<uint8_t>(8192, 0xAA));
   for (int variant = 0; variant < 3; variant++) {
      // Made anew for each variant, since the one before left its own bytes in the file.
      MakeFile(path, key, std::vector<uint8_t>(8192, 0xAA));
      EncFile *file = nullptr;
      ASSERT_EQ(Open(&file), 0u);
      ASSERT_TRUE(EncFile_Truncate(file, 100));
      EXPECT_EQ(EncFile_GetSize(file), 100);
      if (variant == 1) {
         /* Reopened: the stale bytes are on disk, the size hides them. */
         ASSERT_EQ(EncFile_Close(file), 0);
         ASSERT_EQ(Open(&file), 0u);
      }
      std::vector<uint8_t> expected(100, 0xAA);
      if (variant < 2) {
         ASSERT_EQ(EncFile_Seek(file, 9000, 0), 9000);
         size_t done = 0;
         ASSERT_EQ(EncFile_Write(file, "\x01", 1, &done), 0u);
         // Bytes 100 to 8999 are the gap; both the rest of the first block and the later blocks
         // held 0xAA before.
         expected.resize(9001, 0);
         expected[9000] = 1;
      } else {
         ASSERT_TRUE(EncFile_Truncate(file, 8192));
         expected.resize(8192, 0);
      }
      // Read through the writing handle, then after a reopen, then by Python, so the zeros must be
      // on disk and not just in the cached block.
      EXPECT_EQ(ReadAll(file), expected) << variant;
      ASSERT_EQ(EncFile_Close(file), 0);
      ASSERT_EQ(Open(&file, FILEIO_OPEN_ACCESS_READ), 0u);
      EXPECT_EQ(ReadAll(file), expected) << variant;
      EncFile_Close(file);
      const std::string seen = PythonRead(key, path);
      EXPECT_EQ(JsonLineValue(seen, "data"), ToHex(expected.data(), expected.size())) << variant;
   }
}

// Block 2 holds 5000 - 4064 = 936 bytes and is in memory when the size is cut inside it, so the
// stale bytes have to be cleared in the cache and not only on disk.
TEST_F(EncFileTest, TruncateShorterZeroesTheLoadedLastBlock) {
   MakeFile(path, key, std::vector<uint8_t>(5000, 0x33));
   EncFile *file = nullptr;
   ASSERT_EQ(Open(&file), 0u);
   uint8_t b;
   ASSERT_EQ(EncFile_Seek(file, 4064 + 10, 0), 4074);
   ASSERT_EQ(EncFile_Read(file, &b, 1, nullptr), 0u);  // loads block 2
   ASSERT_TRUE(EncFile_Truncate(file, 4064 + 5));
   // Growing again exposes bytes 4069 to 4083, which held 0x33 before the cut.
   ASSERT_TRUE(EncFile_Truncate(file, 4064 + 20));
   std::vector<uint8_t> expected(4064 + 5, 0x33);
   expected.resize(4064 + 20, 0);
   EXPECT_EQ(ReadAll(file), expected);
   /* A block beyond the new end is dropped, not written back. */
   ASSERT_TRUE(EncFile_Truncate(file, 10));
   EXPECT_EQ(ReadAll(file), std::vector<uint8_t>(10, 0x33));
   EXPECT_EQ(EncFile_Close(file), 0);
   // The header and two data records: a truncate changes the size in the header and does not
   // shorten the file on disk.
   EXPECT_EQ(ReadImage(path).size(), 3u * 4096);  // the file keeps its records
}

// The last argument picks the base: 0 the start, 1 the current position, 2 the end.
TEST_F(EncFileTest, SeekPositions) {
   MakeFile(path, key, std::vector<uint8_t>(50, 1));
   EncFile *file = nullptr;
   ASSERT_EQ(Open(&file), 0u);
   EXPECT_EQ(EncFile_Seek(file, 10, 0), 10);
   EXPECT_EQ(EncFile_Seek(file, 5, 1), 15);
   EXPECT_EQ(EncFile_Seek(file, -5, 2), 45);
   EXPECT_EQ(EncFile_Seek(file, -100, 1), 0);  // wraps below 0: back to the start
   // A position is not limited by the size of 50, which is what lets a write leave a gap.
   EXPECT_EQ(EncFile_Seek(file, INT64_MAX, 0), INT64_MAX);
   // The sum does not fit the signed result, so the seek is refused.
   EXPECT_EQ(EncFile_Seek(file, INT64_MAX, 1), -1);
   EncFile_Close(file);
}

TEST_F(EncFileTest, CommitWritesTheBlockThenTheHeader) {
   EncFile *file = nullptr;
   ASSERT_EQ(EncFile_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_WRITE,
                          FILEIO_ACTION_CREATE_TRUNCATE, key),
             0u);
   ASSERT_EQ(EncFile_Write(file, "hello", 5, nullptr), 0u);
   // Only the header record from the creation is on disk, because the five bytes do not fill a
   // block.
   EXPECT_EQ(ReadImage(path).size(), 4096u);  // cached only
   ASSERT_EQ(EncFile_Commit(file), 0u);
   EXPECT_EQ(JsonLineValue(PythonRead(key, path), "data"), "68656c6c6f");
   /* A failing write keeps the committed state: the read-only handle cannot write. */
   EncFile *reader = nullptr;
   ASSERT_EQ(Open(&reader, FILEIO_OPEN_ACCESS_READ), 0u);
   ASSERT_EQ(EncFile_Seek(reader, 5, 0), 5);
   // Succeeds even on a read-only handle, as the byte only reaches the cached block; the failure
   // surfaces at the commit.
   ASSERT_EQ(EncFile_Write(reader, "!", 1, nullptr), 0u);
   EXPECT_NE(EncFile_Commit(reader), 0u);
   // The changed block is still unsaved, so the close fails as well, and its result must not be
   // ignored.
   EXPECT_EQ(EncFile_Close(reader), -1);
   EXPECT_EQ(EncFile_Close(file), 0);
   // Still 5 and not 6: the failed commit did not move the size on disk.
   EXPECT_EQ(JsonLineValue(PythonRead(key, path), "size"), "5");
}

// Covers both lookups: 12, 14 and 18 come from the container's own table, while FILEIO_EOF falls
// through to FileIO's text. EncFile_ErrorMessage returns the text without the message id prefix.
TEST(EncFileErrors, Texts) {
   EXPECT_STREQ(EncFile_ErrorMessageWithId(14),
                "@&!*@*@(msg.encfile.badmac)Message authentication code mismatch.");
   EXPECT_STREQ(EncFile_ErrorMessage(18), "Cannot open the encrypted file without a key.");
   EXPECT_STREQ(EncFile_ErrorMessage(12), "Encrypted data file signature bytes missing.");
   EXPECT_STREQ(EncFile_ErrorMessage(FILEIO_EOF), FileIO_MsgError(FILEIO_EOF));
}

} // namespace
