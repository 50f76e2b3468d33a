/*
 * Authenticated messages against the openssl command line tool as an independent oracle.
 */
#include "crypto/cryptoCipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "crypto/cryptoKeyedHash.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "tools/testsupport/bytesText.h"
#include "tools/testsupport/scratch_dir.h"

namespace {

using CryptoTest::Sequence;
using GzaTest::ToHex;

// Gives each test a scratch directory for exchanging files with the tool and one AES-128 key. The
// same 16 bytes serve as cipher key and as HMAC key, so mKeyHex goes into both kinds of command.
class CryptoKeyOpenssl : public testing::Test {
protected:
   void SetUp() override
   {
      mScratch = std::make_unique<GzaTest::ScratchDir>("gza-crypto-openssl");
      mDir = mScratch->Path();
      const CryptoCipher *cipher = nullptr;
      // A failed assertion here skips the test body, but TearDown still runs.
      ASSERT_EQ(CryptoCipher_FromName("AES-128", &cipher), 0);
      ASSERT_EQ(CryptoKey_Create(cipher, mKeyBytes.data(), mKeyBytes.size(), &mKey), 0);
   }
   void TearDown() override
   {
      CryptoKey_Free(mKey);
      mScratch.reset();
   }

   std::string Path(const char *name) const { return mDir + "/" + name; }

   void Write(const char *name, const uint8_t *bytes, size_t n) const
   {
      // The temporary stream is closed at the end of this statement, so the bytes are on file
      // before the tool is started.
      std::ofstream(Path(name), std::ios::binary).write(reinterpret_cast<const char *>(bytes),
                                                        static_cast<std::streamsize>(n));
   }

   std::vector<uint8_t> Read(const char *name) const
   {
      // A file that can't be opened reads as empty, which would look right for an empty plaintext;
      // the tests therefore assert the command's exit status before reading its output.
      std::ifstream in(Path(name), std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }

   // Gives 0 only when the command succeeds. Error output is discarded, so a missing openssl shows
   // up just as a nonzero result.
   int Run(const std::string &command) const { return system((command + " 2>/dev/null").c_str()); }

   std::unique_ptr<GzaTest::ScratchDir> mScratch;
   std::string mDir;
   std::vector<uint8_t> mKeyBytes = Sequence(16, 0xa0);
   // Initialised from mKeyBytes, so it has to be declared after it.
   std::string mKeyHex = ToHex(mKeyBytes.data(), mKeyBytes.size());
   CryptoKey *mKey = nullptr;
};

TEST_F(CryptoKeyOpenssl, OurMessagesOpenWithOpenssl)
{
   // Covers empty data, one full block, one byte more than a block, and several blocks with a
   // partial last one.
   for (size_t n : {0, 16, 17, 45}) {
      std::vector<uint8_t> plain = Sequence(n, 0x30);
      uint8_t *message = nullptr;
      size_t length = 0;
      ASSERT_EQ(CryptoKey_EncryptWithMAC(mKey, CryptoKeyedHash_HMACSHA1(), plain.data(), n,
                                         &message, &length),
                0);
      std::vector<uint8_t> m(message, message + length);
      Crypto_ZeroFree(message, length);
      // A message is a 16-byte IV, the padded ciphertext and a 20-byte MAC. Padding always adds at
      // least one byte, so 16 bytes of data take two blocks: 16 + 32 + 20 = 68.
      EXPECT_EQ(m.size(), 16 + (n / 16 + 1) * 16 + 20);

      // Drops the IV in front and the MAC at the end, 16 + 20 = 36 bytes, leaving the ciphertext
      // for the tool.
      Write("ct", m.data() + 16, m.size() - 36);
      ASSERT_EQ(Run("openssl enc -d -aes-128-cbc -K " + mKeyHex + " -iv " + ToHex(m.data(), 16) +
                    " -in '" + Path("ct") + "' -out '" + Path("pt") + "'"),
                0);
      EXPECT_EQ(Read("pt"), plain) << n;
      // The MAC is taken over the decrypted plaintext, not over the ciphertext or the IV.
      ASSERT_EQ(Run("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + mKeyHex + " -binary -out '" +
                    Path("mac") + "' '" + Path("pt") + "'"),
                0);
      EXPECT_EQ(Read("mac"), std::vector<uint8_t>(m.end() - 20, m.end())) << n;
   }
}

TEST_F(CryptoKeyOpenssl, OpensslMessagesOpenWithUs)
{
   struct Case {
      // Totals are written out, not computed: empty data still needs one padding block, 16 + 16 +
      // 20 = 52, and 17 bytes fill two blocks like 16 do.
      size_t n, total;
   } cases[] = {{0, 52}, {16, 68}, {17, 68}};
   std::vector<uint8_t> iv = Sequence(16, 0x55);
   for (const Case &c : cases) {
      std::vector<uint8_t> plain = Sequence(c.n, 0x41);
      Write("plain", plain.data(), plain.size());
      ASSERT_EQ(Run("openssl enc -aes-128-cbc -K " + mKeyHex + " -iv " + ToHex(iv.data(), 16) +
                    " -in '" + Path("plain") + "' -out '" + Path("ct") + "'"),
                0);
      ASSERT_EQ(Run("openssl dgst -sha1 -mac HMAC -macopt hexkey:" + mKeyHex + " -binary -out '" +
                    Path("mac") + "' '" + Path("plain") + "'"),
                0);
      // Builds the message in the order the library expects: IV, ciphertext, MAC.
      std::vector<uint8_t> m = iv;
      std::vector<uint8_t> ct = Read("ct"), mac = Read("mac");
      m.insert(m.end(), ct.begin(), ct.end());
      m.insert(m.end(), mac.begin(), mac.end());
      EXPECT_EQ(m.size(), c.total);

      uint8_t *out = nullptr;
      size_t outLength = 0;
      ASSERT_EQ(CryptoKey_DecryptWithMAC(mKey, CryptoKeyedHash_HMACSHA1(), m.data(), m.size(),
                                         &out, &outLength),
                0);
      EXPECT_EQ(std::vector<uint8_t>(out, out + outLength), plain);
      Crypto_ZeroFree(out, outLength);
   }
}

} // namespace
