/*
 * Checks the keyed hashes against published MACs by three routes: one call over the whole data,
 * one call over two segments, and a reusable instance that already holds the key. Each vector
 * names its row, the row gives the output size, and the three routes must agree wherever the data
 * is cut. A second test covers name lookup and the refusal of unsuitable outputs.
 */
#include "crypto/cryptoKeyedHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pendrix/captureSink.h"
#include "tools/testsupport/bytesText.h"

namespace {

using GzaTest::FromHex;
using GzaTest::ToHex;

// Takes the characters without a terminating zero, which would change the MAC.
std::vector<uint8_t>
Bytes(const std::string &s)
{
   return std::vector<uint8_t>(s.begin(), s.end());
}

/* RFC 2202 and RFC 4231, whole and cut into two segments at every byte. */
TEST(CryptoKeyedHash, KnownMacsWholeAndInSegments)
{
   // Used with an 80-byte key for SHA-1 and a 131-byte key for SHA-256. Both exceed the 64-byte
   // block of these hashes, so HMAC hashes the key first.
   const std::string larger = "Test Using Larger Than Block-Size Key - Hash Key First";
   // The rows of HMAC-SHA-1-128 repeat the first two vectors and expect the first 16 of the 20
   // bytes.
   struct Case {
      const char *row;
      std::vector<uint8_t> key;
      std::vector<uint8_t> data;
      const char *mac;
   } cases[] = {
      {"HMAC-SHA-1", std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"HMAC-SHA-1", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"HMAC-SHA-1", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {"HMAC-SHA-1", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {"HMAC-SHA-1", std::vector<uint8_t>(80, 0xaa), Bytes(larger),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"HMAC-SHA-1", std::vector<uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"HMAC-SHA-1-128", std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b617318655057264e28bc0b6fb378c8e"},
      {"HMAC-SHA-1-128", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c"},
      {"HMAC-SHA-256", std::vector<uint8_t>(20, 0x0b), Bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"HMAC-SHA-256", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"HMAC-SHA-256", std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"HMAC-SHA-256", FromHex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
       std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"HMAC-SHA-256", std::vector<uint8_t>(131, 0xaa), Bytes(larger),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"HMAC-SHA-256", std::vector<uint8_t>(131, 0xaa),
       Bytes("This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
   };
   for (const Case &c : cases) {
      const CryptoKeyedHash *row = nullptr;
      ASSERT_EQ(CryptoKeyedHash_FromName(c.row, &row), 0);
      // The size comes from the row, 20, 16 or 32 bytes here, so a row with a wrong size fails at
      // once.
      size_t size = CryptoKeyedHash_GetOutputSize(row);
      std::vector<uint8_t> mac(size);
      ASSERT_EQ(CryptoKeyedHash_Compute(row, c.key.data(), c.key.size(), c.data.data(),
                                        c.data.size(), mac.data(), size),
                0);
      EXPECT_EQ(ToHex(mac.data(), size), c.mac) << c.row;
      // Both ends are included, so the first or the second segment is empty once. The 8 bytes of
      // "Hi There" give nine cuts.
      for (size_t cut = 0; cut <= c.data.size(); cut++) {
         // The segments point into the case's own data and are hashed in order, as if they were
         // joined.
         CryptoKeyedHashSegment segments[] = {{c.data.data(), cut},
                                              {c.data.data() + cut, c.data.size() - cut}};
         // Cleared each time, since the right MAC left over from the call before would hide one
         // that writes nothing.
         std::fill(mac.begin(), mac.end(), 0);
         ASSERT_EQ(CryptoKeyedHash_ComputeSegments(row, c.key.data(), c.key.size(), segments, 2,
                                                   mac.data(), size),
                   0);
         ASSERT_EQ(ToHex(mac.data(), size), c.mac) << c.row << " cut " << cut;
      }

      /* One keyed instance for every cut: each message starts from the key alone. */
      CryptoKeyedHashInstance *keyed = nullptr;
      // The key is set up once here and the caller owns the instance until
      // CryptoKeyedHash_FreeKeyed.
      ASSERT_EQ(CryptoKeyedHash_NewKeyed(row, c.key.data(), c.key.size(), &keyed), 0);
      for (size_t cut = 0; cut <= c.data.size(); cut++) {
         CryptoKeyedHashSegment segments[] = {{c.data.data(), cut},
                                              {c.data.data() + cut, c.data.size() - cut}};
         std::fill(mac.begin(), mac.end(), 0);
         // A message that left state behind would spoil the next cut, so the repeated MAC shows
         // that the instance starts afresh.
         ASSERT_EQ(CryptoKeyedHash_ComputeKeyed(row, keyed, segments, 2, mac.data(), size), 0);
         ASSERT_EQ(ToHex(mac.data(), size), c.mac) << c.row << " keyed, cut " << cut;
         // Done early in the loop, so the remaining cuts run on the instance after the refusal.
         // The output is null, so the call has to refuse before it writes.
         if (cut == 1) {
            /* A refused output leaves the instance as good as before. */
            EXPECT_EQ(CryptoKeyedHash_ComputeKeyed(row, keyed, segments, 2, nullptr, size + 1),
                      3);
         }
      }
      // The row is passed along with the instance and has to be the one that created it.
      CryptoKeyedHash_FreeKeyed(row, keyed);
   }
   // Freeing null is allowed and does nothing.
   CryptoKeyedHash_FreeKeyed(CryptoKeyedHash_HMACSHA1(), nullptr);
}

TEST(CryptoKeyedHash, RowsByExactNameAndOutputSizeChecked)
{
   const CryptoKeyedHash *row = nullptr;
   EXPECT_EQ(CryptoKeyedHash_FromName("hmac-sha-1", &row), 2);
   // This name extends one real row and is the beginning of another, so matching by prefix in
   // either direction would wrongly find something.
   EXPECT_EQ(CryptoKeyedHash_FromName("HMAC-SHA-1-1", &row), 2);
   // A failed lookup leaves no row behind, so the pointer is still null after both.
   EXPECT_EQ(row, nullptr);
   EXPECT_STREQ(CryptoKeyedHash_HMACSHA1()->name, "HMAC-SHA-1");

   uint8_t mac[32];
   Pendrix::Service::ScopedLogCapture capture;
   // 16 bytes cannot hold the 20 of SHA-1, and the call refuses instead of cutting the MAC short.
   EXPECT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA1(), mac, 4, "x", 1, mac, 16), 3);
   EXPECT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA1(), mac, 4, "x", 1, nullptr, 16), 3);
   // Two refusals leave one line between them.
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"keyedHash outputs 20 bytes but buffer is 16 bytes"});
   ASSERT_EQ(CryptoKeyedHash_FromName("HMAC-SHA-1-128", &row), 0);
   // The same 16-byte length is right for this row: the check goes by the row's own output size,
   // and a shorter MAC has to be chosen by name.
   EXPECT_EQ(CryptoKeyedHash_Compute(row, mac, 4, "x", 1, mac, 16), 0);
}

} // namespace
