/*
 * Checks keyed data, a key joined with a seed, in its two uses: encrypting numbered sectors and
 * sealing records that carry a MAC. Sector results are compared with fixed vectors and with the
 * same work done through the key's own calls. Record builds the object and gives up its key
 * reference, and RecordHolder releases the object when the test ends. Sealing and opening work in
 * place, so the tests keep one sealed buffer and open copies of it.
 */
#include "crypto/cryptoKeyedData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/tests/support/cryptoTestBytes.h"
#include "tools/testsupport/bytesText.h"

namespace {

using CryptoTest::Sequence;
using GzaTest::FromHex;
using GzaTest::ToHex;

/* A record over a key of the given bytes; the test's own key reference is dropped at once. */
CryptoKeyedData *
Record(const char *cipherName, const std::vector<uint8_t> &keyBytes,
       const std::vector<uint8_t> &seed)
{
   const CryptoCipher *cipher = nullptr;
   // EXPECT is used because the ASSERT macros need a function that returns void.
   EXPECT_EQ(CryptoCipher_FromName(cipherName, &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &key), 0);
   // The result may be null, as it is for a seed that is too short, and is passed on for the
   // caller to check.
   CryptoKeyedData *record = CryptoKeyedData_New(key, seed.data(), seed.size());
   // Needed on both outcomes: after success the object keeps its own reference, and after failure
   // this is what ends the key.
   CryptoKey_Free(key);
   return record;
}

// Releases its object at the end of the scope, also when an ASSERT leaves the test early. A null
// object is accepted.
struct RecordHolder {
   explicit RecordHolder(CryptoKeyedData *r) : record(r) {}
   ~RecordHolder() { CryptoKeyedData_Release(record); }
   CryptoKeyedData *record;
};

TEST(CryptoKeyedData, CbcSectorsUseTheEncryptedSeedWithTheSectorBigEndian)
{
   RecordHolder r(Record("AES-128", Sequence(16), std::vector<uint8_t>(16, 0)));
   ASSERT_NE(r.record, nullptr);

   std::vector<uint8_t> sector(512, 0);
   // The first argument selects the direction, 1 to encrypt and 0 to decrypt. Source and
   // destination may be the same buffer.
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, r.record, 16, sector.data(), sector.data()), 0);
   EXPECT_EQ(ToHex(sector.data(), 16), "2e15b0a69a777e87677dadfe95c95f19");

   /* The same sector under CBC with the IV that openssl's ECB gives for the sector. */
   std::vector<uint8_t> viaIv(512, 0);
   std::vector<uint8_t> iv = FromHex("2c7ec9764ef38d7f6757dd8b31c5251e");
   // Borrowed from the object, which still owns it, so it is not freed here.
   CryptoKey *key = r.record->key;
   // One call over all 512 bytes: a sector has a single IV and chains through its 32 blocks
   // without restarting.
   ASSERT_EQ(CryptoKey_CBCEncrypt(key, iv.data(), 16, viaIv.data(), viaIv.data(), 512), 0);
   EXPECT_EQ(viaIv, sector);

   std::vector<uint8_t> other(512, 0);
   // Equal data under the next number must come out different, which shows that the number reaches
   // the IV.
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, r.record, 17, other.data(), other.data()), 0);
   EXPECT_NE(other, sector);
   std::vector<uint8_t> again(512, 0), apart(512);
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, r.record, 16, again.data(), apart.data()), 0);
   EXPECT_EQ(apart, sector);

   // sector still holds the ciphertext, so decrypting it under the same number has to return the
   // zeros.
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(0, r.record, 16, sector.data(), sector.data()), 0);
   EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));
}

TEST(CryptoKeyedData, XtsSectorsAreDataUnitsOfTheSectorNumberWhateverTheSeed)
{
   std::vector<uint8_t> keyBytes = Sequence(64, 5);
   // The two objects share the key and differ in the content and length of the seed, so equal
   // output proves that XTS leaves the seed out.
   RecordHolder a(Record("XTS-AES-256", keyBytes, std::vector<uint8_t>(16, 0)));
   RecordHolder b(Record("XTS-AES-256", keyBytes, Sequence(32, 0x80)));
   ASSERT_NE(a.record, nullptr);
   ASSERT_NE(b.record, nullptr);
   std::vector<uint8_t> plain = Sequence(512, 1);
   // The bytes differ from one another, so a wrong byte order cannot pass by chance.
   uint64_t sector = 0x0123456789ull;

   std::vector<uint8_t> ca(512), cb(512), direct(512);
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, a.record, sector, plain.data(), ca.data()), 0);
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, b.record, sector, plain.data(), cb.data()), 0);
   EXPECT_EQ(ca, cb);
   // The sector number with its lowest byte first, 0x0123456789 becoming 89 67 45 23 01, and zeros
   // after it.
   std::vector<uint8_t> iv = FromHex("89674523010000000000000000000000");
   ASSERT_EQ(CryptoKey_XTSEncrypt(a.record->key, iv.data(), 16, plain.data(), direct.data(), 512),
             0);
   EXPECT_EQ(direct, ca);
   // Decrypted by the other object, which again works since the seed plays no part.
   ASSERT_EQ(CryptoKeyedData_CryptBlocks(0, b.record, sector, ca.data(), ca.data()), 0);
   EXPECT_EQ(ca, plain);
}

TEST(CryptoKeyedData, NewGenerateAndReferences)
{
   // The block is 16 bytes and the seed 15. The key itself is created without error, so the null
   // comes from CryptoKeyedData_New.
   EXPECT_EQ(Record("AES-128", Sequence(16), Sequence(15)), nullptr);  // seed below one block

   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("AES-256", &cipher), 0);
   CryptoKeyedData *record = nullptr;
   ASSERT_EQ(CryptoKeyedData_Generate(cipher, &record), 0);
   ASSERT_NE(record, nullptr);
   EXPECT_EQ(CryptoKeyedData_GetCipher(record), cipher);
   // A generated seed is one cipher block long.
   EXPECT_EQ(record->seedLength, 16u);
   EXPECT_EQ(record->xts, 0);
   // AddRef returns its argument, so it can be used inside an assignment. The count is now 2, and
   // the first release below brings it to 1 with the object still readable.
   EXPECT_EQ(CryptoKeyedData_AddRef(record), record);
   CryptoKeyedData_Release(record);
   EXPECT_EQ(record->refCount, 1u);
   CryptoKeyedData_Release(record);
   EXPECT_EQ(CryptoKeyedData_AddRef(nullptr), nullptr);
   CryptoKeyedData_Release(nullptr);
}

TEST(CryptoKeyedData, RecordOverheads)
{
   RecordHolder r(Record("AES-128", Sequence(16), Sequence(16)));
   // The overhead is the padding up to a whole block plus 36 bytes for IV and MAC. For n = 1 it is
   // 15 + 36 = 51 and for n = 15 it is 1 + 36 = 37. A full block gets no padding, unlike the
   // messages of CryptoKey_EncryptWithMAC.
   struct Case {
      size_t n, overhead;
   } cases[] = {{0, 36}, {1, 51}, {15, 37}, {16, 36}, {17, 51}, {4096, 36}};
   for (const Case &c : cases) {
      EXPECT_EQ(CryptoKeyedData_RecordOverhead(r.record, c.n), c.overhead) << c.n;
   }
   // The worst case is 15 bytes of padding, whatever the record length: 15 + 36.
   EXPECT_EQ(CryptoKeyedData_MaxRecordOverhead(r.record), 51u);
}

// A sealed record with the two sizes needed to open it. The buffer is n + overhead bytes long and
// does not itself tell where the data ends.
struct Sealed {
   std::vector<uint8_t> buffer;
   size_t n;
   size_t overhead;
};

Sealed
Seal(CryptoKeyedData *record, uint64_t id, const std::vector<uint8_t> &data,
     const std::vector<uint8_t> *extra)
{
   // The buffer begins as the data and grows afterwards, as sealing overwrites it in place.
   Sealed s{data, data.size(), CryptoKeyedData_RecordOverhead(record, data.size())};
   s.buffer.resize(s.n + s.overhead);
   // Without extra bytes the call gets null and 0.
   EXPECT_EQ(CryptoKeyedData_EncryptRecord(record, id, s.buffer.data(), s.n, s.overhead,
                                           extra ? extra->data() : nullptr,
                                           extra ? extra->size() : 0),
             0);
   return s;
}

TEST(CryptoKeyedData, RecordsOpenOnlyWithTheirIdExtraBytesAndEveryByteIntact)
{
   RecordHolder r(Record("AES-256", Sequence(32), Sequence(16)));
   std::vector<uint8_t> extra = {'h', 'd', 'r'};
   for (size_t n : {0, 1, 16, 100}) {
      std::vector<uint8_t> data = Sequence(n, 0x21);
      Sealed s = Seal(r.record, 7, data, &extra);
      /*
       * Under a fresh IV a one-byte record equals its plain byte once in 256 seals; from a whole
       * block on, a match means the data was not enciphered.
       */
      if (n >= 16) {
         EXPECT_NE(std::vector<uint8_t>(s.buffer.begin(), s.buffer.begin() + n), data);
      }

      // Opening overwrites its buffer, so a copy is used and the sealed record stays available for
      // the refusals below.
      std::vector<uint8_t> open = s.buffer;
      ASSERT_EQ(CryptoKeyedData_DecryptRecord(r.record, 7, open.data(), n, s.overhead,
                                              extra.data(), extra.size()),
                0);
      EXPECT_EQ(std::vector<uint8_t>(open.begin(), open.begin() + n), data);

      std::vector<uint8_t> otherExtra = {'h', 'd', 's'};
      // Each row has one thing wrong: the id, the last extra byte, or the extra bytes left out.
      struct Refusal {
         uint64_t id;
         const std::vector<uint8_t> *extra;
      } refusals[] = {{8, &extra}, {7, &otherExtra}, {7, nullptr}};
      for (const Refusal &f : refusals) {
         std::vector<uint8_t> bad = s.buffer;
         EXPECT_EQ(CryptoKeyedData_DecryptRecord(r.record, f.id, bad.data(), n, s.overhead,
                                                 f.extra ? f.extra->data() : nullptr,
                                                 f.extra ? f.extra->size() : 0),
                   1);
         // An untouched buffer shows that the MAC is verified before decryption starts.
         // CryptoKey_DecryptWithMAC has to work the other way round, because its MAC covers the
         // plaintext.
         EXPECT_EQ(bad, s.buffer);  // never decrypted
      }
      // Runs over data, padding, IV and MAC alike. For n = 100 that is 100 + 12 + 36 = 148
      // positions.
      for (size_t at = 0; at < s.buffer.size(); at++) {
         std::vector<uint8_t> bad = s.buffer;
         bad[at] ^= 0x04;
         ASSERT_EQ(CryptoKeyedData_DecryptRecord(r.record, 7, bad.data(), n, s.overhead,
                                                 extra.data(), extra.size()),
                   1)
            << n << " " << at;
      }
   }
   std::vector<uint8_t> buf(64);
   // One byte of data needs an overhead of 51. 50 is too small, and 36 leaves out the padding, so
   // 1 + 36 = 37 bytes do not end on a block. Both give 3, a wrong size, and not the 1 of a
   // refused record.
   EXPECT_EQ(CryptoKeyedData_EncryptRecord(r.record, 1, buf.data(), 1, 50, nullptr, 0), 3);
   EXPECT_EQ(CryptoKeyedData_DecryptRecord(r.record, 1, buf.data(), 1, 36, nullptr, 0), 3);
}

/*
 * Records of 1 and 2 bytes share a layout: a 2-byte record opened as a 1-byte one passes its
 * MAC but has a non-zero padding byte, so it is refused and wiped.
 */
TEST(CryptoKeyedData, NonZeroPaddingAfterDecryptionWipesTheRecord)
{
   RecordHolder r(Record("AES-128", Sequence(16), Sequence(16)));
   Sealed s = Seal(r.record, 3, {0x41, 0x42}, nullptr);
   // 2 + 14 + 36 and 1 + 15 + 36 are both 52, so the same buffer fits either length.
   ASSERT_EQ(s.buffer.size(), 52u);
   ASSERT_EQ(CryptoKeyedData_RecordOverhead(r.record, 1), 51u);
   // Read as one byte of data, the second byte 0x42 falls into the padding, which must be zero.
   EXPECT_EQ(CryptoKeyedData_DecryptRecord(r.record, 3, s.buffer.data(), 1, 51, nullptr, 0), 1);
   // The wipe covers the whole decrypted block, including the 0x41 that was valid data.
   EXPECT_EQ(std::vector<uint8_t>(s.buffer.begin(), s.buffer.begin() + 16),
             std::vector<uint8_t>(16, 0));
}

} // namespace

namespace {

/*
 * IEEE 1619-2007 vectors 10 to 14 (XTS-AES-256, one 512-byte data unit of the bytes 0..255
 * twice, sequence numbers 0xff to 0xffffffffff): the first two and the last ciphertext blocks,
 * through the key's XTS operations with junk in IV bytes 8 to 15 and through a sector of keyed
 * data numbered with the sequence number.
 */
TEST(CryptoKeyedData, XtsVectors10To14OfIeee1619)
{
   // The first line is the data key and the second the tweak key, 32 bytes each.
   std::vector<uint8_t> keyBytes = FromHex(
      "2718281828459045235360287471352662497757247093699959574966967627"
      "3141592653589793238462643383279502884197169399375105820974944592");
   std::vector<uint8_t> plain(512);
   for (size_t i = 0; i < plain.size(); i++) {
      // The cast wraps at 256, so the bytes 0 to 255 appear twice.
      plain[i] = static_cast<uint8_t>(i);
   }
   struct Vector {
      int number;
      uint64_t sequence;
      const char *first32;
      const char *last16;
   } vectors[] = {
      {10, 0xffull, "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b",
       "c4f36ffda9fcea70b9c6e693e148c151"},
      {11, 0xffffull, "77a31251618a15e6b92d1d66dffe7b50b50bad552305ba0217a610688eff7e11",
       "a4f9e27b42af8100cb9d59cef9645803"},
      {12, 0xffffffull, "e387aaa58ba483afa7e8eb469778317ecf4cf573aa9d4eac23f2cdf914e4e200",
       "2263a1eef52dd6888c309f5a7d712826"},
      {13, 0xffffffffull, "bf53d2dade78e822a4d949a9bc6766b01b06a8ef70d26748c6a7fc36d80ae4c5",
       "4c82f335abb152c4a93411373aaa8220"},
      {14, 0xffffffffffull, "64497e5a831e4a932c09be3e5393376daa599548b816031d224bbf50a818ed23",
       "d609d273ad5b0d59631c531f6a0a57b9"},
   };

   RecordHolder r(Record("XTS-AES-256", keyBytes, std::vector<uint8_t>(16, 0)));
   ASSERT_NE(r.record, nullptr);
   for (const Vector &v : vectors) {
      std::vector<uint8_t> viaKey(512), viaSector(512);
      std::vector<uint8_t> iv(16);
      // The sequence number goes in lowest byte first: 0xffff gives ff ff and six zeros.
      for (int i = 0; i < 8; i++) {
         iv[i] = static_cast<uint8_t>(v.sequence >> (8 * i));
         // Non-zero junk in the upper half. If it entered the tweak, the ciphertext would no
         // longer match the vectors.
         iv[8 + i] = static_cast<uint8_t>(0xa5 ^ (i * 17));  // ignored
      }
      ASSERT_EQ(
         CryptoKey_XTSEncrypt(r.record->key, iv.data(), 16, plain.data(), viaKey.data(), 512), 0)
         << v.number;
      EXPECT_EQ(ToHex(viaKey.data(), 32), v.first32) << v.number;
      // 496 is 512 - 16, the start of the last block. The tweak changes from block to block, so a
      // fault in stepping it would show here.
      EXPECT_EQ(ToHex(viaKey.data() + 496, 16), v.last16) << v.number;
      // This route takes no IV and derives the tweak from the sector number, so a match with
      // viaKey ties the two together.
      ASSERT_EQ(CryptoKeyedData_CryptBlocks(1, r.record, v.sequence, plain.data(),
                                            viaSector.data()),
                0);
      EXPECT_EQ(viaSector, viaKey) << v.number;
      ASSERT_EQ(
         CryptoKey_XTSDecrypt(r.record->key, iv.data(), 16, viaKey.data(), viaKey.data(), 512), 0);
      EXPECT_EQ(viaKey, plain) << v.number;
      ASSERT_EQ(CryptoKeyedData_CryptBlocks(0, r.record, v.sequence, viaSector.data(),
                                            viaSector.data()),
                0);
      EXPECT_EQ(viaSector, plain) << v.number;
   }
}

} // namespace
