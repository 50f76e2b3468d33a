/*
 * A user key ring of one raw AES-256 key with known bytes, for tests of encrypted disks and
 * descriptors.
 */
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "keyLocator/keySafe.h"

namespace RuveDodTest {

/* A user ring holding one raw AES-256 key counting from first; first 0 gives an empty ring. */
struct UserRing {
   explicit UserRing(uint8_t first)
   {
      EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
      if (first == 0) {
         return;
      }
      const CryptoCipher *cipher = nullptr;
      EXPECT_EQ(CryptoCipher_FromName("AES-256", &cipher), 0);
      std::vector<uint8_t> bytes = CryptoTest::Sequence(32, first);
      CryptoKey *key = nullptr;
      EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key), 0);
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      CryptoKey_Free(key);
   }
   ~UserRing() { KeySafeUserRing_Destroy(ring); }
   UserRing(const UserRing &) = delete;
   UserRing &operator=(const UserRing &) = delete;
   KeySafeUserRing *ring = nullptr;
};

} // namespace RuveDodTest
