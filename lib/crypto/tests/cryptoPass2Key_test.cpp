/*
 * Checks password-based key derivation, the wrapped data text built on it, and the export and
 * import of keys as text. Small helpers carry the work: Wrap and Export produce text, Edited
 * alters one value in it, and Unwrap and Import read it back and check what the outputs hold after
 * a refusal. The tests compare exact numeric results, so a changed error value or a changed order
 * of checks shows up here. Several tests also capture log lines, or watch the blocks passed to
 * release, to see messages and released secrets that the results alone would not show.
 */
#include "crypto/cryptoPass2Key.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoDict.h"
#include "crypto/tests/support/cryptoTestBytes.h"
#include "crypto/tests/support/cryptoTestCommon.h"
#include "crypto/tests/support/zeroFreeWatch.h"
#include "pendrix/captureSink.h"
#include "tools/testsupport/bytesText.h"

namespace {

using CryptoTest::Cipher;
using CryptoTest::Sequence;
using CryptoTest::TakeText;
using CryptoTest::ZeroFreeWatch;
using GzaTest::ToHex;

// A failed lookup is only recorded as a test failure and null is returned, so callers that
// dereference the row must pass a name that exists.
const CryptoPass2Key *
Row(const char *name)
{
   const CryptoPass2Key *row = nullptr;
   EXPECT_EQ(CryptoPass2Key_FromName(name, &row), 0) << name;
   return row;
}

std::string
KeyHex(const CryptoKey *key)
{
   // The key keeps ownership of these bytes: nothing here releases them, so the hex text has to be
   // made before the key is freed.
   const uint8_t *bytes;
   size_t length;
   CryptoKey_GetKeyData(key, &bytes, &length);
   return ToHex(bytes, length);
}

std::string
Wrap(const std::string &passPhrase, const std::string &data)
{
   // Data goes in by pointer and size, so it may be empty or hold zero bytes.
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(Crypto_PasswordWrapData(passPhrase.data(), passPhrase.size(),
                                     reinterpret_cast<const uint8_t *>(data.data()), data.size(),
                                     &text, &length),
             0);
   return TakeText(text, length);
}

/* The unwrap result; data gets the unwrapped bytes. */
CryptoError
Unwrap(const std::string &passPhrase, const std::string &text, std::string *data = nullptr)
{
   uint8_t *out = nullptr;
   // Starts nonzero so that the check for 0 after a failure proves the call wrote the length
   // rather than left it alone.
   size_t length = 7;
   CryptoError err = Crypto_PasswordUnwrapData(passPhrase.data(), passPhrase.size(), text.data(),
                                               text.size(), &out, &length);
   if (err != 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
   }
   // After a failure the caller's string becomes empty, which lets a test tell "no bytes were
   // handed out" from "not touched" by filling the string first.
   if (data != nullptr) {
      *data = out != nullptr ? std::string(reinterpret_cast<char *>(out), length) : "";
   }
   // Runs on both paths; after a failure it gets the null pointer and zero length that were just
   // checked.
   Crypto_ZeroFree(out, length);
   return err;
}

/* text with key's value replaced (or removed when value is null). */
std::string
Edited(const std::string &text, const char *key, const char *value)
{
   CryptoDict *dict = nullptr;
   EXPECT_EQ(CryptoDict_FromString(text.data(), text.size(), &dict), 0);
   CryptoDict *out = nullptr;
   EXPECT_EQ(CryptoDict_Create(&out), 0);
   // Pairs are copied in list order, so the new text differs from the old one at the named key
   // alone. A key that is not in the text is not added: a value is set only where the loop meets
   // that key.
   for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
      if (strcmp(p->key, key) != 0) {
         CryptoDict_Set(out, p->key, p->value);
      } else if (value != nullptr) {
         CryptoDict_Set(out, p->key, value);
      }
   }
   char *t = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoDict_ToString(out, false, &t, &length), 0);
   CryptoDict_Free(dict);
   CryptoDict_Free(out);
   return TakeText(t, length);
}

TEST(CryptoPass2Key, RowsByExactName)
{
   EXPECT_STREQ(Row("PBKDF2-HMAC-SHA-1")->name, "PBKDF2-HMAC-SHA-1");
   EXPECT_STREQ(Row("PBKDF2-HMAC-SHA-256")->name, "PBKDF2-HMAC-SHA-256");
   // Near misses of a real name: other case, a trailing space, a bare prefix and no name. Each
   // must fail, so the lookup neither folds case, trims nor matches prefixes.
   for (const char *name : {"pbkdf2-hmac-sha-1", "PBKDF2-HMAC-SHA-1 ", "PBKDF2", ""}) {
      // Reset to a valid row on each pass; otherwise the null check below could pass on what the
      // previous lookup left behind.
      const CryptoPass2Key *row = Row("PBKDF2-HMAC-SHA-1");
      EXPECT_EQ(CryptoPass2Key_FromName(name, &row), 2) << name;
      EXPECT_EQ(row, nullptr);
   }
}

/* RFC 6070: "password", "salt", 2 and 4096 iterations; the key is the start of the output. */
TEST(CryptoPass2Key, DerivesKeysOfTheCipherSize)
{
   // The expected key may be shorter than the derived one. AES-128 needs 16 bytes, which the 32
   // hex digits cover in full; AES-192 needs 24, but the published output has 20, so the
   // comparison stops after 40 hex digits.
   struct Case {
      const char *cipher;
      int rounds;
      const char *key;
   } cases[] = {
      {"AES-128", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0"},
      {"AES-192", 4096, "4b007901b765489abead49d926f721d065a429c1"},
   };
   for (const Case &c : cases) {
      uint8_t saltBytes[] = {'s', 'a', 'l', 't'};
      uint8_t *salt = saltBytes;
      size_t saltLength = 4;
      CryptoKey *key = nullptr;
      ASSERT_EQ(CryptoPass2Key_Compute(Row("PBKDF2-HMAC-SHA-1"), Cipher(c.cipher), c.rounds,
                                       "password", 8, &salt, &saltLength, &key),
                0);
      // A salt from the caller is used where it lies: the pointer still names the stack array,
      // which must never be replaced or released by the call.
      EXPECT_EQ(salt, saltBytes);
      EXPECT_EQ(KeyHex(key).substr(0, strlen(c.key)), c.key) << c.cipher;
      EXPECT_EQ(CryptoKey_GetCipher(key), Cipher(c.cipher));
      CryptoKey_Free(key);
   }

   /* Without a salt one of 8 random bytes is drawn and handed back. */
   uint8_t *salt = nullptr;
   size_t saltLength = 0;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoPass2Key_Compute(Row("PBKDF2-HMAC-SHA-256"), Cipher("AES-256"), 1, "p", 1,
                                    &salt, &saltLength, &key),
             0);
   ASSERT_NE(salt, nullptr);
   EXPECT_EQ(saltLength, 8u);
   // The second call gets the drawn salt as if the caller had supplied it. Equal keys then prove
   // that the salt handed back is the one the first key was derived with.
   uint8_t *again = salt;
   CryptoKey *same = nullptr;
   ASSERT_EQ(CryptoPass2Key_Compute(Row("PBKDF2-HMAC-SHA-256"), Cipher("AES-256"), 1, "p", 1,
                                    &again, &saltLength, &same),
             0);
   EXPECT_EQ(KeyHex(key), KeyHex(same));
   CryptoKey_Free(key);
   CryptoKey_Free(same);
   // Both pointers name one block, so it is released once, through the first.
   Crypto_ZeroFree(salt, saltLength);
}

TEST(CryptoPass2Key, RefusesRoundsBelowOne)
{
   Pendrix::Service::ScopedLogCapture capture;
   ZeroFreeWatch watch;
   for (int rounds : {0, -5}) {
      uint8_t *salt = nullptr;
      // A length of 3 beside a null salt is deliberately stale: the refusal has to reset it to 0,
      // not just leave it as it came.
      size_t saltLength = 3;
      CryptoKey *key = nullptr;
      EXPECT_EQ(CryptoPass2Key_Compute(Row("PBKDF2-HMAC-SHA-1"), Cipher("AES-128"), rounds, "p",
                                       1, &salt, &saltLength, &key),
                1);
      EXPECT_EQ(salt, nullptr);
      EXPECT_EQ(saltLength, 0u);
      EXPECT_EQ(key, nullptr);
   }
   // With no salt given, one is drawn even for a refused call. It must not reach the caller, so it
   // has to show up among the released blocks.
   EXPECT_TRUE(watch.SawBlockOfSize(8));  // the drawn salt
   // With a salt from the caller the refusal leaves pointer and length as they were, unlike the
   // drawn case above, where both end up cleared.
   uint8_t given[] = {1, 2};
   uint8_t *salt = given;
   size_t saltLength = 2;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoPass2Key_Compute(Row("PBKDF2-HMAC-SHA-1"), Cipher("AES-128"), 0, "p", 1,
                                    &salt, &saltLength, &key),
             1);
   EXPECT_EQ(salt, given);
   EXPECT_EQ(saltLength, 2u);
   // Three lines, one for each refused call: 0 and -5 from the loop, then 0 again with the
   // caller's salt.
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "CryptoPass2Key_Compute: at least one round required (0 requested)",
                "CryptoPass2Key_Compute: at least one round required (-5 requested)",
                "CryptoPass2Key_Compute: at least one round required (0 requested)"}));
}

TEST(CryptoWrappedData, WrapsWithTheDefaultsAndUnwraps)
{
   // The sizes sit around the 16-byte block edge, where padding changes: nothing, one byte, one
   // short of a block, exactly one block, and several blocks with a remainder.
   for (size_t n : {0, 1, 15, 16, 100}) {
      std::string data(n, 'd');
      std::string text = Wrap("secret", data);
      CryptoDict *dict = nullptr;
      ASSERT_EQ(CryptoDict_FromString(text.data(), text.size(), &dict), 0);
      std::vector<std::string> keys;
      for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
         keys.push_back(p->key);
      }
      // The order of the keys is part of the format here, so they are compared as a list and not
      // looked up one by one.
      EXPECT_EQ(keys, (std::vector<std::string>{"type", "pass2key", "cipher", "rounds", "salt",
                                                "mac", "data"}));
      EXPECT_STREQ(CryptoDict_Get(dict, "type"), "wrappedData");
      EXPECT_STREQ(CryptoDict_Get(dict, "pass2key"), "PBKDF2-HMAC-SHA-1");
      EXPECT_STREQ(CryptoDict_Get(dict, "cipher"), "AES-128");
      EXPECT_STREQ(CryptoDict_Get(dict, "rounds"), "1000");
      EXPECT_STREQ(CryptoDict_Get(dict, "mac"), "HMAC-SHA-1");
      uint8_t *message = nullptr;
      size_t messageLength = 0;
      ASSERT_EQ(CryptoDict_GetBase64(dict, "data", &message, &messageLength), 0);
      // The message is a 16-byte IV, the padded ciphertext and a 20-byte HMAC-SHA-1. Padding adds
      // at least one byte, so a full block grows by another: n = 15 gives 16 + 16 + 20 = 52, n =
      // 16 gives 16 + 32 + 20 = 68, and n = 100 gives 16 + 112 + 20 = 148.
      EXPECT_EQ(messageLength, 16 + (n / 16 + 1) * 16 + 20) << n;
      Crypto_ZeroFree(message, messageLength);
      CryptoDict_Free(dict);
      size_t salt = text.find(":salt=");
      ASSERT_NE(salt, std::string::npos);
      // Eight salt bytes make 12 base64 characters, the last of them '='. Skipping the 6
      // characters of ":salt=" and 11 of base64 lands on that '=', which must be written as %3d
      // because a bare '=' separates key from value; the ':' then ends the pair.
      EXPECT_EQ(text.substr(salt + 6 + 11, 4), "%3d:") << text;

      std::string back;
      EXPECT_EQ(Unwrap("secret", text, &back), 0);
      EXPECT_EQ(back, data);
   }
   EXPECT_NE(Wrap("secret", "x"), Wrap("secret", "x"));  // fresh salt and IV
}

TEST(CryptoWrappedData, OtherChoicesAreNamedInTheText)
{
   char *text = nullptr;
   size_t length = 0;
   const uint8_t data[] = {'a', 'b', 'c'};
   ASSERT_EQ(Crypto_PasswordWrapDataEx(Cipher("AES-256"), "PBKDF2-HMAC-SHA-256", "HMAC-SHA-256",
                                       "pp", 2, data, 3, 7, &text, &length),
             0);
   std::string s = TakeText(text, length);
   // A position of 0 ties the match to the start of the text, so this also fixes the order of the
   // first four values.
   EXPECT_EQ(s.find("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-256:cipher=AES-256:rounds=7:"), 0u);
   EXPECT_NE(s.find(":mac=HMAC-SHA-256:data="), std::string::npos);
   std::string back;
   EXPECT_EQ(Unwrap("pp", s, &back), 0);
   EXPECT_EQ(back, "abc");

   for (const char *p2k : {"PBKDF2-HMAC-SHA-512", "pbkdf2-hmac-sha-1"}) {
      // A bogus non-null pointer and a nonzero length make it visible that a refusal clears both
      // outputs. The pointer is never read or released.
      text = reinterpret_cast<char *>(1);
      length = 5;
      EXPECT_EQ(Crypto_PasswordWrapDataEx(Cipher("AES-128"), p2k, "HMAC-SHA-1", "pp", 2, data, 3,
                                          7, &text, &length),
                2);
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(length, 0u);
   }
   // An unknown MAC name gives 2, the same as an unknown derivation name, while known names with
   // zero rounds give 1.
   EXPECT_EQ(Crypto_PasswordWrapDataEx(Cipher("AES-128"), "PBKDF2-HMAC-SHA-1", "HMAC-MD5", "pp",
                                       2, data, 3, 7, &text, &length),
             2);
   EXPECT_EQ(Crypto_PasswordWrapDataEx(Cipher("AES-128"), "PBKDF2-HMAC-SHA-1", "HMAC-SHA-1", "pp",
                                       2, data, 3, 0, &text, &length),
             1);
}

TEST(CryptoWrappedData, UnwrapRefusesInTheOrderOfItsValues)
{
   Pendrix::Service::ScopedLogCapture capture;
   std::string text = Wrap("secret", "payload");
   // The results follow a pattern. A missing or unknown algorithm name gives 2, a missing rounds,
   // salt or data gives 10, and a value that cannot be parsed or is out of range gives 1. Values
   // that are well formed but differ from those used for wrapping give 7. 2147483648 is one more
   // than a 32-bit int can hold, and 4294967295 would turn into -1 if it were cut down to one.
   // Removing the type changes nothing for unwrapping.
   struct Case {
      const char *key;
      const char *value;  // null removes the key
      CryptoError result;
   } cases[] = {
      {"pass2key", nullptr, 2},      {"pass2key", "PBKDF2", 2},     {"cipher", "AES-512", 2},
      {"cipher", nullptr, 2},        {"rounds", nullptr, 10},       {"rounds", "1e3", 1},
      {"rounds", "0", 1},            {"rounds", "2147483648", 1},   {"rounds", "4294967295", 1},
      {"salt", nullptr, 10},         {"salt", "!!", 1},             {"mac", "HMAC-MD5", 2},
      {"mac", nullptr, 2},           {"data", nullptr, 10},         {"data", "!!", 1},
      {"salt", "AAAAAAAAAAA=", 7},   {"rounds", "999", 7},          {"mac", "HMAC-SHA-1-128", 7},
      {"type", nullptr, 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unwrap("secret", Edited(text, c.key, c.value)), c.result)
         << c.key << " " << (c.value ? c.value : "(removed)");
   }
   /* The first failing value decides. */
   std::string both = Edited(Edited(text, "data", nullptr), "cipher", "AES-512");
   // Checking data first would give 10 for its absence; 2 shows that the cipher is looked at
   // before it.
   EXPECT_EQ(Unwrap("secret", both), 2);

   // Drops the lines logged by the table cases, so the line checked below comes from the two wrong
   // pass phrases.
   capture->Clear();
   EXPECT_EQ(Unwrap("secreT", text), 7);
   // An empty pass phrase gets no result of its own; it fails as any other wrong one does.
   EXPECT_EQ(Unwrap("", text), 7);
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_FALSE(lines.empty());
   EXPECT_EQ(lines.back(), "Crypto_PasswordUnwrapData: decryption failed");
}

TEST(CryptoWrappedData, EveryChangedMessageByteGivesBadPassword)
{
   // Twenty bytes pad to 32, so the message has 16 + 32 + 20 = 68 bytes and the loop makes 68
   // variants, covering IV, ciphertext and MAC alike.
   std::string text = Wrap("secret", "twenty bytes of data");
   CryptoDict *dict = nullptr;
   ASSERT_EQ(CryptoDict_FromString(text.data(), text.size(), &dict), 0);
   uint8_t *message = nullptr;
   size_t n = 0;
   ASSERT_EQ(CryptoDict_GetBase64(dict, "data", &message, &n), 0);
   for (size_t at = 0; at < n; at++) {
      // Flips one bit, stores the result as base64 text, then flips the bit back. Each variant
      // therefore differs from the original in exactly one byte; without the second flip the
      // changes would pile up.
      message[at] ^= 0x20;
      ASSERT_EQ(CryptoDict_SetBase64(dict, "data", message, n), 0);
      message[at] ^= 0x20;
      char *bad = nullptr;
      size_t badLength = 0;
      ASSERT_EQ(CryptoDict_ToString(dict, false, &bad, &badLength), 0);
      std::string data = "unchanged";
      EXPECT_EQ(Unwrap("secret", std::string(bad, badLength), &data), 7) << at;
      // The helper empties the string when no output came back, so this shows that no part of the
      // refused plaintext is handed out.
      EXPECT_EQ(data, "");
      // The length leaves out the terminating zero, hence the extra byte when the block is
      // released.
      Crypto_ZeroFree(bad, badLength + 1);
   }
   Crypto_ZeroFree(message, n);
   CryptoDict_Free(dict);
}

/* Key bytes 00..1f as an AES-256 key. */
struct Aes256Key {
   // Owns one reference and drops it in the destructor. Don't copy an instance: both copies would
   // release the same key.
   Aes256Key()
   {
      std::vector<uint8_t> bytes = Sequence(32);
      EXPECT_EQ(CryptoKey_Create(Cipher("AES-256"), bytes.data(), 32, &key), 0);
   }
   ~Aes256Key() { CryptoKey_Free(key); }
   CryptoKey *key = nullptr;
};

std::string
Export(const CryptoKey *key, const char *passPhrase)
{
   // A null pass phrase gives the readable key text; with a pass phrase that same text becomes the
   // data of a wrapped one.
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_ExportToText(key, passPhrase, &text, &length), 0);
   return TakeText(text, length);
}

CryptoError
Import(const std::string &text, const char *passPhrase, std::string *keyHex = nullptr,
       const CryptoCipher **cipher = nullptr)
{
   // Starts as a bogus non-null pointer, so the null check after a failure proves that the import
   // cleared it.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   CryptoError err = CryptoKey_Import(text.data(), text.size(), passPhrase, &key);
   if (err != 0) {
      EXPECT_EQ(key, nullptr);
      // Leaves before the optional outputs are filled, so after a failure they still hold whatever
      // the caller put in them.
      return err;
   }
   if (keyHex != nullptr) {
      *keyHex = KeyHex(key);
   }
   if (cipher != nullptr) {
      *cipher = CryptoKey_GetCipher(key);
   }
   CryptoKey_Free(key);
   return err;
}

TEST(CryptoKeyText, PlainExportAndImport)
{
   Aes256Key k;
   std::string text = Export(k.key, nullptr);
   // 32 bytes become 44 base64 characters ending in a single '=', which is escaped as %3d.
   EXPECT_EQ(text, "type=key:cipher=AES-256:key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8%3d");
   std::string hex;
   const CryptoCipher *cipher = nullptr;
   ASSERT_EQ(Import(text, nullptr, &hex, &cipher), 0);
   EXPECT_EQ(hex, KeyHex(k.key));
   EXPECT_EQ(cipher, Cipher("AES-256"));
   ASSERT_EQ(Import(text, "ignored", &hex), 0);  // a plain text needs no pass phrase

   std::vector<uint8_t> xtsBytes = Sequence(64, 0x80);
   CryptoKey *xts = nullptr;
   // XTS-AES-256 takes two 32-byte AES keys, so a 64-byte key must survive the round trip and come
   // back with its own cipher.
   ASSERT_EQ(CryptoKey_Create(Cipher("XTS-AES-256"), xtsBytes.data(), 64, &xts), 0);
   ASSERT_EQ(Import(Export(xts, nullptr), nullptr, &hex, &cipher), 0);
   EXPECT_EQ(hex, ToHex(xtsBytes.data(), 64));
   EXPECT_EQ(cipher, Cipher("XTS-AES-256"));
   CryptoKey_Free(xts);
}

TEST(CryptoKeyText, WrappedExportAndImport)
{
   Pendrix::Service::ScopedLogCapture capture;
   Aes256Key k;
   std::string text = Export(k.key, "open sesame");
   EXPECT_EQ(text.find("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"),
             0u);
   std::string inner;
   ASSERT_EQ(Unwrap("open sesame", text, &inner), 0);
   // The wrapped payload is exactly the plain export, so both forms share one key format and
   // import can read the inner text the same way.
   EXPECT_EQ(inner, Export(k.key, nullptr));
   std::string hex;
   ASSERT_EQ(Import(text, "open sesame", &hex), 0);
   EXPECT_EQ(hex, KeyHex(k.key));

   capture->Clear();
   // A wrapped text without a pass phrase gives 6, kept apart from the 7 for a wrong one, so a
   // caller can tell "ask for it" from "ask again".
   EXPECT_EQ(Import(text, nullptr), 6);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
                                     "ImportEncryptedKey: cannot import encrypted key without "
                                     "password"});
   EXPECT_EQ(Import(text, "open sesamE"), 7);
   /* One level of wrapping only. */
   EXPECT_EQ(Import(Wrap("pp", text), "pp"), 6);
   // The pass phrase is right and unwrapping works, but the inner text has a type that import does
   // not know, so the result is 2 and not 7.
   EXPECT_EQ(Import(Wrap("pp", "type=other"), "pp"), 2);
}

TEST(CryptoKeyText, ImportRefusals)
{
   // A wrong, missing or differently cased type gives 2, as does an unknown or missing cipher. A
   // missing key value gives 10, and one that does not decode or has the wrong length for its
   // cipher gives 1.
   struct Case {
      const char *text;
      CryptoError result;
   } cases[] = {
      {"type=key:cipher=AES-512:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", 2},
      {"type=key:cipher=AES-128:key=!!", 1},
      {"type=key:cipher=AES-128", 10},
      {"type=Key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", 2},
      {"cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", 2},
      {"type=key:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", 2},
      {"type=key:cipher=AES-256:key=AAECAwQFBgcICQoLDA0ODw%3d%3d", 1},  // 16 bytes for AES-256
      {"", 2},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Import(c.text, nullptr), c.result) << c.text;
   }
   std::string hex;
   // The pairs stand one to a line and in reverse order, so import depends neither on the ':'
   // separator nor on the type coming first.
   ASSERT_EQ(Import("key=AAECAwQFBgcICQoLDA0ODw%3d%3d\ncipher=AES-128\ntype=key\n", nullptr, &hex),
             0);
   EXPECT_EQ(hex, "000102030405060708090a0b0c0d0e0f");
}

TEST(CryptoKeyText, SecretsAreWipedBeforeRelease)
{
   Aes256Key k;
   std::vector<uint8_t> keyBytes = Sequence(32);
   // Made before any watch exists, so releases during this plain export cannot satisfy the checks
   // below.
   std::string plain = Export(k.key, nullptr);
   std::string text;
   {
      // Each step has a watch in its own scope, so a block released during export cannot stand in
      // for one that import should have released.
      ZeroFreeWatch watch;
      text = Export(k.key, "phrase");
      EXPECT_TRUE(watch.SawBlockStartingWith(plain));  // the plain text before wrapping
      EXPECT_TRUE(watch.SawBlockOfSize(8));             // the salt
      EXPECT_TRUE(watch.SawBlockOfSize(16));            // the derived AES-128 key
   }
   {
      ZeroFreeWatch watch;
      // The helper frees the imported key before it returns, so the key's own bytes are already
      // among the released blocks when they are looked for.
      ASSERT_EQ(Import(text, "phrase"), 0);
      EXPECT_TRUE(watch.SawBlockStartingWith(plain));  // the unwrapped inner text
      EXPECT_TRUE(watch.SawBlock(keyBytes));            // decoded key bytes and the key's own
      // The decoded form of the value, with a real '=' in place of %3d: this intermediate text
      // holds the whole key too and has to be wiped like the bytes.
      EXPECT_TRUE(watch.SawBlockStartingWith("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
   }
   {
      ZeroFreeWatch watch;
      ASSERT_EQ(Import(text, "wrong"), 7);
      EXPECT_TRUE(watch.SawBlockOfSize(16));  // the derived key, and the refused plaintext
   }
}

} // namespace
