/*
 * Checks the text form of key locators in both directions, along with the list operations and
 * error texts. Most tests read a text, look at the result and the resulting type or fields, and
 * write the locator out again. The reader is more lenient than the writer: it ignores case and
 * takes escaped or plain markers, while the writer has one fixed form. Raw keys are the exception
 * to plain text, since their export is encrypted under a pass phrase setting that all locators
 * share.
 */
#include "keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "keyLocator/tests/support/keyLocatorTestSupport.h"

namespace {

using KeyLocatorTest::Export;
using KeyLocatorTest::KeyBytes;
using KeyLocatorTest::Locator;

// The escapes %3c, %2d and %3e stand for "<", "-" and ">", so this is the empty string marker in
// escaped form. The writer escapes it for null locators, whereas the same marker in an fqid is
// written plainly.
const char nullText[] = "tarnex:key/null/%3cTARNEX%2dEMPTYSTRING%3e";

TEST(KeyLocatorText, TextsOfNullListAndFqid)
{
   Locator null;
   ASSERT_EQ(KeyLocator_CreateNull(&null.l), 0);
   EXPECT_EQ(Export(null.l), nullText);

   Locator list;
   ASSERT_EQ(KeyLocator_CreateList(&list.l), 0);
   EXPECT_EQ(Export(list.l), "tarnex:key/list/()");
   KeyLocator *fqid = nullptr;
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("s-1", "k7", &fqid), 0);
   // The list owns the fqid once the append succeeds, so the test does not free it separately.
   ASSERT_TRUE(KeyLocator_ListAppend(list.l, fqid));
   EXPECT_EQ(Export(list.l), "tarnex:key/list/(fqid/<TARNEX-NULL>/s%2d1/k7)");

   Locator empty;
   // An empty server id is allowed and has a marker of its own, which keeps it apart from a null
   // one. The checks after reading confirm this: the id comes back null, the server id as "".
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("", "key 1", &empty.l), 0);
   std::string text = Export(empty.l);
   EXPECT_EQ(text, "tarnex:key/fqid/<TARNEX-NULL>/<TARNEX-EMPTYSTRING>/key%201");
   Locator back(text);
   ASSERT_EQ(back.result, 0);
   EXPECT_EQ(back.l->type, static_cast<KeyLocatorType>(KEYLOCATOR_TYPE_FQID));
   EXPECT_EQ(back.l->indirect->id, nullptr);
   ASSERT_NE(back.l->indirect->fqid.keyServerId, nullptr);
   EXPECT_STREQ(back.l->indirect->fqid.keyServerId, "");
   EXPECT_STREQ(back.l->indirect->fqid.keyId, "key 1");

   KeyLocator *bad = reinterpret_cast<KeyLocator *>(1);
   EXPECT_EQ(KeyLocator_CreateLinkToFQID(nullptr, "k", &bad), 13);
   EXPECT_EQ(bad, nullptr);
   EXPECT_EQ(KeyLocator_CreateLinkToFQID("s", nullptr, &bad), 13);
   // These bytes are not valid UTF-8: 0xc3 opens a two-byte sequence and 0x28 cannot continue it.
   // The result is the same 13 as for a null name.
   EXPECT_EQ(KeyLocator_CreateLinkToFQID("s", "\xc3\x28", &bad), 13);
}

// Runs a table of accepted and refused texts, then looks into the fields of a list and an ldap
// locator.
TEST(KeyLocatorText, Grammar)
{
   // A null locator without the "tarnex:key/" prefix, because locators nested in lists and pairs
   // are written without it.
   const std::string n = "null/%3cTARNEX%2dEMPTYSTRING%3e";
   struct Case {
      std::string text;
      // Malformed text gives 7. Text that is well formed but has an unusable raw key or an
      // unsupported hash such as HMAC-MD5 gives 10.
      KeyLocatorError result;
      // Zero in the failing rows is a filler; the type is compared only when the text is accepted.
      KeyLocatorType type;
   } cases[] = {
      {"tarnex:key/null/", 7, 0},
      {"tarnex:key/null/<TARNEX-EMPTYSTRING>", 0, KEYLOCATOR_TYPE_NULL},
      {nullText, 0, KEYLOCATOR_TYPE_NULL},
      {"TARNEX:KEY/NULL/<tarnex-emptystring>", 0, KEYLOCATOR_TYPE_NULL},
      {"tarnex%3akey/null/%3Ctarnex%2DemptySTRING%3E", 0, KEYLOCATOR_TYPE_NULL},
      {"tarnex:key/null/<TARNEX-NULL>", 7, 0},
      {"tarnex:key/null/x", 7, 0},
      {"tarnex:kex/" + n, 7, 0},
      {"tarnex:key", 7, 0},
      {"", 7, 0},
      {"tarnex:key/key/x", 7, 0},
      {"tarnex:key/<TARNEX-NULL>/x", 7, 0},
      {"tarnex:key/LIST/()", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/list/()x", 7, 0},
      {"tarnex:key/list/()/x", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/" + n + "/anything", 0, KEYLOCATOR_TYPE_NULL},
      {"tarnex:key/list/(", 7, 0},
      {"tarnex:key/list/(()", 7, 0},
      {"tarnex:key/list/x", 7, 0},
      {"tarnex:key/list/", 7, 0},
      {"tarnex:key/list/(<TARNEX-NULL>)", 7, 0},
      {"tarnex:key/list/(<tarnex-emptystring>)", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/list/(" + n + "," + n + ")", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/list/(" + n + ",)", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/list/(" + n + ",x)", 7, 0},
      {"tarnex:key/list/(list/(" + n + "),list/())", 0, KEYLOCATOR_TYPE_LIST},
      {"tarnex:key/list/(list/()x)", 7, 0},
      {"tarnex:key/role/r1/server", 0, KEYLOCATOR_TYPE_ROLE},
      {"tarnex:key/role/r1/ADMINrecovery", 0, KEYLOCATOR_TYPE_ROLE},
      {"tarnex:key/role/r1/boss", 7, 0},
      {"tarnex:key/role/r1/<TARNEX-NULL>", 7, 0},
      {"tarnex:key/role/r1/serve%4", 7, 0},
      {"tarnex:key/role/r1/serve%zz", 7, 0},
      {"tarnex:key/role/r1/serve%7", 7, 0},
      {"tarnex:key/role/r1/serv%65r", 0, KEYLOCATOR_TYPE_ROLE},
      {"tarnex:key/role/<TARNEX-NULL>/server", 7, 0},
      {"tarnex:key/ldap/id/a/b/5/TRUE/last", 0, KEYLOCATOR_TYPE_LDAP},
      {"tarnex:key/ldap/id/<TARNEX-NULL>/<TARNEX-NULL>/5/false/last", 0, KEYLOCATOR_TYPE_LDAP},
      {"tarnex:key/ldap/id/a/b/5/yes/last", 7, 0},
      {"tarnex:key/ldap/id/a/b/5/TRUE/<TARNEX-NULL>", 7, 0},
      {"tarnex:key/ldap/id/a/b/5/TRUE", 7, 0},
      {"tarnex:key/script/s1/ref/content", 0, KEYLOCATOR_TYPE_SCRIPT},
      {"tarnex:key/script/s1/ref", 7, 0},
      {"tarnex:key/phrase/p1/data", 0, KEYLOCATOR_TYPE_PHRASE},
      {"tarnex:key/phrase/<TARNEX-NULL>/data", 7, 0},
      {"tarnex:key/fqid/<TARNEX-NULL>/<TARNEX-NULL>/k", 0, KEYLOCATOR_TYPE_FQID},
      {"tarnex:key/fqid/id/s/<TARNEX-NULL>", 7, 0},
      {"tarnex:key/rawkey/xyz", 10, 0},
      {"tarnex:key/pair/(" + n + ",HMAC%2dSHA%2d1,AAAA)", 0, KEYLOCATOR_TYPE_PAIR},
      {"tarnex:key/pair/(" + n + ",HMAC%2dMD5,AAAA)", 10, 0},
      {"tarnex:key/pair/(" + n + ",HMAC%2dSHA%2d1,%21%21)", 1, 0},
      {"tarnex:key/pair/(" + n + ",HMAC%2dSHA%2d1)", 7, 0},
      {"tarnex:key/pair/(" + n + ")", 7, 0},
      {"tarnex:key/pair/(list/(),HMAC%2dSHA%2d1,AAAA)", 0, KEYLOCATOR_TYPE_PAIR},
      {"tarnex:key/pair/()", 7, 0},
   };
   // Some accepted forms are easy to break when changing the reader. After a complete locator, a
   // slash and what follows it are ignored, so "list/()/x" reads while "list/()x" does not. A list
   // may end in a comma. An escape needs two hexadecimal digits: "serv%65r" is "server", but
   // "serve%7" is refused.
   for (const Case &c : cases) {
      Locator l(c.text);
      EXPECT_EQ(l.result, c.result) << c.text;
      if (c.result == 0 && l.l != nullptr) {
         EXPECT_EQ(l.l->type, c.type) << c.text;
      } else {
         // A refused text must leave no locator behind.
         EXPECT_EQ(l.l, nullptr) << c.text;
      }
   }

   Locator two("tarnex:key/list/(" + n + ",fqid/<TARNEX-NULL>/s/k)");
   ASSERT_EQ(two.result, 0);
   KeyLocator *first = KeyLocator_ListFirst(two.l);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->type, static_cast<KeyLocatorType>(KEYLOCATOR_TYPE_NULL));
   // The list is walked by handing back the element reached last, and the walk ends with null.
   KeyLocator *second = KeyLocator_ListNext(two.l, first);
   ASSERT_NE(second, nullptr);
   EXPECT_STREQ(second->indirect->fqid.keyId, "k");
   EXPECT_EQ(KeyLocator_ListNext(two.l, second), nullptr);

   // Shows how single fields are read: "True" sets the flag whatever its case, and the escaped
   // slash in "l%2fast" belongs to the field instead of ending it.
   Locator ldap("tarnex:key/ldap/id/a/<TARNEX-EMPTYSTRING>/42x/True/l%2fast");
   ASSERT_EQ(ldap.result, 0);
   EXPECT_STREQ(ldap.l->indirect->ldap.first, "a");
   EXPECT_STREQ(ldap.l->indirect->ldap.second, "");
   EXPECT_EQ(ldap.l->indirect->ldap.number, 42u);  // read as atoi does
   EXPECT_EQ(ldap.l->indirect->ldap.flag, 1);
   EXPECT_STREQ(ldap.l->indirect->ldap.last, "l/ast");
}

// Builds lists nested to the given depth, all closed again at the end. Nested(2) gives
// "tarnex:key/list/(list/())".
std::string
Nested(int depth)
{
   std::string text = "tarnex:key/";
   for (int i = 0; i < depth; i++) {
      text += "list/(";
   }
   text += std::string(static_cast<size_t>(depth), ')');
   return text;
}

// Tests both sides of the limit: 32 open groups are read and 33 are refused as malformed.
TEST(KeyLocatorText, NestingStopsAt32Groups)
{
   Locator deepest(Nested(32));
   EXPECT_EQ(deepest.result, 0);
   Locator tooDeep(Nested(33));
   EXPECT_EQ(tooDeep.result, 7);
   // This text is about 700000 characters long. It must fail with the ordinary code, so the reader
   // has to stop at the limit and not descend through all the levels.
   Locator huge(Nested(100000));
   EXPECT_EQ(huge.result, 7);
   EXPECT_EQ(huge.l, nullptr);
}

// The texts are already in the form the writer produces, so reading and writing must give them
// back unchanged. A form that is merely accepted, such as one in other letter case, would not
// belong here.
TEST(KeyLocatorText, EveryTypeRoundTrips)
{
   const std::string n = "null/%3cTARNEX%2dEMPTYSTRING%3e";
   std::vector<std::string> texts = {
      nullText,
      "tarnex:key/list/()",
      "tarnex:key/list/(" + n + ",list/(fqid/<TARNEX-NULL>/s/k),role/r/adminIdent)",
      "tarnex:key/phrase/p1/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3asalt%3dAA%253d%253d",
      "tarnex:key/ldap/id/<TARNEX-NULL>/second/4294967295/TRUE/last",
      "tarnex:key/script/s1/ref/%00",
      "tarnex:key/role/r1/obfuscation",
      "tarnex:key/fqid/f1/server%201/key%2d7",
      "tarnex:key/pair/(phrase/p1/x,HMAC%2dSHA%2d256,AAECAw%3d%3d)",
   };
   for (const std::string &text : texts) {
      Locator l(text);
      ASSERT_EQ(l.result, 0) << text;
      EXPECT_EQ(Export(l.l), text);
      KeyLocator *copy = nullptr;
      // The clone is written out and destroyed while the original still exists, so the two may not
      // share anything that is freed.
      ASSERT_EQ(KeyLocator_Clone(l.l, &copy), 0);
      EXPECT_EQ(Export(copy), text);
      KeyLocator_Destroy(copy);
   }

   /* The script content gains its terminator once and then stays. */
   Locator script("tarnex:key/script/s1/ref/abc");
   ASSERT_EQ(script.result, 0);
   // Three characters and the added zero byte make four. That zero is written as "%00", and since
   // the content then already ends in zero, reading it again adds nothing.
   EXPECT_EQ(script.l->indirect->script.length, 4u);
   std::string once = Export(script.l);
   EXPECT_EQ(once, "tarnex:key/script/s1/ref/abc%00");
   Locator again(once);
   ASSERT_EQ(again.result, 0);
   EXPECT_EQ(again.l->indirect->script.length, 4u);
   EXPECT_EQ(Export(again.l), once);

   /* A role outside the table is written as none, which no reader takes. */
   Locator role("tarnex:key/role/r1/server");
   // Sets the field directly, because the reader refuses unknown role names and could never
   // produce this value.
   role.l->indirect->role.role = 9;
   EXPECT_EQ(Export(role.l), "tarnex:key/role/r1/<TARNEX-NULL>");
}

// A raw key's text opens only under the pass phrase setting it was written with. The test switches
// the setting, shows that each text fails under the other one, and switches back.
TEST(KeyLocatorText, RawKeysDependOnThePassPhraseSetting)
{
   CryptoKey *key = KeyLocatorTest::KeyOf("AES-128", 0x30);
   Locator raw;
   ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw.l), 0);
   std::string text = Export(raw.l);
   // Unescaped, the start reads
   // type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=, so the key does
   // not stand in the text as plain Base64.
   EXPECT_EQ(text.find("tarnex:key/rawkey/type%3dwrappedData%3apass2key%3dPBKDF2%2dHMAC%2dSHA%2d1"
                       "%3acipher%3dAES%2d128%3arounds%3d1000%3asalt%3d"),
             0u)
      << text;
   Locator back(text);
   ASSERT_EQ(back.result, 0);
   CryptoKey *got = nullptr;
   ASSERT_EQ(KeyLocator_GetKey(back.l, &got), 0);
   EXPECT_EQ(KeyBytes(got), KeyBytes(key));
   CryptoKey_Free(got);

   // The call names no state or locator, so the setting holds for raw keys in general. It has to
   // be reset below, or raw key texts in later tests would be written under it.
   ASSERT_EQ(KeyLocator_SetRawKeyPassPhrase("another setting"), 0);
   Locator other(text);
   // The failure shows up at import: a raw key is decrypted while its text is read, not when the
   // key is asked for.
   EXPECT_EQ(other.result, 10);
   std::string otherText = Export(raw.l);
   Locator otherBack(otherText);
   EXPECT_EQ(otherBack.result, 0);
   // Null brings back the default setting, under which the first text opens again.
   ASSERT_EQ(KeyLocator_SetRawKeyPassPhrase(nullptr), 0);
   Locator defaultAgain(text);
   EXPECT_EQ(defaultAgain.result, 0);
   Locator notUnderDefault(otherText);
   EXPECT_EQ(notUnderDefault.result, 10);

   /* A plain key text is read as well. */
   Locator plain("tarnex:key/rawkey/type%3dkey%3acipher%3dAES%2d128%3akey%3d"
                 "AAECAwQFBgcICQoLDA0ODw%253d%253d");
   ASSERT_EQ(plain.result, 0);
   ASSERT_EQ(KeyLocator_GetKey(plain.l, &got), 0);
   // The length is given because the key starts with a zero byte, which would otherwise end the
   // string at once.
   EXPECT_EQ(KeyBytes(got), std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
   CryptoKey_Free(got);

   Locator null(nullText);
   // The marker value shows that asking a locator other than a raw key for its key clears the
   // output as well as returning 6.
   got = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(KeyLocator_GetKey(null.l, &got), 6);
   EXPECT_EQ(got, nullptr);
   CryptoKey_Free(key);
}

// Appending b, prepending a and appending c must give the order abc. The second half calls the
// same functions on a locator that is not a list.
TEST(KeyLocatorText, ListOperations)
{
   Locator list;
   ASSERT_EQ(KeyLocator_CreateList(&list.l), 0);
   EXPECT_TRUE(KeyLocator_ListIsEmpty(list.l));
   EXPECT_EQ(KeyLocator_ListFirst(list.l), nullptr);
   KeyLocator *a = nullptr, *b = nullptr, *c = nullptr;
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("s", "a", &a), 0);
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("s", "b", &b), 0);
   ASSERT_EQ(KeyLocator_CreateLinkToFQID("s", "c", &c), 0);
   EXPECT_TRUE(KeyLocator_ListAppend(list.l, b));
   EXPECT_TRUE(KeyLocator_ListPrepend(list.l, a));
   EXPECT_TRUE(KeyLocator_ListAppend(list.l, c));
   EXPECT_FALSE(KeyLocator_ListIsEmpty(list.l));
   std::string order;
   for (KeyLocator *e = KeyLocator_ListFirst(list.l); e != nullptr;
        e = KeyLocator_ListNext(list.l, e)) {
      order += e->indirect->fqid.keyId;
   }
   EXPECT_EQ(order, "abc");

   Locator null(nullText);
   KeyLocator *d = nullptr;
   ASSERT_EQ(KeyLocator_CreateNull(&d), 0);
   // A refused append or prepend does not take the element over, so d still belongs to the test
   // and is destroyed below.
   EXPECT_FALSE(KeyLocator_ListAppend(null.l, d));
   EXPECT_FALSE(KeyLocator_ListPrepend(null.l, d));
   // False here does not mean that there are elements: a locator that is no list is not reported
   // as an empty one.
   EXPECT_FALSE(KeyLocator_ListIsEmpty(null.l));
   EXPECT_EQ(KeyLocator_ListFirst(null.l), nullptr);
   EXPECT_EQ(KeyLocator_ListNext(null.l, d), nullptr);
   EXPECT_EQ(KeyLocator_GetPair(null.l), nullptr);
   KeyLocator_Destroy(d);
   KeyLocator_Destroy(nullptr);
}

// Codes beyond the known ones, both 15 and -1, must give the general text and not read outside the
// table.
TEST(KeyLocatorText, ErrorTexts)
{
   struct Case {
      KeyLocatorError code;
      const char *text;
   } cases[] = {
      {0, "The operation completed successfully."},
      {1, "Memory exhausted."},
      {4, "Collision in key locator cache."},
      {7, "Exported key locator is invalid."},
      {12, "NULL callback prevents locator follow."},
      {14, "Key was not found in the cache."},
      {15, "Unknown KeyLocator error."},
      {-1, "Unknown KeyLocator error."},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(KeyLocator_ErrorMessage(c.code), c.text) << c.code;
   }
}

} // namespace
