/*
 * Wrapped texts exchanged with an independent writer and reader in Python (hashlib's PBKDF2,
 * hmac and the cryptography package), written from the text format alone.
 */
#include "crypto/cryptoPass2Key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "tools/testsupport/bytesText.h"

namespace {

using GzaTest::ToHex;

// Runs the script through the shell with the phrase and the argument each in single quotes, so
// neither may hold a single quote. PythonOutput also expects exit status 0 and drops trailing line
// feeds from what comes back.
std::string
Python(const std::string &mode, const std::string &passPhrase, const std::string &argument)
{
   return CryptoTest::PythonOutput("lib/crypto/tests/support/wrapped_data.py",
                                   mode + " '" + passPhrase + "' '" + argument + "'");
}

// Lets a whole key text cross the command line and the script's output as plain hex digits,
// whatever bytes it holds.
std::string
Hex(const std::string &s)
{
   return ToHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

TEST(CryptoWrappedDataPython, TextsWrittenThereImportHere)
{
   // The key is base64 of the bytes 00 to 0f; its "==" padding is written as %3d%3d.
   const std::string plainKey =
      "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d";
   std::string text = Python("wrap", "py phrase", Hex(plainKey));
   ASSERT_EQ(text.find("type=wrappedData:"), 0u) << text;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), "py phrase", &key), 0);
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyData(key, &bytes, &length);
   EXPECT_EQ(ToHex(bytes, length), "000102030405060708090a0b0c0d0e0f");
   CryptoKey_Free(key);
   // Only the case of the last letter differs, and that must be enough to make the import fail
   // with 7.
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), "py phrasE", &key), 7);
}

TEST(CryptoWrappedDataPython, TextsWrittenHereUnwrapThere)
{
   std::vector<uint8_t> keyBytes(32, 0x5a);
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("AES-256", &cipher), 0);
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &key), 0);
   char *plain = nullptr, *wrapped = nullptr;
   size_t plainLength = 0, wrappedLength = 0;
   ASSERT_EQ(CryptoKey_ExportToText(key, nullptr, &plain, &plainLength), 0);
   ASSERT_EQ(CryptoKey_ExportToText(key, "our phrase", &wrapped, &wrappedLength), 0);
   std::string w(wrapped, wrappedLength);
   // The script prints the unwrapped payload in hex, so this holds only if the wrapped text
   // carries exactly the bytes of the plain export.
   EXPECT_EQ(Python("unwrap", "our phrase", w), ToHex(reinterpret_cast<uint8_t *>(plain),
                                                        plainLength));
   // A wrong phrase must be an answer and not a crash: the script has to print "refused" and still
   // exit with 0.
   EXPECT_EQ(Python("unwrap", "other phrase", w), "refused");

   /* Other choices of the text are read from it. */
   char *text = nullptr;
   size_t textLength = 0;
   const uint8_t data[] = {0, 1, 2, 0xff};
   ASSERT_EQ(Crypto_PasswordWrapDataEx(cipher, "PBKDF2-HMAC-SHA-256", "HMAC-SHA-256", "pp", 2,
                                       data, sizeof data, 3, &text, &textLength),
             0);
   EXPECT_EQ(Python("unwrap", "pp", std::string(text, textLength)), "000102ff");
   // The length leaves out the terminator, hence the + 1 in each of these calls.
   Crypto_ZeroFree(text, textLength + 1);
   Crypto_ZeroFree(plain, plainLength + 1);
   Crypto_ZeroFree(wrapped, wrappedLength + 1);
   CryptoKey_Free(key);
}

} // namespace
