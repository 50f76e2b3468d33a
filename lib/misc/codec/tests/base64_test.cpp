/*
 * Tests Base64 encoding and decoding with known vectors, buffers of exact size, irregular text and
 * random round trips. Most texts go through both the caller-buffer calls and the allocating ones,
 * the latter behind helpers that turn a result into a std::string and free it. Output lengths
 * start at 99, which no case here yields, so a call that leaves its length unset is caught.
 */
#include "misc/codec/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const uint8_t *
Bytes(const char *s)
{
   return reinterpret_cast<const uint8_t *>(s);
}

std::string
EncodeAlloc(const std::string &in)
{
   char *text = nullptr;
   // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. The null
   // check below then keeps a failed call from building a string out of a null pointer.
   EXPECT_TRUE(Base64_EncodeAlloc(Bytes(in.data()), in.size(), &text));
   std::string out = text != nullptr ? text : "<null>";
   free(text);
   return out;
}

/* Decodes with Base64_DecodeAlloc; "<fail>" when it fails. */
std::string
DecodeAlloc(const char *text)
{
   // Both outputs start as junk, so the failure branch proves that the decoder itself resets them
   // to null and 0.
   uint8_t *buf = reinterpret_cast<uint8_t *>(1);
   size_t len = 99;
   if (!Base64_DecodeAlloc(text, &buf, &len)) {
      EXPECT_EQ(buf, nullptr);
      EXPECT_EQ(len, 0u);
      return "<fail>";
   }
   // Built from pointer and length because decoded bytes may contain NUL, as the random round
   // trips do.
   std::string out(reinterpret_cast<char *>(buf), len);
   free(buf);
   return out;
}

struct Vector {
   const char *plain;
   const char *encoded;
};

/* RFC 4648, section 10, and the three letters of the examples. */
const Vector rfc4648[] = {
   {"", ""},
   {"f", "Zg=="},
   {"fo", "Zm8="},
   {"foo", "Zm9v"},
   {"foob", "Zm9vYg=="},
   {"fooba", "Zm9vYmE="},
   {"foobar", "Zm9vYmFy"},
   {"a", "YQ=="},
   {"abc", "YWJj"},
};

TEST(Base64, Rfc4648VectorsEncodeAndDecode)
{
   for (const Vector &v : rfc4648) {
      SCOPED_TRACE(v.plain);
      size_t n = strlen(v.plain);
      size_t encLen = strlen(v.encoded);

      // The encoded length counts the terminating NUL: "foob" gives 8 characters, so 9.
      EXPECT_EQ(Base64_EncodedLength(n), encLen + 1);
      char buf[16];
      size_t written = 99;
      ASSERT_TRUE(Base64_Encode(Bytes(v.plain), n, buf, sizeof buf, &written));
      EXPECT_STREQ(buf, v.encoded);
      EXPECT_EQ(written, encLen);
      EXPECT_EQ(EncodeAlloc(v.plain), v.encoded);

      EXPECT_EQ(Base64_DecodedLength(v.encoded, encLen), n);
      uint8_t out[16];
      size_t outLen = 99;
      ASSERT_TRUE(Base64_Decode(v.encoded, out, sizeof out, &outLen));
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outLen), v.plain);
      EXPECT_EQ(DecodeAlloc(v.encoded), v.plain);
   }
}

TEST(Base64, EncodeNeedsRoomForEveryGroupAndTheNul)
{
   // Each started group of three bytes takes four characters, plus the NUL: 4 bytes need 2 * 4 + 1
   // = 9. Even empty input needs one byte, so size 0 fails.
   struct Case {
      size_t count;
      size_t size;
      bool fits;
   } cases[] = {
      {3, 4, false}, {3, 5, true}, {0, 0, false}, {0, 1, true},
      {1, 4, false}, {1, 5, true}, {4, 8, false}, {4, 9, true}, {6, 9, true},
   };
   const uint8_t in[6] = {'a', 'b', 'c', 'd', 'e', 'f'};

   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.count << " bytes into " << c.size);
      char buf[16];
      // The filler is not NUL, so the terminator checked below must come from the encoder.
      memset(buf, '#', sizeof buf);
      size_t written = 99;
      EXPECT_EQ(Base64_Encode(in, c.count, buf, c.size, &written), c.fits);
      if (c.fits) {
         EXPECT_EQ(written, (c.count + 2) / 3 * 4);
         EXPECT_EQ(buf[written], '\0');
      } else {
         EXPECT_EQ(written, 0u);
      }
   }
   char buf[5];
   EXPECT_TRUE(Base64_Encode(in, 3, buf, sizeof buf, nullptr));
}

TEST(Base64, DecodeSkipsWhiteSpaceAndStopsAtEnd)
{
   // The "\x80" text is a negative value where char is signed, which would index before a lookup
   // table if used without a cast.
   struct Case {
      const char *text;
      const char *plain;  // nullptr: decoding fails
   } cases[] = {
      {"YW\nJj", "abc"},
      {" Y\tW\rJ\vj\f\n", "abc"},
      {"YWJj!", nullptr},
      {"YW-Jj", nullptr},
      {"YWJj\x80", nullptr},
      {"YQ==!!!", "a"},        // nothing after the first "=" is looked at
      {"YQ=garbage", "a"},
      {"YWJjYQ", "abca"},      // an unpadded final group gives its whole bytes
      {"YWJjY", "abc"},        // six stray bits are dropped
      {"", ""},
      {"   ", ""},
      {"=", ""},
   };

   for (const Case &c : cases) {
      SCOPED_TRACE(c.text);
      uint8_t out[16];
      size_t outLen = 99;
      bool ok = Base64_Decode(c.text, out, sizeof out, &outLen);
      if (c.plain == nullptr) {
         EXPECT_FALSE(ok);
         // The length must be 0 even when valid groups came first, as in "YWJj!".
         EXPECT_EQ(outLen, 0u);
         EXPECT_EQ(DecodeAlloc(c.text), "<fail>");
      } else {
         ASSERT_TRUE(ok);
         EXPECT_EQ(std::string(reinterpret_cast<char *>(out), outLen), c.plain);
         EXPECT_EQ(DecodeAlloc(c.text), c.plain);
      }
   }
}

TEST(Base64, DecodeFailsWhenTheBufferIsTooSmall)
{
   uint8_t out[3];
   size_t outLen = 99;
   // Four decoded bytes do not fit in three; "Zm9v" below fills the buffer exactly, so no spare
   // byte for a terminator is demanded.
   EXPECT_FALSE(Base64_Decode("Zm9vYg==", out, sizeof out, &outLen));
   EXPECT_EQ(outLen, 0u);
   EXPECT_TRUE(Base64_Decode("Zm9v", out, sizeof out, &outLen));
   EXPECT_EQ(outLen, 3u);
   EXPECT_FALSE(Base64_Decode("YQ==", out, 0, &outLen));
}

TEST(Base64, DecodedLength)
{
   /* Below three bytes the text is not read at all. */
   for (size_t length = 0; length < 4; length++) {
      EXPECT_EQ(Base64_DecodedLength(nullptr, length), 0u);
   }
   EXPECT_EQ(Base64_DecodedLength("YQ==", 4), 1u);
   EXPECT_EQ(Base64_DecodedLength("YWI=", 4), 2u);
   EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
   // Unpadded, the count covers the full group alone: 3, though decoding this text yields the 4
   // bytes "abca".
   EXPECT_EQ(Base64_DecodedLength("YWJjYQ", 6), 3u);
   // A newline after the padding gives 5, while decoding stops at the first "=" with 4 bytes.
   EXPECT_EQ(Base64_DecodedLength("YWJjYQ==\n", 9), 5u);
}

TEST(Base64, RoundTripsRandomBytesOfEveryShortLength)
{
   std::mt19937 rng(4648);
   // Consecutive lengths pass through every remainder modulo 3, hence no, one and two padding
   // characters.
   for (size_t n = 0; n <= 300; n++) {
      std::string in(n, '\0');
      for (char &c : in) {
         c = static_cast<char>(rng());
      }
      std::string text = EncodeAlloc(in);
      ASSERT_EQ(text.size() + 1, Base64_EncodedLength(n));
      ASSERT_EQ(Base64_DecodedLength(text.c_str(), text.size()), n);
      ASSERT_EQ(DecodeAlloc(text.c_str()), in) << n;
   }
}

} // namespace
