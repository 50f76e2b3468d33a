/*
 * Key safes exchanged with an independent reader and writer in Python (base64, hashlib's
 * PBKDF2, hmac and the cryptography package), written from the text form alone.
 */
#include "keyLocator/keySafe.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "keyLocator/tests/support/keyLocatorTestSupport.h"

namespace {

const char script[] = "lib/keyLocator/tests/support/keysafe.py";

// Seals a new key here and has the Python reader open the text with the right pass phrase and with
// one that differs in a single letter.
TEST(KeySafePython, SafesSealedHereOpenThere)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "python reads", "AES-128"), 0);
   CryptoKey *key = nullptr;
   KeySafe *safe = nullptr;
   char *text = nullptr;
   size_t size = 0;
   // The key is null going in, so sealing makes a new one and hands it back together with the safe
   // and its text.
   ASSERT_EQ(KeySafe_Seal(ring, &key, &safe, &text, &size), 0);
   const uint8_t *data = nullptr;
   size_t dataSize = 0;
   ASSERT_EQ(KeySafe_GetData(safe, &data, &dataSize), 0);
   // A safe is unlocked right after sealing. Its data belongs to the safe, so it is copied while
   // the safe still exists.
   std::string expected(reinterpret_cast<const char *>(data), dataSize);
   EXPECT_EQ(expected.find("type=key:cipher=AES-128:key="), 0u);

   // The single quotes keep the pass phrase, which holds a space, and the safe's text as one shell
   // argument each.
   EXPECT_EQ(CryptoTest::PythonOutput(script, std::string("open 'python reads' '") + text + "'"),
             expected);
   EXPECT_EQ(CryptoTest::PythonOutput(script, std::string("open 'python Reads' '") + text + "'"),
             "locked");
   Crypto_ZeroFreeText(text);
   KeySafe_Destroy(safe);
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(ring);
}

TEST(KeySafePython, SafesWrittenThereUnlockHere)
{
   const std::string keyText = "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d";
   std::string text = CryptoTest::PythonOutput(script, "write 'from python' '" + keyText + "'");
   ASSERT_EQ(text.find("tarnex:key/list/(pair/(phrase/"), 0u) << text;

   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "from python", "AES-128"), 0);
   CryptoKey *key = nullptr;
   // The safe output may be null when only the key is wanted.
   ASSERT_EQ(KeySafe_ImportAndUnwrap(nullptr, text.data(), text.size(), ring, nullptr, &key), 0);
   // The Base64 text above decodes to the bytes 0 to 15; the explicit length is needed because the
   // first is zero.
   EXPECT_EQ(KeyLocatorTest::KeyBytes(key),
             std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(ring);

   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(ring, "from Python", "AES-128"), 0);
   // One capital letter in the pass phrase derives another key, so no pair opens and the result is
   // 3.
   EXPECT_EQ(KeySafe_ImportAndUnwrap(nullptr, text.data(), text.size(), ring, nullptr, &key), 3);
   KeySafeUserRing_Destroy(ring);
}

} // namespace
