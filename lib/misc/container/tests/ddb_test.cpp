/*
 * DDB lists: key order, value changes and their log lines, typed reads, listing and equality.
 */
#include "misc/container/ddb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "pendrix/captureSink.h"

namespace {

using Pendrix::Service::ScopedLogCapture;

// Copies the keys out through the public listing. DDB_ListKeys hands over an array of separately
// allocated strings ended by a null pointer, so each string is freed once copied and the array
// goes last. Pass a real list only: an empty one still gives an array to walk, but a null ddb
// gives a null array, which the loop would dereference.
std::vector<std::string> Keys(const DDB *ddb) {
   std::vector<std::string> keys;
   char **list = DDB_ListKeys(ddb);
   for (char **k = list; *k != nullptr; k++) {
      keys.push_back(*k);
      Mem_Free(*k);
   }
   Mem_Free(list);
   return keys;
}

// Turns the caller-owned copy from DDB_Get into a std::string. The "<absent>" text keeps a missing
// key apart from a key stored with an empty value.
std::string Value(const DDB *ddb, const char *key) {
   char *value = DDB_Get(ddb, key);
   std::string text = value != nullptr ? value : "<absent>";
   Mem_Free(value);
   return text;
}

// Gives each test its own empty list. TearDown runs even after a failed ASSERT, so a test destroys
// only the extra lists it creates.
class DDBTest : public ::testing::Test {
protected:
   void SetUp() override { ddb = DDB_Create(); }
   void TearDown() override { DDB_Destroy(ddb); }
   DDB *ddb = nullptr;
};

TEST_F(DDBTest, KeysStayInByteOrderWhateverTheInsertionOrder) {
   // The empty key sorts first, 'K' (0x4B) comes before 'a' (0x61), and "a" before its own
   // extension "a.b". The lead byte 0xC3 would be negative as a signed char and would land ahead
   // of "Key".
   for (const char *key : {"b", "a", "c", "key", "Key", "a.b", "", "\xC3\xA9"}) {
      DDB_Set(ddb, key, "%s", key);
   }
   /* Unsigned bytes: upper case before lower case, a UTF-8 lead byte after ASCII. */
   EXPECT_EQ(Keys(ddb), (std::vector<std::string>{"", "Key", "a", "a.b", "b", "c", "key",
                                                  "\xC3\xA9"}));
   EXPECT_EQ(ddb->count, 8u);
   EXPECT_EQ(Value(ddb, "Key"), "Key");
   EXPECT_EQ(Value(ddb, "key"), "key");
}

TEST_F(DDBTest, OnlyAChangedValueIsLogged) {
   ScopedLogCapture capture;
   DDB_Set(ddb, "ddb.adapterType", "%s", "lsilogic");
   // The format differs but expands to the same "lsilogic", so the comparison has to be made on
   // the finished text. Adding a new key, as the line above does, logs nothing either.
   DDB_Set(ddb, "ddb.adapterType", "lsi%s", "logic");
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{});

   DDB_Set(ddb, "ddb.adapterType", "%s", "pvscsi");
   DDB_Set(ddb, "ddb.geometry.cylinders", "%I64u", static_cast<uint64_t>(16383));
   // Values are kept as text, so a 64-bit number can be replaced through an int format, and the
   // log line quotes the old text 16383.
   DDB_Set(ddb, "ddb.geometry.cylinders", "%d", 2);
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{
                "DDB: \"ddb.adapterType\" = \"pvscsi\" (was \"lsilogic\")",
                "DDB: \"ddb.geometry.cylinders\" = \"2\" (was \"16383\")"}));
   EXPECT_EQ(Value(ddb, "ddb.adapterType"), "pvscsi");
   EXPECT_EQ(ddb->count, 2u);
}

TEST_F(DDBTest, UnformattableValueLeavesTheListAlone) {
   DDB_Set(ddb, "k", "%s", "v");
   ScopedLogCapture capture;
   // The format asks for argument number 5000, which the call does not pass, so no text can be
   // built. An existing key must keep its value and a new key must not appear half made.
   DDB_Set(ddb, "k", "%5000$s");
   DDB_Set(ddb, "new", "%5000$s");
   EXPECT_EQ(Keys(ddb), std::vector<std::string>{"k"});
   EXPECT_EQ(Value(ddb, "k"), "v");
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{});
}

TEST_F(DDBTest, UnsetRemovesOnlyThatKey) {
   for (const char *key : {"a", "b", "c"}) {
      DDB_Set(ddb, key, "1");
   }
   DDB_Unset(ddb, "b");
   // "bb" was never set; unsetting it must not touch its neighbours.
   DDB_Unset(ddb, "bb");
   EXPECT_EQ(Keys(ddb), (std::vector<std::string>{"a", "c"}));
   // Takes away the head and then the only entry left. The list must end with a null first pointer
   // and still accept a new key.
   DDB_Unset(ddb, "a");
   DDB_Unset(ddb, "c");
   EXPECT_EQ(Keys(ddb), std::vector<std::string>{});
   EXPECT_EQ(ddb->count, 0u);
   EXPECT_EQ(ddb->first, nullptr);
   DDB_Set(ddb, "b", "2");
   EXPECT_EQ(Keys(ddb), std::vector<std::string>{"b"});
}

// Both readers skip leading white space, take an optional sign, need at least one digit and ignore
// what follows the digits. A number out of range is a failure, not a clamped result.
TEST_F(DDBTest, TypedReads) {
   struct Case {
      const char *value;
      bool isInt;
      int32_t intValue;
      bool isUint64;
      uint64_t uint64Value;
   };
   // "0x10" reads as 0 because parsing stops at the x. "-0" passes as unsigned while "-7" does
   // not. 2147483648 is one above INT32_MAX, so only the 64-bit read accepts it.
   const Case cases[] = {
      {" 42abc", true, 42, true, 42},
      {"abc", false, 0, false, 0},
      {"", false, 0, false, 0},
      {"  \t", false, 0, false, 0},
      {"-7", true, -7, false, 0},
      {"+5", true, 5, true, 5},
      {"-0", true, 0, true, 0},
      {"- 5", false, 0, false, 0},
      {"0x10", true, 0, true, 0},
      {"2147483647", true, INT32_MAX, true, 2147483647u},
      {"-2147483648", true, INT32_MIN, false, 0},
      {"2147483648", false, 0, true, 2147483648u},
      {"-2147483649", false, 0, false, 0},
      {"18446744073709551615", false, 0, true, UINT64_MAX},
      {"18446744073709551616", false, 0, false, 0},
      {"\n12 sectors", true, 12, true, 12},
   };
   ScopedLogCapture quiet;
   for (const Case &c : cases) {
      DDB_Set(ddb, "k", "%s", c.value);
      // 1234 and 5678 are in no case, so finding them afterwards proves that a failed read left
      // the caller's variable alone.
      int32_t i = 1234;
      uint64_t u = 5678;
      EXPECT_EQ(DDB_GetInt(ddb, "k", &i), c.isInt) << "'" << c.value << "'";
      EXPECT_EQ(i, c.isInt ? c.intValue : 1234) << "'" << c.value << "'";
      EXPECT_EQ(DDB_GetUint64(ddb, "k", &u), c.isUint64) << "'" << c.value << "'";
      EXPECT_EQ(u, c.isUint64 ? c.uint64Value : 5678u) << "'" << c.value << "'";
   }
   int32_t i = 1;
   uint64_t u = 1;
   EXPECT_FALSE(DDB_GetInt(ddb, "absent", &i));
   EXPECT_FALSE(DDB_GetUint64(nullptr, "k", &u));
   EXPECT_EQ(i, 1);
   EXPECT_EQ(u, 1u);
}

TEST_F(DDBTest, NullAndEmptyLists) {
   EXPECT_EQ(DDB_Get(nullptr, "k"), nullptr);
   EXPECT_EQ(DDB_Get(ddb, "k"), nullptr);
   EXPECT_EQ(DDB_ListKeys(nullptr), nullptr);
   // An empty list gives an allocated array that holds just the terminator, and the caller still
   // has to free it. Null is the answer for a null ddb.
   char **keys = DDB_ListKeys(ddb);
   ASSERT_NE(keys, nullptr);
   EXPECT_EQ(keys[0], nullptr);
   Mem_Free(keys);
   DDB_Dump(nullptr);
   DDB_Destroy(nullptr);

   ScopedLogCapture quiet;
   char *copy = nullptr;
   DDB_Set(ddb, "k", "v");
   copy = DDB_Get(ddb, "k");
   DDB_Set(ddb, "k", "w");
   EXPECT_STREQ(copy, "v"); /* a copy, not the stored text */
   Mem_Free(copy);
}

TEST_F(DDBTest, Equality) {
   DDB *other = DDB_Create();
   EXPECT_TRUE(DDB_Equal(ddb, other));
   EXPECT_FALSE(DDB_Equal(ddb, nullptr));
   EXPECT_FALSE(DDB_Equal(nullptr, other));
   // Null equals nothing, not even another null.
   EXPECT_FALSE(DDB_Equal(nullptr, nullptr));

   DDB_Set(ddb, "a", "1");
   DDB_Set(ddb, "b", "2");
   DDB_Set(other, "b", "2");
   EXPECT_FALSE(DDB_Equal(ddb, other));
   // The two lists got their keys in opposite orders; sorted storage makes that invisible to the
   // comparison.
   DDB_Set(other, "a", "1");
   EXPECT_TRUE(DDB_Equal(ddb, other));
   ScopedLogCapture quiet;
   DDB_Set(other, "a", "10");
   EXPECT_FALSE(DDB_Equal(ddb, other));
   DDB_Unset(other, "a");
   // Both lists now have two entries with the values 1 and 2, so only the case of one key tells
   // them apart.
   DDB_Set(other, "A", "1");
   EXPECT_FALSE(DDB_Equal(ddb, other));
   DDB_Destroy(other);
}

// Keys are right-aligned to 20 columns: "ddb.adapterType" has 15 characters and gets five extra
// spaces, "ddb.virtualHWVersion" fits exactly, and a longer key is printed whole.
TEST_F(DDBTest, DumpWritesOneLinePerPairInOrder) {
   DDB_Set(ddb, "ddb.virtualHWVersion", "%d", 4);
   DDB_Set(ddb, "ddb.adapterType", "ide");
   DDB_Set(ddb, "a.very.long.key.beyond.twenty", "");
   ScopedLogCapture capture;
   DDB_Dump(ddb);
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"DDB: a.very.long.key.beyond.twenty = ''",
                                       "DDB:      ddb.adapterType = 'ide'",
                                       "DDB: ddb.virtualHWVersion = '4'"}));
}

} // namespace
