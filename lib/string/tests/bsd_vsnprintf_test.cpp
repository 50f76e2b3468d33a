/*
 * The printf engine's own behaviour: the two output modes, positional arguments, the
 * Windows-style sizes and wide conversions, "%n", the UTF-8 precision cut, grouping and the
 * failures. Agreement with glibc on standard formats is in the differential test.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"
#include "support/engineFormat.h"

namespace {

using Text = std::optional<std::string>;

// got is filled while the table is being built, so every engine call of a table has run before its
// first comparison. An empty optional stands for a failed conversion, which differs from an empty
// text.
struct Case {
   const char *what;
   Text got;
   Text expected;
};

/* bsd_vsnprintf with the caller's own buffer pointer. */
int EngineInto(char **out, size_t size, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   const int r = bsd_vsnprintf(out, size, format, args);
   va_end(args);
   return r;
}

// Uses a non-fatal check, so one wrong row does not hide the rows after it. The hex dump makes
// differences in UTF-8 bytes visible.
void ExpectAll(const Case *cases, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      EXPECT_EQ(cases[i].got, cases[i].expected)
         << cases[i].what << ": got " << (cases[i].got ? HexBytes(*cases[i].got) : "failure");
   }
}

TEST(BsdVsnprintf, ConversionTable)
{
   // Receives the count from the "%n" row. That row uses the comma operator so that the engine
   // call is finished before probe is turned into text.
   int probe = 0;
   // Some expected values follow from arithmetic. "%hhd" of 300 keeps the low byte, 300 - 256 =
   // 44, and "%hu" of 70000 gives 70000 - 65536 = 4464. DBL_MAX under "%f" has 309 integer digits,
   // a point and 6 decimals, 316 in all. An unnumbered conversion after a positional one continues
   // with the next argument, so "%3$d %d" reads the third and then the fourth.
   const Case cases[] = {
      {"positional reorder", EngineFormat("%2$s %1$s", "a", "b"), "b a"},
      {"positional then sequential", EngineFormat("%1$s %s", "a", "b"), "a b"},
      {"sequential after position 3", EngineFormat("%3$d %d|%1$d %2$d", 1, 2, 3, 4), "3 4|1 2"},
      {"positional star width", EngineFormat("%2$*1$d|", 5, 42), "   42|"},
      {"positional star precision", EngineFormat("%1$.*2$f", 3.14159, 2), "3.14"},
      {"negative star width", EngineFormat("%*d", -5, 42), "42   "},
      {"negative star precision", EngineFormat("%.*d", -1, 7), "7"},
      {"%F consumes one double", EngineFormat("%F %d", 1.5, 7), "1.500000 7"},
      {"%#x of 0", EngineFormat("%#x", 0), "0"},
      {"%#o of 8", EngineFormat("%#o", 8), "010"},
      {"%#.0o of 0", EngineFormat("%#.0o", 0), "0"},
      {"%.0d of 0", EngineFormat("[%.0d]", 0), "[]"},
      {"%p", EngineFormat("%p", reinterpret_cast<void *>(0x1f)), "1F"},
      {"%p 64-bit", EngineFormat("%p", reinterpret_cast<void *>(0xfedcba9876543210ull)),
       "FEDCBA9876543210"},
      {"%I64u", EngineFormat("%I64u", 18446744073709551615ull), "18446744073709551615"},
      {"%I64d", EngineFormat("%I64d", -9223372036854775807ll - 1), "-9223372036854775808"},
      {"%I32d takes 32 bits", EngineFormat("%I32d %d", -1, 5), "-1 5"},
      {"%Iu is size_t", EngineFormat("%Iu", static_cast<size_t>(1) << 40), "1099511627776"},
      {"%ld is 64-bit", EngineFormat("%ld", -4294967296L), "-4294967296"},
      {"%lx is 64-bit", EngineFormat("%lx", 0x123456789abcUL), "123456789abc"},
      {"%D %O %U", EngineFormat("%D %O %U", -5L, 8L, 7UL), "-5 10 7"},
      {"%hhd", EngineFormat("%hhd", 300), "44"},
      {"%hu", EngineFormat("%hu", 70000), "4464"},
      {"%c low byte", EngineFormat("%c", 0x141), "A"},
      {"%s NULL", EngineFormat("%s", static_cast<char *>(nullptr)), "(null)"},
      {"%S NULL", EngineFormat("%S", static_cast<char16_t *>(nullptr)), "(null)"},
      {"%ls NULL", EngineFormat("%ls", static_cast<char16_t *>(nullptr)), "(null)"},
      {"%S UTF-16", EngineFormat("%S", u"caf\u00e9 \U0001F600"), "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"%ls UTF-16", EngineFormat("[%6ls]", u"\u00e9t\u00e9"), "[ \xC3\xA9t\xC3\xA9]"},
      {"%.3S bytes, whole characters", EngineFormat("%.3S", u"A\u00e9B"), "A\xC3\xA9"},
      {"%.2S drops a cut character", EngineFormat("%.2S", u"A\u00e9B"), "A"},
      {"%C", EngineFormat("%C", 0x20AC), "\xE2\x82\xAC"},
      {"%lc", EngineFormat("%lc", 0xE9), "\xC3\xA9"},
      {"%.3s keeps a whole 2-byte sequence", EngineFormat("%.3s", "a\xC3\xA9" "b"), "a\xC3\xA9"},
      {"%.2s drops a cut sequence", EngineFormat("%.2s", "a\xC3\xA9" "b"), "a"},
      {"%.1s of a 4-byte sequence", EngineFormat("[%.1s]", "\xF0\x9F\x98\x80"), "[]"},
      {"%.4s of a whole 4-byte sequence", EngineFormat("%.4s", "\xF0\x9F\x98\x80!"),
       "\xF0\x9F\x98\x80"},
      {"%.5s shorter string", EngineFormat("%.5s", "ab"), "ab"},
      {"%.3s NULL", EngineFormat("%.3s", static_cast<char *>(nullptr)), "(nu"},
      {"%% and unknown", EngineFormat("100%% %y %5%"), "100% y     %"},
      {"format ends after %", EngineFormat("abc%"), "abc"},
      {"format ends in a size letter", EngineFormat("abc%q"), "abc"},
      {"format ends in a width", EngineFormat("abc%-12"), "abc"},
      {"%e", EngineFormat("%e", 12345.678), "1.234568e+04"},
      {"%E 3-digit exponent", EngineFormat("%E", 1e-123), "1.000000E-123"},
      {"%g switches to e", EngineFormat("%g %g", 1e-5, 123456789.0), "1e-05 1.23457e+08"},
      {"%.40f exact", EngineFormat("%.40f", 0.1), "0.1000000000000000055511151231257827021182"},
      {"%.0f ties to even", EngineFormat("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "0 2 2"},
      {"%f of DBL_MAX length", std::to_string(EngineFormat("%f", 1.7976931348623157e308)->size()),
       "316"},
      {"inf nan", EngineFormat("%f %F %e %G %5.1f", HUGE_VAL, -HUGE_VAL, NAN, -NAN, HUGE_VAL),
       "inf -INF nan NAN   inf"},
      {"%+f inf, %+f NaN", EngineFormat("%+f %+f %05f", HUGE_VAL, NAN, -HUGE_VAL),
       "+inf nan  -inf"},
      {"%a", EngineFormat("%a %A %.0a", 1.5, -0.1, 1.5), "0x1.8p+0 -0X1.999999999999AP-4 0x2p+0"},
      {"%La", EngineFormat("%La %.0La", 1.0L, 0xf.8p0L), "0x8p-3 0x1p+4"},
      {"%Lf full mantissa", EngineFormat("%.25Lf", 0.1L), "0.1000000000000000000013553"},
      {"%n counts the bytes so far",
       (EngineFormat("abc%n%5d", &probe, 1), std::to_string(probe)), "3"},
   };
   ExpectAll(cases, sizeof cases / sizeof cases[0]);
}

// Each block refills the array with 0xEE, so a byte that the store did not reach still holds that
// value. Checking the byte right after the expected width shows that the store was not too wide.
TEST(BsdVsnprintf, CountStoresTheSizeClass)
{
   unsigned char bytes[16];
   std::memset(bytes, 0xEE, sizeof bytes);
   // The count at "%hhn" is 300, which does not fit in one byte; only its low part, 300 - 256 =
   // 44, is stored.
   EXPECT_EQ(EngineFormat("%300d%hhn", 1, bytes), std::string(299, ' ') + "1");
   EXPECT_EQ(bytes[0], 300 & 0xFF) << "hh stores one byte";
   EXPECT_EQ(bytes[1], 0xEE);

   std::memset(bytes, 0xEE, sizeof bytes);
   EXPECT_EQ(EngineFormat("ab%hn", bytes), "ab");
   // The low byte is expected first, so this check relies on a little-endian machine.
   EXPECT_EQ(bytes[0], 2);
   EXPECT_EQ(bytes[1], 0);
   EXPECT_EQ(bytes[2], 0xEE) << "h stores two bytes";

   std::memset(bytes, 0xEE, sizeof bytes);
   EXPECT_EQ(EngineFormat("abcd%n", bytes), "abcd");
   EXPECT_EQ(bytes[4], 0xEE) << "no size stores four bytes";

   std::memset(bytes, 0xEE, sizeof bytes);
   EXPECT_EQ(EngineFormat("abcde%lln", bytes), "abcde");
   // Copied out with memcpy because the byte array need not be aligned for an int64_t, and reading
   // it through a cast pointer would break the aliasing rules.
   int64_t stored;
   std::memcpy(&stored, bytes, 8);
   EXPECT_EQ(stored, 5) << "ll stores eight bytes";
   EXPECT_EQ(bytes[8], 0xEE);
}

// The size includes the terminating NUL, so 5 leaves room for four characters, while the result is
// the length the whole text would have had. A caller detects a cut by comparing the result with
// the size.
TEST(BsdVsnprintf, FixedModeCutsSilentlyAndReportsTheFullLength)
{
   char buf[16];
   std::memset(buf, 'x', sizeof buf);
   EXPECT_EQ(EngineFixed(buf, 5, "%s", "abcdefgh"), 8);
   EXPECT_STREQ(buf, "abcd");
   // Index 5 is the first byte beyond the given size and has to keep its fill value.
   EXPECT_EQ(buf[5], 'x');

   std::memset(buf, 'x', sizeof buf);
   EXPECT_EQ(EngineFixed(buf, 0, "%s", "abc"), 3);
   EXPECT_EQ(buf[0], 'x') << "size 0 writes nothing";

   // One byte has room only for the NUL, so the text is empty although five characters were
   // counted.
   EXPECT_EQ(EngineFixed(buf, 1, "%d", 12345), 5);
   EXPECT_STREQ(buf, "");

   /* Padding runs far past the buffer are counted, not written. */
   EXPECT_EQ(EngineFixed(buf, sizeof buf, "%100000d|%s", 7, "end"), 100004);
   // The sum above is 100000 for the padded number, 1 for the bar and 3 for "end". Only the first
   // 15 padding spaces and the NUL land in the buffer.
   EXPECT_EQ(std::string(buf), std::string(15, ' '));
}

TEST(BsdVsnprintf, AllocatingModeGrowsAcrossFlushes)
{
   /* A 10-character format that expands to 200 bytes (first buffer 64 bytes), and one that
    * grows many times over; the size argument is ignored. */
   char *out = nullptr;
   // The width gives 196 characters and the four dots make 200. The size of 3 would cut the text
   // in fixed mode and has no effect here.
   ASSERT_EQ(EngineInto(&out, 3, "%0196d....", 5), 200);
   ASSERT_NE(out, nullptr);
   EXPECT_EQ(std::string(out), std::string(195, '0') + "5....");
   Mem_Free(out);

   out = nullptr;
   // Nine one-byte strings, a field of 9000 and the bar make 9010. The field is left-aligned, so
   // "j" comes first and 8999 spaces follow it.
   ASSERT_EQ(EngineInto(&out, 0, "%s%s%s%s%s%s%s%s%s%-9000s|", "a", "b", "c", "d", "e", "f",
                        "g", "h", "i", "j"), 9010);
   EXPECT_EQ(std::string(out), "abcdefghij" + std::string(8999, ' ') + "|");
   Mem_Free(out);

   // An empty format is a success with an empty text, not a failure.
   EXPECT_EQ(EngineFormat(""), "");
}

// A va_list can only be read front to back and each step needs the argument's type. To print the
// twelfth argument first, the engine has to know the types of all the earlier ones before it
// fetches any, which is why positions and types are collected in tables.
TEST(BsdVsnprintf, ManyArgumentsUseTheHeapTables)
{
   /* 12 arguments, the last ones picked by position before the first ones. */
   EXPECT_EQ(EngineFormat("%12$s %11$d %1$d %2$d %3$d %4$d %5$d %6$d %7$d %8$d %9$d %10$d",
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, "twelve"),
             "twelve 11 1 2 3 4 5 6 7 8 9 10");
   /* Mixed widths in the value table: 32-bit, 64-bit and double slots in one call. */
   EXPECT_EQ(EngineFormat("%d %lld %f %d %s %c %u %lu %g %x", 1, 2LL, 3.0, 4, "5", '6', 7u,
                          8UL, 9.0, 10),
             "1 2 3.000000 4 5 6 7 8 9 a");
   /* A position no conversion names still takes a 32-bit slot. */
   EXPECT_EQ(EngineFormat("%1$d %3$d", 1, 2, 3), "1 3");
}

TEST(BsdVsnprintf, Failures)
{
   /* Digits beyond the 349-byte digit buffer. */
   EXPECT_EQ(EngineFormat("%.348e", 1.0), std::nullopt);
   // One digit, the point, 347 decimals and "e+00" make 353. That is 348 digits, the most that
   // fit; the case above asks for one more.
   EXPECT_EQ(EngineFormat("%.347e", 1.0)->size(), 353u);
   EXPECT_EQ(EngineFormat("%.400f", 0.5), std::nullopt);
   /* A wide character that has no character of its own. */
   EXPECT_EQ(EngineFormat("%C", 0xD800), std::nullopt);
   /* A text longer than 2^31 - 1 bytes. */
   char buf[8];
   // The first field alone reaches 2^31 - 1 bytes, so the single digit after it pushes the total
   // past what an int can return. The next case stays one below the limit and succeeds, though
   // almost none of it is stored.
   EXPECT_EQ(EngineFixed(buf, sizeof buf, "%2147483647d%d", 1, 2), -1);
   EXPECT_EQ(EngineFixed(buf, sizeof buf, "%2147483646d", 1), 2147483646);
   /* An argument position beyond the supported range. */
   EXPECT_EQ(EngineFormat("%5000$d", 1), std::nullopt);
   // This position does not even fit in 64 bits, so reading the number must not wrap round to a
   // small, valid position.
   EXPECT_EQ(EngineFormat("%99999999999999999999$d", 1), std::nullopt);

   /* In allocating mode a failure leaves the pointer NULL. */
   char *out = nullptr;
   // The failure comes after "abc " has already been formatted. The caller still gets no partial
   // text and has nothing to free.
   EXPECT_EQ(EngineInto(&out, 0, "abc %C", 0xDC00), -1);
   EXPECT_EQ(out, nullptr);
}

/*
 * en_US: separator "," and groups of 3. When the machine has no compiled en_US locale it is
 * compiled into a temporary directory from the system's locale sources (LOCPATH).
 */
class GroupingLocale : public ::testing::Test {
protected:
   // Runs once before the tests of this fixture. It records whether the locale can be used instead
   // of failing, so that a machine without it skips the tests.
   static void SetUpTestSuite()
   {
      if (setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr) {
         available_ = true;
         return;
      }
      // A writable array, because mkdtemp replaces the X characters in place with the name it
      // chose.
      char dir[] = "/tmp/gza-locale-XXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return;
      }
      const std::string command = std::string("localedef -i en_US -f UTF-8 ") + dir +
                                  "/en_US.UTF-8 >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) {
         // glibc looks at LOCPATH when it loads a locale, so the variable has to be set before the
         // second setlocale call.
         setenv("LOCPATH", dir, 1);
         available_ = setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr;
      }
      // Recorded even when localedef failed, since the directory exists by then and the teardown
      // has to remove it.
      localeDir_ = dir;
   }
   static void TearDownTestSuite()
   {
      setlocale(LC_NUMERIC, "C");
      // Empty when the system already had the locale or no directory could be made; LOCPATH was
      // not changed in those cases.
      if (!localeDir_.empty()) {
         unsetenv("LOCPATH");
         std::system(("rm -rf " + localeDir_).c_str());
      }
   }
   void SetUp() override
   {
      // The locale is selected again for each test because TearDown puts "C" back after every one.
      if (!available_ || setlocale(LC_NUMERIC, "en_US.UTF-8") == nullptr) {
         GTEST_SKIP() << "no en_US locale and none can be compiled here";
      }
   }
   // The locale belongs to the whole process. Left in place, it would bring separators into tests
   // that expect plain digits, such as DefaultLocaleHasNoGrouping.
   void TearDown() override { setlocale(LC_NUMERIC, "C"); }

   // Static because the suite-wide setup fills them in, and gtest creates a new fixture object for
   // each test.
   static bool available_;
   static std::string localeDir_;
};

bool GroupingLocale::available_ = false;
std::string GroupingLocale::localeDir_;

// The "C" locale defines no grouping, so the apostrophe flag is accepted and changes nothing.
TEST(BsdVsnprintfLocale, DefaultLocaleHasNoGrouping)
{
   EXPECT_EQ(EngineFormat("%'d %'.2f", 1234567, 1234567.5), "1234567 1234567.50");
}

TEST_F(GroupingLocale, GroupsIntegersAndFixedFloats)
{
   EXPECT_EQ(EngineFormat("%'d", 1234567), "1,234,567");
   EXPECT_EQ(EngineFormat("%'d", -123), "-123");
   EXPECT_EQ(EngineFormat("%'lld", 1234567890123LL), "1,234,567,890,123");
   EXPECT_EQ(EngineFormat("%'.2f", 1234567.5), "1,234,567.50");
   EXPECT_EQ(EngineFormat("%'g", 123456.0), "123,456");
   // Separators count towards the width: the grouped number has 9 characters, so 3 spaces fill the
   // field of 12.
   EXPECT_EQ(EngineFormat("%'12d|", 1234567), "   1,234,567|");
   EXPECT_EQ(EngineFormat("%'x", 0x1234567), "1234567") << "hexadecimal is never grouped";

   /* And the same as glibc in this locale. */
   const char *const intFormats[] = {"%'d", "%'15d", "%'-15d|", "%'+d", "%'.9d", "%'u"};
   const int ints[] = {0, 7, 999, 1000, -1000, 123456, -1234567, 2147483647};
   // "%'u" reads the same 32 bits as unsigned, so -1000 is expected as 4,294,966,296 from both
   // formatters.
   for (const char *f : intFormats) {
      for (int v : ints) {
         char expected[64];
         std::snprintf(expected, sizeof expected, f, v);
         EXPECT_EQ(EngineFormat(f, v), std::string(expected)) << f << " " << v;
      }
   }
   const char *const floatFormats[] = {"%'f", "%'.0f", "%'#.0f", "%'20.3f", "%'g", "%'.10g",
                                       "%'e"};
   // 999.5 is here because "%'.0f" rounds it to 1000, so the separator is only needed after
   // rounding. "%'e" has a single integer digit and therefore nothing to group.
   const double doubles[] = {0.0, 999.5, 1000.0, -12345.678, 1e15, 0.001234, 123456789.0};
   for (const char *f : floatFormats) {
      for (double v : doubles) {
         char expected[128];
         std::snprintf(expected, sizeof expected, f, v);
         EXPECT_EQ(EngineFormat(f, v), std::string(expected)) << f << " " << v;
      }
   }
}

} // namespace
