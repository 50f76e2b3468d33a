/*
 * The six code sets against the system's iconv, with the current code set windows-1252:
 * every pair the back end converts must give iconv's strict result (the same bytes, or the
 * same refusal); every other pair must fail.
 */
#include "unicode/codeset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <iconv.h>
#include <set>
#include <string>
#include <utility>

#include "base/utilMem.h"

namespace {

using Bytes = std::string;

struct CodeSet {
   const char *name;  /* as this layer is asked */
   const char *iconv; /* as glibc's iconv knows it */
};

const CodeSet kSets[] = {
   {"UTF-8", "UTF-8"},           {"UTF-16LE", "UTF-16LE"},       {"UTF-16BE", "UTF-16BE"},
   {"US-ASCII", "ASCII"},        {"ISO-8859-1", "ISO-8859-1"},   {"windows-1252", "CP1252"},
};

/* The pairs the back end converts when the current code set is windows-1252. */
const std::set<std::pair<std::string, std::string>> kConverted = {
   {"UTF-8", "UTF-8"},           {"UTF-8", "UTF-16LE"},         {"UTF-8", "US-ASCII"},
   {"UTF-8", "windows-1252"},    {"UTF-16LE", "UTF-16LE"},      {"UTF-16LE", "UTF-8"},
   {"UTF-16LE", "windows-1252"}, {"UTF-16BE", "UTF-16BE"},      {"UTF-16BE", "UTF-8"},
   {"UTF-16BE", "windows-1252"}, {"US-ASCII", "US-ASCII"},      {"US-ASCII", "UTF-8"},
   {"ISO-8859-1", "ISO-8859-1"}, {"ISO-8859-1", "UTF-8"},       {"windows-1252", "windows-1252"},
   {"windows-1252", "UTF-8"},    {"windows-1252", "UTF-16LE"},
};

/* Inputs meant for one code set or another; every one goes through every pair. */
const Bytes kInputs[] = {
   "plain text",
   "caf\xC3\xA9 \xE2\x82\xAC",             /* UTF-8 e-acute, euro sign */
   "\xF0\x9F\x98\x80",                     /* UTF-8 outside the BMP */
   "\xED\xA0\x80",                         /* UTF-8 encoded surrogate */
   "\xC0\xAF",                             /* overlong UTF-8 */
   "ab\xC3",                               /* UTF-8 cut in a sequence */
   "\xE9t\xE9",                            /* Latin-1 / windows-1252 letters */
   "\x80\x9F\x8C",                         /* windows-1252 euro, Y-diaeresis, OE */
   "\x81",                                 /* undefined in windows-1252 */
   Bytes("A\0\xAC\x20", 4),                /* UTF-16LE "A" and euro */
   Bytes("\x3D\xD8\x00\xDE", 4),           /* UTF-16LE surrogate pair */
   Bytes("\x00\xD8" "A\0", 4),             /* UTF-16LE lone high surrogate */
   Bytes("\x00\xDC", 2),                   /* UTF-16LE lone low surrogate */
   Bytes("\x00\x41\x20\xAC", 4),           /* UTF-16BE "A" and euro */
   Bytes("A\0B", 3),                       /* odd UTF-16 length */
};

struct Result {
   bool ok;
   Bytes out;
   bool operator==(const Result &o) const { return ok == o.ok && (!ok || out == o.out); }
};

void PrintTo(const Result &r, std::ostream *os)
{
   *os << (r.ok ? "ok " + testing::PrintToString(r.out) : std::string("failed"));
}

Result ViaIconv(const char *from, const char *to, const Bytes &in)
{
   iconv_t cd = iconv_open(to, from);
   EXPECT_NE(cd, (iconv_t)-1) << from << " -> " << to;
   Bytes out(in.size() * 4 + 16, '\0');
   char *inp = const_cast<char *>(in.data());
   size_t inLeft = in.size();
   char *outp = out.data();
   size_t outLeft = out.size();
   size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
   bool ok = rc == 0 && iconv(cd, nullptr, nullptr, &outp, &outLeft) == 0;
   iconv_close(cd);
   out.resize(out.size() - outLeft);
   return {ok, out};
}

Result ViaCodeSet(const char *from, const char *to, const Bytes &in)
{
   char *out = nullptr;
   size_t len = 0;
   if (!CodeSet_GenericToGeneric(from, in.data(), in.size(), to, CODESET_POLICY_STOP, &out,
                                 &len)) {
      return {false, {}};
   }
   Result r{true, Bytes(out, len)};
   Mem_Free(out);
   return r;
}

class CodeSetIconvTest : public testing::Test {
protected:
   void SetUp() override { CodeSet_SetCurrentCodeSetForTest("windows-1252"); }
   void TearDown() override { CodeSet_SetCurrentCodeSetForTest(nullptr); }
};

TEST_F(CodeSetIconvTest, EveryPairOfTheSixCodeSets)
{
   int compared = 0;
   for (const CodeSet &from : kSets) {
      for (const CodeSet &to : kSets) {
         bool converted = kConverted.count({from.name, to.name}) != 0;
         for (const Bytes &in : kInputs) {
            Result ours = ViaCodeSet(from.name, to.name, in);
            if (converted) {
               EXPECT_EQ(ours, ViaIconv(from.iconv, to.iconv, in))
                  << from.name << " -> " << to.name << " of " << testing::PrintToString(in);
               compared++;
            } else {
               EXPECT_FALSE(ours.ok)
                  << from.name << " -> " << to.name << " is not a pair of this back end";
            }
         }
      }
   }
   EXPECT_EQ(compared, (int)(kConverted.size() * std::size(kInputs)));
}

TEST_F(CodeSetIconvTest, CurrentCodeSetIsValidatedThroughTheSystem)
{
   EXPECT_TRUE(CodeSet_Validate("\x80\xE9", 2, "windows-1252"));
   EXPECT_FALSE(CodeSet_Validate("\x81", 1, "windows-1252"));
}

TEST_F(CodeSetIconvTest, SupportedButOtherEncodingFails)
{
   /* iconv itself knows Shift_JIS; this layer converts only the six code sets. */
   const Bytes hiragana("\x82\xA0", 2);
   ASSERT_TRUE(ViaIconv("SHIFT_JIS", "UTF-8", hiragana).ok);
   EXPECT_FALSE(ViaCodeSet("Shift_JIS", "UTF-8", hiragana).ok);
   EXPECT_FALSE(ViaCodeSet("UTF-8", "Shift_JIS", "\xE3\x81\x82").ok);
   EXPECT_FALSE(ViaCodeSet("Shift_JIS", "windows-1252", "a").ok);
   EXPECT_FALSE(CodeSet_Validate(hiragana.data(), hiragana.size(), "Shift_JIS"));
}

TEST_F(CodeSetIconvTest, AnotherCurrentCodeSetStopsWindows1252)
{
   CodeSet_SetCurrentCodeSetForTest("ISO-8859-2");
   EXPECT_FALSE(ViaCodeSet("windows-1252", "UTF-8", "\x80").ok);
   /* ISO-8859-2 is now the system's: 0xB1 is a-ogonek there. */
   EXPECT_EQ(ViaCodeSet("ISO-8859-2", "UTF-8", "\xB1").out, "\xC4\x85");
}

} // namespace
