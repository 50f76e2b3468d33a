/*
 * The data-key ring: imports from sealed dictionaries (gaps, bad IVs, bad keys, duplicates),
 * sealing into key safes and back, the wipes of the secrets a seal handles, and the key safe
 * made for a descriptor.
 */
#include "ruvedod/base/ruveDodKeyCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "keyLocator/keySafe.h"
#include "tools/testsupport/log_recorder.h"

namespace {

using CryptoTest::Sequence;

// Makes a key from counting bytes that begin at first, so a test can recognise it by its first
// byte. The caller frees it.
CryptoKey *Key(const char *cipherName, uint8_t first)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromName(cipherName, &cipher), 0);
   /* XTS keys need two different halves; a counting sequence has them. */
   const size_t length = strcmp(cipherName, "XTS-AES-256") == 0 ? 64
                         : strcmp(cipherName, "AES-256") == 0   ? 32
                                                                : 16;
   std::vector<uint8_t> bytes = Sequence(length, first);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Create(cipher, bytes.data(), bytes.size(), &key), 0);
   return key;
}

std::string KeyText(CryptoKey *key)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_ExportToText(key, nullptr, &text, &length), 0);
   std::string s(text, length);
   // The exported text holds the key, so it is wiped as it is freed; the extra byte covers the
   // terminator.
   Crypto_ZeroFree(text, length + 1);
   return s;
}

// Copies the bytes out, so the result stays usable after the keyed data is released.
std::vector<uint8_t> KeyBytes(const CryptoKeyedData *data)
{
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetKeyData(data->key, &bytes, &length);
   return std::vector<uint8_t>(bytes, bytes + length);
}

// One dataKey group of a dictionary. The index only forms the entry names, while keyId is the text
// that becomes the id in the ring.
struct Group {
   uint32_t index;
   std::string keyId;
   uint8_t keyFirst;   // 0: a key text that does not import
   size_t ivLength;
};

// Builds the dictionary text that an import reads, with faults placed where a group asks for them.
std::string DictText(const std::vector<Group> &groups)
{
   CryptoDict *dict = nullptr;
   EXPECT_EQ(CryptoDict_Create(&dict), 0);
   for (const Group &g : groups) {
      std::string n = "dataKey" + std::to_string(g.index);
      CryptoDict_Set(dict, (n + ".keyID").c_str(), g.keyId.c_str());
      std::string keyText = "type=key:cipher=AES-128:key=%%%";
      // With 0 the unusable text above stays in place. Otherwise it is replaced by the export of a
      // real key.
      if (g.keyFirst != 0) {
         CryptoKey *key = Key("AES-128", g.keyFirst);
         keyText = KeyText(key);
         CryptoKey_Free(key);
      }
      CryptoDict_Set(dict, (n + ".key").c_str(), keyText.c_str());
      // Every IV counts up from 0x40, so groups are told apart by their key bytes. A length of 0
      // still sets the entry, but with no bytes in it.
      std::vector<uint8_t> iv = Sequence(g.ivLength, 0x40);
      CryptoDict_SetBase64(dict, (n + ".iv").c_str(), iv.data(), iv.size());
   }
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoDict_ToString(dict, true, &text, &length), 0);
   std::string s(text, length);
   Crypto_ZeroFree(text, length + 1);
   CryptoDict_Free(dict);
   return s;
}

TEST(RuveDodKeyCache, ImportsGroupsFromOneUntilTheFirstMissingOrBadIdSkippingBadKeysAndIvs)
{
   struct Case {
      const char *name;
      std::vector<Group> groups;
      // The import's return value. It counts groups taken in, not distinct ids: two groups with id
      // 7 count as 2, and a lookup then finds the first one's key.
      uint32_t count;
      // Ids come from the hex text and not from the group number, so "0000000a" in group 2 is
      // looked up as 10.
      std::vector<std::pair<uint32_t, uint8_t>> present;  // id, first key byte
      std::vector<uint32_t> absent;
   } cases[] = {
      {"groups 1, 2 and 4",
       {{1, "00000001", 1, 16}, {2, "00000002", 2, 16}, {4, "00000004", 4, 16}},
       2, {{1, 1}, {2, 2}}, {4}},
      {"a wrong-length IV",
       {{1, "00000001", 1, 16}, {2, "00000002", 2, 8}, {3, "00000003", 3, 16}},
       2, {{1, 1}, {3, 3}}, {2}},
      {"a missing IV", {{1, "00000001", 1, 0}, {2, "00000002", 2, 16}}, 1, {{2, 2}}, {1}},
      {"a key that does not import",
       {{1, "00000001", 0, 16}, {2, "0000000a", 2, 16}}, 1, {{10, 2}}, {1}},
      {"two groups with one id",
       {{1, "00000007", 7, 16}, {2, "00000007", 9, 16}}, 2, {{7, 7}}, {}},
      {"an id that is not eight hex digits",
       {{1, "00000001", 1, 16}, {2, "2", 2, 16}, {3, "00000003", 3, 16}},
       1, {{1, 1}}, {2, 3}},
      {"upper-case hex", {{1, "ABCDEF01", 1, 16}}, 1, {{0xabcdef01, 1}}, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string text = DictText(c.groups);
      RuveDodKeyCache *ring = RuveDodKeyCacheNew();
      EXPECT_EQ(RuveDodKeyCacheFromText(ring, text.data(), text.size()), c.count);
      for (auto [id, first] : c.present) {
         CryptoKeyedData *key = RuveDodKeyCacheLookup(ring, id);
         ASSERT_NE(key, nullptr) << id;
         EXPECT_EQ(KeyBytes(key), Sequence(16, first));
         EXPECT_EQ(std::vector<uint8_t>(key->seed, key->seed + key->seedLength),
                   Sequence(16, 0x40));
         // Each successful lookup hands out a reference that the caller must release.
         CryptoKeyedData_Release(key);
      }
      for (uint32_t id : c.absent) {
         EXPECT_EQ(RuveDodKeyCacheLookup(ring, id), nullptr) << id;
      }
      RuveDodKeyCacheFree(ring);
   }
}

TEST(RuveDodKeyCache, LookupHandsOutAReferenceThatOutlivesTheRing)
{
   CryptoKey *key = Key("AES-128", 3);
   CryptoKeyedData *data = nullptr;
   std::vector<uint8_t> iv = Sequence(16);
   data = CryptoKeyedData_New(key, iv.data(), iv.size());
   // The keyed data does not depend on this key object, as its bytes are still read at the end of
   // the test.
   CryptoKey_Free(key);
   RuveDodKeyCache *ring = RuveDodKeyCacheNew();
   RuveDodKeyCacheAdd(ring, 5, data);
   // The ring took its own reference in the add, so the creator can drop its one here.
   CryptoKeyedData_Release(data);
   CryptoKeyedData *found = RuveDodKeyCacheLookup(ring, 5);
   ASSERT_NE(found, nullptr);
   // A recognisable value, to show that freeing the ring leaves errno as it was.
   errno = EBADF;
   RuveDodKeyCacheFree(ring);
   EXPECT_EQ(errno, EBADF);
   // The creator's and the ring's references are gone, which leaves the one from the lookup.
   EXPECT_EQ(found->refCount, 1u);
   EXPECT_EQ(KeyBytes(found), Sequence(16, 3));
   CryptoKeyedData_Release(found);
   RuveDodKeyCacheFree(nullptr);
}

// Owns a user ring for the length of a scope, so that it is destroyed even when an ASSERT leaves
// the test early.
struct UserRing {
   UserRing() { EXPECT_EQ(KeySafeUserRing_Create(&ring), 0); }
   ~UserRing() { KeySafeUserRing_Destroy(ring); }
   // Takes over the key and frees it after the add, so callers can pass a new key directly.
   void Add(CryptoKey *key)
   {
      EXPECT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
      CryptoKey_Free(key);
   }
   KeySafeUserRing *ring = nullptr;
};

/* The safe as another process sees it: exported, imported locked and unlocked with ring. */
KeySafe *Reopen(KeySafe *safe, KeySafeUserRing *ring)
{
   char *text = nullptr;
   size_t size = 0;
   EXPECT_EQ(KeySafe_Export(safe, &text, &size), 0);
   KeySafe *copy = nullptr;
   EXPECT_EQ(KeySafe_Import(text, size, &copy), 0);
   Crypto_ZeroFreeText(text);
   // A failed step is reported but does not stop the function. The caller owns the returned copy
   // and destroys it apart from the original.
   EXPECT_EQ(KeySafe_Unlock(nullptr, copy, ring), 0);
   return copy;
}

TEST(RuveDodKeyCache, SealedRingUnlocksWithTheUserRingIntoTheSameKeysAndWipesItsSecrets)
{
   RuveDodKeyCache *ring = RuveDodKeyCacheNew();
   // The low byte of the id starts the key and the byte after it starts the IV: 0xfeedf00d gives a
   // key from 0x0d and an IV from 0x0e. That id also has its top bit set, so the round trip covers
   // large ids.
   const std::vector<std::pair<const char *, uint32_t>> keys = {{"XTS-AES-256", 0x11},
                                                                {"AES-128", 0xfeedf00d}};
   for (auto [cipherName, id] : keys) {
      CryptoKey *key = Key(cipherName, static_cast<uint8_t>(id));
      std::vector<uint8_t> iv = Sequence(16, static_cast<uint8_t>(id + 1));
      CryptoKeyedData *data = CryptoKeyedData_New(key, iv.data(), iv.size());
      CryptoKey_Free(key);
      RuveDodKeyCacheAdd(ring, id, data);
      CryptoKeyedData_Release(data);
   }
   UserRing user;
   user.Add(Key("AES-256", 0x90));

   KeySafe *safe = nullptr;
   {
      // Scoped to the seal alone, so wipes made by other calls cannot satisfy the checks. The seal
      // must wipe both the text of a key and the whole dictionary text, whose groups begin at 1.
      CryptoTest::ZeroFreeWatch watch;
      ASSERT_EQ(RuveDodKeyCacheSeal(user.ring, ring, &safe), RUVEDOD_SUCCESS);
      EXPECT_TRUE(watch.SawBlockStartingWith("type=key"));
      EXPECT_TRUE(watch.SawBlockStartingWith("dataKey1.keyID="));
   }
   ASSERT_NE(safe, nullptr);

   KeySafe *opened = Reopen(safe, user.ring);
   const uint8_t *data = nullptr;
   size_t size = 0;
   ASSERT_EQ(KeySafe_GetData(opened, &data, &size), 0);
   RuveDodKeyCache *back = RuveDodKeyCacheNew();
   EXPECT_EQ(RuveDodKeyCacheFromText(back, reinterpret_cast<const char *>(data), size), 2u);
   for (auto [cipherName, id] : keys) {
      CryptoKeyedData *a = RuveDodKeyCacheLookup(ring, id);
      CryptoKeyedData *b = RuveDodKeyCacheLookup(back, id);
      ASSERT_NE(b, nullptr) << cipherName;
      EXPECT_EQ(KeyBytes(a), KeyBytes(b));
      EXPECT_EQ(CryptoKeyedData_GetCipher(a), CryptoKeyedData_GetCipher(b));
      EXPECT_EQ(b->xts, a->xts);
      EXPECT_EQ(std::vector<uint8_t>(b->seed, b->seed + 16),
                std::vector<uint8_t>(a->seed, a->seed + 16));
      CryptoKeyedData_Release(a);
      CryptoKeyedData_Release(b);
   }
   RuveDodKeyCacheFree(back);
   KeySafe_Destroy(opened);
   KeySafe_Destroy(safe);

   UserRing empty;
   // A non-null marker that is not dereferenced. It shows that a failed seal sets the output to
   // null and does not leave it untouched.
   safe = reinterpret_cast<KeySafe *>(1);
   EXPECT_EQ(RuveDodKeyCacheSeal(empty.ring, ring, &safe), RuveDod_MakeError(RUVEDOD_NOKEY, 0));
   EXPECT_EQ(safe, nullptr);
   // A null user ring gets the same error as an empty one.
   EXPECT_EQ(RuveDodKeyCacheSeal(nullptr, ring, &safe), RuveDod_MakeError(RUVEDOD_NOKEY, 0));
   RuveDodKeyCacheFree(ring);
}

TEST(RuveDodKeyCache, DescriptorKeySafeSealsAFreshKeyOfTheRingsCipher)
{
   UserRing user;
   user.Add(Key("AES-256", 0x30));
   KeySafe *safe = nullptr;
   ASSERT_EQ(RuveDodNewKeySafeFromUserRing(user.ring, &safe), RUVEDOD_SUCCESS);
   KeySafe *opened = Reopen(safe, user.ring);
   const uint8_t *data = nullptr;
   size_t size = 0;
   ASSERT_EQ(KeySafe_GetData(opened, &data, &size), 0);
   CryptoKey *sealed = nullptr;
   // The content here is the text of a single key, not a dictionary as in a sealed key ring.
   ASSERT_EQ(CryptoKey_Import(reinterpret_cast<const char *>(data), size, nullptr, &sealed), 0);
   const CryptoCipher *aes256 = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("AES-256", &aes256), 0);
   // Ciphers are compared by address, which works because the lookup by name and the key refer to
   // the same cipher object.
   EXPECT_EQ(CryptoKey_GetCipher(sealed), aes256);
   CryptoKey_Free(sealed);
   KeySafe_Destroy(opened);
   KeySafe_Destroy(safe);

   /* Keys of two ciphers leave no cipher to choose. */
   user.Add(Key("AES-128", 0x31));
   GzaTest::StartLogRecording();
   RuveDodError mixed = RuveDodNewKeySafeFromUserRing(user.ring, &safe);
   std::vector<std::string> lines = GzaTest::LoggedLinesStartingWith("RUVEDOD-DL-ENCRYPT: ");
   GzaTest::StopLogRecording();
   // Only the code is compared, because the error may carry a further part besides it.
   EXPECT_EQ(RuveDod_ErrorCode(mixed), RUVEDOD_KEYSAFE);
   // The variable still held the address of the destroyed key safe, so null shows that the failed
   // call cleared it.
   EXPECT_EQ(safe, nullptr);
   ASSERT_EQ(lines.size(), 1u);
   // Only the start of the line is fixed; the reason that follows is left open.
   EXPECT_EQ(lines[0].rfind("RUVEDOD-DL-ENCRYPT: RuveDodNewKeySafeFromUserRing: failed to "
                            "obtain cipher: ", 0),
             0u);
}

} // namespace
