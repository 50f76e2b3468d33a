/*
 * Seals keys and data into key safes and opens them again, with user rings supplying the keys. A
 * safe's text is a list with one pair per ring entry, each holding the same data sealed under that
 * entry's key, so one matching key is enough to open it. Seal and Unlock carry most tests: Seal
 * produces the text and the key, and Unlock imports that text afresh, so it starts from a locked
 * safe. The ring tests cover ciphers, single entries and failed additions, partly through the
 * captured log lines.
 */
#include "keyLocator/keySafe.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "keyLocator/tests/support/keyLocatorTestSupport.h"
#include "pendrix/captureSink.h"

namespace {

using KeyLocatorTest::KeyBytes;
using KeyLocatorTest::KeyOf;

/* A ring that frees itself. */
struct Ring {
   // The member starts as null before this body runs, so the destructor has a defined value even
   // if creation fails.
   Ring() { EXPECT_EQ(KeySafeUserRing_Create(&ring), 0); }
   ~Ring() { KeySafeUserRing_Destroy(ring); }
   KeySafeUserRing *ring = nullptr;
};

// Frees its safe at the end of the scope. It starts as null, which KeySafe_Destroy accepts, so a
// failed import needs no special care.
struct Safe {
   ~Safe() { KeySafe_Destroy(safe); }
   KeySafe *safe = nullptr;
};

// Gives a copy of the safe's data, or "(locked)" when there is none to get, so that both states
// can be compared as strings.
std::string
Data(const KeySafe *safe)
{
   const uint8_t *data = nullptr;
   size_t size = 0;
   if (KeySafe_GetData(safe, &data, &size) != 0) {
      return "(locked)";
   }
   return std::string(reinterpret_cast<const char *>(data), size);
}

// The key's text with no wrapping key given, which is the form in which a safe holds a sealed key.
std::string
PlainText(const CryptoKey *key)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_ExportToText(key, nullptr, &text, &length), 0);
   return CryptoTest::TakeText(text, length);
}

/* Seals for the ring with a given key (or a new one when key is null); the text and key. */
struct Sealed {
   KeySafeError result;
   std::string text;
   // Counts the terminator, so after a successful seal it is one more than the length of the text.
   size_t size = 0;
   // Owned and freed by the destructor. A copied Sealed would free the key twice, which is why
   // Seal fills one through a pointer.
   CryptoKey *key = nullptr;
   ~Sealed() { CryptoKey_Free(key); }
};

void
Seal(KeySafeUserRing *ring, CryptoKey *key, Sealed *out)
{
   // KeySafe_Seal uses the key as input and output. Sealing with a clone lets Sealed own its key
   // while the caller keeps and frees the one passed in.
   out->key = key != nullptr ? CryptoKey_Clone(key) : nullptr;
   char *text = nullptr;
   out->result = KeySafe_Seal(ring, &out->key, nullptr, &text, &out->size);
   // A failed seal hands out no text, which becomes "" here because a string cannot be built from
   // null.
   out->text = text != nullptr ? text : "";
   Crypto_ZeroFreeText(text);
}

// Imports the text into a new safe, tries the ring on it and reports the unlock result. The data
// is read after a failure too, so tests can check that the safe stayed locked.
KeySafeError
Unlock(const std::string &text, KeySafeUserRing *ring, std::string *data = nullptr)
{
   Safe s;
   // Import is expected to work even for a text with a changed pair, as the damage only shows when
   // a key is tried.
   EXPECT_EQ(KeySafe_Import(text.data(), text.size(), &s.safe), 0) << text;
   KeySafeError err = KeySafe_Unlock(nullptr, s.safe, ring);
   if (data != nullptr) {
      *data = Data(s.safe);
   }
   return err;
}

// An empty ring still seals: the list has no pairs, and the new key uses the default cipher
// AES-128.
TEST(KeySafe, EmptyRingSealsANewAes128Key)
{
   Ring r;
   EXPECT_TRUE(KeySafeUserRing_IsEmpty(r.ring));
   Sealed s;
   Seal(r.ring, nullptr, &s);
   ASSERT_EQ(s.result, 0);
   EXPECT_EQ(s.text, "tarnex:key/list/()");
   // The text has 18 characters, and the size also counts the terminator.
   EXPECT_EQ(s.size, 19u);
   ASSERT_NE(s.key, nullptr);
   EXPECT_STREQ(CryptoKey_GetCipher(s.key)->name, "AES-128");

   Safe safe;
   ASSERT_EQ(KeySafe_Import(s.text.data(), s.text.size(), &safe.safe), 0);
   // A safe without any pairs gives 7 and not the 3 of a missing key, since no key could open it.
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe.safe, r.ring), 7);
   EXPECT_EQ(KeySafe_Seal(nullptr, &s.key, nullptr, nullptr, nullptr), 10);
   EXPECT_EQ(KeySafe_Unlock(nullptr, nullptr, r.ring), 10);  // no safe: an error, never a crash
}

// Without a given key, sealing takes the new key's cipher from the ring. Two different ciphers
// leave no choice to make, so it returns 2 and hands out neither key nor text.
TEST(KeySafe, MixedCiphersSealNothing)
{
   Pendrix::Service::ScopedLogCapture capture;
   Ring r;
   CryptoKey *a = KeyOf("AES-128", 1);
   CryptoKey *b = KeyOf("AES-256", 2);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, a), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, b), 0);
   Sealed s;
   Seal(r.ring, nullptr, &s);
   EXPECT_EQ(s.result, 2);
   EXPECT_EQ(s.key, nullptr);
   EXPECT_EQ(s.text, "");
   EXPECT_EQ(s.size, 0u);
   EXPECT_EQ(capture->GetLines(),
             std::vector<std::string>{
                "KeySafeUserRing_GetAppropriateCipher: mixed symmetric ciphers in input ring."});
   /* With a key given, the ring's ciphers need not agree. */
   Sealed given;
   Seal(r.ring, a, &given);
   EXPECT_EQ(given.result, 0);
   CryptoKey_Free(a);
   CryptoKey_Free(b);
}

// Seals one key for two ring entries and checks the order of the pairs, opening by either key,
// refusal of a third key, and damage to one pair at a time.
TEST(KeySafe, PairsAreWrittenInReverseRingOrderAndEachKeyOpens)
{
   Ring r;
   CryptoKey *first = KeyOf("AES-128", 0x10);
   CryptoKey *second = KeyOf("AES-128", 0x20);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, first), 0);
   KeyLocator *fqid = nullptr;
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("srv", "k2", &fqid), 0);
   ASSERT_EQ(KeySafeUserRing_AddLocator(r.ring, fqid, second), 0);
   // The ring keeps its own copy of the locator, so the test may destroy this one at once.
   KeyLocator_Destroy(fqid);
   CryptoKey *dataKey = KeyOf("AES-128", 0x40);
   Sealed s;
   Seal(r.ring, dataKey, &s);
   ASSERT_EQ(s.result, 0);
   EXPECT_EQ(s.size, s.text.size() + 1);
   // The entry added last comes first in the text. The null id is written as a marker and "-" as
   // %2d.
   std::string second_pair = "tarnex:key/list/(pair/(fqid/<TARNEX-NULL>/srv/k2,HMAC%2dSHA%2d1,";
   ASSERT_EQ(s.text.find(second_pair), 0u) << s.text;
   std::string first_pair = "),pair/(null/%3cTARNEX%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,";
   EXPECT_NE(s.text.find(first_pair), std::string::npos) << s.text;
   EXPECT_EQ(s.text.substr(s.text.size() - 2), "))");

   Ring onlyFirst;
   ASSERT_EQ(KeySafeUserRing_AddKey(onlyFirst.ring, first), 0);
   std::string data;
   EXPECT_EQ(Unlock(s.text, onlyFirst.ring, &data), 0);
   EXPECT_EQ(data, PlainText(dataKey));
   Ring onlySecond;
   // The key was sealed under an fqid locator but is added here as a plain key. It still opens the
   // safe, so a pair can be opened by its key alone, without a matching locator.
   ASSERT_EQ(KeySafeUserRing_AddKey(onlySecond.ring, second), 0);
   EXPECT_EQ(Unlock(s.text, onlySecond.ring, &data), 0);
   EXPECT_EQ(data, PlainText(dataKey));
   Ring stranger;
   CryptoKey *third = KeyOf("AES-128", 0x30);
   ASSERT_EQ(KeySafeUserRing_AddKey(stranger.ring, third), 0);
   EXPECT_EQ(Unlock(s.text, stranger.ring, &data), 3);
   EXPECT_EQ(data, "(locked)");

   /* The key comes back whole through the import-and-unwrap path. */
   CryptoKey *got = nullptr;
   KeySafe *safe = nullptr;
   ASSERT_EQ(KeySafe_ImportAndUnwrap(nullptr, s.text.data(), s.text.size(), onlyFirst.ring, &safe,
                                     &got),
             0);
   EXPECT_EQ(KeyBytes(got), KeyBytes(dataKey));
   EXPECT_EQ(Data(safe), PlainText(dataKey));
   CryptoKey_Free(got);
   KeySafe_Destroy(safe);
   // Both pointers still hold the addresses freed above, so the null checks prove that a failed
   // call clears them.
   EXPECT_EQ(KeySafe_ImportAndUnwrap(nullptr, s.text.data(), s.text.size(), stranger.ring, &safe,
                                     &got),
             3);
   EXPECT_EQ(safe, nullptr);
   EXPECT_EQ(got, nullptr);
   // The 17 characters are not a readable locator, which gives 9 before any ring is needed.
   EXPECT_EQ(KeySafe_ImportAndUnwrap(nullptr, "tarnex:key/null/x", 17, nullptr, &safe, &got), 9);

   /*
    * One Base64 character of a pair changed to another leaves the safe locked for that pair's
    * key; the other pair still opens with its own.
    */
   struct Tamper {
      // Where a pair's Base64 data starts: the separator ",HMAC%2dSHA%2d1," is 16 characters long,
      // hence the 16 added to its position. The first match belongs to the second key's pair, the
      // last to the first key's.
      size_t pairStart;
      KeySafeUserRing *locked;
      KeySafeUserRing *opens;
   } tampers[] = {{s.text.find(",HMAC%2dSHA%2d1,") + 16, onlySecond.ring, onlyFirst.ring},
                  {s.text.rfind(",HMAC%2dSHA%2d1,") + 16, onlyFirst.ring, onlySecond.ring}};
   for (const Tamper &t : tampers) {
      /* The first Base64 character itself: "%2b" and "%2f" stand for one character each. */
      size_t at = t.pairStart;
      while (!isalnum(static_cast<unsigned char>(s.text[at]))) {
         // Skips an escape as a whole. Stepping by one would land on the "2" of "%2b", which
         // passes for a Base64 character, and changing it would alter the escape instead.
         at += s.text[at] == '%' ? 3 : 1;
      }
      std::string bad = s.text;
      // The new character is always a different one and still valid Base64, so the text imports
      // and only the pair's content is damaged.
      bad[at] = bad[at] == 'A' ? 'B' : 'A';
      EXPECT_EQ(Unlock(bad, t.locked, &data), 3) << at;
      EXPECT_EQ(data, "(locked)");
      EXPECT_EQ(Unlock(bad, t.opens, &data), 0) << at;
   }
   CryptoKey_Free(first);
   CryptoKey_Free(second);
   CryptoKey_Free(third);
   CryptoKey_Free(dataKey);
}

// A ring holding a pass phrase seals for it, and another ring with the same phrase can open the
// safe.
TEST(KeySafe, PassPhraseRings)
{
   Ring r;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(r.ring, "open sesame", "AES-128"), 0);
   Sealed s;
   Seal(r.ring, nullptr, &s);
   ASSERT_EQ(s.result, 0);
   EXPECT_EQ(s.text.find("tarnex:key/list/(pair/(phrase/"), 0u);
   // The doubly escaped "==" ends the salt, and the comma after it closes the phrase locator
   // before the pair's hash name.
   EXPECT_NE(s.text.find("%253d%253d,HMAC%2dSHA%2d1,"), std::string::npos) << s.text;

   Ring same;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(same.ring, "open sesame", "AES-128"), 0);
   std::string data;
   // The key derived for the new ring cannot fit the pair, so unlocking has to derive one from the
   // phrase and the salt written in the safe.
   EXPECT_EQ(Unlock(s.text, same.ring, &data), 0);  // the new ring has another salt
   EXPECT_EQ(data, PlainText(s.key));
   Ring other;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(other.ring, "open sesamE", "AES-128"), 0);
   EXPECT_EQ(Unlock(s.text, other.ring, &data), 3);

   char *phrase = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetSinglePassphrase(same.ring, &phrase), 0);
   EXPECT_STREQ(phrase, "open sesame");
   // The phrase handed out is a copy that the caller has to wipe and free.
   Crypto_ZeroFreeText(phrase);
   EXPECT_EQ(KeySafeUserRing_AddPassphrase(other.ring, "x", "AES-512"), 9);
   // The refused addition left no half-made entry in the ring.
   EXPECT_EQ(other.ring->count, 1u);
}

// Takes one safe through its states: locked after import, unlocked by the ring, and locked again
// once its data is freed. Clones are made in both states.
TEST(KeySafe, LockedStatesAndUnlockingTwice)
{
   Ring r;
   CryptoKey *key = KeyOf("AES-256", 5);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, key), 0);
   Sealed s;
   Seal(r.ring, nullptr, &s);
   ASSERT_EQ(s.result, 0);
   EXPECT_STREQ(CryptoKey_GetCipher(s.key)->name, "AES-256");  // the ring's cipher

   Safe safe;
   ASSERT_EQ(KeySafe_Import(s.text.data(), s.text.size(), &safe.safe), 0);
   // The leftover values show that a locked safe clears both outputs as well as returning 6.
   const uint8_t *data = reinterpret_cast<const uint8_t *>(1);
   size_t size = 5;
   EXPECT_EQ(KeySafe_GetData(safe.safe, &data, &size), 6);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(size, 0u);
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe.safe, nullptr), 3);  // no ring, no state
   ASSERT_EQ(KeySafe_Unlock(nullptr, safe.safe, r.ring), 0);
   const uint8_t *held = safe.safe->data;
   // An unlocked safe needs no key, so even a missing ring succeeds. The unchanged address proves
   // that the data was not decrypted again.
   EXPECT_EQ(KeySafe_Unlock(nullptr, safe.safe, nullptr), 0);  // nothing to do
   EXPECT_EQ(safe.safe->data, held);

   Safe copy;
   // A clone of an unlocked safe carries the data and is unlocked too; the clone made after
   // KeySafe_FreeData is locked like its source.
   ASSERT_EQ(KeySafe_Clone(safe.safe, &copy.safe), 0);
   EXPECT_EQ(Data(copy.safe), PlainText(s.key));
   KeySafe_FreeData(safe.safe);
   EXPECT_EQ(Data(safe.safe), "(locked)");
   Safe lockedCopy;
   ASSERT_EQ(KeySafe_Clone(safe.safe, &lockedCopy.safe), 0);
   EXPECT_EQ(Data(lockedCopy.safe), "(locked)");

   CryptoKey *got = nullptr;
   EXPECT_EQ(KeySafe_ImportAndUnwrap(nullptr, s.text.data(), s.text.size(), nullptr, nullptr, &got),
             3);
   EXPECT_EQ(got, nullptr);
   KeySafe_Destroy(nullptr);
   CryptoKey_Free(key);
}

TEST(KeySafe, TextsNeedNoTerminator)
{
   Ring r;
   CryptoKey *key = KeyOf("AES-128", 6);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, key), 0);
   Sealed s;
   Seal(r.ring, nullptr, &s);
   ASSERT_EQ(s.result, 0);
   // Copies only the characters, without the zero that ends a std::string, so reading past the
   // given size cannot go unnoticed.
   std::vector<char> unterminated(s.text.begin(), s.text.end());
   unterminated.push_back('#');  // a byte past the length, never read
   Safe safe;
   ASSERT_EQ(KeySafe_Import(unterminated.data(), s.text.size(), &safe.safe), 0);
   char *text = nullptr;
   size_t size = 0;
   ASSERT_EQ(KeySafe_Export(safe.safe, &text, &size), 0);
   EXPECT_EQ(std::string(text), s.text);
   EXPECT_EQ(size, s.text.size() + 1);
   Crypto_ZeroFreeText(text);
   Safe notAList;
   // All 36 characters form a valid locator, but a safe must be a list. It gives the same 9 as the
   // malformed text below.
   EXPECT_EQ(KeySafe_Import("tarnex:key/null/<TARNEX-EMPTYSTRING>", 36, &notAList.safe), 9);
   EXPECT_EQ(KeySafe_Import("tarnex:key/list/(", 17, &notAList.safe), 9);
   EXPECT_EQ(notAList.safe, nullptr);
   CryptoKey_Free(key);
}

// Seals arbitrary bytes instead of a key, so there is no key text around them and they come back
// exactly as given.
TEST(KeySafe, SealData)
{
   Ring r;
   CryptoKey *key = KeyOf("AES-128", 7);
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, key), 0);
   const uint8_t bytes[] = {'s', 'e', 'c', 'r', 'e', 't'};
   Safe sealed;
   ASSERT_EQ(KeySafe_SealData(r.ring, bytes, sizeof bytes, &sealed.safe), 0);
   EXPECT_EQ(Data(sealed.safe), "secret");
   char *text = nullptr;
   size_t size = 0;
   ASSERT_EQ(KeySafe_Export(sealed.safe, &text, &size), 0);
   std::string data;
   EXPECT_EQ(Unlock(text, r.ring, &data), 0);
   EXPECT_EQ(data, "secret");
   Crypto_ZeroFreeText(text);

   Safe bare;
   ASSERT_EQ(KeySafe_SealData(nullptr, bytes, sizeof bytes, &bare.safe), 0);
   // Without a ring the safe is still made, but its list is empty, so its exported text would
   // offer no pair to unlock.
   EXPECT_TRUE(KeyLocator_ListIsEmpty(bare.safe->locator));
   Ring unfollowed;
   ASSERT_EQ(KeySafeUserRing_AddFQID(unfollowed.ring, "s", "k", nullptr), 0);
   Safe refused;
   // The entry names a key on a server but has none at hand. Sealing needs the key itself, so it
   // fails and hands out no safe.
   EXPECT_EQ(KeySafe_SealData(unfollowed.ring, bytes, sizeof bytes, &refused.safe), 9);
   EXPECT_EQ(refused.safe, nullptr);
   CryptoKey_Free(key);
}

// Follows one ring through its queries. Entry 0 has a locator but no key, entry 1 has a key, and
// the calls have to tell them apart.
TEST(KeySafeUserRing, EntriesKeysAndCiphers)
{
   Pendrix::Service::ScopedLogCapture capture;
   Ring r;
   CryptoKey *aes = KeyOf("AES-256", 8);
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(r.ring, &cipher), 0);
   EXPECT_STREQ(cipher->name, "AES-128");
   // A null ring counts as an empty one and gives the default cipher; only a missing output is an
   // error, and that one is logged.
   ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(nullptr, &cipher), 0);
   EXPECT_STREQ(cipher->name, "AES-128");
   EXPECT_EQ(KeySafeUserRing_GetAppropriateCipher(r.ring, nullptr), 10);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
                                     "KeySafeUserRing_GetAppropriateCipher: invalid parameter."});

   ASSERT_EQ(KeySafeUserRing_AddFQID(r.ring, "server", "k1", nullptr), 0);  // no key yet
   ASSERT_EQ(KeySafeUserRing_AddKey(r.ring, aes), 0);
   EXPECT_EQ(r.ring->first->locator->type, static_cast<KeyLocatorType>(KEYLOCATOR_TYPE_FQID));
   // Entries are kept in the order they were added, and a plain key gets a null locator because it
   // has nothing to follow.
   EXPECT_EQ(r.ring->last->locator->type, static_cast<KeyLocatorType>(KEYLOCATOR_TYPE_NULL));
   ASSERT_EQ(KeySafeUserRing_GetAppropriateCipher(r.ring, &cipher), 0);
   EXPECT_STREQ(cipher->name, "AES-256");  // the entry without a key does not count

   CryptoKey *got = reinterpret_cast<CryptoKey *>(1);
   // An entry without a key gives 2, while an index outside the ring, 2 or -1 here, gives 10.
   EXPECT_EQ(KeySafeUserRing_GetKey(r.ring, 0, &got), 2);
   EXPECT_EQ(got, nullptr);
   ASSERT_EQ(KeySafeUserRing_GetKey(r.ring, 1, &got), 0);
   EXPECT_EQ(KeyBytes(got), KeyBytes(aes));
   CryptoKey_Free(got);
   EXPECT_EQ(KeySafeUserRing_GetKey(r.ring, 2, &got), 10);
   EXPECT_EQ(KeySafeUserRing_GetKey(r.ring, -1, &got), 10);
   char *phrase = reinterpret_cast<char *>(1);
   // The ring must hold exactly one entry. With two it returns 10, but a single entry that is a
   // key succeeds with a null phrase, so callers have to check the pointer too.
   EXPECT_EQ(KeySafeUserRing_GetSinglePassphrase(r.ring, &phrase), 10);
   EXPECT_EQ(phrase, nullptr);
   Ring one;
   ASSERT_EQ(KeySafeUserRing_AddKey(one.ring, aes), 0);
   EXPECT_EQ(KeySafeUserRing_GetSinglePassphrase(one.ring, &phrase), 0);
   EXPECT_EQ(phrase, nullptr);

   // Drops the line logged above, so the comparison below sees just the three failures that
   // follow.
   capture->Clear();
   EXPECT_EQ(KeySafeUserRing_FollowAllLocators(nullptr, r.ring), 9);
   Sealed s;
   Seal(r.ring, aes, &s);
   // Sealing follows the ring's locators first, so it fails like the call before it and logs the
   // same line a second time.
   EXPECT_EQ(s.result, 9);
   // The byte 0xff never occurs in UTF-8, so the locator cannot be made and the ring keeps its two
   // entries.
   EXPECT_EQ(KeySafeUserRing_AddFQID(r.ring, "\xff", "k", nullptr), 9);
   EXPECT_EQ(r.ring->count, 2u);
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "KeySafeUserRing_FollowAllLocators: KeyLocator_FollowExtract failed: Key was not "
                "found in the cache..",
                "KeySafeUserRing_FollowAllLocators: KeyLocator_FollowExtract failed: Key was not "
                "found in the cache..",
                "KeySafeUserRing_AddFQID: KeyLocator_CreateLinkToFQID failed: Bad parameter."}))
      << "";
   CryptoKey_Free(aes);
}

/* The one entry's text for another vendor's image: a key's bytes or a pass phrase. */
TEST(KeySafeUserRing, SingleKeyTextOfOneEntry)
{
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromName("AES-128", &aes), 0);
   // Exactly 16 characters, the length of an AES-128 key, so the same bytes serve as a key and as
   // readable text.
   const std::string password = "image-pw-16bytes";
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Create(aes, reinterpret_cast<const uint8_t *>(password.data()),
                              password.size(), &key),
             0);
   struct Case {
      const char *name;
      std::vector<const char *> entries;  // "key", "fqid" or a pass phrase
      KeySafeError result;
      const char *text;  // nullptr: no text handed out
   };
   const Case cases[] = {
      {"one key", {"key"}, KEYSAFE_SUCCESS, "image-pw-16bytes"},
      {"one pass phrase", {"open sesame"}, KEYSAFE_SUCCESS, "open sesame"},
      {"one entry without a key", {"fqid"}, KEYSAFE_SUCCESS, nullptr},
      {"two entries", {"key", "open sesame"}, KEYSAFE_ERROR_PARAMETER, nullptr},
      {"empty", {}, KEYSAFE_ERROR_PARAMETER, nullptr},
   };
   for (const Case &c : cases) {
      Ring r;
      for (const char *entry : c.entries) {
         const std::string e = entry;
         // The words "key" and "fqid" select the kind of entry, and other strings are added as
         // pass phrases.
         KeySafeError added = e == "key"    ? KeySafeUserRing_AddKey(r.ring, key)
                              : e == "fqid" ? KeySafeUserRing_AddFQID(r.ring, "s", "k", nullptr)
                                            : KeySafeUserRing_AddPassphrase(r.ring, entry,
                                                                            "AES-128");
         ASSERT_EQ(added, 0) << c.name;
      }
      char *text = reinterpret_cast<char *>(1);
      EXPECT_EQ(KeySafeUserRing_GetSingleKey(r.ring, &text), c.result) << c.name;
      // No text does not always mean an error: one entry without a key succeeds with null, while
      // two entries or none give the parameter error. Either way there is nothing to free.
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr) << c.name;
         continue;
      }
      ASSERT_NE(text, nullptr) << c.name;
      EXPECT_STREQ(text, c.text) << c.name;
      Crypto_ZeroFreeText(text);
   }
   /* The copy is the caller's: the ring's key stays whole. */
   Ring one;
   ASSERT_EQ(KeySafeUserRing_AddKey(one.ring, key), 0);
   char *text = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetSingleKey(one.ring, &text), 0);
   Crypto_ZeroFreeText(text);
   CryptoKey *back = nullptr;
   ASSERT_EQ(KeySafeUserRing_GetKey(one.ring, 0, &back), 0);
   // Wiping the text handed out must not reach the ring, so the key read back still has its
   // original bytes.
   EXPECT_EQ(KeyBytes(back), password);
   CryptoKey_Free(back);
   CryptoKey_Free(key);
}

// The form with an id puts a message id in front of the same text. Codes outside the table, such
// as 11 and -1, give the general text.
TEST(KeySafe, ErrorTexts)
{
   EXPECT_STREQ(KeySafe_ErrorMessageWithId(0),
                "@&!*@*@(msg.keysafe.success)The operation completed successfully");
   EXPECT_STREQ(KeySafe_ErrorMessageWithId(6),
                "@&!*@*@(msg.keysafe.locked)This operation is not valid on locked key safe");
   EXPECT_STREQ(KeySafe_ErrorMessage(3), "Required key was not supplied");
   EXPECT_STREQ(KeySafe_ErrorMessage(10), "Incorrect parameter");
   EXPECT_STREQ(KeySafe_ErrorMessage(11), "Unknown Key safe error");
   EXPECT_STREQ(KeySafe_ErrorMessageWithId(-1), "@&!*@*@(msg.keysafe.inval)Unknown Key safe error");
}

// Watches sealing, unlocking and freeing separately, so that a block wiped in one step is not
// counted for another.
TEST(KeySafe, SecretsAreWipedBeforeRelease)
{
   Ring r;
   ASSERT_EQ(KeySafeUserRing_AddPassphrase(r.ring, "wipe this phrase", "AES-128"), 0);
   Sealed s;
   {
      CryptoTest::ZeroFreeWatch watch;
      Seal(r.ring, nullptr, &s);
      ASSERT_EQ(s.result, 0);
      EXPECT_TRUE(watch.SawBlockStartingWith(PlainText(s.key)));  // the exported key text
   }
   Safe safe;
   // The safe is imported afresh and is therefore locked, which makes the unlock below do the
   // whole work of deriving and decrypting.
   ASSERT_EQ(KeySafe_Import(s.text.data(), s.text.size(), &safe.safe), 0);
   {
      CryptoTest::ZeroFreeWatch watch;
      ASSERT_EQ(KeySafe_Unlock(nullptr, safe.safe, r.ring), 0);
      EXPECT_TRUE(watch.SawBlockStartingWith("wipe this phrase"));  // copies and answers
      EXPECT_TRUE(watch.SawBlockStartingWith(PlainText(s.key)));    // the decrypted message
   }
   {
      CryptoTest::ZeroFreeWatch watch;
      KeySafe_FreeData(safe.safe);
      EXPECT_TRUE(watch.SawBlockStartingWith(PlainText(s.key)));
   }
}

} // namespace
