/*
 * Keyed sector I/O against an independent cipher: whole sectors through split vectors, the
 * read-modify-write of a partial last sector, partial reads that stop at the caller's bytes,
 * a failed read-before-write that writes nothing, and openssl's own CBC of one sector.
 */
#include "ruvedod/base/ruveDodCrypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "support/objLibFixture.h"
#include "support/sectorOracle.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using CryptoTest::Sequence;
using GzaTest::ToHex;

struct Cipher {
   const char *name;
   size_t keyLength;
};

// Key lengths are in bytes; XTS needs 64 because it uses two 256-bit keys. Tests pick entries by
// position, so a new cipher belongs at the end.
const Cipher kCiphers[] = {
   {"XTS-AES-256", 64}, {"AES-128", 16}, {"AES-192", 24}, {"AES-256", 32}};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed)
{
   std::vector<uint8_t> v(n);
   for (size_t i = 0; i < n; i++) {
      // The first term repeats every 256 bytes, so by itself it would make all sectors alike.
      // Adding i / 512 shifts each sector by one: with seed 1, byte 0 is 7 and byte 512 is 8. A
      // swapped pair of sectors is therefore noticed.
      v[i] = static_cast<uint8_t>((i * 131 + seed * 7 + i / 512) & 0xff);
   }
   return v;
}

// Holds an open extent file, a keyed-data object and the raw key and IV bytes. The library under
// test uses the object, while the oracle and openssl get the raw bytes, so the two sides meet only
// in the file's contents.
class RuveDodCryptoTest : public ObjLibFixture {
protected:
   void SetUp() override
   {
      // The base fixture is set up first and torn down last, so mHandle is opened and closed
      // within its lifetime.
      ObjLibFixture::SetUp();
      mPath = mDir.File("extent");
      OpenNewFile(mPath, &mHandle);
   }
   void TearDown() override
   {
      Platform_SyscallRestoreAll();
      CryptoKeyedData_Release(mKey);
      ObjLib_Close(&mHandle);
      ObjLibFixture::TearDown();
   }
   // May be called again in a loop: the previous keyed data is released before it is replaced. The
   // caller's key can be freed straight after CryptoKeyedData_New, as mKey goes on working without
   // it.
   void UseKey(const Cipher &c)
   {
      const CryptoCipher *cipher = nullptr;
      ASSERT_EQ(CryptoCipher_FromName(c.name, &cipher), 0);
      mKeyBytes = Sequence(c.keyLength, 0x21);  // XTS halves differ
      mIv = Sequence(16, 0xa0);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_Create(cipher, mKeyBytes.data(), mKeyBytes.size(), &key), 0);
      CryptoKeyedData_Release(mKey);
      mKey = CryptoKeyedData_New(key, mIv.data(), mIv.size());
      CryptoKey_Free(key);
      mCipher = c.name;
   }
   /* The caller's buffer cut into vectors of these lengths (the rest in a last one). */
   static std::vector<struct iovec> Split(std::vector<uint8_t> &buffer, std::vector<size_t> cuts)
   {
      // The vectors point into buffer, which must not be resized while they are used, and the cuts
      // may not add up to more than its size. For 2048 bytes, {100, 1000, 0} gives lengths 100,
      // 1000, 0 and 948.
      std::vector<struct iovec> vecs;
      size_t at = 0;
      for (size_t n : cuts) {
         vecs.push_back({buffer.data() + at, n});
         at += n;
      }
      vecs.push_back({buffer.data() + at, buffer.size() - at});
      return vecs;
   }
   ObjLibError RWv(bool read, std::vector<struct iovec> vecs, uint64_t offset, uint64_t bytes,
                   uint64_t sector)
   {
      // Without a callback the final result is the return value. offset is the place in the file
      // and sector the number used by the cipher; the two are independent.
      return RuveDodCryptoRWv(mKey, mHandle, read, vecs.data(), static_cast<uint32_t>(vecs.size()),
                              offset, bytes, sector, nullptr, nullptr);
   }
   // Reads the file without the keyed layer, so this is the data as stored.
   std::vector<uint8_t> FileBytes()
   {
      std::ifstream in(mPath, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }
   /* The oracle's encryption or decryption of whole sectors numbered from first. */
   std::vector<uint8_t> Oracle(const char *op, const std::vector<uint8_t> &in, uint64_t first)
   {
      return RuveDodTest::SectorOracle(mDir.Path(), op, mCipher, mKeyBytes, mIv, in, first);
   }
   static std::vector<uint8_t> Slice(const std::vector<uint8_t> &v, size_t at, size_t n)
   {
      return std::vector<uint8_t>(v.begin() + at, v.begin() + at + n);
   }

   GzaTest::ScratchDir mDir{"gza-ruvedod-crypto"};
   std::string mPath;
   uint32_t mHandle = 0;
   // Null until UseKey runs; TearDown hands it to the release call either way.
   CryptoKeyedData *mKey = nullptr;
   std::vector<uint8_t> mKeyBytes, mIv;
   const char *mCipher = nullptr;
};

TEST_F(RuveDodCryptoTest, SectorsThroughSplitVectorsMatchTheOracleAtTheirNumbers)
{
   for (const Cipher &c : kCiphers) {
      SCOPED_TRACE(c.name);
      UseKey(c);
      /* Four sectors at byte 1024, numbered from 1000, written through vectors that cut two
       * sectors and read back through others that cut the other two. */
      std::vector<uint8_t> plain = Pattern(2048, 1);
      std::vector<uint8_t> source = plain;
      // The cuts fall at bytes 100 and 1100, inside the first and third sectors, with an empty
      // vector between. A sector must be encrypted as one unit even when its bytes lie in two
      // vectors.
      ASSERT_EQ(RWv(false, Split(source, {100, 1000, 0}), 1024, 2048, 1000), OBJLIB_SUCCESS);
      // Writing must not encrypt in place: the caller's buffer still holds the plain text.
      EXPECT_EQ(source, plain);
      std::vector<uint8_t> file = FileBytes();
      // 1024 bytes skipped at the front plus the 2048 written.
      ASSERT_EQ(file.size(), 3072u);
      EXPECT_EQ(Oracle("decrypt", Slice(file, 1024, 2048), 1000), plain);
      EXPECT_EQ(Oracle("encrypt", plain, 1000), Slice(file, 1024, 2048));

      std::vector<uint8_t> back(2048, 0);
      ASSERT_EQ(RWv(true, Split(back, {1300, 12}), 1024, 2048, 1000), OBJLIB_SUCCESS);
      EXPECT_EQ(back, plain);
      /* The same bytes read as other sector numbers are not the plain text. */
      ASSERT_EQ(RWv(true, Split(back, {}), 1024, 2048, 1001), OBJLIB_SUCCESS);
      EXPECT_NE(Slice(back, 0, 512), Slice(plain, 0, 512));
   }
}

TEST_F(RuveDodCryptoTest, PartialLastSectorIsReadPatchedAndRewrittenWhole)
{
   for (const Cipher &c : {kCiphers[0], kCiphers[3]}) {
      SCOPED_TRACE(c.name);
      UseKey(c);
      std::vector<uint8_t> old = Pattern(1536, 2);
      // Fills three sectors, numbered 40 to 42, for the short write to land on.
      ASSERT_EQ(RWv(false, Split(old, {}), 0, 1536, 40), OBJLIB_SUCCESS);

      std::vector<uint8_t> fresh = Pattern(700, 3);
      Platform_SyscallLogStart();
      ASSERT_EQ(RWv(false, Split(fresh, {600}), 0, 700, 40), OBJLIB_SUCCESS);
      Platform_SyscallLogStop();
      std::vector<std::string> io;
      // Keeps only the reads and writes, each cut down to the name of the call and the part from
      // the last "@", which is the file offset.
      for (const std::string &call : Platform_SyscallLog()) {
         if (call.rfind("pread", 0) == 0 || call.rfind("pwrite", 0) == 0) {
            io.push_back(call.substr(0, call.find(' ')) + call.substr(call.rfind('@')));
         }
      }
      // 700 bytes are one whole sector and 188 bytes of the next. Only the sector at 512 is read
      // first, and then both go out in a single write at offset 0.
      ASSERT_EQ(io.size(), 2u) << testing::PrintToString(Platform_SyscallLog());
      EXPECT_EQ(io[0].rfind("pread", 0), 0u);
      EXPECT_EQ(io[0].substr(io[0].find('@')), "@512");
      EXPECT_EQ(io[1].rfind("pwrite", 0), 0u);
      EXPECT_EQ(io[1].substr(io[1].find('@')), "@0");

      std::vector<uint8_t> expect = fresh;
      // Bytes 700 to 1023 come back from the sector that was read, and the third sector was not
      // touched at all.
      expect.insert(expect.end(), old.begin() + 700, old.end());
      std::vector<uint8_t> file = FileBytes();
      ASSERT_EQ(file.size(), 1536u);
      EXPECT_EQ(Oracle("decrypt", file, 40), expect);

      /* A 700-byte read fills 700 bytes and leaves the guard after them alone. */
      std::vector<uint8_t> back(701, 0x5a);
      // The vectors cover 700 of the 701 bytes, although decrypting the last sector takes all of
      // its 512.
      std::vector<struct iovec> vecs = {{back.data(), 300}, {back.data() + 300, 400}};
      ASSERT_EQ(RuveDodCryptoRWv(mKey, mHandle, true, vecs.data(), 2, 0, 700, 40, nullptr,
                                 nullptr),
                OBJLIB_SUCCESS);
      EXPECT_EQ(Slice(back, 0, 700), fresh);
      EXPECT_EQ(back[700], 0x5a);
   }
}

struct Completion {
   // A count rather than a flag, so that a second call of the callback would be seen.
   int calls = 0;
   uint64_t bytes = 0;
   ObjLibError result = 0;
};

void Record(void *data, uint32_t, uint64_t bytes, ObjLibError result)
{
   Completion *c = static_cast<Completion *>(data);
   c->calls++;
   c->bytes = bytes;
   c->result = result;
}

TEST_F(RuveDodCryptoTest, CallbackGetsAtMostTheBytesAskedAndAFailedReadWritesNothing)
{
   UseKey(kCiphers[1]);
   std::vector<uint8_t> data = Pattern(1024, 4);
   ASSERT_EQ(RWv(false, Split(data, {}), 0, 1024, 0), OBJLIB_SUCCESS);

   std::vector<uint8_t> part(10, 0);
   std::vector<struct iovec> vecs = Split(part, {});
   Completion done;
   // Ten bytes from the start of sector 1. The request is only queued, so done and part have to
   // stay alive until the callback has run.
   EXPECT_EQ(RuveDodCryptoRWv(mKey, mHandle, true, vecs.data(), 1, 512, 10, 1, Record, &done),
             OBJLIB_QUEUED);
   while (done.calls == 0) {
      ObjLib_Wait(mHandle, 0, 0);
   }
   EXPECT_EQ(done.calls, 1);
   // The count is what the caller asked for, not the 512 bytes of the sector behind it.
   EXPECT_EQ(done.bytes, 10u);
   EXPECT_EQ(done.result, OBJLIB_SUCCESS);
   EXPECT_EQ(part, Slice(data, 512, 10));

   /* The sector to patch cannot be read: nothing is written and the read's error is the
    * answer. */
   struct FailRead {
      static ssize_t Pread(int, void *, size_t, off_t)
      {
         errno = EIO;
         return -1;
      }
      static ssize_t Preadv(int, const struct iovec *, int, off_t)
      {
         errno = EIO;
         return -1;
      }
   };
   // Both calls are replaced, as the read may be made with either of them.
   ASSERT_TRUE(Platform_SyscallReplace("pread", &FailRead::Pread));
   ASSERT_TRUE(Platform_SyscallReplace("preadv", &FailRead::Preadv));
   std::vector<uint8_t> before = FileBytes();
   // 600 bytes are one whole sector and 88 bytes of a second. The first needs no read, yet it must
   // not be written either when the read of the second fails.
   std::vector<uint8_t> fresh = Pattern(600, 5);
   ObjLibError failed = RWv(false, Split(fresh, {}), 0, 600, 0);
   Platform_SyscallRestoreAll();
   EXPECT_NE(ObjLib_ErrorKind(failed), OBJLIB_SUCCESS);
   EXPECT_EQ(FileBytes(), before);

   /* A read that fails decrypts nothing into the caller's buffer. */
   ASSERT_TRUE(Platform_SyscallReplace("pread", &FailRead::Pread));
   ASSERT_TRUE(Platform_SyscallReplace("preadv", &FailRead::Preadv));
   std::vector<uint8_t> untouched(512, 0x77);
   // The buffer must keep its 0x77 bytes; decrypting whatever a failed read left behind would
   // change them.
   EXPECT_NE(ObjLib_ErrorKind(RWv(true, Split(untouched, {}), 0, 512, 0)), OBJLIB_SUCCESS);
   Platform_SyscallRestoreAll();
   EXPECT_EQ(untouched, std::vector<uint8_t>(512, 0x77));
}

TEST_F(RuveDodCryptoTest, CbcSectorFiveMatchesTheOpensslCommand)
{
   UseKey(kCiphers[3]);
   std::vector<uint8_t> plain = Pattern(512, 6);
   ASSERT_EQ(RWv(false, Split(plain, {}), 0, 512, 5), OBJLIB_SUCCESS);

   std::vector<uint8_t> block = mIv;
   // The sector number is XORed into the IV's first eight bytes with its lowest byte last, so 5
   // changes only byte 7. Encrypting this block with the data key gives the IV of the sector.
   block[7] ^= 5;
   std::string blockFile = mDir.File("block"), ivFile = mDir.File("iv");
   std::string plainFile = mDir.File("plain"), cipherFile = mDir.File("cipher");
   // The stream is a temporary, closed at the end of the statement, so the data is in the file
   // before openssl is started.
   std::ofstream(blockFile, std::ios::binary).write(reinterpret_cast<const char *>(block.data()),
                                                    16);
   std::ofstream(plainFile, std::ios::binary).write(reinterpret_cast<const char *>(plain.data()),
                                                    512);
   const std::string key = ToHex(mKeyBytes.data(), mKeyBytes.size());
   // With padding openssl would add a second block to the 16 bytes, and the size check below would
   // fail.
   std::string ecb = "openssl enc -aes-256-ecb -nopad -K " + key + " -in '" + blockFile +
                     "' -out '" + ivFile + "'";
   ASSERT_EQ(system(ecb.c_str()), 0) << ecb;
   std::ifstream ivIn(ivFile, std::ios::binary);
   std::vector<uint8_t> iv((std::istreambuf_iterator<char>(ivIn)), {});
   ASSERT_EQ(iv.size(), 16u);
   // 512 bytes are a whole number of cipher blocks, so without padding the output is as long as
   // the sector.
   std::string cbc = "openssl enc -aes-256-cbc -nopad -K " + key + " -iv " +
                     ToHex(iv.data(), iv.size()) + " -in '" + plainFile + "' -out '" +
                     cipherFile + "'";
   ASSERT_EQ(system(cbc.c_str()), 0) << cbc;
   std::ifstream cipherIn(cipherFile, std::ios::binary);
   std::vector<uint8_t> expected((std::istreambuf_iterator<char>(cipherIn)), {});
   EXPECT_EQ(FileBytes(), expected);
}

TEST_F(RuveDodCryptoTest, WithoutAKeyTheBytesGoThroughUnchanged)
{
   std::vector<uint8_t> data = Pattern(700, 7);
   std::vector<struct iovec> vecs = Split(data, {});
   // With no key there is no rounding to sectors: the file ends up exactly 700 bytes long.
   EXPECT_EQ(RuveDodCryptoRWv(nullptr, mHandle, false, vecs.data(), 1, 0, 700, 0, nullptr,
                              nullptr),
             OBJLIB_SUCCESS);
   EXPECT_EQ(FileBytes(), data);
}

} // namespace
