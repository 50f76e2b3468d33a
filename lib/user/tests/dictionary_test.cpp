/*
 * The dictionary: typed reads with defaults, conversion of file texts, sets, texts of values,
 * and the wiping release of every string it held.
 */
#include "user/dictionary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "user/dictionaryInt.h"
#include "user/tests/support/userTestSupport.h"

namespace {

using ::testing::ElementsAre;
using UserTest::MsgTexts;

/* A dictionary with untyped entries, as a file load leaves them. */
class DictionaryTest : public ::testing::Test {
protected:
   void SetUp() override { dict = Dictionary_Create(); }
   void TearDown() override { Dictionary_Free(dict); }

   void AddText(const char *name, const char *text)
   {
      // A string value is passed as the address of a char pointer, in the same form in which
      // Dictionary_Get returns it. The entry counts as explicit, not as a default.
      DictionaryAddEntry(dict, name, &text, DICT_UNTYPED, false, true);
   }

   Dictionary *dict = nullptr;
};

TEST_F(DictionaryTest, AbsentNamesAnswerTheDefaultAndOnlyUnusualDefaultsCreateEntries) {
   const char *noString = nullptr;
   const char *someString = "dflt";
   const bool no = false;
   const bool yes = true;
   const int32_t zero = 0;
   const int32_t minusOne = -1;
   const int32_t seven = 7;
   const double negativeZero = -0.0;
   const double half = 0.5;
   const double nan = std::numeric_limits<double>::quiet_NaN();
   const int64_t zero64 = 0;
   const int64_t big = 1LL << 40;

   // Each case has its own name, because an entry created by one read would answer the next. No
   // entry is made for a null string, a zero, a minus one or either bool.
   struct Case {
      const char *name;
      const void *dflt;
      DictionaryValueType type;
      bool createsEntry;
   };
   // Negative zero compares equal to zero and so makes no entry, while NaN equals nothing and
   // does.
   const Case cases[] = {
      {"s0", &noString, DICT_STRING, false},   {"s1", &someString, DICT_STRING, true},
      {"u0", &noString, DICT_UNTYPED, false},  {"b0", &no, DICT_BOOL, false},
      {"b1", &yes, DICT_BOOL, false},          {"i0", &zero, DICT_INT32, false},
      {"im", &minusOne, DICT_INT32, false},    {"i7", &seven, DICT_INT32, true},
      {"t0", &zero, DICT_TRISTATE, false},     {"tm", &minusOne, DICT_TRISTATE, false},
      {"d0", &negativeZero, DICT_DOUBLE, false}, {"dh", &half, DICT_DOUBLE, true},
      {"dn", &nan, DICT_DOUBLE, true},         {"l0", &zero64, DICT_INT64, false},
      {"lb", &big, DICT_INT64, true},
   };
   int created = 0;
   for (const Case &c : cases) {
      // The result is a usable pointer even where no entry was made to hold the value.
      const void *p = Dictionary_Get(dict, c.dflt, c.type, c.name);
      ASSERT_NE(p, nullptr) << c.name;
      EXPECT_EQ(Dictionary_IsDefined(dict, c.name), c.createsEntry) << c.name;
      EXPECT_TRUE(Dictionary_IsDefaultOrUnset(dict, c.name)) << c.name;
      created += c.createsEntry ? 1 : 0;
   }
   // Five cases create an entry: s1, i7, dh, dn and lb. They are marked as defaults, so the count
   // of non-default entries stays 0.
   EXPECT_EQ(static_cast<int>(dict->numEntries), created);
   EXPECT_EQ(Dictionary_CountNonDefault(dict), 0);

   EXPECT_FALSE(*static_cast<const bool *>(Dictionary_Get(dict, &no, DICT_BOOL, "b0")));
   EXPECT_TRUE(*static_cast<const bool *>(Dictionary_Get(dict, &yes, DICT_BOOL, "b1")));
   EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict, &minusOne, DICT_INT32, "im")), -1);
   EXPECT_STREQ(*static_cast<char *const *>(Dictionary_Get(dict, &noString, DICT_STRING, "s1")),
                "dflt");
   /* A default entry answers later reads, whatever their default. */
   const int32_t nine = 9;
   EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict, &nine, DICT_INT32, "i7")), 7);
   EXPECT_TRUE(std::isnan(*static_cast<const double *>(Dictionary_Get(dict, &half, DICT_DOUBLE, "dn"))));
   /* The default string was copied, not kept. */
   EXPECT_NE(*static_cast<char *const *>(Dictionary_Get(dict, &noString, DICT_STRING, "s1")),
             someString);
}

TEST_F(DictionaryTest, UntypedTextsConvertOnTheFirstTypedRead) {
   struct Case {
      const char *text;
      DictionaryValueType type;
      int64_t dflt; /* for the integer types and bool */
      double dfltDouble;
      // Where a warning is expected, this equals the default. An empty text is no error: it reads
      // as 0 for numbers and as true for bool and tristate. Those two rows have a default of 0, so
      // a fallback to the default would show.
      int64_t expected;
      double expectedDouble;
      const char *warning; /* "" for none */
   };
   // Integers follow the C prefixes: "0x10" is 16 and "010" is 8. A 32-bit read also takes the
   // unsigned range, so 4294967295, with all 32 bits set, gives -1. 4294967296 and -2147483649 lie
   // just outside and give the default 5. The 64-bit rows work the same way: 18446744073709551615
   // gives -1, and one more is out of range. Doubles refuse hex notation and "nan".
   const Case cases[] = {
      {"0x10", DICT_INT32, 5, 0, 16, 0, ""},
      {"010", DICT_INT32, 5, 0, 8, 0, ""},
      {" -42", DICT_INT32, 5, 0, -42, 0, ""},
      {"4294967295", DICT_INT32, 5, 0, -1, 0, ""},
      {"", DICT_INT32, 5, 0, 0, 0, ""},
      {"12abc", DICT_INT32, 5, 0, 5, 0,
       "msg.dictionary.notInteger: Value \"12abc\" for variable \"V\" is not a valid integer "
       "value. Using value \"5\".\n"},
      {"4294967296", DICT_INT32, 5, 0, 5, 0,
       "msg.dictionary.integerOutOfRange: Value \"4294967296\" for variable \"V\" is out of "
       "range. Using value \"5\".\n"},
      {"-2147483649", DICT_INT32, 5, 0, 5, 0,
       "msg.dictionary.integerOutOfRange: Value \"-2147483649\" for variable \"V\" is out of "
       "range. Using value \"5\".\n"},
      {"auto", DICT_TRISTATE, 1, 0, -1, 0, ""},
      {"Off", DICT_TRISTATE, 1, 0, 0, 0, ""},
      {"", DICT_TRISTATE, 0, 0, 1, 0, ""},
      {"maybe", DICT_TRISTATE, 1, 0, 1, 0,
       "msg.dictionary.notTristate: Value \"maybe\" for variable \"V\" is not a valid tristate "
       "value. Using value \"TRUE\".\n"},
      {"yes", DICT_BOOL, 0, 0, 1, 0, ""},
      {"", DICT_BOOL, 0, 0, 1, 0, ""},
      {"bogus", DICT_BOOL, 1, 0, 1, 0,
       "msg.dictionary.notBoolean: Value \"bogus\" for variable \"V\" is not a valid boolean "
       "value. Using value \"TRUE\".\n"},
      {"1.5e3", DICT_DOUBLE, 0, 2.5, 0, 1500.0, ""},
      {"-.25", DICT_DOUBLE, 0, 2.5, 0, -0.25, ""},
      {"", DICT_DOUBLE, 0, 2.5, 0, 0.0, ""},
      {"1e999", DICT_DOUBLE, 0, 2.5, 0, 2.5,
       "msg.dictionary.doubleOutOfRange: Value \"1e999\" for variable \"V\" is out of range. "
       "Using value \"2.500000\".\n"},
      {"0x1p3", DICT_DOUBLE, 0, 2.5, 0, 2.5,
       "msg.dictionary.notFloat: Value \"0x1p3\" for variable \"V\" is not a valid floating "
       "point value. Using value \"2.500000\".\n"},
      {"nan", DICT_DOUBLE, 0, 2.5, 0, 2.5,
       "msg.dictionary.notFloat: Value \"nan\" for variable \"V\" is not a valid floating "
       "point value. Using value \"2.500000\".\n"},
      {"18446744073709551615", DICT_INT64, 3, 0, -1, 0, ""},
      {"-1", DICT_INT64, 3, 0, -1, 0, ""},
      {"0x7fffffffffffffff", DICT_INT64, 3, 0, INT64_MAX, 0, ""},
      {"18446744073709551616", DICT_INT64, 3, 0, 3, 0,
       "msg.dictionary.integer64OutOfRange: Value \"18446744073709551616\" for variable \"V\" "
       "is out of range. Using value \"3\".\n"},
      {"0x", DICT_INT64, 3, 0, 3, 0,
       "msg.dictionary.notInteger64: Value \"0x\" for variable \"V\" is not a valid integer "
       "value. Using value \"3\".\n"},
   };
   for (const Case &c : cases) {
      Dictionary_Clear(dict);
      // Stored as "V" and read below as "v". The warnings quote the stored spelling.
      AddText("V", c.text);
      MsgList msgs = nullptr;
      // The dictionary reads the default through an untyped pointer, so the number from the table
      // has to be put into a variable of the exact type first. A wrong type here would make it
      // read the wrong bytes.
      bool b = c.dflt != 0;
      int32_t i32 = static_cast<int32_t>(c.dflt);
      const void *dflt = c.type == DICT_BOOL     ? static_cast<const void *>(&b)
                         : c.type == DICT_DOUBLE ? static_cast<const void *>(&c.dfltDouble)
                         : c.type == DICT_INT64  ? static_cast<const void *>(&c.dflt)
                                                 : static_cast<const void *>(&i32);
      const void *p = Dictionary_GetEx(dict, dflt, c.type, "v", &msgs);
      switch (c.type) {
      case DICT_BOOL:
         EXPECT_EQ(*static_cast<const bool *>(p), c.expected != 0) << c.text;
         break;
      case DICT_DOUBLE:
         // Exact comparison is sound because 1500, -0.25, 0 and 2.5 have exact binary forms.
         EXPECT_EQ(*static_cast<const double *>(p), c.expectedDouble) << c.text;
         break;
      case DICT_INT64:
         EXPECT_EQ(*static_cast<const int64_t *>(p), c.expected) << c.text;
         break;
      default:
         EXPECT_EQ(*static_cast<const int32_t *>(p), c.expected) << c.text;
      }
      std::vector<std::string> texts = MsgTexts(msgs);
      if (c.warning[0] == '\0') {
         // The streamed part is evaluated on failure alone, when texts has an element, so front()
         // is not called on an empty vector.
         EXPECT_TRUE(texts.empty()) << c.text << ": " << texts.front();
      } else {
         EXPECT_THAT(texts, ElementsAre(c.warning)) << c.text;
      }
      MsgList_Free(msgs);
      /* The entry is typed now: the text is gone and a second read does not warn again. */
      msgs = nullptr;
      // The same address comes back because the converted value lives in the entry. After a failed
      // conversion the entry holds the default in the requested type, so there is no text left to
      // warn about.
      EXPECT_EQ(Dictionary_GetEx(dict, dflt, c.type, "v", &msgs), p) << c.text;
      EXPECT_EQ(msgs, nullptr) << c.text;
      // The dictionary holds a single entry, so the first link is it. The cast needs the links to
      // be the first member of DictionaryEntry.
      EXPECT_EQ(reinterpret_cast<DictionaryEntry *>(dict->entries.next)->type, c.type);
   }
}

TEST_F(DictionaryTest, ParseWithoutDefaultGivesFalseForBoolAndKeepsNumbers) {
   DictionaryValue v;
   v.raw = 0;
   v.boolean = true;
   // Neither a default nor a message list is given. A failed parse then sets a bool to false,
   // leaves an int32 as it was (77 below) and sets a tristate to 0. A caller that parses an
   // integer this way has to initialise the value or look at the result.
   EXPECT_FALSE(DictionaryParseValue("n", "nope", DICT_BOOL, nullptr, &v, nullptr));
   EXPECT_FALSE(v.boolean);
   v.int32 = 77;
   EXPECT_FALSE(DictionaryParseValue("n", "x", DICT_INT32, nullptr, &v, nullptr));
   EXPECT_EQ(v.int32, 77);
   v.int32 = 1;
   // A tristate is kept in the int32 member but behaves like a bool here: the 1 is overwritten,
   // not preserved.
   EXPECT_FALSE(DictionaryParseValue("n", "x", DICT_TRISTATE, nullptr, &v, nullptr));
   EXPECT_EQ(v.int32, 0);
}

TEST_F(DictionaryTest, StringReadsKeepTheTextAndNamesIgnoreCase) {
   AddText("Net.Host", "server");
   const char *none = nullptr;
   char *const *p =
      static_cast<char *const *>(Dictionary_Get(dict, &none, DICT_STRING, "NET.host"));
   EXPECT_STREQ(*p, "server");
   EXPECT_TRUE(Dictionary_IsDefined(dict, "net.HOST"));
   EXPECT_FALSE(Dictionary_IsDefaultOrUnset(dict, "net.host"));
   // Three spellings were used for the name, and they all lead to one entry.
   EXPECT_EQ(Dictionary_CountNonDefault(dict), 1);
   /* Type 0 returns the value in whatever form it has. */
   EXPECT_EQ(Dictionary_Get(dict, &none, DICT_UNTYPED, "net.host"), p);
}

TEST_F(DictionaryTest, SettingAStringMarksOnlyRealChanges) {
   AddText("empty", "");
   // The value comes before the name format, so this sets "empty" to null. Null over an empty text
   // is no change: the entry becomes a string, but neither it nor the dictionary is marked.
   Dictionary_SetStringFmt(dict, nullptr, "%s", "empty");
   DictionaryEntry *entry = DictionaryFindEntry(dict, "empty");
   ASSERT_NE(entry, nullptr);
   EXPECT_EQ(entry->type, DICT_STRING);
   EXPECT_FALSE(entry->modified);
   EXPECT_FALSE(dict->dirty);

   // The entry found above is updated in place, so the pointer stays good and shows the new state,
   // even with the name in another case.
   Dictionary_SetStringFmt(dict, "text", "EMPTY");
   EXPECT_TRUE(entry->modified);
   EXPECT_TRUE(dict->dirty);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "empty"), "text");

   /* A new name is a modified, non-default entry; the name is formatted. */
   dict->dirty = 0;
   Dictionary_SetStringFmt(dict, "v", "disk%d.name", 3);
   DictionaryEntry *added = DictionaryFindEntry(dict, "disk3.name");
   ASSERT_NE(added, nullptr);
   EXPECT_TRUE(added->modified);
   EXPECT_FALSE(added->isDefault);
   EXPECT_TRUE(dict->dirty);

   /* A set turns a default entry into an explicit one. */
   const char *dflt = "d";
   const char *none = nullptr;
   Dictionary_Get(dict, &dflt, DICT_STRING, "fromDefault");
   EXPECT_TRUE(Dictionary_IsDefaultOrUnset(dict, "fromDefault"));
   // The text equals the default already stored. The entry still has to become explicit, although
   // its value does not change.
   Dictionary_SetStringFmt(dict, "d", "fromDefault");
   EXPECT_FALSE(Dictionary_IsDefaultOrUnset(dict, "fromDefault"));
   EXPECT_STREQ(*static_cast<char *const *>(Dictionary_Get(dict, &none, DICT_STRING,
                                                           "fromDefault")),
                "d");
}

TEST_F(DictionaryTest, SettingANumberComparesNumerically) {
   double one = 1.0;
   // Starts at 1.0, so that setting 0.0 is a real change and marks the entry.
   DictionaryEntry *entry = DictionaryAddEntry(dict, "d", &one, DICT_DOUBLE, false, true);
   double negZero = -0.0;
   double zero = 0.0;
   DictionarySetEntryValue(dict, entry, &zero, DICT_DOUBLE);
   EXPECT_TRUE(entry->modified);
   // Both marks are cleared by hand, since a set that changes nothing does not reset them and the
   // next check would see the old ones.
   entry->modified = 0;
   dict->dirty = 0;
   // 0.0 and -0.0 differ in their bits but compare equal, so this is no change. A comparison of
   // bytes would mark the entry.
   DictionarySetEntryValue(dict, entry, &negZero, DICT_DOUBLE);
   EXPECT_FALSE(entry->modified);
   EXPECT_FALSE(dict->dirty);
   double nan = std::numeric_limits<double>::quiet_NaN();
   DictionarySetEntryValue(dict, entry, &nan, DICT_DOUBLE);
   EXPECT_TRUE(entry->modified);
   entry->modified = 0;
   DictionarySetEntryValue(dict, entry, &nan, DICT_DOUBLE);
   EXPECT_TRUE(entry->modified); /* NaN never equals itself */
}

TEST_F(DictionaryTest, ValuesAsText) {
   const double half = 0.5;
   const int32_t minusOne = -1;
   const int32_t answer = 42;
   const bool no = false;
   // Too large for 32 bits, so a text made from a truncated value would differ.
   const int64_t big = -5000000000LL;
   DictionaryAddEntry(dict, "d", &half, DICT_DOUBLE, false, true);
   DictionaryAddEntry(dict, "t", &minusOne, DICT_TRISTATE, false, true);
   DictionaryAddEntry(dict, "i", &answer, DICT_INT32, false, true);
   DictionaryAddEntry(dict, "b", &no, DICT_BOOL, false, true);
   DictionaryAddEntry(dict, "l", &big, DICT_INT64, false, true);
   AddText("u", "raw text");
   // The text is short, "0.5", unlike the warnings of a failed conversion, which print a double
   // with six decimals, as in "2.500000".
   EXPECT_STREQ(Dictionary_GetAsString(dict, "d"), "0.5");
   // A tristate of -1 gives the word DEFAULT, where an int32 gives its digits.
   EXPECT_STREQ(Dictionary_GetAsString(dict, "t"), "DEFAULT");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "i"), "42");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "b"), "FALSE");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "l"), "-5000000000");
   EXPECT_STREQ(Dictionary_GetAsString(dict, "u"), "raw text");
   EXPECT_EQ(Dictionary_GetAsString(dict, "absent"), nullptr);
}

TEST(DictionaryWipeTest, EveryValueNameCachedTextAndLineIsWipedBeforeRelease) {
   // Set up before the dictionary and still alive after Dictionary_Free, so that the wipes of the
   // release are counted too.
   UserTest::WipeRecorder wipes;
   Dictionary *dict = Dictionary_Create();
   const char *secret = "s3cret-value";
   DictionaryEntry *entry = DictionaryAddEntry(dict, "password", &secret, DICT_UNTYPED, false,
                                               true);
   // The line is stored with a newline added, which is why the last check looks for the text
   // ending in "\n".
   DictionaryAppendLine(dict, "password = s3cret-value", entry);
   const char *number = "123";
   DictionaryAddEntry(dict, "count", &number, DICT_UNTYPED, false, true);

   /* The text of a converted number goes when the number takes its place. */
   const int32_t dflt = 0;
   Dictionary_Get(dict, &dflt, DICT_INT32, "count");
   EXPECT_EQ(wipes.Count("123"), 1);

   /* A cached text is wiped when it is replaced, and the last one when the entry goes. */
   Dictionary_GetAsString(dict, "count");
   // The first call makes the cached text and the second replaces it, which brings the count for
   // "123" from 1 to 2. A pointer from an earlier call must therefore not be used after the next
   // call for the same entry.
   Dictionary_GetAsString(dict, "count");
   EXPECT_EQ(wipes.Count("123"), 2);

   /* A replaced string value. */
   Dictionary_SetStringFmt(dict, "n3w-secret", "password");
   // The stored line contains the same secret but is not counted here. It is wiped as a whole text
   // of its own when the dictionary is freed.
   EXPECT_EQ(wipes.Count("s3cret-value"), 1);

   Dictionary_Free(dict);
   // The third "123" is the cached text that was still in place when the entry was released.
   EXPECT_EQ(wipes.Count("123"), 3);
   EXPECT_EQ(wipes.Count("n3w-secret"), 1);
   EXPECT_EQ(wipes.Count("password"), 1);
   EXPECT_EQ(wipes.Count("count"), 1);
   EXPECT_EQ(wipes.Count("password = s3cret-value\n"), 1);
}

TEST(DictionaryDeathTest, InvalidTypeStops) {
   Dictionary *dict = Dictionary_Create();
   const int32_t v = 1;
   // The statement runs in a child process, so the dictionary of this process is unchanged and can
   // be used further. The pattern leaves the line number open, so edits to the source do not break
   // the test.
   EXPECT_DEATH(DictionaryAddEntry(dict, "x", &v, static_cast<DictionaryValueType>(7), false,
                                   true),
                "NOT_REACHED .*dictionary_core:[0-9]+");
   int32_t bad = 3;
   // Adding does not check the range of a tristate. The 3 is accepted here, and the stop comes
   // when the value is turned into text.
   DictionaryEntry *entry = DictionaryAddEntry(dict, "t", &bad, DICT_TRISTATE, false, true);
   (void)entry;
   EXPECT_DEATH(Dictionary_GetAsString(dict, "t"), "NOT_REACHED .*dictionary_core:[0-9]+");
   Dictionary_Free(dict);
}

} // namespace
