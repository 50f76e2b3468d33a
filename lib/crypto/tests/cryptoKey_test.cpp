/*
 * Checks the key-level cipher calls against published vectors, exact result codes and exact log
 * lines. Keys live in a small holder that creates and frees them, while Seal and Open turn the
 * allocating message calls into plain values that tests can compare. Codes appear as bare numbers:
 * 0 is success, 1 a short key or refused message, 2 an unknown name, 3 a bad length and 4 an
 * operation that does not suit the cipher. Wiping is watched through one process-wide observer
 * that appends to a shared vector, so a test clears the vector, installs the observer, acts, and
 * removes it before looking.
 */
#include "crypto/cryptoCipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoKeyedHash.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/bytesText.h"

namespace {

using CryptoTest::Cipher;
using CryptoTest::Sequence;
using GzaTest::FromHex;
using GzaTest::ToHex;

/* A key that frees itself. */
struct Key {
   // The outcome is stored instead of asserted, since gtest's ASSERT macros cannot be used in a
   // constructor and some tests want the creation to fail. Callers pass temporaries such as
   // Sequence(16), so the created key must hold its own copy of the bytes.
   Key(const char *cipher, const std::vector<uint8_t> &bytes)
   {
      result = CryptoKey_Create(Cipher(cipher), bytes.data(), bytes.size(), &key);
   }
   // This also runs after a failed creation, when key is still null, and so relies on
   // CryptoKey_Free accepting null.
   ~Key() { CryptoKey_Free(key); }
   CryptoKey *key = nullptr;
   CryptoError result;
};

// The form with an id puts a marker and the message id in front of the text that the plain form
// returns alone.
TEST(CryptoError, TextsWithAndWithoutTheirIds)
{
   EXPECT_STREQ(Crypto_ErrorMessageWithId(0),
                "@&!*@*@(msg.crypto.success)The operation completed successfully");
   EXPECT_STREQ(Crypto_ErrorMessageWithId(12), "@&!*@*@(msg.crypto.lockFailure)Locking failure");
   EXPECT_STREQ(Crypto_ErrorMessage(5), "Memory exhausted");
   EXPECT_STREQ(Crypto_ErrorMessage(7), "Incorrect password supplied");
   // 13 comes straight after the known code 12, -1 is below the range and 1000 far above it. Each
   // must give the fallback text in both forms.
   for (int code : {13, -1, 1000}) {
      EXPECT_STREQ(Crypto_ErrorMessage(code), "Unknown cryptographic error");
      EXPECT_STREQ(Crypto_ErrorMessageWithId(code),
                   "@&!*@*@(msg.crypto.crypto.unknown)Unknown cryptographic error");
   }
}

// Blocks in the order they were freed. Two tests share it, and each clears it before installing
// the observer.
std::vector<std::vector<uint8_t>> observed;

// The observer gets no context argument, so it has to write to a global.
void
Observe(const void *block, size_t length)
{
   const uint8_t *p = static_cast<const uint8_t *>(block);
   // The bytes are copied now because the block is wiped and released once the observer returns.
   observed.emplace_back(p, p + length);
}

TEST(CryptoZeroFree, KeepsErrnoAndShowsEveryBlockBeforeTheWipe)
{
   observed.clear();
   Crypto_SetZeroFreeObserver(Observe);
   // Crypto_ZeroFree takes over this block, so the test does not free it.
   void *block = malloc(3);
   memcpy(block, "key", 3);
   // A known non-zero value set just before the calls, so that a change made by either of them
   // shows.
   errno = ENOSPC;
   Crypto_ZeroFree(block, 3);
   // A null block must be skipped despite its length of 5. If it reached Observe, five bytes would
   // be read from address zero.
   Crypto_ZeroFree(nullptr, 5);
   EXPECT_EQ(errno, ENOSPC);

   /* A freed key wipes its bytes. */
   std::vector<uint8_t> bytes = Sequence(32, 0x40);
   {
      // The inner scope ends the key's life while the observer is still installed, which is what
      // records its bytes.
      Key k("AES-256", bytes);
      ASSERT_EQ(k.result, 0);
   }
   // Removed before the results are read, so that later frees, here or in other tests, add
   // nothing.
   Crypto_SetZeroFreeObserver(nullptr);
   // One block comes from the malloc above and at least one from the key. It is an ASSERT because
   // observed[0] is read next.
   ASSERT_GE(observed.size(), 2u);
   EXPECT_EQ(observed[0], std::vector<uint8_t>({'k', 'e', 'y'}));
   bool sawKey = false;
   // Freeing a key may release several blocks, so the key bytes are searched for by full equality
   // and not expected at a fixed position.
   for (const std::vector<uint8_t> &b : observed) {
      sawKey |= b == bytes;
   }
   EXPECT_TRUE(sawKey);
}

TEST(CryptoCipher, RowsByExactName)
{
   // The last three names show that case, a trailing space and emptiness all matter: none of them
   // falls back to a similar row.
   struct Case {
      const char *name;
      CryptoError result;
      bool xts;
   } cases[] = {
      {"AES-128", 0, false}, {"AES-192", 0, false},  {"AES-256", 0, false},
      {"XTS-AES-256", 0, true}, {"aes-128", 2, false}, {"AES-128 ", 2, false}, {"", 2, false},
   };
   for (const Case &c : cases) {
      const CryptoCipher *cipher = nullptr;
      EXPECT_EQ(CryptoCipher_FromName(c.name, &cipher), c.result) << c.name;
      // The cipher pointer is read on success alone, since a refused name leaves nothing to
      // inspect.
      if (c.result == 0) {
         EXPECT_STREQ(cipher->name, c.name);
         EXPECT_EQ(CryptoCipher_IsXTS(cipher), c.xts);
         EXPECT_EQ(CryptoCipher_GetBlockSize(cipher), 16u);
      }
   }
   uint8_t *iv = nullptr;
   size_t ivLength = 0;
   // With no input bytes the call allocates an IV of one block. The caller owns it and releases it
   // with Crypto_ZeroFree and the returned length.
   ASSERT_EQ(CryptoCipher_GenerateIV(Cipher("AES-128"), nullptr, 0, &iv, &ivLength), 0);
   EXPECT_EQ(ivLength, 16u);
   Crypto_ZeroFree(iv, ivLength);
   uint8_t input[1] = {0};
   // A cipher that takes no IV input refuses even one byte with 4. At this point iv still holds
   // the released pointer from above, so the null check below proves that the call clears its
   // output on failure.
   EXPECT_EQ(CryptoCipher_GenerateIV(Cipher("AES-128"), input, 1, &iv, &ivLength), 4);
   EXPECT_EQ(iv, nullptr);
}

TEST(CryptoKey, CreateGenerateCloneAndFree)
{
   // The capture has to exist before the refused creation, or its log line would be missed.
   Pendrix::Service::ScopedLogCapture capture;
   // 16 bytes are 128 bits, half of what AES-256 needs. The log line states both sizes in bits,
   // and the key stays null.
   Key shortKey("AES-256", Sequence(16));
   EXPECT_EQ(shortKey.result, 1);
   EXPECT_EQ(shortKey.key, nullptr);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"can't use 128-bit key with 256-bit cipher"});

   Key k("AES-192", Sequence(24));
   ASSERT_EQ(k.result, 0);
   // Ciphers are compared by address: looking up the same name yields the same shared row.
   EXPECT_EQ(CryptoKey_GetCipher(k.key), Cipher("AES-192"));
   CryptoKey *clone = CryptoKey_Clone(k.key);
   ASSERT_NE(clone, nullptr);
   const uint8_t *a, *b;
   size_t la, lb;
   CryptoKey_GetKeyData(k.key, &a, &la);
   CryptoKey_GetKeyData(clone, &b, &lb);
   // Different addresses with equal contents: the clone has its own storage, so it outlives the
   // original.
   EXPECT_NE(a, b);
   EXPECT_EQ(std::vector<uint8_t>(a, a + la), std::vector<uint8_t>(b, b + lb));
   // The extra count makes the first free drop a reference and the second one end the clone.
   // Without it, the read between them would touch released memory.
   clone->refCount++;  // a second holder
   CryptoKey_Free(clone);
   CryptoKey_GetKeyData(clone, &b, &lb);  // still alive
   EXPECT_EQ(lb, 24u);
   CryptoKey_Free(clone);
   CryptoKey_Free(nullptr);

   CryptoKey *g1 = nullptr, *g2 = nullptr;
   // An XTS-AES-256 key is two 256-bit keys side by side, hence the 64 bytes expected below. Two
   // generated keys must differ, which a fixed or unseeded source would fail.
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-256"), &g1), 0);
   ASSERT_EQ(CryptoKey_Generate(Cipher("XTS-AES-256"), &g2), 0);
   CryptoKey_GetKeyData(g1, &a, &la);
   CryptoKey_GetKeyData(g2, &b, &lb);
   EXPECT_EQ(la, 64u);
   EXPECT_NE(std::vector<uint8_t>(a, a + la), std::vector<uint8_t>(b, b + lb));
   CryptoKey_Free(g1);
   CryptoKey_Free(g2);
}

/* FIPS-197 appendix C. */
TEST(CryptoKey, EcbBlocksOfFips197)
{
   // The keys of these vectors count up from 00, so Sequence(keyLength) supplies them and the
   // table needs just the length.
   struct Case {
      const char *cipher;
      size_t keyLength;
      const char *out;
   } cases[] = {
      {"AES-128", 16, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"AES-192", 24, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"AES-256", 32, "8ea2b7ca516745bfeafc49904b496089"},
   };
   std::vector<uint8_t> in = FromHex("00112233445566778899aabbccddeeff");
   for (const Case &c : cases) {
      Key k(c.cipher, Sequence(c.keyLength));
      ASSERT_EQ(k.result, 0);
      uint8_t out[16];
      ASSERT_EQ(CryptoKey_ECBEncryptBlock(k.key, in.data(), out, 16), 0);
      EXPECT_EQ(ToHex(out, 16), c.out);
      // A length of zero succeeds as a no-op. The call otherwise takes one block exactly: 15 is
      // refused, and so is 32 although it is a multiple of 16.
      EXPECT_EQ(CryptoKey_ECBEncryptBlock(k.key, in.data(), out, 0), 0);
      EXPECT_EQ(CryptoKey_ECBEncryptBlock(k.key, in.data(), out, 15), 3);
      EXPECT_EQ(CryptoKey_ECBEncryptBlock(k.key, in.data(), out, 32), 3);
   }
}

/* SP 800-38A F.2.1 to F.2.6: each encryption and its decryption, in place and apart. */
TEST(CryptoKey, CbcOfSp80038a)
{
   struct Case {
      const char *cipher;
      const char *key;
      const char *out;
   } cases[] = {
      {"AES-128", "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"AES-192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"AES-256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
   };
   // Four blocks, 64 bytes, shared by the three key sizes. Chaining faults show from the second
   // block on.
   std::vector<uint8_t> plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
   std::vector<uint8_t> iv = Sequence(16);
   for (const Case &c : cases) {
      Key k(c.cipher, FromHex(c.key));
      ASSERT_EQ(k.result, 0);
      // inPlace starts as the plaintext and is encrypted and then decrypted over itself, while
      // apart keeps the ciphertext for comparison.
      std::vector<uint8_t> apart(64), inPlace = plain;
      ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, iv.data(), 16, plain.data(), apart.data(), 64), 0);
      ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, iv.data(), 16, inPlace.data(), inPlace.data(), 64), 0);
      EXPECT_EQ(ToHex(apart.data(), 64), c.out) << c.cipher;
      EXPECT_EQ(inPlace, apart);
      std::vector<uint8_t> back(64);
      ASSERT_EQ(CryptoKey_CBCDecrypt(k.key, iv.data(), 16, apart.data(), back.data(), 64), 0);
      // In-place decryption is the delicate case: each ciphertext block is needed to unchain the
      // next one, so it must be saved before the plaintext overwrites it.
      ASSERT_EQ(CryptoKey_CBCDecrypt(k.key, iv.data(), 16, inPlace.data(), inPlace.data(), 64), 0);
      EXPECT_EQ(back, plain);
      EXPECT_EQ(inPlace, plain);
      // The IV is input and must not be advanced to the last ciphertext block. The next case
      // reuses this vector and would otherwise start from the wrong IV.
      EXPECT_EQ(iv, Sequence(16));
   }
}

// Shows which check wins when a call has several faults, and what each refusal does to the output
// buffer.
TEST(CryptoKey, RawOperationsRefuseInTheirOrder)
{
   Key aes("AES-256", Sequence(32));
   ASSERT_EQ(aes.result, 0);
   std::vector<uint8_t> iv(16), in(32, 0x77);
   // Filled with 0xee so that a zeroed output can be told from one that was left alone.
   std::vector<uint8_t> out(32, 0xee);

   Pendrix::Service::ScopedLogCapture capture;
   // A wrong IV size zeroes the whole output, so a caller that ignores the result does not go on
   // with stale bytes.
   EXPECT_EQ(CryptoKey_CBCEncrypt(aes.key, iv.data(), 8, in.data(), out.data(), 32), 3);
   EXPECT_EQ(out, std::vector<uint8_t>(32, 0));
   out.assign(32, 0xee);
   // This key is not an XTS key either, yet the answer is 3 and not 4: the text size is checked
   // before the mode. Zeroing is checked for the 17 bytes that the call was given.
   EXPECT_EQ(CryptoKey_XTSDecrypt(aes.key, iv.data(), 16, in.data(), out.data(), 17), 3);
   EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 17), std::vector<uint8_t>(17, 0));
   out.assign(32, 0xee);
   // Zero bytes succeed without touching the output.
   EXPECT_EQ(CryptoKey_CBCDecrypt(aes.key, iv.data(), 16, in.data(), out.data(), 0), 0);
   // With good sizes the mode mismatch is what remains, giving 4. Unlike the size errors it leaves
   // the output as it was and logs nothing, so two lines are expected in all.
   EXPECT_EQ(CryptoKey_XTSEncrypt(aes.key, iv.data(), 16, in.data(), out.data(), 32), 4);
   EXPECT_EQ(out, std::vector<uint8_t>(32, 0xee));
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "CryptoKey_CBCEncrypt: wrong IV size (expected 16 bytes, got 8)",
                "CryptoKey_XTSDecrypt: text size (17 bytes) not a multiple of block size (16 "
                "bytes)"}));
}

// A call's result with a copy of its output, so that the allocated buffer can be released inside
// the helper.
struct Message {
   CryptoError result;
   std::vector<uint8_t> bytes;
};

// Encrypts with HMAC-SHA-1 as the MAC. On failure a null output leaves bytes empty, and the caller
// checks result.
Message
Seal(CryptoKey *key, const std::vector<uint8_t> &plain)
{
   uint8_t *out = nullptr;
   size_t outLength = 0;
   Message m;
   m.result = CryptoKey_EncryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), plain.data(),
                                       plain.size(), &out, &outLength);
   if (out != nullptr) {
      m.bytes.assign(out, out + outLength);
   }
   // Reached with null too, which Crypto_ZeroFree accepts.
   Crypto_ZeroFree(out, outLength);
   return m;
}

// The reverse of Seal, which also checks on each refusal that both outputs were reset.
Message
Open(CryptoKey *key, const std::vector<uint8_t> &message)
{
   // Deliberately wrong starting values. A refusal must overwrite them with null and 0, which
   // could not be seen if they began that way.
   uint8_t *out = reinterpret_cast<uint8_t *>(1);
   size_t outLength = 99;
   Message m;
   m.result = CryptoKey_DecryptWithMAC(key, CryptoKeyedHash_HMACSHA1(), message.data(),
                                       message.size(), &out, &outLength);
   if (m.result != 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(outLength, 0u);
   }
   if (out != nullptr) {
      m.bytes.assign(out, out + outLength);
   }
   Crypto_ZeroFree(out, outLength);
   return m;
}

TEST(CryptoKey, MessagesRoundTripWithTheirSizes)
{
   Key k("AES-128", Sequence(16));
   ASSERT_EQ(k.result, 0);
   // A message is a 16-byte IV, the padded ciphertext and a 20-byte MAC. Padding is never empty:
   // 15 bytes grow to 16, giving 16 + 16 + 20 = 52, but 16 bytes grow to 32, giving 68, and 100
   // grow to 112, giving 148.
   struct Case {
      size_t n;
      size_t total;
   } cases[] = {{0, 52}, {1, 52}, {15, 52}, {16, 68}, {17, 68}, {100, 148}};
   for (const Case &c : cases) {
      std::vector<uint8_t> plain = Sequence(c.n, 3);
      Message m = Seal(k.key, plain);
      ASSERT_EQ(m.result, 0);
      EXPECT_EQ(m.bytes.size(), c.total) << c.n;
      Message back = Open(k.key, m.bytes);
      ASSERT_EQ(back.result, 0);
      EXPECT_EQ(back.bytes, plain);

      /* The padding is P - n bytes of value P - n, under the IV at the start. */
      std::vector<uint8_t> raw(m.bytes.size() - 36);
      // The middle part is decrypted with the raw CBC call, which does not strip padding, so the
      // padding bytes themselves can be compared.
      ASSERT_EQ(CryptoKey_CBCDecrypt(k.key, m.bytes.data(), 16, m.bytes.data() + 16, raw.data(),
                                     raw.size()),
                0);
      // For n = 15 this is 1, and for n = 0 or 16 it is a whole block of 16.
      size_t pad = raw.size() - c.n;
      EXPECT_EQ(std::vector<uint8_t>(raw.begin() + c.n, raw.end()),
                std::vector<uint8_t>(pad, static_cast<uint8_t>(pad)));
      uint8_t mac[20];
      // The MAC covers the plaintext alone, without IV or padding, and is keyed with the same
      // bytes as the cipher.
      ASSERT_EQ(CryptoKeyedHash_Compute(CryptoKeyedHash_HMACSHA1(), Sequence(16).data(), 16,
                                        plain.data(), plain.size(), mac, 20),
                0);
      EXPECT_EQ(std::vector<uint8_t>(m.bytes.end() - 20, m.bytes.end()),
                std::vector<uint8_t>(mac, mac + 20));
   }
   EXPECT_NE(Seal(k.key, Sequence(5)).bytes, Seal(k.key, Sequence(5)).bytes);  // random IVs
}

TEST(CryptoKey, EveryChangedByteOfAMessageIsRefused)
{
   Key k("AES-256", Sequence(32));
   ASSERT_EQ(k.result, 0);
   // 40 bytes are padded with eight bytes of value 8, so the message has 16 + 48 + 20 = 84
   // positions to change.
   std::vector<uint8_t> plain = Sequence(40, 9);
   Message m = Seal(k.key, plain);
   ASSERT_EQ(m.result, 0);
   for (size_t at = 0; at < m.bytes.size(); at++) {
      std::vector<uint8_t> bad = m.bytes;
      // Either check may catch the change. At 0 it alters the first plaintext byte, which the MAC
      // finds, while at 47 it turns the last padding byte from 8 into 9, which the padding check
      // finds.
      bad[at] ^= 0x01;
      Message back = Open(k.key, bad);
      EXPECT_EQ(back.result, 1) << at;
      EXPECT_TRUE(back.bytes.empty());
   }
   // Started after the loop, whose refusals log as well, so that the lines below belong to the
   // next two openings.
   Pendrix::Service::ScopedLogCapture capture;
   // One byte short of IV, one block and MAC: 16 + 16 + 20 = 52.
   std::vector<uint8_t> shortMessage(51);
   EXPECT_EQ(Open(k.key, shortMessage).result, 1);
   std::vector<uint8_t> badMac = m.bytes;
   // A single bit in the last MAC byte, so a comparison that stopped early would let it through.
   badMac.back() ^= 0x80;
   EXPECT_EQ(Open(k.key, badMac).result, 1);
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "SymmetricDecryptWithMAC: inputSize (51 bytes) less than minimum (52 bytes)",
                "SymmetricDecryptWithMAC: MAC verification failed"}));
}

TEST(CryptoKey, BadPaddingIsRefusedBeforeTheMac)
{
   Key k("AES-128", Sequence(16));
   ASSERT_EQ(k.result, 0);
   std::vector<uint8_t> iv = Sequence(16, 0x30);
   // The first two lengths lie outside 1 to 16. The third is in range, but its final bytes are 0d
   // 04 03 where 03 03 03 is needed.
   std::vector<std::vector<uint8_t>> lastBlocks = {
      std::vector<uint8_t>(16, 0),                                            // pad byte 0
      std::vector<uint8_t>(16, 17),                                           // pad beyond b
      FromHex("000102030405060708090a0b0c0d0403"),                            // 3, then a 4
   };
   Pendrix::Service::ScopedLogCapture capture;
   for (const std::vector<uint8_t> &block : lastBlocks) {
      std::vector<uint8_t> message = iv;
      // The resize leaves 20 zero bytes where the MAC belongs. A wrong MAC would be logged, so an
      // empty log shows that the padding was refused first; the result is 1 in both cases.
      message.resize(16 + 16 + 20);
      // Raw CBC adds no padding of its own, so decryption yields exactly the hand-made block.
      ASSERT_EQ(CryptoKey_CBCEncrypt(k.key, iv.data(), 16, block.data(), message.data() + 16, 16),
                0);
      EXPECT_EQ(Open(k.key, message).result, 1);
   }
   EXPECT_TRUE(capture->GetLines().empty());  // never got as far as the MAC
}

TEST(CryptoKey, ARefusedPlaintextIsWipedBeforeRelease)
{
   Key k("AES-128", Sequence(16));
   ASSERT_EQ(k.result, 0);
   std::vector<uint8_t> plain = Sequence(20, 0x61);
   Message m = Seal(k.key, plain);
   ASSERT_EQ(m.result, 0);
   // Damaging the MAC alone keeps the padding valid, so the plaintext is fully recovered before it
   // is refused.
   m.bytes.back() ^= 1;

   // Recording starts after Seal, so that the blocks seen come from the refused opening.
   observed.clear();
   Crypto_SetZeroFreeObserver(Observe);
   EXPECT_EQ(Open(k.key, m.bytes).result, 1);
   Crypto_SetZeroFreeObserver(nullptr);
   bool sawPlaintext = false;
   for (const std::vector<uint8_t> &b : observed) {
      // The decrypted buffer is 32 bytes, 20 of text and 12 of padding. The size is tested first
      // so that std::equal cannot run past a shorter block.
      sawPlaintext |= b.size() == 32 && std::equal(plain.begin(), plain.end(), b.begin());
   }
   EXPECT_TRUE(sawPlaintext);
}

} // namespace

TEST(CryptoKey, GeneratedAndCheckedKeysWorkForEveryMode)
{
   // One XTS cipher and one that is not, since the check has to pick operations that the mode
   // supports.
   for (const char *name : {"XTS-AES-256", "AES-256"}) {
      // The assertions below do not print the cipher, so the trace names it.
      SCOPED_TRACE(name);
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoKey_GenerateAndCheck(Cipher(name), &key), 0);
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(CryptoKey_GetCipher(key), Cipher(name));
      CryptoKey_Free(key);
   }
}
