/*
 * Positional message formatting: the format walk, the conversion reader, capture and its
 * errors, and formatting over captured arrays.
 */
#include "misc/text/msgfmt.h"

#include <gtest/gtest.h>

#include "base/utilMem.h"
#include "misc/text/err.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

/* The result of a capture: the array, or the error text. */
struct Captured {
   bool ok = false;
   // Owned: the destructor releases the array together with its count.
   MsgFmtArg *args = nullptr;
   int numArgs = 0;
   std::string error;

   Captured() = default;
   // A copy would share the array, and both destructors would free it.
   Captured(const Captured &) = delete;
   Captured &operator=(const Captured &) = delete;
   // Takes the array over and clears the source's pointer, so only one object frees it. The source
   // keeps its count, so its destructor calls MsgFmt_FreeArgs with a null array and a count that
   // may not be zero.
   Captured(Captured &&o) noexcept : ok(o.ok), args(o.args), numArgs(o.numArgs), error(o.error) {
      o.args = nullptr;
   }
   ~Captured() { MsgFmt_FreeArgs(args, numArgs); }

   /* The captured arguments formatted with format ("<NULL>" when formatting fails). */
   std::string Format(const char *format) const {
      size_t length = 0;
      char *text = MsgFmt_Asprintf(&length, format, args, numArgs);
      if (text == nullptr) {
         // Differs from "(null)", which is what a null string argument prints as, so a failed call
         // cannot pass for one.
         return "<NULL>";
      }
      std::string result(text, length);
      // The reported length leaves out the NUL and must agree with the text's own end.
      EXPECT_EQ(strlen(text), length);
      Mem_Free(text);
      return result;
   }
};

Captured Capture(const char *format, ...) {
   Captured c;
   va_list va;
   va_start(va, format);
   char *error = nullptr;
   c.ok = MsgFmt_GetArgs(format, va, &c.args, &c.numArgs, &error);
   va_end(va);
   if (error != nullptr) {
      c.error = error;
      Mem_Free(error);
   }
   // An error text exists exactly when the capture failed.
   EXPECT_EQ(c.ok, error == nullptr);
   // A failed capture must leave no array behind, since the caller could not tell how much of it
   // is filled.
   if (!c.ok) {
      EXPECT_EQ(c.args, nullptr);
   }
   return c;
}

TEST(MsgFmtTest, CapturedArgumentsFormatLikePrintf) {
   const char16_t wide[] = u"wide \u00e9";
   int marker = 0;
   struct Case {
      Captured captured;
      const char *format;
      std::string expected;
   };
   // Each row captures with a format and then prints the stored arguments with the same one.
   // Narrow sizes cut the value: 70000 as "%hd" is 70000 - 65536 = 4464, and 300 as "%hhu" is 300
   // - 256 = 44. A string argument that starts with a message ID prints just its default text. An
   // argument named twice is passed once.
   Case cases[] = {
      {Capture("%2$s %1$d", 7, "x"), "%2$s %1$d", "x 7"},
      {Capture("%d %u %x %X %o", -1, -1, 255, 255, 8), "%d %u %x %X %o",
       "-1 4294967295 ff FF 10"},
      {Capture("%hd %hhu", 70000, 300), "%hd %hhu", "4464 44"},
      {Capture("%lld %I64u %qd %jd", INT64_MIN, UINT64_MAX, (long long)-2, (intmax_t)3),
       "%lld %I64u %qd %jd", "-9223372036854775808 18446744073709551615 -2 3"},
      /* "l" is 64 bits: the whole long is captured. */
      {Capture("%ld %lx %zu", 1L << 40, -1L, (size_t)5), "%ld %lx %zu",
       "1099511627776 ffffffffffffffff 5"},
      {Capture("%-5d|%05d|%+d", 3, 42, 7), "%-5d|%05d|%+d", "3    |00042|+7"},
      {Capture("%.3f %e %g %G", 3.14159, 1e10, 0.0001, 1e-20), "%.3f %e %g %G",
       "3.142 1.000000e+10 0.0001 1E-20"},
      {Capture("%f %F %e %G", NAN, -INFINITY, -NAN, INFINITY), "%f %F %e %G", "nan -INF nan INF"},
      {Capture("%c%C%lc", 'A', (int)u'\u00e9', (int)u'z'), "%c%C%lc", "A\u00e9z"},
      {Capture("%S|%ls|%.4S", wide, u"text", u"abcdef"), "%S|%ls|%.4S", "wide \u00e9|text|abcd"},
      {Capture("%s|%S", (char *)nullptr, (char16_t *)nullptr), "%s|%S", "(null)|(null)"},
      {Capture("%5s|%-4s|%.2s", "ab", "c", "abcdef"), "%5s|%-4s|%.2s", "   ab|c   |ab"},
      {Capture("%s", "@&!*@*@(msg.a.b)Default text"), "%s", "Default text"},
      {Capture("%1$s-%1$s", "twice"), "%1$s-%1$s", "twice-twice"},
      {Capture("100%% %s", "done"), "100%% %s", "100% done"},
      {Capture("no conversion"), "no conversion", "no conversion"},
      {Capture("%p", (void *)&marker), "%p", ""},
   };
   // The address is known only at run time, so the expected text is built here: upper-case
   // hexadecimal without a "0x".
   char pointerText[32];
   snprintf(pointerText, sizeof pointerText, "%llX", (unsigned long long)(uintptr_t)&marker);
   // Fills the last row, so the "%p" case has to stay at the end of the table.
   cases[std::size(cases) - 1].expected = pointerText;

   for (const Case &c : cases) {
      ASSERT_TRUE(c.captured.ok) << c.format << ": " << c.captured.error;
      EXPECT_EQ(c.captured.Format(c.format), c.expected) << c.format;
   }
}

TEST(MsgFmtTest, CaptureStoresTypesAndOwnedCopies) {
   // A writable array, because the test changes it after the capture to show that the stored
   // string is a copy.
   char text[] = "abcdef";
   // The positions are out of order in the format, but the arguments follow in position order: 1
   // is the int, 2 the 64-bit value, 3 the text.
   Captured c = Capture("%3$.2s %1$d %2$lld %4$S %5$f %6$p", 1, (long long)2, text, u"w", 1.5,
                        (void *)text);
   ASSERT_TRUE(c.ok) << c.error;
   ASSERT_EQ(c.numArgs, 6);
   const int expectedTypes[] = {MSGFMT_ARG_INT32,   MSGFMT_ARG_INT64,    MSGFMT_ARG_STRING8,
                                MSGFMT_ARG_STRING16, MSGFMT_ARG_FLOAT64, MSGFMT_ARG_PTR};
   for (int i = 0; i < 6; i++) {
      EXPECT_EQ(c.args[i].type, expectedTypes[i]) << i;
      // Stays 0 even for the string captured with ".2"; that precision shows only in the length of
      // the copy.
      EXPECT_EQ(c.args[i].precision, 0) << i;
   }
   /* The precision limits the copy, and the copy does not depend on the caller's string. */
   text[0] = 'X';
   EXPECT_STREQ(c.args[2].v.string8, "ab");
   EXPECT_EQ(c.args[3].v.string16[0], u'w');
   EXPECT_EQ(c.args[3].v.string16[1], 0);
   /* A later format may print the whole captured string: only the two bytes exist. */
   EXPECT_EQ(c.Format("%3$s"), "ab");
}

TEST(MsgFmtTest, CachedErrorTextIsCapturedWithItsCode) {
   // The stored text for number 2. Capture recognises it by its address, as Err_StringToCode does,
   // so the equal copy beside it gets no code.
   const char *text = Err_ErrorString(2);
   std::string copy = text;
   Captured c = Capture("%s|%s", text, copy.c_str());
   ASSERT_TRUE(c.ok) << c.error;
   EXPECT_EQ(c.args[0].type, MSGFMT_ARG_ERRNO);
   EXPECT_EQ(c.args[0].e.kind, MSGFMT_ERRKIND_SYSTEM);
   EXPECT_EQ(c.args[0].e.code, 2);
   // The argument holds its own copy of the text, not the pointer that was passed in.
   EXPECT_NE(c.args[0].v.string8, text);
   EXPECT_EQ(c.args[1].type, MSGFMT_ARG_STRING8); /* an equal text elsewhere is just a string */
   EXPECT_EQ(c.Format("%s|%s"), copy + "|" + copy);
}

TEST(MsgFmtTest, PrecisionCutKeepsWholeCharacters) {
   // The precision counts bytes, not characters: two bytes hold exactly one of these.
   Captured c = Capture("%.2s", "\u00e9\u00e9"); /* two 2-byte characters */
   ASSERT_TRUE(c.ok);
   EXPECT_STREQ(c.args[0].v.string8, "\u00e9");
   // The third byte would be half of the second character, so it is left out and one character
   // remains.
   Captured d = Capture("%.3s", "\u00e9\u00e9");
   EXPECT_STREQ(d.args[0].v.string8, "\u00e9");
   /* Two uses with different precisions keep what the larger one needs. */
   Captured e = Capture("%1$.1s %1$.3s", "abcdef");
   // The copy is made for the larger precision, three bytes; cutting at the first use would leave
   // only "a".
   EXPECT_STREQ(e.args[0].v.string8, "abc");
   // A use without a precision needs the whole string, whatever limit another use sets.
   Captured f = Capture("%1$.1s %1$s", "abcdef");
   EXPECT_STREQ(f.args[0].v.string8, "abcdef");
}

TEST(MsgFmtTest, CaptureErrors) {
   struct Case {
      Captured captured;
      const char *error;
   };
   // Three stages can refuse a format. The walk rejects mixed numbered and unnumbered conversions,
   // "*", unknown or unfinished conversions and position 0. The conversion reader answers with
   // status -2 for bad parts. The capture itself rejects unsupported types, conflicting uses of
   // one argument and gaps: with position 2 unnamed, its type is unknown and the argument list
   // cannot be stepped past it. The type numbers in the messages are 1 for "%d", 2 for "%lld" and
   // 6 for "%s".
   const Case cases[] = {
      {Capture("%1$s %s", "a", "b"), "MsgFmt_GetArgs: error in format string"},
      {Capture("%s %1$s", "a"), "MsgFmt_GetArgs: error in format string"},
      {Capture("%1$d %3$d", 1, 3), "MsgFmt_GetArgs: gap in arguments at position 2"},
      {Capture("%Lf", 1.0), "MsgFmtGetArg1: %Lf not supported, pos \"1\", type \"Lf\""},
      {Capture("%jg", 1.0), "MsgFmtGetArg1: %jg not supported, pos \"1\", type \"jg\""},
      {Capture("x%n", nullptr), "MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\""},
      {Capture("%1$d %1$s", 1),
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, "
       "pos \"1\", type \"s\""},
      {Capture("%2$lld %2$d", 0, (long long)1),
       "MsgFmtGetArg1: incompatible specifiers for argument 2, old type 2, new type 1, "
       "pos \"2\", type \"d\""},
      {Capture("%hhhd", 1), "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"hhhd\""},
      {Capture("%-5.2.1s", "a"), "MsgFmtGetArg1: bad specifier, status -2, pos \"1\", type \"-5.2.1s\""},
      {Capture("%99999999999$d", 1),
       "MsgFmtGetArg1: bad specifier, status -2, pos \"99999999999\", type \"d\""},
      {Capture("%5000$d", 1), "MsgFmtGetArg1: out of memory at arg 5000"},
      {Capture("%*d", 1, 2), "MsgFmt_GetArgs: error in format string"},
      {Capture("%y", 1), "MsgFmt_GetArgs: error in format string"},
      {Capture("%5", 1), "MsgFmt_GetArgs: error in format string"},
      {Capture("%0$d", 1), "MsgFmt_GetArgs: error in format string"},
   };
   for (const Case &c : cases) {
      EXPECT_FALSE(c.captured.ok) << c.error;
      EXPECT_EQ(c.captured.error, c.error);
   }
}

// Everything but the type is zeroed; the caller then sets the member of v that fits the type.
MsgFmtArg Arg(int type) {
   MsgFmtArg a = {};
   a.type = type;
   return a;
}

TEST(MsgFmtTest, FormattingChecksPositionsAndTypes) {
   // Positions count from 1, so the invalid entry is position 5 and stands for a gap.
   MsgFmtArg args[] = {Arg(MSGFMT_ARG_INT32), Arg(MSGFMT_ARG_INT64), Arg(MSGFMT_ARG_STRING8),
                       Arg(MSGFMT_ARG_FLOAT64), Arg(MSGFMT_ARG_INVALID), Arg(MSGFMT_ARG_STRING16)};
   args[0].v.signed32 = -5;
   args[1].v.signed64 = INT64_C(1) << 33;
   char text[] = "str";
   args[2].v.string8 = text;
   args[3].v.float64 = 0.5;
   char16_t wide[] = u"w";
   args[5].v.string16 = wide;
   struct Case {
      const char *format;
      const char *expected; /* NULL: the call fails */
   };
   // The conversion must fit the stored type, since a mismatch would read the wrong member.
   // "%1$lld" fails on a 32-bit argument and "%2$d" on a 64-bit one, while "l", "z" and "t" follow
   // the stored width. A single bad conversion fails the whole call, with no partial text.
   const Case cases[] = {
      {"%1$d %2$lld %3$s %4$.1f %6$S", "-5 8589934592 str 0.5 w"},
      {"%1$ld|%2$ld|%2$zd|%1$td", "-5|8589934592|8589934592|-5"}, /* l, z, t take either width */
      {"%3$s %1$d", "str -5"},                                     /* a translation reorders */
      {"%7$d", nullptr},    /* beyond the array */
      {"%5$d", nullptr},    /* a gap */
      {"%1$s", nullptr},
      {"%1$lld", nullptr},
      {"%2$d", nullptr},
      {"%2$c", nullptr},
      {"%1$f", nullptr},
      {"%3$S", nullptr},
      {"%6$s", nullptr},
      {"%3$ls", nullptr},
      {"%1$p", nullptr},
      {"%1$n", nullptr},
      {"%1$y", nullptr},
      {"%1$", nullptr},
      {"%", nullptr},
   };
   for (const Case &c : cases) {
      // The length result is optional, so null may be passed for it.
      char *out = MsgFmt_Asprintf(nullptr, c.format, args, 6);
      if (c.expected == nullptr) {
         EXPECT_EQ(out, nullptr) << c.format << " gave " << out;
      } else {
         ASSERT_NE(out, nullptr) << c.format;
         EXPECT_STREQ(out, c.expected) << c.format;
      }
      Mem_Free(out);
   }

   /* "*" takes a 32-bit argument; a negative width justifies to the left. */
   MsgFmtArg star[] = {Arg(MSGFMT_ARG_INT32), Arg(MSGFMT_ARG_INT32), Arg(MSGFMT_ARG_STRING8)};
   // Width, precision and string use up three arguments in turn. Precision 2 cuts "str" to "st",
   // and width -4 pads it to four with spaces on the right. Capture refuses "*", so this array is
   // built by hand.
   star[0].v.signed32 = -4;
   star[1].v.signed32 = 2;
   star[2].v.string8 = text;
   char *out = MsgFmt_Asprintf(nullptr, "[%*.*s]", star, 3);
   ASSERT_NE(out, nullptr);
   EXPECT_STREQ(out, "[st  ]");
   Mem_Free(out);
   // With no arguments, the first conversion is already beyond the array.
   EXPECT_EQ(MsgFmt_Asprintf(nullptr, "%s", nullptr, 0), nullptr);
}

/* Records what the walk hands to its callbacks. */
struct Walk {
   std::vector<std::string> pieces;
   // Counts recorded pieces from 1; -1 matches no count, so by default the walk is not stopped.
   int failAt = -1;

   // Static, because the walk calls plain functions and hands the object back through data. The
   // text is a stretch of the format, so its length must be used to find the end.
   static int Literal(void *data, const char *text, int length) {
      static_cast<Walk *>(data)->pieces.push_back("L:" + std::string(text, length));
      return 0;
   }
   static int Spec(void *data, const char *pos, unsigned int posLength, const char *spec,
                   unsigned int specLength) {
      Walk *w = static_cast<Walk *>(data);
      w->pieces.push_back("C:" + std::string(pos, posLength) + "|" + std::string(spec, specLength));
      // A nonzero result ends the walk, and MsgFmt_Parse returns it unchanged.
      return static_cast<int>(w->pieces.size()) == w->failAt ? -7 : 0;
   }
};

TEST(MsgFmtTest, ParseHandsOverLiteralsAndConversions) {
   Walk w;
   // "%%" arrives as a literal of its own, not joined to its neighbours. The first "d" ends the
   // conversion, so the second is literal text. Unnumbered conversions are given the positions 1
   // and 2.
   EXPECT_EQ(MsgFmt_Parse(Walk::Literal, Walk::Spec, &w, "a%%b%sc%-5.2I64dd%%"), 0);
   const std::vector<std::string> expected = {"L:a", "L:%", "L:b", "C:1|s", "L:c",
                                              "C:2|-5.2I64d", "L:d", "L:%"};
   EXPECT_EQ(w.pieces, expected);

   Walk p;
   // Without a literal callback the text between conversions is skipped. Written positions are
   // handed over as they stand, in format order.
   EXPECT_EQ(MsgFmt_Parse(nullptr, Walk::Spec, &p, "%12$s and %1$x"), 0);
   EXPECT_EQ(p.pieces, (std::vector<std::string>{"C:12|s", "C:1|x"}));

   Walk stop;
   stop.failAt = 1;
   EXPECT_EQ(MsgFmt_Parse(nullptr, Walk::Spec, &stop, "%d %d"), -7);
   // The second conversion was never handed over.
   EXPECT_EQ(stop.pieces.size(), 1u);
}

TEST(MsgFmtTest, ParseSpecReadsEachPart) {
   struct Case {
      const char *pos;
      const char *spec;
      int status;
      // These defaults let the failing rows give only a status. For width and precision, -1 means
      // absent, which differs from the 0 that a lone "." gives.
      int position = 0;
      const char *flags = "";
      int width = -1;
      int precision = -1;
      char size = '\0';
      char conversion = '\0';
   };
   // "-08.3I64u" splits into the flags "-0", width 8, precision 3, size 'L' and conversion 'u'.
   // Repeated flags are stored once. Different spellings share one size: "ll", "q", "L" and "I64"
   // give 'L', while "I", "Z" and "z" give 'z'; "I32" gives none. Numbers must fit an int, so
   // position 2147483647 passes and 2147483648 fails. Leftover characters, as in "dd", also fail.
   const Case cases[] = {
      {"1", "d", 0, 1, "", -1, -1, '\0', 'd'},
      {"3", "-08.3I64u", 0, 3, "-0", 8, 3, 'L', 'u'},
      {"1", "+ #'x", 0, 1, "+ #'", -1, -1, '\0', 'x'},
      {"1", "--5s", 0, 1, "-", 5, -1, '\0', 's'},
      {"1", ".s", 0, 1, "", -1, 0, '\0', 's'},
      {"1", "I32d", 0, 1, "", -1, -1, '\0', 'd'},
      {"1", "Id", 0, 1, "", -1, -1, 'z', 'd'},
      {"1", "Zd", 0, 1, "", -1, -1, 'z', 'd'},
      {"1", "zd", 0, 1, "", -1, -1, 'z', 'd'},
      {"1", "lld", 0, 1, "", -1, -1, 'L', 'd'},
      {"1", "qd", 0, 1, "", -1, -1, 'L', 'd'},
      {"1", "Lf", 0, 1, "", -1, -1, 'L', 'f'},
      {"1", "hhd", 0, 1, "", -1, -1, 'H', 'd'},
      {"1", "hd", 0, 1, "", -1, -1, 'h', 'd'},
      {"1", "ls", 0, 1, "", -1, -1, 'l', 's'},
      {"1", "jd", 0, 1, "", -1, -1, 'j', 'd'},
      {"1", "td", 0, 1, "", -1, -1, 't', 'd'},
      {"2147483647", "d", 0, INT_MAX, "", -1, -1, '\0', 'd'},
      {"2147483648", "d", -2},
      {"0", "d", -2},
      {"", "d", -2},
      {"1x", "d", -2},
      {"1", "99999999999d", -2},
      {"1", ".99999999999d", -2},
      {"1", "I6d", -2},
      {"1", "dd", -2},
      {"1", "5", -2},
      {"1", "y", -2},
      {"1", "", -2},
   };
   for (const Case &c : cases) {
      // The starting values differ from the expected "absent" values, so a -1 or '\0' seen below
      // must have been written by the call.
      int position = 0, width = 0, precision = 0;
      char flags[MSGFMT_FLAGS_SIZE];
      char size = '?', conversion = '?';
      int status = MsgFmt_ParseSpec(c.pos, strlen(c.pos), c.spec, strlen(c.spec), &position,
                                    flags, &width, &precision, &size, &conversion);
      EXPECT_EQ(status, c.status) << c.pos << "$" << c.spec;
      // The results are compared only after success; flags has no starting value and may not be
      // readable after a failure.
      if (status == 0 && c.status == 0) {
         EXPECT_EQ(position, c.position) << c.spec;
         EXPECT_STREQ(flags, c.flags) << c.spec;
         EXPECT_EQ(width, c.width) << c.spec;
         EXPECT_EQ(precision, c.precision) << c.spec;
         EXPECT_EQ(size, c.size) << c.spec;
         EXPECT_EQ(conversion, c.conversion) << c.spec;
      }
   }
}

} // namespace
