/*
 * Helpers of the key locator tests: locators and keys that free themselves, exports as
 * strings, and a follow callback that answers with a fixed text and counts its calls.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keyLocator.h"

namespace KeyLocatorTest {

inline std::string
Export(const KeyLocator *locator)
{
   char *text = nullptr;
   EXPECT_EQ(KeyLocator_Export(locator, &text), 0);
   std::string s = text != nullptr ? text : "";
   Crypto_ZeroFreeText(text);
   return s;
}

/* A locator that frees itself. */
struct Locator {
   Locator() = default;
   explicit Locator(const std::string &text) { result = KeyLocator_Import(text.c_str(), &l); }
   Locator(const Locator &) = delete;
   Locator &operator=(const Locator &) = delete;
   ~Locator() { KeyLocator_Destroy(l); }
   KeyLocator *l = nullptr;
   KeyLocatorError result = 0;
};

/* A key of the cipher whose bytes count up from first. */
inline CryptoKey *
KeyOf(const char *cipherName, uint8_t first)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromName(cipherName, &cipher), 0);
   uint8_t bytes[64];
   for (int i = 0; i < 64; i++) {
      bytes[i] = static_cast<uint8_t>(first + i);
   }
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, bytes, cipher->keySize, &key), 0);
   return key;
}

inline std::string
KeyBytes(const CryptoKey *key)
{
   if (key == nullptr) {
      return "";
   }
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return std::string(reinterpret_cast<const char *>(bytes), length);
}

/* What a follow callback answers; length counts the bytes handed over before the zero byte. */
struct Answer {
   std::string text;
   bool refuse = false;
   bool countTerminator = false;  // answerLength includes the zero byte (a faulty callback)
   std::atomic<int> calls{0};
};

inline bool
AnswerCallback(KeyLocatorState *, void *data, const KeyLocatorIndirect *, char **answer,
               size_t *answerLength)
{
   Answer *a = static_cast<Answer *>(data);
   a->calls++;
   if (a->refuse) {
      return false;
   }
   *answer = static_cast<char *>(malloc(a->text.size() + 1));
   memcpy(*answer, a->text.c_str(), a->text.size() + 1);
   *answerLength = a->text.size() + (a->countTerminator ? 1 : 0);
   return true;
}

} // namespace KeyLocatorTest
