/*
 * Follows key locators to the keys they lead to and checks the key bytes, the result code and how
 * often the callback is asked. Follow wraps the library call and returns plain bytes, so the tests
 * compare strings and hold no key themselves. SaltHex and OpensslPbkdf2 rebuild a phrase key
 * outside the library, which gives the derivation an independent reference. The cache tests pass
 * one state through several calls and count callback calls to tell a cache hit from a new
 * derivation. The wiping tests open a watch around a single library call and then ask which blocks
 * were wiped on release.
 */
#include "keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "keyLocator/keyLocatorInt.h"
#include "keyLocator/tests/support/keyLocatorTestSupport.h"
#include "tools/testsupport/bytesText.h"

namespace {

using KeyLocatorTest::Answer;
using KeyLocatorTest::AnswerCallback;
using KeyLocatorTest::Export;
using KeyLocatorTest::KeyBytes;
using KeyLocatorTest::KeyOf;
using KeyLocatorTest::Locator;

/* The key a follow gives, as its bytes ("" for none), and the result. */
struct Followed {
   KeyLocatorError result;
   std::string key;
};

// Runs one follow and turns its outcome into values that need no release. A null answer also means
// a null callback, so the library must do without one or use the state's default. The bytes are
// copied out before the key is freed, and on failure KeyBytes sees the null key and gives "".
Followed
Follow(const KeyLocator *locator, Answer *answer, KeyLocatorState *state = nullptr,
       bool useCache = true)
{
   // Starts as a non-null marker that is no real key, so the null check below proves that a
   // failing follow writes the output rather than leaving it untouched.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   KeyLocatorError err = KeyLocator_FollowExtract(state, locator, useCache,
                                                  answer != nullptr ? AnswerCallback : nullptr,
                                                  answer, &key);
   if (err != 0) {
      EXPECT_EQ(key, nullptr);
   }
   Followed f{err, KeyBytes(key)};
   CryptoKey_Free(key);
   return f;
}

// The null answer means a null callback and no state is given, so the key can come from nowhere
// but the locator itself.
TEST(KeyLocatorFollow, RawKeysNeedNoCallback)
{
   CryptoKey *key = KeyOf("AES-256", 9);
   Locator raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw.l), 0);
   Followed f = Follow(raw.l, nullptr);
   EXPECT_EQ(f.result, 0);
   EXPECT_EQ(f.key, KeyBytes(key));
   CryptoKey_Free(key);
}

TEST(KeyLocatorFollow, WhatCannotBeFollowed)
{
   Locator null("tarnex:key/null/<TARNEX-EMPTYSTRING>");
   Locator list("tarnex:key/list/()");
   // The escape %2d is "-", so the hash name reads HMAC-SHA-1. The inner locator is an empty list,
   // which shows that reading a pair does not require its inner locator to be followable.
   Locator pair("tarnex:key/pair/(list/(),HMAC%2dSHA%2d1,AAAA)");
   Locator fqid;
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("server", "k1", &fqid.l), 0);
   Locator phrase;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase.l), 0);
   Locator role("tarnex:key/role/r1/server");
   Answer refuse;
   // A refusing callback is a different case from a missing one: phrase and role give 2 for the
   // refusal and 12 when there is no callback at all.
   refuse.refuse = true;
   struct Case {
      const char *what;
      const KeyLocator *locator;
      Answer *answer;
      KeyLocatorError result;
   } cases[] = {
      {"null", null.l, nullptr, 6},       {"list", list.l, nullptr, 6},
      {"pair", pair.l, nullptr, 6},       {"fqid", fqid.l, nullptr, 14},
      {"fqid", fqid.l, &refuse, 14},      {"phrase", phrase.l, nullptr, 12},
      {"phrase", phrase.l, &refuse, 2},   {"role", role.l, nullptr, 12},
      {"role", role.l, &refuse, 2},
   };
   // Null, list and pair give 6, as they cannot be followed to a key. An fqid gives 14 with or
   // without a callback, because its key can only come from a cache and no state is passed here.
   for (const Case &c : cases) {
      EXPECT_EQ(Follow(c.locator, c.answer).result, c.result) << c.what;
   }
}

/* The salt of a phrase locator in hexadecimal. */
std::string
SaltHex(const KeyLocator *phrase)
{
   // The phrase data is itself a dictionary text, so it is parsed with its explicit length and the
   // salt is then decoded from Base64.
   CryptoDict *dict = nullptr;
   EXPECT_EQ(CryptoDict_FromString(reinterpret_cast<const char *>(phrase->indirect->phrase.data),
                                   phrase->indirect->phrase.length, &dict),
             0);
   uint8_t *salt = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoDict_GetBase64(dict, "salt", &salt, &length), 0);
   // The hexadecimal copy must be made before the next line wipes the salt.
   std::string hex = GzaTest::ToHex(salt, length);
   Crypto_ZeroFree(salt, length);
   CryptoDict_Free(dict);
   return hex;
}

/* openssl kdf's PBKDF2 with HMAC-SHA-1 and 10000 rounds, 16 bytes, as raw bytes. */
std::string
OpensslPbkdf2(const std::string &phrase, const std::string &saltHex)
{
   // The key bytes go through a temporary file because they are binary and may hold zeros or line
   // ends. The file is removed once it has been read.
   std::string out = testing::TempDir() + "keyLocatorFollow.kdf";
   // The phrase stands in single quotes for the shell, so it may hold spaces but no single quote.
   // The length is fixed at 16 bytes, which makes the result comparable with AES-128 keys only.
   std::string command = "openssl kdf -binary -keylen 16 -kdfopt digest:SHA1 -kdfopt pass:'" +
                         phrase + "' -kdfopt hexsalt:" + saltHex +
                         " -kdfopt iter:10000 PBKDF2 > '" + out + "'";
   EXPECT_EQ(system(command.c_str()), 0);
   std::ifstream in(out, std::ios::binary);
   // Stream buffer iterators copy the bytes as they are; formatted reading would skip those that
   // look like white space.
   std::string bytes(std::istreambuf_iterator<char>(in), {});
   remove(out.c_str());
   return bytes;
}

// Checks the text of a new phrase locator first, then the key it derives, then parameters that
// must be refused.
TEST(KeyLocatorFollow, PhraseLocators)
{
   Locator phrase;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase.l), 0);
   ASSERT_NE(phrase.l->indirect->id, nullptr);
   EXPECT_EQ(strlen(phrase.l->indirect->id), 12u);
   std::string text = Export(phrase.l);
   std::string start = "tarnex:key/phrase/";
   ASSERT_EQ(text.find(start), 0u);
   // The id starts at position 18, right after the prefix, so the next slash ends it and the
   // parameters begin one character later.
   size_t data = text.find('/', start.size());
   ASSERT_NE(data, std::string::npos);
   // Searching from data + 1 and expecting data + 1 back makes this a prefix test at that
   // position. Unescaped, the parameters read
   // pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=10000:salt=.
   EXPECT_EQ(text.find("pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d10000"
                       "%3asalt%3d",
                       data + 1),
             data + 1)
      << text;
   // The Base64 padding is escaped twice: "=" becomes "%3d" in the dictionary and then "%253d" in
   // the locator. Two padding signs fit a salt of 16 bytes, the 32 hexadecimal digits checked
   // next.
   EXPECT_EQ(text.substr(text.size() - 10), "%253d%253d");
   EXPECT_EQ(SaltHex(phrase.l).size(), 32u);

   Answer answer;
   answer.text = "correct horse";
   Followed f = Follow(phrase.l, &answer);
   ASSERT_EQ(f.result, 0);
   EXPECT_EQ(f.key.size(), 16u);
   EXPECT_EQ(f.key, OpensslPbkdf2(answer.text, SaltHex(phrase.l)));
   // The salt and the rounds travel in the text, so a locator read back from it derives the same
   // key from the same phrase.
   Locator again(text);
   ASSERT_EQ(again.result, 0);
   EXPECT_EQ(Follow(again.l, &answer).key, f.key);
   // No state was given, so nothing was cached and both follows asked the callback.
   EXPECT_EQ(answer.calls, 2);

   Locator other;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &other.l), 0);
   EXPECT_NE(Follow(other.l, &answer).key, f.key);  // a new salt
   EXPECT_STRNE(other.l->indirect->id, phrase.l->indirect->id);

   Locator aes256;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-256", &aes256.l), 0);
   // The key length follows the cipher named in the locator: 32 bytes for AES-256 against 16 for
   // AES-128, from the same phrase.
   EXPECT_EQ(Follow(aes256.l, &answer).key.size(), 32u);
   KeyLocator *none = reinterpret_cast<KeyLocator *>(1);
   EXPECT_EQ(KeyLocator_CreatePhrase("AES-512", &none), 10);
   EXPECT_EQ(none, nullptr);

   /* Parameters that do not derive a key. */
   const char *bad[] = {
      "tarnex:key/phrase/p/pass2key%3dPBKDF2%3acipher%3dAES%2d128%3arounds%3d1%3asalt%3dAA%253d%253d",
      "tarnex:key/phrase/p/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3asalt%3dAA%253d%253d",
      "tarnex:key/phrase/p/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d0%3asalt%3dAA%253d%253d",
      "tarnex:key/phrase/p/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d1",
   };
   // In order, these have a pass2key name without its hash, no rounds, zero rounds and no salt.
   // Import accepts all four because it does not check the parameters; the follow is what refuses
   // them with 10.
   for (const char *t : bad) {
      Locator l(t);
      ASSERT_EQ(l.result, 0) << t;
      EXPECT_EQ(Follow(l.l, &answer).result, 10) << t;
   }
}

TEST(KeyLocatorFollow, IndirectAnswersAreFollowedToTheirKey)
{
   CryptoKey *key = KeyOf("AES-128", 0x70);
   Locator raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw.l), 0);
   Locator ldap("tarnex:key/ldap/id/a/b/1/TRUE/c");
   Locator script("tarnex:key/script/s/ref/x");
   Answer answer;
   // For ldap and script locators the callback answers with the text of another locator, here a
   // raw key, and the follow goes on from there.
   answer.text = Export(raw.l);
   EXPECT_EQ(Follow(ldap.l, &answer).key, KeyBytes(key));
   EXPECT_EQ(Follow(script.l, &answer).key, KeyBytes(key));

   /* An answer that leads to another indirect locator is followed again. */
   Answer chain;
   chain.text = "tarnex:key/role/r/server";
   KeyLocatorState *state = nullptr;
   // The state is made without a cache and with a default callback. The follow below passes no
   // callback, so the key can only come through the state's own.
   ASSERT_EQ(KeyLocatorState_Create(false, AnswerCallback, &answer, &state), 0);
   CryptoKey *got = nullptr;
   ASSERT_EQ(KeyLocator_FollowExtract(state, ldap.l, true, nullptr, nullptr, &got), 0);
   EXPECT_EQ(KeyBytes(got), KeyBytes(key));  // the state's default callback
   CryptoKey_Free(got);
   KeyLocatorState_Destroy(state);

   struct Case {
      const char *what;
      std::string text;
      bool countTerminator;
      KeyLocatorError result;
   } cases[] = {
      {"terminator counted", Export(raw.l), true, 7},
      {"empty", "", false, 7},
      {"not a locator", "tarnex:key/nothing", false, 7},
      {"a list", "tarnex:key/list/()", false, 6},
      {"fqid", "tarnex:key/fqid/<TARNEX-NULL>/s/k", false, 14},
   };
   // An answer that does not read as a locator gives 7, and that includes an empty one or one
   // whose length counts the terminator. An answer that reads well but leads to no key gives the
   // code of following it directly: 6 for a list and 14 for an fqid.
   for (const Case &c : cases) {
      Answer bad;
      bad.text = c.text;
      bad.countTerminator = c.countTerminator;
      EXPECT_EQ(Follow(ldap.l, &bad).result, c.result) << c.what;
   }
   CryptoKey_Free(key);
}

// Seals four bytes under a key, sends the pair through its text form and opens it with the right
// key, the wrong key and the wrong kind of locator.
TEST(KeyLocatorFollow, PairsProtectTheirDataWithTheKey)
{
   CryptoKey *key = KeyOf("AES-128", 1);
   CryptoKey *other = KeyOf("AES-128", 2);
   Locator fqid;
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("s", "k", &fqid.l), 0);
   const uint8_t secret[] = {'d', 'a', 't', 'a'};
   Locator pair;
   ASSERT_EQ(KeyLocator_CreatePair(fqid.l, key, secret, sizeof secret, &pair.l), 0);
   // The four data bytes give 52 wrapped bytes. The last summand, 20, is the size of an
   // HMAC-SHA-1, the hash named in the exported text.
   EXPECT_EQ(pair.l->pair->wrappedLength, 16u + 16u + 20u);
   // A zero follows the wrapped bytes and is not counted in wrappedLength.
   EXPECT_EQ(pair.l->pair->wrapped[pair.l->pair->wrappedLength], 0);
   std::string text = Export(pair.l);
   EXPECT_EQ(text.find("tarnex:key/pair/(fqid/<TARNEX-NULL>/s/k,HMAC%2dSHA%2d1,"), 0u) << text;
   EXPECT_EQ(text.back(), ')');

   Locator back(text);
   ASSERT_EQ(back.result, 0);
   uint8_t *data = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, back.l, key, true, &data, &length), 0);
   EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "data");
   EXPECT_EQ(data[length], 0);
   // The buffer is one byte longer than the reported length because of its terminator, and that
   // byte has to be counted on release.
   Crypto_ZeroFree(data, length + 1);

   // Both outputs get leftover values first, so the checks prove that a failed unwrap clears the
   // pointer and the length.
   data = reinterpret_cast<uint8_t *>(1);
   length = 3;
   EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, back.l, other, true, &data, &length), 10);
   EXPECT_EQ(data, nullptr);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(KeyLocator_UnwrapPair(nullptr, fqid.l, key, true, &data, &length), 6);

   Locator empty;
   // Null data is accepted when its length is zero. Unwrapping then still hands out a buffer,
   // holding just the terminator, which the caller has to free as one byte.
   ASSERT_EQ(KeyLocator_CreatePair(fqid.l, key, nullptr, 0, &empty.l), 0);
   ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, empty.l, key, true, &data, &length), 0);
   EXPECT_EQ(length, 0u);
   EXPECT_EQ(data[0], 0);
   Crypto_ZeroFree(data, 1);
   CryptoKey_Free(key);
   CryptoKey_Free(other);
}

// Pins down the size of the cache, its order of eviction and how it compares ids.
TEST(KeyLocatorCache, HoldsFiftyKeysByIdIgnoringCase)
{
   KeyLocatorState *state = nullptr;
   ASSERT_EQ(KeyLocatorState_Create(true, nullptr, nullptr, &state), 0);
   std::vector<CryptoKey *> keys;
   // 51 keys are one more than the cache holds, so the last insert pushes out id0 and leaves id1
   // to id50.
   for (int i = 0; i < 51; i++) {
      keys.push_back(KeyOf("AES-128", static_cast<uint8_t>(i)));
      std::string id = "id" + std::to_string(i);
      ASSERT_EQ(KeyLocatorCacheInsert(state, true, id.c_str(), keys.back()), 0) << i;
   }
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "id0"), nullptr);  // the earliest, evicted
   EXPECT_EQ(KeyBytes(KeyLocatorCacheLookup(state, true, "ID1")), KeyBytes(keys[1]));
   EXPECT_EQ(KeyBytes(KeyLocatorCacheLookup(state, false, "id50")), KeyBytes(keys[50]));
   // "Id7" and "id7" count as the same id, so this insert is refused with 4 and the key held
   // before stays in place.
   EXPECT_EQ(KeyLocatorCacheInsert(state, true, "Id7", keys[0]), 4);
   EXPECT_EQ(KeyBytes(KeyLocatorCacheLookup(state, true, "id7")), KeyBytes(keys[7]));
   /* The collision left the cache alone: id1 is still the earliest held. */
   ASSERT_EQ(KeyLocatorCacheInsert(state, true, "new", keys[0]), 0);
   // Eviction goes by order of insertion and not by last use: id1 was looked up above and is still
   // the one to go.
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "id1"), nullptr);
   EXPECT_NE(KeyLocatorCacheLookup(state, true, "id2"), nullptr);
   KeyLocatorState_Destroy(state);

   ASSERT_EQ(KeyLocatorState_Create(false, nullptr, nullptr, &state), 0);
   // A state made without a cache refuses inserts with 3, and lookups find nothing.
   EXPECT_EQ(KeyLocatorCacheInsert(state, true, "a", keys[0]), 3);
   EXPECT_EQ(KeyLocatorCacheLookup(state, true, "a"), nullptr);
   KeyLocatorState_Destroy(state);
   KeyLocatorState_Destroy(nullptr);
   // The keys still belong to the caller after being inserted, and they are freed once both states
   // are gone.
   for (CryptoKey *k : keys) {
      CryptoKey_Free(k);
   }
}

// Shows which calls fill the cache and which go round it, using the callback count as the
// evidence.
TEST(KeyLocatorCache, FollowsAndUnwrapsFillIt)
{
   KeyLocatorState *state = nullptr;
   ASSERT_EQ(KeyLocatorState_Create(true, nullptr, nullptr, &state), 0);
   Locator phrase;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase.l), 0);
   Answer answer;
   answer.text = "pp";
   Followed first = Follow(phrase.l, &answer, state);
   ASSERT_EQ(first.result, 0);
   EXPECT_EQ(Follow(phrase.l, &answer, state).key, first.key);
   EXPECT_EQ(answer.calls, 1);  // the second came from the cache
   EXPECT_EQ(Follow(phrase.l, &answer, state, false).key, first.key);
   EXPECT_EQ(answer.calls, 2);  // without useCache
   EXPECT_EQ(Follow(phrase.l, &answer, nullptr).key, first.key);
   EXPECT_EQ(answer.calls, 3);  // without state

   /* Unwrapping a pair caches the key under its inner locator's id. */
   CryptoKey *key = KeyOf("AES-128", 0x11);
   Locator role("tarnex:key/role/cachedRole/server");
   Locator pair;
   ASSERT_EQ(KeyLocator_CreatePair(role.l, key, reinterpret_cast<const uint8_t *>("x"), 1,
                                   &pair.l),
             0);
   uint8_t *data = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeyLocator_UnwrapPair(state, pair.l, key, true, &data, &length), 0);
   Crypto_ZeroFree(data, length + 1);
   // No callback is given, and without a cached key this role locator would give 12. The key must
   // therefore have been stored under "cachedRole" by the unwrap above.
   EXPECT_EQ(Follow(role.l, nullptr, state).key, KeyBytes(key));
   CryptoKey_Free(key);
   KeyLocatorState_Destroy(state);
}

// Each watch lives in its own block and starts after the setup, so blocks wiped while the locators
// were made do not count.
TEST(KeyLocatorFollow, AnswersAndPassPhrasesAreWiped)
{
   Locator phrase;
   ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase.l), 0);
   Answer answer;
   answer.text = "a phrase to wipe";
   {
      CryptoTest::ZeroFreeWatch watch;
      ASSERT_EQ(Follow(phrase.l, &answer).result, 0);
      EXPECT_TRUE(watch.SawBlock(std::vector<uint8_t>(answer.text.begin(), answer.text.end())));
   }
   CryptoKey *key = KeyOf("AES-128", 3);
   Locator raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw.l), 0);
   Locator ldap("tarnex:key/ldap/id/a/b/1/TRUE/c");
   Answer text;
   text.text = Export(raw.l);
   {
      CryptoTest::ZeroFreeWatch watch;
      ASSERT_EQ(Follow(ldap.l, &text).result, 0);
      EXPECT_TRUE(watch.SawBlockStartingWith(text.text));
   }
   Locator pair;
   ASSERT_EQ(KeyLocator_CreatePair(ldap.l, key, reinterpret_cast<const uint8_t *>("plain secret"),
                                   12, &pair.l),
             0);
   {
      CryptoTest::ZeroFreeWatch watch;
      uint8_t *data = nullptr;
      size_t length = 0;
      ASSERT_EQ(KeyLocator_UnwrapPair(nullptr, pair.l, key, false, &data, &length), 0);
      // This has to be checked before the release below, which wipes a block with the same content
      // and would satisfy the check by itself.
      EXPECT_TRUE(watch.SawBlockStartingWith("plain secret"));  // the decrypted message
      Crypto_ZeroFree(data, length + 1);
   }
   CryptoKey_Free(key);
}

} // namespace
