/*
 * Encrypted disks through the disk handle: flat and hosted sparse disks made with a crypto
 * create parameter, their extents against the independent sector cipher, the opens with the
 * right ring, no ring and another ring, and the refusals before any file is made.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/platformSyscall.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "support/encryptedDiskFixture.h"
#include "support/sectorOracle.h"

namespace {

using RuveDodTest::DataKey;
using RuveDodTest::EncryptedDiskFixture;
using RuveDodTest::UserRing;

// Each test fills a create parameter, hangs a crypto parameter on it and creates a disk in the
// fixture's directory, then works on that disk through open, write, read and close with a ring.
// What lands in the files is compared with a separate cipher routine, so a fault shared by the
// disk's own write and read paths would still show. The fixture's directory, descriptor path and
// key ring are common ground for the create and the later opens. The crypto parameter has to
// outlive each create that uses it, and the test frees it afterwards.
class EncryptedDiskTest : public EncryptedDiskFixture {
protected:
   // The capacity counts sectors. The crypto parameter is left for the caller to set before the
   // create.
   RuveDodCreateParam FlatParam(uint64_t sectors)
   {
      RuveDodCreateParam param = Param(RUVEDOD_CREATE_FLAT_SINGLE);
      param.u.flat.capacity = sectors;
      param.u.flat.allocateType = RUVEDOD_ALLOC_ON_DEMAND;
      return param;
   }
};

/* The descriptor's key safe, unlocked with the ring, names the test's key and IV. */
TEST_F(EncryptedDiskTest, FlatDiskEndToEndAgainstTheSectorCipher)
{
   // XTS takes two AES-256 keys, so its key is 2 x 32 = 64 bytes, against 32 for the single key of
   // the other cipher.
   const struct {
      const char *cipher;
      size_t keyLength;
   } cases[] = {{"XTS-AES-256", 64}, {"AES-256", 32}};
   constexpr uint64_t kSectors = 48;
   constexpr uint32_t kKeyId = 0x5eed0001;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.cipher);
      // Both rounds use the same path, so the first round's disk must go. remove_all also deletes
      // the directory itself, which is why it is made again.
      std::filesystem::remove_all(mDir.Path());
      std::filesystem::create_directories(mDir.Path());
      DataKey key(c.cipher, c.keyLength, 0x31);
      RuveDodCryptoCreateParam *crypto = Crypto(mRing.ring, key.data, kKeyId);
      RuveDodCreateParam param = FlatParam(kSectors);
      param.cryptoParam = crypto;
      ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
      RuveDodCryptoCreateParamFree(crypto);

      const std::string text = ReadText(mPath);
      // The id appears as lower-case hex, and the newline in the search pins the end of the value.
      EXPECT_NE(std::string::npos, text.find("keyID=5eed0001\n")) << text;
      EXPECT_NE(std::string::npos, text.find("encryptionKeys=\"")) << text;
      std::vector<uint8_t> keyBytes, iv;
      // The key and IV recovered here, not the ones handed to the create, feed the cipher check
      // below, which ties the stored key to the extent's bytes.
      UnsealFirstKey(text, mRing.ring, &keyBytes, &iv);
      EXPECT_EQ(key.keyBytes, keyBytes);
      EXPECT_EQ(key.iv, iv);

      const std::vector<uint8_t> pattern = Pattern(kSectors, 3);
      ASSERT_EQ(RUVEDOD_SUCCESS, WriteAll(mPath, mRing.ring, pattern));
      const std::vector<uint8_t> extent = ReadBytes(mDir.File("disk-flat.tvdk"));
      // The vectors must match in length too, so the flat extent is exactly the ciphertext of 48
      // sectors with no header. The final 0 is the disk sector at which the pattern starts.
      EXPECT_EQ(RuveDodTest::SectorOracle(mDir.Path(), "encrypt", c.cipher, keyBytes, iv,
                                          pattern, 0),
                extent);

      std::vector<uint8_t> back;
      ASSERT_EQ(RUVEDOD_SUCCESS, ReadAll(mPath, mRing.ring, kSectors, &back));
      EXPECT_EQ(pattern, back);

      /* Without a ring the key is missing before any extent is opened. */
      DiskHandle handle = nullptr;
      // The log brackets only the refused open, so the earlier write and read, which do touch the
      // extent, are not in it.
      Platform_SyscallLogStart();
      EXPECT_EQ(RUVEDOD_NEEDKEY,
                RuveDod_ErrorCode(RuveDod_Open(mPath.c_str(), kWrite, nullptr, &handle)));
      Platform_SyscallLogStop();
      for (const std::string &call : Platform_SyscallLog()) {
         EXPECT_EQ(std::string::npos, call.find("disk-flat.tvdk")) << call;
      }
      // The same missing ring is accepted when the open asks for no I/O.
      ASSERT_EQ(RUVEDOD_SUCCESS,
                RuveDod_Open(mPath.c_str(), RUVEDOD_OPEN_NOIO, nullptr, &handle));
      EXPECT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
      UserRing other(0x77);
      EXPECT_EQ(RUVEDOD_NEEDKEY,
                RuveDod_ErrorCode(RuveDod_Open(mPath.c_str(), kWrite, other.ring, &handle)));
   }
}

/* Without a key id the create makes a key of its own, XTS by default, under a new id. */
TEST_F(EncryptedDiskTest, ANewDataKeyUnderANewId)
{
   RuveDodCryptoCreateParam *crypto = RuveDodCryptoCreateParamNew(1);
   // Only the ring is set: no key, cache or key id is supplied.
   RuveDodCryptoCreateParamSetRing(crypto, mRing.ring);
   RuveDodCreateParam param = FlatParam(16);
   param.cryptoParam = crypto;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   /* The cache made for the create went with it. */
   EXPECT_EQ(nullptr, crypto->keyCache);
   RuveDodCryptoCreateParamFree(crypto);
   const std::string text = ReadText(mPath);
   std::smatch id;
   // An assert, because the captured group is read next. The group needs exactly eight hex digits
   // before the newline.
   ASSERT_TRUE(std::regex_search(text, id, std::regex("keyID=([0-9a-f]{8})\n"))) << text;
   EXPECT_NE("00000000", id[1].str());
   std::vector<uint8_t> keyBytes, iv;
   UnsealFirstKey(text, mRing.ring, &keyBytes, &iv);
   // 64 bytes fits XTS-AES-256, where plain AES-256 would give 32. The IV is one 16-byte AES
   // block.
   EXPECT_EQ(64u, keyBytes.size());
   EXPECT_EQ(16u, iv.size());
   const std::vector<uint8_t> pattern = Pattern(16, 9);
   ASSERT_EQ(RUVEDOD_SUCCESS, WriteAll(mPath, mRing.ring, pattern));
   EXPECT_EQ(RuveDodTest::SectorOracle(mDir.Path(), "encrypt", "XTS-AES-256", keyBytes, iv,
                                       pattern, 0),
             ReadBytes(mDir.File("disk-flat.tvdk")));
}

/* A crypto parameter that cannot give a key stops the create before any file is made. */
TEST_F(EncryptedDiskTest, RefusalsLeaveNoFile)
{
   DataKey key("AES-256", 32, 0x11);
   UserRing empty(0);
   // The first two cases fail on the ring. The third has a good ring but asks for 0x42 while the
   // key was supplied under 0x41, hence the different code.
   const struct {
      const char *name;
      KeySafeUserRing *ring;
      uint32_t keyId;
      RuveDodErrorCode expected;
   } cases[] = {
      {"no ring", nullptr, 0, RUVEDOD_NOKEY},
      {"an empty ring", empty.ring, 0, RUVEDOD_NOKEY},
      {"a key id the cache lacks", mRing.ring, 0x42, RUVEDOD_NEEDKEY},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      RuveDodCryptoCreateParam *crypto = Crypto(c.ring, key.data, 0x41);
      // This must follow the Crypto call, since it replaces the id 0x41 passed there.
      crypto->keyId = c.keyId;
      RuveDodCreateParam param = FlatParam(16);
      param.cryptoParam = crypto;
      EXPECT_EQ(c.expected, RuveDod_ErrorCode(RuveDod_Create(&param, nullptr, nullptr)));
      RuveDodCryptoCreateParamFree(crypto);
      // The directory is not cleared between rounds, so a file left by one case would fail the
      // later ones too.
      EXPECT_TRUE(std::filesystem::is_empty(mDir.Path()));
   }
}

/* Grains of a hosted sparse disk hold each sector enciphered at its disk sector. */
TEST_F(EncryptedDiskTest, HostedSparseDisksEndToEnd)
{
   DataKey key("XTS-AES-256", 64, 0x51);
   RuveDodCryptoCreateParam *crypto = Crypto(mRing.ring, key.data, 0x5a);
   RuveDodCreateParam param = Param(RUVEDOD_CREATE_SPARSE_SINGLE);
   param.u.sparse.capacity = 4096;
   // With 16-sector grains, the write at sector 48 fills grain 48 / 16 = 3 exactly, so one whole
   // grain is written.
   param.u.sparse.grainSize = 16;
   param.cryptoParam = crypto;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   // Taken after the create and before the write, this size is the offset at which the new grain
   // is looked for.
   const uint64_t before = std::filesystem::file_size(mPath);
   const std::vector<uint8_t> pattern = Pattern(16, 5);
   DiskHandle handle = nullptr;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), kWrite, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 48, 16, pattern.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   const std::vector<uint8_t> file = ReadBytes(mPath);
   // Guards the iterator range below, which would run past the end of a shorter file.
   ASSERT_GE(file.size(), before + pattern.size());
   /* The one grain written is appended where the file ended. */
   const std::vector<uint8_t> grain(file.begin() + static_cast<long>(before),
                                    file.begin() + static_cast<long>(before + pattern.size()));
   // The start is 48, the grain's place on the disk, not its offset in the file.
   EXPECT_EQ(RuveDodTest::SectorOracle(mDir.Path(), "decrypt", "XTS-AES-256", key.keyBytes,
                                       key.iv, grain, 48),
             pattern);
   std::vector<uint8_t> back(pattern.size());
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(mPath.c_str(), kRead, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 48, 16, back.data(), nullptr, nullptr));
   EXPECT_EQ(pattern, back);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));

   /* Stream-optimised grains are compressed, then sealed. */
   const std::string stream = mDir.File("stream.tvdk");
   // This replaces the whole parameter, so the file name, sizes and crypto parameter all have to
   // be set again.
   param = Param(RUVEDOD_CREATE_STREAM_PACKED);
   // The parameter borrows the string's buffer, so the string must stay alive and unchanged
   // through the create.
   param.fileName = const_cast<char *>(stream.c_str());
   param.u.sparse.capacity = 4096;
   param.u.sparse.grainSize = 16;
   param.cryptoParam = crypto;
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Create(&param, nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(stream.c_str(), kWrite, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Write(handle, 32, 16, pattern.data(), nullptr, nullptr));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   // The buffer still holds the same pattern from the first disk. Unless cleared, a read that
   // filled in nothing would pass.
   std::fill(back.begin(), back.end(), 0);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Open(stream.c_str(), kRead, mRing.ring, &handle));
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Read(handle, 32, 16, back.data(), nullptr, nullptr));
   EXPECT_EQ(pattern, back);
   ASSERT_EQ(RUVEDOD_SUCCESS, RuveDod_Close(handle));
   // Freed only here because both creates use it.
   RuveDodCryptoCreateParamFree(crypto);
}

} // namespace
