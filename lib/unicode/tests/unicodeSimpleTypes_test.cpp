/*
 * Tests the encoding table and the lookups built on it: name to value, value to name, and the
 * current encoding taken from the current code set. A value may own several rows, of which the
 * first gives the name, and a name whose row is not supported yields the unknown value. The table
 * test walks the rows in order beside a fixed list, so a change to the supported rows must be
 * matched there.
 */
#include "unicode/unicodeTypes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "unicode/codeset.h"

namespace {

TEST(EncodingNameToEnum, ExactReducedAndCodePageLookups)
{
   // Names match exactly, with case and punctuation ignored, or as windows- and a code page:
   // windows-28591 finds 8 through the code page of ISO-8859-1. EUC-JP has the value 28 in the
   // table but is not supported, so it gives STRING_ENCODING_UNKNOWN.
   struct Case {
      const char *name;
      StringEncoding value;
   } cases[] = {
      {"UTF-8", 0},           {"utf8", 0},           {"Utf_8", 0},
      {"windows-1252", 35},   {"ibm-913", 10},       {"EUC-JP", STRING_ENCODING_UNKNOWN},
      {"US-ASCII", 7},        {"ASCII", 7},          {"ANSI_X3.4-1968", 7},
      {"latin1", 8},          {"ISO_8859-1:1987", 8}, {"windows-65001", 0},
      {"Windows-932", 27},    {"windows-28591", 8},  {"ASMO-708", 13},
      {"windows-708", 13},    {"ISO-8859-6-I", 104}, {"ISO-10646-UCS-2", 133},
      {"csISO2022JP", 293},   {"ISO-2022-JP", 29},   {"Windows-31J", 170},
      {"windows-51949", 62},  {"BS_4730", STRING_ENCODING_UNKNOWN},
      {"no-such-encoding", STRING_ENCODING_UNKNOWN},
      {"windows-", STRING_ENCODING_UNKNOWN},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.value) << c.name;
      /* A second lookup comes from the cache and must agree. */
      EXPECT_EQ(Unicode_EncodingNameToEnum(c.name), c.value) << c.name;
   }
   // This lookup returns a row index, not an encoding value; the two differ because value 13, for
   // one, has two rows.
   EXPECT_EQ(UnicodeIANALookup("no-such-encoding"), -1);
   EXPECT_EQ(UnicodeIANALookup(nullptr), -1);
}

TEST(EncodingEnumToName, PreferredNameOfFirstRow)
{
   EXPECT_STREQ(Unicode_EncodingEnumToName(7), "ASCII");
   EXPECT_STREQ(Unicode_EncodingEnumToName(0), "UTF-8");
   // Value 13 also has a row named ASMO-708; the first row decides.
   EXPECT_STREQ(Unicode_EncodingEnumToName(13), "ISO-8859-6");
   // An unsupported value still has a name, so the way back is not certain: the name EUC-JP gives
   // STRING_ENCODING_UNKNOWN.
   EXPECT_STREQ(Unicode_EncodingEnumToName(28), "EUC-JP");
   EXPECT_STREQ(Unicode_EncodingEnumToName(323), "ibm-874");
   EXPECT_STREQ(Unicode_EncodingEnumToName(STRING_ENCODING_DEFAULT), "UTF-8");
}

TEST(EncodingEnumToNameDeathTest, UnknownValueStops)
{
   EXPECT_DEATH(Unicode_EncodingEnumToName(324), "NOT_REACHED lib/unicode/unicodeSimpleTypes:");
}

TEST(EncodingTable, ShapeAndSupportedRows)
{
   /* value, preferred name, code page (-1 none) of every supported row. */
   struct Supported {
      StringEncoding value;
      const char *name;
      int32_t codePage;
   } supported[] = {
      {0, "UTF-8", 65001}, {1, "UTF-16LE", 1200}, {2, "UTF-16BE", 1201}, {3, "UTF-16", -1},
      {4, "UTF-32LE", 12000}, {5, "UTF-32BE", 12001}, {6, "UTF-32", -1}, {7, "ASCII", 20127},
      {8, "ISO-8859-1", 28591}, {9, "ISO-8859-2", 28592}, {10, "ISO-8859-3", 28593},
      {11, "ISO-8859-4", 28594}, {12, "ISO-8859-5", 28595}, {13, "ISO-8859-6", 28596},
      {13, "ASMO-708", 708}, {14, "ISO-8859-7", 28597}, {15, "ISO-8859-8", 28598},
      {16, "ISO-8859-9", 28599}, {17, "ISO-8859-10", -1}, {18, "ISO-8859-13", 28603},
      {19, "ISO-8859-14", -1}, {20, "ISO-8859-15", 28605}, {22, "Big5", 950},
      {24, "GBK", 936}, {27, "Shift_JIS", 932}, {29, "ISO-2022-JP", 50220},
      {33, "windows-1250", 1250}, {34, "windows-1251", 1251}, {35, "windows-1252", 1252},
      {36, "windows-1253", 1253}, {37, "windows-1254", 1254}, {38, "windows-1255", 1255},
      {39, "windows-1256", 1256}, {40, "windows-1257", 1257}, {41, "windows-1258", 1258},
      {56, "ISO_646.irv:1983", -1}, {62, "KS_C_5601-1987", 51949}, {103, "ISO-8859-6-E", -1},
      {104, "ISO-8859-6-I", -1}, {106, "ISO-8859-8-E", -1}, {107, "ISO-8859-8-I", -1},
      {133, "ISO-10646-UCS-2", -1}, {134, "ISO-10646-UCS-4", -1}, {144, "SCSU", -1},
      {145, "UTF-7", 65000}, {146, "CESU-8", -1}, {147, "BOCU-1", -1}, {157, "IBM850", 850},
      {159, "IBM862", 862}, {170, "Windows-31J", -1}, {188, "IBM437", 437},
      {191, "IBM852", 852}, {193, "IBM857", 857}, {231, "HZ-GB-2312", 52936},
      {232, "IBM866", 866}, {233, "IBM775", 775}, {235, "IBM00858", 858},
      {253, "TIS-620", -1}, {256, "Windows-720", 720}, {257, "Windows-737", 737},
      {293, "csISO2022JP", 50221}, {305, "Windows-57002", 57002},
      {306, "Windows-57003", 57003}, {307, "Windows-57004", 57004},
      {308, "Windows-57005", 57005}, {309, "Windows-57006", 57006},
      {310, "Windows-57007", 57007}, {311, "Windows-57008", 57008},
      {312, "Windows-57009", 57009}, {313, "Windows-57010", 57010},
      {314, "Windows-57011", 57011}, {316, "ibm-943_P130-1999", -1},
      {318, "windows-949-2000", 949}, {319, "ibm-1363_P11B-1998", -1},
      {320, "ibm-1386", -1}, {321, "ibm-1373_P100-2002", 950}, {323, "ibm-874", 874},
   };
   ASSERT_EQ(std::size(supported), 77u);

   std::set<StringEncoding> values;
   size_t next = 0;
   for (int row = 0; row < ENCODING_TABLE_ROWS; row++) {
      const EncodingTableEntry &e = EncodingTable[row];
      values.insert(e.encoding);
      // An ASSERT, because a bad index would read past the names on the next line.
      ASSERT_LT(e.preferredName, (size_t)ENCODING_TABLE_NAMES);
      const char *preferred = e.names[e.preferredName];
      ASSERT_NE(preferred, nullptr) << "row " << row;
      /* Every preferred name finds a row of its own value. */
      int found = UnicodeIANALookup(preferred);
      ASSERT_GE(found, 0) << preferred;
      EXPECT_EQ(EncodingTable[found].encoding, e.encoding) << preferred;
      if (row > 0) {
         // Sorted by value, with equal neighbours allowed, so the rows of one value stand
         // together.
         EXPECT_LE(EncodingTable[row - 1].encoding, e.encoding) << "row " << row;
      }
      if (e.isSupported) {
         ASSERT_LT(next, std::size(supported)) << "extra supported row " << preferred;
         EXPECT_EQ(e.encoding, supported[next].value) << preferred;
         EXPECT_STREQ(preferred, supported[next].name);
         EXPECT_EQ(e.winCodePage, supported[next].codePage) << preferred;
         next++;
      }
   }
   // Catches supported rows missing at the end, which the loop alone would not notice.
   EXPECT_EQ(next, std::size(supported));
   // As many different values as the limit, running from 0 to the limit less one, leave no gap:
   // each value has a row.
   EXPECT_EQ(values.size(), (size_t)STRING_ENCODING_LIMIT);
   EXPECT_EQ(*values.begin(), 0);
   EXPECT_EQ(*values.rbegin(), STRING_ENCODING_LIMIT - 1);
}

TEST(EncodingValues, ValidityAndResolution)
{
   // STRING_ENCODING_DEFAULT is -1 and so not valid itself; it has to be resolved first.
   for (StringEncoding v : {-2, -1, 324}) {
      EXPECT_FALSE(Unicode_IsEncodingValid(v)) << v;
   }
   // Value 21 has no supported row, so valid means that a value is in range, not that it can be
   // converted.
   for (StringEncoding v : {0, 21, 323}) {
      EXPECT_TRUE(Unicode_IsEncodingValid(v)) << v;
   }
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT), STRING_ENCODING_UTF8);
   EXPECT_EQ(Unicode_ResolveEncoding(35), 35);
   EXPECT_EQ(Unicode_ResolveEncoding(STRING_ENCODING_UNKNOWN), STRING_ENCODING_UNKNOWN);
}

TEST(EncodingValues, CurrentEncodingFollowsTheCodeSet)
{
   EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UTF8);
   CodeSet_SetCurrentCodeSetForTest("windows-1252");
   // The name goes through the lookup, which gives 35. The first call answered UTF-8, so an
   // earlier answer is not reused after a change.
   EXPECT_EQ(Unicode_GetCurrentEncoding(), 35);
   CodeSet_SetCurrentCodeSetForTest("EUC-JP"); /* a real code set, but not supported */
   EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UNKNOWN);
   // Without this, STRING_ENCODING_DEFAULT would stand for another encoding in later tests.
   CodeSet_SetCurrentCodeSetForTest(nullptr);
   EXPECT_EQ(Unicode_GetCurrentEncoding(), STRING_ENCODING_UTF8);
}

} // namespace
