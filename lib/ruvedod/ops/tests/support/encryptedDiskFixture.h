/*
 * What the tests of encrypted disks share: a user ring of one raw key, a data key with known
 * bytes, crypto create parameters over them, the key a descriptor's key safe seals, and
 * whole-disk writes and reads through the handle.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "keyLocator/keySafe.h"
#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/tests/support/userRing.h"
#include "tools/testsupport/scratch_dir.h"

namespace RuveDodTest {

/* A data key of known bytes; a counting sequence gives XTS keys two different halves. */
struct DataKey {
   // The IV counts from first + 0x80 modulo 256, so a first of 0x10 starts the key at 0x10 and the
   // IV at 0x90. The local key is freed once the keyed data has been made, and the destructor
   // releases the keyed data.
   DataKey(const char *cipherName, size_t keyLength, uint8_t first)
      : keyBytes(CryptoTest::Sequence(keyLength, first)),
        iv(CryptoTest::Sequence(16, static_cast<uint8_t>(first + 0x80)))
   {
      const CryptoCipher *cipher = nullptr;
      EXPECT_EQ(CryptoCipher_FromName(cipherName, &cipher), 0);
      CryptoKey *key = nullptr;
      EXPECT_EQ(CryptoKey_Create(cipher, keyBytes.data(), keyBytes.size(), &key), 0);
      data = CryptoKeyedData_New(key, iv.data(), iv.size());
      CryptoKey_Free(key);
   }
   ~DataKey() { CryptoKeyedData_Release(data); }
   // A copy would hold the same data pointer, and both destructors would release it.
   DataKey(const DataKey &) = delete;
   DataKey &operator=(const DataKey &) = delete;
   std::vector<uint8_t> keyBytes, iv;
   CryptoKeyedData *data = nullptr;
};

class EncryptedDiskFixture : public ::testing::Test {
protected:
   // Reading adds only the read-only flag, so kRead asks for the lock in the same way as kWrite.
   static constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES;
   static constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;

   // Only the path is chosen here; no disk exists until the test creates one.
   void SetUp() override
   {
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Init());
      mPath = mDir.File("disk.tvdk");
   }
   void TearDown() override
   {
      // System calls replaced by a test are put back first, so that the library's exit runs on the
      // real ones.
      Platform_SyscallRestoreAll();
      RuveDod_Exit();
   }

   // The fileName points into mPath, so the result is good only while the fixture lives and mPath
   // is unchanged. Fields not set here are zero, and the test fills in what its disk needs, such
   // as the size.
   RuveDodCreateParam Param(uint32_t type)
   {
      RuveDodCreateParam param = {};
      param.createType = type;
      param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
      param.fileName = mPath.data();
      return param;
   }
   /* An enabled parameter over ring whose key cache holds key under id. */
   static RuveDodCryptoCreateParam *Crypto(KeySafeUserRing *ring, CryptoKeyedData *key,
                                           uint32_t id)
   {
      RuveDodCryptoCreateParam *crypto = RuveDodCryptoCreateParamNew(1);
      RuveDodCryptoCreateParamSetRing(crypto, ring);
      crypto->keyCache = RuveDodKeyCacheNew();
      RuveDodKeyCacheAdd(crypto->keyCache, id, key);
      // The id has to be the one the key was added under, since it is what ties the parameter to
      // the cached key.
      crypto->keyId = id;
      return crypto;
   }

   static std::string ReadText(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
   }
   static std::vector<uint8_t> ReadBytes(const std::string &path)
   {
      std::ifstream in(path, std::ios::binary);
      return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
   }
   // Since 512 * 29 is a multiple of 256, the first two terms alone would make all sectors equal.
   // Adding i / 512 shifts each sector by one: with seed 0, sector 0 starts with 0 and sector 1
   // with 1. A sector read from the wrong place therefore shows, though contents repeat after 256
   // sectors.
   static std::vector<uint8_t> Pattern(size_t sectors, uint8_t seed)
   {
      std::vector<uint8_t> bytes(sectors * 512);
      for (size_t i = 0; i < bytes.size(); i++) {
         bytes[i] = static_cast<uint8_t>(seed + i * 29 + i / 512);
      }
      return bytes;
   }

   /* The bytes of pattern written from sector 0, and the disk closed. */
   static RuveDodError WriteAll(const std::string &path, KeySafeUserRing *ring,
                                const std::vector<uint8_t> &pattern)
   {
      // The length goes out in whole sectors, so pattern should be a multiple of 512 bytes, as
      // Pattern makes it.
      DiskHandle handle = nullptr;
      RuveDodError err = RuveDod_Open(path.c_str(), kWrite, ring, &handle);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      err = RuveDod_Write(handle, 0, pattern.size() / 512, pattern.data(), nullptr, nullptr);
      // The handle is closed even after a failed write, and the write's error takes precedence
      // over that of the close.
      const RuveDodError closed = RuveDod_Close(handle);
      return err != RUVEDOD_SUCCESS ? err : closed;
   }
   static RuveDodError ReadAll(const std::string &path, KeySafeUserRing *ring, uint64_t sectors,
                               std::vector<uint8_t> *out)
   {
      // The buffer gets its full size and zeros before the open, so after a failed open the caller
      // finds zeros and no earlier data.
      out->assign(sectors * 512, 0);
      DiskHandle handle = nullptr;
      RuveDodError err = RuveDod_Open(path.c_str(), kRead, ring, &handle);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      err = RuveDod_Read(handle, 0, sectors, out->data(), nullptr, nullptr);
      const RuveDodError closed = RuveDod_Close(handle);
      return err != RUVEDOD_SUCCESS ? err : closed;
   }

   /* The key and IV of "dataKey1" in the key safe of a descriptor text, unlocked with ring. */
   static void UnsealFirstKey(const std::string &text, KeySafeUserRing *ring,
                              std::vector<uint8_t> *key, std::vector<uint8_t> *iv)
   {
      // The text passes through several forms: the quoted value is imported as a key safe, the
      // ring unlocks it, its data parses as a dictionary, and that yields key and IV. A failed
      // ASSERT returns from this function only, leaving key and iv as they were, so a caller that
      // goes on should check for a fatal failure.
      std::smatch found;
      ASSERT_TRUE(std::regex_search(text, found, std::regex("encryptionKeys=\"([^\"]*)\"")))
         << text;
      const std::string safeText = found[1].str();
      KeySafe *safe = nullptr;
      ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Import(safeText.c_str(), safeText.size(), &safe));
      ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_Unlock(nullptr, safe, ring));
      const uint8_t *data = nullptr;
      size_t size = 0;
      ASSERT_EQ(KEYSAFE_SUCCESS, KeySafe_GetData(safe, &data, &size));
      CryptoDict *dict = nullptr;
      ASSERT_EQ(0, CryptoDict_FromString(reinterpret_cast<const char *>(data), size, &dict));
      // The data pointer was obtained from the safe, so the safe is destroyed only after the
      // dictionary has been parsed from it.
      KeySafe_Destroy(safe);
      const char *keyText = CryptoDict_Get(dict, "dataKey1.key");
      CryptoKey *cryptoKey = nullptr;
      EXPECT_EQ(0, CryptoKey_Import(keyText, strlen(keyText), nullptr, &cryptoKey));
      if (cryptoKey != nullptr) {
         const uint8_t *bytes = nullptr;
         size_t length = 0;
         CryptoKey_GetKeyData(cryptoKey, &bytes, &length);
         // The bytes are copied out before the key object that lends them is freed.
         key->assign(bytes, bytes + length);
         CryptoKey_Free(cryptoKey);
      }
      uint8_t *ivBytes = nullptr;
      size_t ivLength = 0;
      EXPECT_EQ(0, CryptoDict_GetBase64(dict, "dataKey1.iv", &ivBytes, &ivLength));
      iv->assign(ivBytes, ivBytes + ivLength);
      // The decoded IV belongs to this function; it is wiped and freed after the copy.
      Crypto_ZeroFree(ivBytes, ivLength);
      CryptoDict_Free(dict);
   }

   UserRing mRing{0x10};
   GzaTest::ScratchDir mDir{"gza-encrypted-disk"};
   std::string mPath;
};

} // namespace RuveDodTest
