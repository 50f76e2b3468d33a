/*
 * Checks the cryptographic primitives beneath the key and wrapping code: hashes, keyed hashes,
 * PBKDF2, random bytes and the AES cipher slots. Most results are compared with published vectors,
 * and output buffers are often filled with a marker first, so a missing or excess write shows.
 * SlotKey prepares a key for the cipher slots without going through normal key creation. Failures
 * are forced by replacing the getrandom call, or by test switches that must be set before the
 * provider is first used and therefore run in child processes.
 */
#include "crypto/cryptoProvider.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoProviderSlots.h"
#include "crypto/hashWin32.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "pendrix/captureSink.h"
#include "platform/platformSyscall.h"
#include "tools/testsupport/bytesText.h"

namespace {

using CryptoTest::Sequence;
using GzaTest::FromHex;
using GzaTest::ToHex;

// Eight copies of a ten-digit string give the 80-byte MD5 vector, which is longer than one 64-byte
// hash block.
std::string
Repeat(const std::string &s, size_t times)
{
   std::string out;
   for (size_t i = 0; i < times; i++) {
      out += s;
   }
   return out;
}

TEST(CryptoHash, KnownDigestsInOneCallAndInPieces)
{
   // The index picks both the algorithm and the digest length: 0 is MD5 with 16 bytes, 1 is SHA-1
   // with 20 and 2 is SHA-256 with 32.
   struct Case {
      int index;
      std::string input;
      const char *digest;
   } cases[] = {
      {0, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {0, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {0, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {0, Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a"},
      {1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {1, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {2, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {2, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {2, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
   };
   static const size_t lengths[] = {16, 20, 32};
   for (const Case &c : cases) {
      // A piece longer than the input feeds it in one call. Pieces of 7 do not divide the 64-byte
      // block, so a piece can straddle two blocks: in the 80-byte input the one starting at 63
      // does. A million bytes take 142857 such pieces and one last byte. Empty input makes no
      // update call at all.
      for (size_t piece : {c.input.size() + 1, size_t{7}}) {
         CryptoHashState state;
         CryptoHash_Init(&state, c.index);
         for (size_t at = 0; at < c.input.size(); at += piece) {
            CryptoHash_Update(&state, c.input.data() + at, std::min(piece, c.input.size() - at));
         }
         uint8_t digest[32];
         EXPECT_EQ(CryptoHash_Finish(&state, digest, lengths[c.index]), 0);
         EXPECT_EQ(ToHex(digest, lengths[c.index]), c.digest) << c.index << " " << piece;
         // Finishing must leave the whole state zeroed, so nothing derived from the input stays in
         // the caller's memory.
         EXPECT_EQ(std::string(reinterpret_cast<char *>(&state), sizeof state),
                   std::string(sizeof state, '\0'));
      }
   }

   // The calls named for SHA-1 must agree with index 1 in the table above.
   CryptoHashState state;
   CryptoHash_InitSHA1(&state);
   CryptoHash_Update(&state, "abc", 3);
   uint8_t digest[20];
   EXPECT_EQ(CryptoHash_FinishSHA1(&state, digest), 0);
   EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
   EXPECT_STREQ(CryptoHash_SHA1()->name, "SHA-1");
   EXPECT_EQ(CryptoHash_SHA256()->index, 2);
   EXPECT_EQ(CryptoHash_SHA256()->digestLength, 32u);
}

TEST(CryptoHashDeathTest, AnUnknownIndexStops)
{
   // Index 3 is one past the last algorithm. It has to stop the process rather than return an
   // error, so the call runs in a child whose error output is searched for the text.
   CryptoHashState state;
   EXPECT_DEATH(CryptoHash_Init(&state, 3), "NOT_REACHED");
}

/* Keyed-hash slots, checked against RFC 2202 and RFC 4231. */
TEST(CryptoProviderKeyedHash, SlotsGiveKnownMacs)
{
   std::vector<uint8_t> key(20, 0x0b);
   const char data[] = "Hi There";

   // Finishing ends an instance, so the variable is simply given the next one and nothing is freed
   // here.
   CryptoKeyedHashInstance *h = CNGKeyedHashNewSHA1(nullptr, key.data(), key.size());
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(CNGKeyedHashUpdate(h, data, 3), 0);
   // A null pointer adds nothing, whatever length comes with it. The 3 bytes before and the 5
   // after still give the MAC of the 8-byte message.
   EXPECT_EQ(CNGKeyedHashUpdate(h, nullptr, 99), 0);
   EXPECT_EQ(CNGKeyedHashUpdate(h, data + 3, 5), 0);
   uint8_t mac[32];
   EXPECT_EQ(CNGKeyedHashFinish(h, mac), 0);
   EXPECT_EQ(ToHex(mac, 20), "b617318655057264e28bc0b6fb378c8ef146be00");

   h = CNGKeyedHashNewSHA1(nullptr, key.data(), key.size());
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(CNGKeyedHashUpdate(h, data, 8), 0);
   // The marker shows where writing stops: the 128-bit variant fills 16 bytes, so the 17th
   // compared below must still be ee.
   memset(mac, 0xee, sizeof mac);
   EXPECT_EQ(CNGKeyedHashFinish128(h, mac), 0);
   EXPECT_EQ(ToHex(mac, 17), "b617318655057264e28bc0b6fb378c8eee");

   h = CNGKeyedHashNewSHA256(nullptr, key.data(), key.size());
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(CNGKeyedHashUpdate(h, data, 8), 0);
   // The same finish call serves both hashes and writes as many bytes as the instance's hash has,
   // 20 before and 32 here, so the buffer is sized for the larger.
   EXPECT_EQ(CNGKeyedHashFinish(h, mac), 0);
   EXPECT_EQ(ToHex(mac, 32), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");

   /* An empty key given as a null pointer is a key of no bytes, not "the key before". */
   h = CNGKeyedHashNewSHA1(nullptr, nullptr, 0);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(CNGKeyedHashFinish(h, mac), 0);
   EXPECT_EQ(ToHex(mac, 20), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");

   /* Finishing without output discards the result and still ends the instance. */
   EXPECT_EQ(CNGKeyedHashFinish(CNGKeyedHashNewSHA256(nullptr, key.data(), 4), nullptr), 0);
   EXPECT_EQ(CNGKeyedHashFinish128(CNGKeyedHashNewSHA1(nullptr, key.data(), 4), nullptr), 0);
}

TEST(CryptoProviderPbkdf2, SlotsGiveKnownKeys)
{
   struct Case {
      bool sha256;
      const char *password;
      const char *salt;
      int rounds;
      const char *key;
   } cases[] = {
      {false, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {false, "password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {false, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {false, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {true, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
   };
   for (const Case &c : cases) {
      // The expected text sets how many bytes are derived. 25 bytes is more than one SHA-1 output
      // of 20, and 64 bytes is two SHA-256 outputs of 32, so those cases also cover joining and
      // cutting output blocks.
      std::vector<uint8_t> out(strlen(c.key) / 2);
      auto derive = c.sha256 ? CNGPBKDF2HMACSHA256 : CNGPBKDF2HMACSHA1;
      EXPECT_EQ(derive(nullptr, c.rounds, c.password, strlen(c.password),
                       reinterpret_cast<const uint8_t *>(c.salt), strlen(c.salt), out.data(),
                       out.size()),
                0);
      EXPECT_EQ(ToHex(out.data(), out.size()), c.key);
   }
}

ssize_t
FailingGetrandom(void *, size_t, unsigned)
{
   // EIO is a lasting error, unlike EINTR, after which a caller would normally just try again.
   errno = EIO;
   return -1;
}

TEST(CryptoProviderRandom, FillsOrFailsZeroFilled)
{
   uint8_t a[32] = {};
   uint8_t b[32] = {};
   EXPECT_EQ(Crypto_RandomBytes(a, sizeof a), 0);
   EXPECT_EQ(Crypto_RandomBytes(b, sizeof b), 0);
   // Two draws of 32 random bytes match with a chance of 1 in 2^256, so equality means the buffers
   // were not really filled.
   EXPECT_NE(memcmp(a, b, sizeof a), 0);
   EXPECT_EQ(Crypto_RandomBytes(nullptr, 0), 0);

   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FailingGetrandom));
   // Filled with a marker so that the zeros found later can only come from the failing call.
   memset(a, 0xa5, sizeof a);
   // A failed EXPECT lets the test go on, so the real getrandom is restored below in either case.
   // An ASSERT here could leave the replacement in place for later tests.
   EXPECT_EQ(Crypto_RandomBytes(a, sizeof a), 1);
   Platform_SyscallRestore("getrandom");
   EXPECT_EQ(std::vector<uint8_t>(a, a + sizeof a), std::vector<uint8_t>(sizeof a, 0));
}

/* A key made the way key creation makes it, for the cipher slots alone. */
struct SlotKey {
   explicit SlotKey(const char *cipherName, std::vector<uint8_t> keyBytes)
      : bytes(std::move(keyBytes))
   {
      // The table ends at a row without a name. The name passed in must be in it: without a match
      // the cipher stays null and the setup call below would dereference it.
      for (const CryptoCipher *c = cryptoCiphers; c->name != nullptr; c++) {
         if (strcmp(c->name, cipherName) == 0) {
            key.cipher = c;
         }
      }
      key.refCount = 1;
      // The key points into this object's own vector, so the two must live and die together.
      // Copying a SlotKey would leave the copy's key pointing into the original's bytes.
      key.keyBytes = bytes.data();
      key.keyLength = bytes.size();
      result = key.cipher->initKey(&key);
   }
   ~SlotKey()
   {
      // No state means that setup failed or that a test has already freed the key; the check
      // prevents a second free.
      if (key.state != nullptr) {
         key.cipher->freeKey(&key);
      }
   }
   std::vector<uint8_t> bytes;
   CryptoKey key{};
   CryptoError result;
};

TEST(CryptoProviderCipher, KeySetupChecksTheLength)
{
   Pendrix::Service::ScopedLogCapture capture;
   // 16 bytes are 128 bits, half of what AES-256 needs. Setup has to refuse and leave no state
   // behind.
   SlotKey shortKey("AES-256", Sequence(16));
   EXPECT_EQ(shortKey.result, 1);
   EXPECT_EQ(shortKey.key.state, nullptr);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{"can't use 128-bit key with 256-bit cipher"});

   SlotKey key("AES-128", Sequence(16));
   ASSERT_EQ(key.result, 0);
   EXPECT_TRUE(CNGCipherIsOwn(key.key.cipher));
   // Freed by hand to see that the state pointer is cleared, which the destructor relies on to
   // skip its own free.
   key.key.cipher->freeKey(&key.key);
   EXPECT_EQ(key.key.state, nullptr);
}

TEST(CryptoProviderCipher, CbcKeepsTheCallersIvAndWorksInPlace)
{
   /* SP 800-38A F.2.1, the first two blocks. */
   SlotKey key("AES-128", FromHex("2b7e151628aed2a6abf7158809cf4f3c"));
   ASSERT_EQ(key.result, 0);
   std::vector<uint8_t> iv = Sequence(16);
   std::vector<uint8_t> plain =
      FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
   std::vector<uint8_t> buf = plain;
   for (int round = 0; round < 2; round++) {  // the second run reuses the keyed context
      // Input and output are the same buffer, and the count is in blocks: 2 blocks of 16 bytes are
      // the 32 compared here.
      ASSERT_EQ(CNGCipherCBCEncrypt(&key.key, buf.data(), iv.data(), buf.data(), 2), 0);
      EXPECT_EQ(ToHex(buf.data(), 32),
                "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
      // CBC chaining must not write back into the caller's IV; the decryption below and the next
      // round use it again.
      EXPECT_EQ(iv, Sequence(16));
      ASSERT_EQ(CNGCipherCBCDecrypt(&key.key, buf.data(), iv.data(), buf.data(), 2), 0);
      EXPECT_EQ(buf, plain);
   }
   uint8_t block[16];
   ASSERT_EQ(CNGCipherECBEncrypt(&key.key, plain.data(), block), 0);
   EXPECT_EQ(ToHex(block, 16), "3ad77bb40d7a3660a89ecaf32466ef97");  // SP 800-38A F.1.1
}

TEST(CryptoProviderCipher, XtsTakesTheDataUnitFromTheFirstEightIvBytes)
{
   std::vector<uint8_t> keyBytes = Sequence(64, 1);
   SlotKey key("XTS-AES-256", keyBytes);
   ASSERT_EQ(key.result, 0);
   std::vector<uint8_t> plain = Sequence(512, 7);

   auto encrypt = [&](const std::vector<uint8_t> &iv) {
      std::vector<uint8_t> out(plain.size());
      EXPECT_EQ(CNGCipherXTSEncrypt(&key.key, plain.data(), iv.data(), out.data(), 32), 0);
      return out;
   };
   // The data unit number is little-endian in the first eight bytes, so this is unit 5. The second
   // IV differs only in its last eight bytes and has to give the same ciphertext; the third
   // changes the number itself.
   std::vector<uint8_t> unit5 = FromHex("05000000000000000000000000000000");
   std::vector<uint8_t> unit5Junk = FromHex("0500000000000000ffeeddccbbaa9988");
   std::vector<uint8_t> unit6 = FromHex("06000000000000000000000000000000");
   std::vector<uint8_t> c5 = encrypt(unit5);
   EXPECT_EQ(encrypt(unit5Junk), c5);
   EXPECT_NE(encrypt(unit6), c5);

   /* The whole buffer is one data unit: its second half differs from a unit of its own. */
   std::vector<uint8_t> half(256);
   // The XTS tweak moves on with each block and starts afresh for each unit. The second half is
   // blocks 16 to 31 in the large unit but 0 to 15 here, so equal plaintext under an equal unit
   // number must encrypt differently.
   ASSERT_EQ(CNGCipherXTSEncrypt(&key.key, plain.data() + 256, unit5.data(), half.data(), 16), 0);
   EXPECT_NE(std::vector<uint8_t>(c5.begin() + 256, c5.end()), half);

   std::vector<uint8_t> back(plain.size());
   ASSERT_EQ(CNGCipherXTSDecrypt(&key.key, c5.data(), unit5Junk.data(), back.data(), 32), 0);
   EXPECT_EQ(back, plain);

   /* ECB and CBC under the XTS key are AES-256 under its first 32 bytes. */
   SlotKey aes("AES-256", std::vector<uint8_t>(keyBytes.begin(), keyBytes.begin() + 32));
   ASSERT_EQ(aes.result, 0);
   std::vector<uint8_t> viaXts(64), viaAes(64);
   ASSERT_EQ(CNGCipherCBCEncrypt(&key.key, plain.data(), unit6.data(), viaXts.data(), 4), 0);
   ASSERT_EQ(CNGCipherCBCEncrypt(&aes.key, plain.data(), unit6.data(), viaAes.data(), 4), 0);
   EXPECT_EQ(viaXts, viaAes);
   // ECB writes a single 16-byte block. The other 48 bytes still hold the CBC results, already
   // found equal, so the comparison comes down to the first block.
   ASSERT_EQ(CNGCipherECBEncrypt(&key.key, plain.data(), viaXts.data()), 0);
   ASSERT_EQ(CNGCipherECBEncrypt(&aes.key, plain.data(), viaAes.data()), 0);
   EXPECT_EQ(viaXts, viaAes);
}

TEST(CryptoProviderCipher, XtsRefusesEqualHalvesAndOversizedUnitsForEncryption)
{
   std::vector<uint8_t> halves = Sequence(32);
   halves.insert(halves.end(), halves.begin(), halves.end());
   // Setup accepts a key whose two halves are equal; the refusal comes with the first encryption.
   SlotKey same("XTS-AES-256", halves);
   ASSERT_EQ(same.result, 0);
   std::vector<uint8_t> iv(16), buf(32, 0x11);
   {
      Pendrix::Service::ScopedLogCapture capture;
      EXPECT_EQ(CNGCipherXTSEncrypt(&same.key, buf.data(), iv.data(), buf.data(), 2), 1);
      ASSERT_EQ(capture->GetLines().size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // and leaves the rest of the message open.
      EXPECT_EQ(capture->GetLines()[0].rfind("BCryptGenerateSymmetricKey failed: ", 0), 0u);
   }
   // The refusal holds for encryption alone: the same key still decrypts.
   EXPECT_EQ(CNGCipherXTSDecrypt(&same.key, buf.data(), iv.data(), buf.data(), 2), 0);

   SlotKey key("XTS-AES-256", Sequence(64));
   ASSERT_EQ(key.result, 0);
   // XTS allows 2^20 blocks in a data unit. The buffer has 2^24 + 16 bytes, or 1048577 blocks:
   // leaving one out gives exactly the limit and succeeds, while the full count is one too many.
   std::vector<uint8_t> big((size_t{1} << 24) + 16);
   EXPECT_EQ(CNGCipherXTSEncrypt(&key.key, big.data(), iv.data(), big.data(), big.size() / 16 - 1),
             0);
   Pendrix::Service::ScopedLogCapture capture;
   EXPECT_EQ(CNGCipherXTSEncrypt(&key.key, big.data(), iv.data(), big.data(), big.size() / 16), 1);
   ASSERT_EQ(capture->GetLines().size(), 1u);
   EXPECT_EQ(capture->GetLines()[0].rfind("BCryptEncrypt failed: ", 0), 0u);
}

TEST(CryptoProviderCipher, GeneratesKeysAndIvs)
{
   const CryptoCipher *aes192 = &cryptoCiphers[1];
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(CNGCipherGenerateKey(aes192, &bytes, &length), 0);
   // 192 bits are 24 bytes.
   EXPECT_EQ(length, 24u);
   Crypto_ZeroFree(bytes, length);

   uint8_t iv[16];
   EXPECT_EQ(CNGCipherGenerateIV(aes192, nullptr, 0, iv, sizeof iv), 0);
   // The only change from the call before is a 1-byte input in place of null and 0, and that alone
   // is refused with 4.
   EXPECT_EQ(CNGCipherGenerateIV(aes192, iv, 1, iv, sizeof iv), 4);

   ASSERT_TRUE(Platform_SyscallReplace("getrandom", FailingGetrandom));
   // A bogus pointer, so the null check shows that the failed call cleared it. The length still
   // holds 24 from the first call and must go to 0.
   bytes = reinterpret_cast<uint8_t *>(1);
   EXPECT_EQ(CNGCipherGenerateKey(aes192, &bytes, &length), 1);
   Platform_SyscallRestore("getrandom");
   EXPECT_EQ(bytes, nullptr);
   EXPECT_EQ(length, 0u);
}

/* The test switches take effect only before the provider's first use: each runs in a child. */
[[noreturn]] void
ChildWithoutXts()
{
   // Must come before anything that opens the provider, including the key setups below.
   CryptoProvider_TestOpenWithoutXTS();
   Pendrix::Service::ScopedLogCapture capture;
   bool ok;
   {
      // The inner scope destroys both keys before exit, which would not run the destructors of
      // local objects.
      SlotKey xts("XTS-AES-256", Sequence(64));
      SlotKey aes("AES-256", Sequence(32));
      // Without XTS only that cipher is refused, with 2 and a single log line. Plain AES-256 has
      // to work as usual.
      ok = xts.result == 2 && aes.result == 0 &&
           capture->GetLines() ==
              std::vector<std::string>{"XTS requires Windows 10 (XTS_AES provider not found)"};
   }
   // 3 means success and 4 a failed check. Neither is the usual 0 or 1, so a child that ends for
   // some other reason is not taken for a pass.
   exit(ok ? 3 : 4);
}

[[noreturn]] void
ChildWithoutPbkdf2()
{
   CryptoProvider_TestOpenWithoutPBKDF2();
   uint8_t out[20];
   const uint8_t salt[] = {1, 2};
   // Both derivations must report 2 when the provider opened without PBKDF2; one of them working
   // would make the child exit with 4.
   bool ok = CNGPBKDF2HMACSHA1(nullptr, 1, "p", 1, salt, 2, out, 20) == 2 &&
             CNGPBKDF2HMACSHA256(nullptr, 1, "p", 1, salt, 2, out, 20) == 2;
   exit(ok ? 3 : 4);
}

void
ChildFailing()
{
   // Opening is expected to end the process inside the next call. If that call returned, so would
   // this function, and the death check would fail.
   CryptoProvider_TestOpenFailing();
   CryptoProvider_Get();
}

TEST(CryptoProviderDeathTest, OpensWithoutXtsOrPbkdf2OrNotAtAll)
{
   // Each call runs in its own child, so the switches never reach the parent's provider. The suite
   // name ends in DeathTest, which makes googletest run it ahead of the ordinary suites, before
   // those have opened the provider. Renaming it could let a child inherit an open provider and
   // make the switches useless.
   EXPECT_EXIT(ChildWithoutXts(), testing::ExitedWithCode(3), "");
   EXPECT_EXIT(ChildWithoutPbkdf2(), testing::ExitedWithCode(3), "");
   EXPECT_DEATH(ChildFailing(), "Unable to initialize crypto provider");
}

} // namespace
