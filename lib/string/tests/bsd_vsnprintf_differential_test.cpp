/*
 * The engine against glibc's snprintf, byte for byte, over generated standard formats: flags,
 * widths and precisions (literal and "*", negative ones included), every integer size, chars,
 * strings, pointers, e/f/g/a in double and long double, "%%", several conversions per format,
 * positional arguments, fixed buffers of every small size and allocating mode.
 *
 * Where the engine is meant to differ from glibc the expected text is made by asking glibc for
 * the equivalent (see Expectation below); the differences themselves are shown by the table
 * of DocumentedDifferences at the end:
 *   1. "%p" prints upper-case hexadecimal without "0x" (glibc: "0x1f", "(nil)"): compared with
 *      glibc's "%llX" of the value, "#" dropped.
 *   2. NaN prints without any sign (glibc: "-nan", "+nan", " nan"): compared with glibc's text
 *      of a positive NaN without the "+" and " " flags.
 *   3. Floating digits are produced into a 349-byte buffer: an "e" or "g" conversion with more
 *      than 348 significant digits, or an "f" conversion with more than 348 digits in its
 *      integer part and precision together, fails the call (-1) where glibc prints.
 *   4. A precision on "%s" never cuts inside a UTF-8 character (glibc cuts bytes): generated
 *      strings with a precision are ASCII; the UTF-8 cut is in the table.
 *   5. A NULL "%s" prints "(null)" cut to the precision (glibc prints nothing when the
 *      precision is below 6).
 *   6. "%ls", "%S", "%lc", "%C" take char16_t (UTF-16) arguments, not wchar_t.
 *   7. Characters that are no conversion print as themselves with the field width ("%5%",
 *      "%y"); glibc prints "%" or the whole conversion.
 *   8. The Windows sizes "I64", "I32", "I" and the conversions "D", "O", "U" are unknown to
 *      glibc: compared with "ll", nothing, "z", "ld", "lo", "lu".
 * Beside these, glibc itself errs on "%#g" when rounding carries into a new digit
 * (999999.5 gives "1.e+06" instead of "1.00000e+06"); see AltGAsGlibc.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/utilMem.h"
#include "string/bsd_vsnprintf.h"
#include "support/engineFormat.h"

namespace {

struct Rng {
   uint64_t state;
   uint64_t Next()
   {
      uint64_t z = (state += 0x9E3779B97F4A7C15ull);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      return z ^ (z >> 31);
   }
   int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
   bool OneIn(int n) { return Below(n) == 0; }
};

/* Result of one formatter on one case: the text (up to what a fixed buffer kept) and the count. */
struct Outcome {
   int result;
   std::string text;
   bool operator==(const Outcome &o) const { return result == o.result && text == o.text; }
};

/* Fixed buffers of the tests are at most this large. */
constexpr size_t kMaxFixed = 512;

/* Bytes a fixed buffer of size keeps of a text of length r. */
size_t Kept(int r, size_t size)
{
   if (size == 0) {
      return 0;
   }
   return static_cast<size_t>(r) < size ? static_cast<size_t>(r) : size - 1;
}

Outcome Ours(size_t size, bool allocating, const char *format, va_list args)
{
   if (allocating) {
      char *out = nullptr;
      const int r = bsd_vsnprintf(&out, 0, format, args);
      Outcome o{r, r >= 0 ? std::string(out, static_cast<size_t>(r)) : std::string()};
      Mem_Free(out);
      return o;
   }
   char buf[kMaxFixed + 1];
   std::memset(buf, 0x55, sizeof buf);
   char *out = buf;
   const int r = bsd_vsnprintf(&out, size, format, args);
   EXPECT_EQ(buf[size], '\x55') << "wrote past the buffer: " << format;
   return Outcome{r, r >= 0 ? std::string(buf, Kept(r, size)) : std::string()};
}

Outcome Glibc(size_t size, bool allocating, const char *format, va_list args)
{
   if (allocating) {
      char *out = nullptr;
      const int r = vasprintf(&out, format, args);
      Outcome o{r, r >= 0 ? std::string(out, static_cast<size_t>(r)) : std::string()};
      free(out);
      return o;
   }
   char buf[kMaxFixed + 1];
   const int r = vsnprintf(buf, size, format, args);
   return Outcome{r, r >= 0 ? std::string(buf, Kept(r, size)) : std::string()};
}

Outcome CallOurs(size_t size, bool allocating, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Outcome o = Ours(size, allocating, format, args);
   va_end(args);
   return o;
}

Outcome CallGlibc(size_t size, bool allocating, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   Outcome o = Glibc(size, allocating, format, args);
   va_end(args);
   return o;
}

/* Counts and shows the first mismatches without drowning the log. */
struct Tally {
   int cases = 0;
   int failures = 0;
   void Check(const Outcome &ours, const Outcome &expected, const std::string &ourFormat,
              const std::string &glibcFormat, size_t size, bool allocating,
              const std::string &args)
   {
      cases++;
      if (ours == expected) {
         return;
      }
      if (++failures <= 20) {
         ADD_FAILURE() << "format \"" << ourFormat << "\" (glibc \"" << glibcFormat << "\") args "
                       << args << (allocating ? " allocating" : " size ") << (allocating ? 0 : size)
                       << "\n  ours:  " << ours.result << " [" << ours.text << "] "
                       << "\n  glibc: " << expected.result << " [" << expected.text << "]";
      }
   }
};

/* --- values ---------------------------------------------------------------------------- */

int64_t Interesting64(Rng &r)
{
   static const int64_t kPool[] = {0, 1, -1, 7, 9, 10, 42, 99, 100, 255, 256, -128, 1000, 32767,
                                   32768, -32768, 65535, 65536, 999999, 1000000, 1234567,
                                   INT_MAX, INT_MIN, int64_t{UINT32_MAX}, int64_t{1} << 32,
                                   LLONG_MAX, LLONG_MIN, -1234567890123LL, 1000000000000000000LL};
   switch (r.Below(3)) {
   case 0:
      return kPool[r.Below(sizeof kPool / sizeof kPool[0])];
   case 1:
      return static_cast<int64_t>(r.Next());
   default: {
      const int bits = r.Below(64);
      return static_cast<int64_t>(r.Next() >> bits) * (r.OneIn(2) ? -1 : 1);
   }
   }
}

double InterestingDouble(Rng &r)
{
   static const double kPool[] = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 1.0, 9.5, 0.05,
                                  0.15, 0.25, 0.35, 1.0 / 3, 2.0 / 3, 1e22, 1e23, 1e21, 9.995,
                                  999999.5, 9999995.0, 1e-4, 9.9999e-5, 0.0001, 1e15, 1e16, 1e17,
                                  123456.789, 1e100, 1e-100, 1e300, 1e-300, DBL_MIN, DBL_MAX,
                                  DBL_TRUE_MIN, DBL_EPSILON, 4.35, 0.000123456, 5e-5, 100.0,
                                  123456789.0, 0.1, 0.2, 0.3, 2.675, 1.005, 1e-10, 65536.0,
                                  HUGE_VAL, -HUGE_VAL, 3.0e-310, 0x1.fffffffffffffp0, 0x1.8p0};
   switch (r.Below(4)) {
   case 0:
      return kPool[r.Below(sizeof kPool / sizeof kPool[0])];
   case 1: { /* any bit pattern that is finite */
      uint64_t bits = r.Next();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return std::isfinite(d) ? d : 1.0;
   }
   case 2: /* short decimal values, where ties and carries live */
      return static_cast<double>(static_cast<int64_t>(r.Next() % 2000001) - 1000000) /
             std::pow(10.0, r.Below(8));
   default: /* moderate magnitudes */
      return std::ldexp(static_cast<double>(r.Next() >> 11), r.Below(140) - 110) *
             (r.OneIn(2) ? -1 : 1);
   }
}

long double InterestingLongDouble(Rng &r)
{
   switch (r.Below(3)) {
   case 0:
      return InterestingDouble(r);
   case 1: /* the full 64-bit mantissa */
      return std::ldexp(static_cast<long double>(r.Next() | (uint64_t{1} << 63)),
                        r.Below(400) - 260) * (r.OneIn(2) ? -1 : 1);
   default: {
      static const long double kPool[] = {0.1L, 1.0L / 3, 2.5L, 0x1.fffffffffffffffep0L,
                                          LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN, 1e4000L,
                                          1e-4000L, 0xf.8p0L, 0xf.f8p0L};
      return kPool[r.Below(sizeof kPool / sizeof kPool[0])];
   }
   }
}

const char *InterestingString(Rng &r, bool asciiOnly)
{
   static const char *const kAscii[] = {"", "a", "abc", "hello, world", "0123456789abcdefghij",
                                        "with %percent", "  spaced  ", "tab\there"};
   static const char *const kUtf8[] = {"caf\xC3\xA9", "\xE2\x82\xAC\x31\x30\x30",
                                       "\xF0\x9F\x98\x80!", "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9"};
   if (!asciiOnly && r.OneIn(3)) {
      return kUtf8[r.Below(sizeof kUtf8 / sizeof kUtf8[0])];
   }
   return kAscii[r.Below(sizeof kAscii / sizeof kAscii[0])];
}

/* --- formats ---------------------------------------------------------------------------- */

enum Kind { kInt, kUnsigned, kLong, kLongLong, kSize, kIntmax, kPtrdiff, kChar, kString,
            kPointer, kDouble, kLongDouble, kPercent, kWindowsSize, kKinds };

struct Spec {
   std::string flags;
   int widthKind = 0; /* 0 none, 1 literal, 2 star */
   int width = 0;
   int precisionKind = 0; /* 0 none, 1 ".", 2 literal, 3 star */
   int precision = 0;
   std::string size;
   char conv = 'd';
};

std::string Render(const Spec &s, const std::string &size, char conv, const std::string &flags,
                   const std::string &position = "")
{
   std::string f = "%" + position + flags;
   if (s.widthKind == 1) {
      f += std::to_string(s.width);
   } else if (s.widthKind == 2) {
      f += "*";
   }
   if (s.precisionKind == 1) {
      f += ".";
   } else if (s.precisionKind == 2) {
      f += "." + std::to_string(s.precision);
   } else if (s.precisionKind == 3) {
      f += ".*";
   }
   return f + size + conv;
}

Spec RandomSpec(Rng &r, Kind kind, bool stars)
{
   Spec s;
   static const char kFlags[] = "-+ #0'";
   for (const char *f = kFlags; *f != '\0'; f++) {
      if (r.OneIn(4)) {
         s.flags += *f;
      }
   }
   s.widthKind = r.Below(stars ? 3 : 2);
   s.width = r.OneIn(8) ? r.Below(120) : r.Below(25);
   s.precisionKind = r.Below(stars ? 4 : 3);
   s.precision = r.OneIn(6) ? r.Below(60) : r.Below(12);
   if (kind == kDouble || kind == kLongDouble) {
      if (r.OneIn(40)) {
         s.precision = 300 + r.Below(60); /* around the digit buffer's end */
      }
   }
   return s;
}

/* Size letters per kind: ours and glibc's. */
void SizeOf(Rng &r, Kind kind, Spec &s, std::string &glibcSize)
{
   switch (kind) {
   case kInt:
   case kUnsigned: {
      static const char *const kSizes[] = {"", "hh", "h"};
      s.size = glibcSize = kSizes[r.Below(3)];
      break;
   }
   case kLong:
      s.size = glibcSize = "l";
      break;
   case kLongLong: {
      static const char *const kSizes[] = {"ll", "q", "L"};
      s.size = glibcSize = kSizes[r.Below(3)];
      break;
   }
   case kSize:
      s.size = glibcSize = r.OneIn(2) ? "z" : "Z";
      break;
   case kIntmax:
      s.size = glibcSize = "j";
      break;
   case kPtrdiff:
      s.size = glibcSize = "t";
      break;
   case kLongDouble:
      s.size = glibcSize = "L";
      break;
   default:
      s.size = glibcSize = "";
      break;
   }
}

std::string Drop(std::string flags, const char *which)
{
   std::string out;
   for (char c : flags) {
      if (std::strchr(which, c) == nullptr) {
         out += c;
      }
   }
   return out;
}

/* Whether the engine's digit buffer holds the digits of this floating conversion. */
template <typename F>
bool DigitsFit(char conv, int precision, F value)
{
   if (!std::isfinite(value) || conv == 'a' || conv == 'A') {
      return true;
   }
   if (precision < 0) {
      precision = 6;
   }
   switch (conv | 0x20) {
   case 'e':
      return precision + 1 < BSDFMT_CVT_BUFSIZE;
   case 'g':
      return (precision == 0 ? 1 : precision) < BSDFMT_CVT_BUFSIZE;
   default: {
      char probe[8];
      const int intDigits = std::fabs(value) < 1 ? 0
         : std::snprintf(probe, sizeof probe, "%.0Lf",
                         std::floor(std::fabs(static_cast<long double>(value))));
      return intDigits + precision < BSDFMT_CVT_BUFSIZE;
   }
   }
}

class Differential : public ::testing::Test {
protected:
   Rng rng_{20240531};
   Tally tally_;

   size_t PickSize(bool &allocating)
   {
      allocating = rng_.OneIn(4);
      return rng_.OneIn(3) ? static_cast<size_t>(rng_.Below(8)) : kMaxFixed;
   }

   /* Calls a formatter with the star arguments that spec s asks for, then the value. */
   template <typename T>
   static Outcome Invoke(bool ours, const Spec &s, const std::string &format, size_t size,
                         bool allocating, int w, int p, T v)
   {
      auto call = ours ? CallOurs : CallGlibc;
      const bool ws = s.widthKind == 2, ps = s.precisionKind == 3;
      if (ws && ps) {
         return call(size, allocating, format.c_str(), w, p, v);
      }
      if (ws) {
         return call(size, allocating, format.c_str(), w, v);
      }
      if (ps) {
         return call(size, allocating, format.c_str(), p, v);
      }
      return call(size, allocating, format.c_str(), v);
   }

   /*
    * One conversion: ours with spec s and value v, glibc with its own spec and value (they
    * differ only where a documented difference is mapped). expectFailure: the engine must fail.
    */
   template <typename T>
   void Run(const Spec &s, const std::string &ours, const Spec &gs, const std::string &glibc,
            int w, int p, T v, T gv, const std::string &shown, bool expectFailure = false)
   {
      bool allocating;
      const size_t size = PickSize(allocating);
      const std::string text = "<" + ours + ">";
      const std::string gtext = "<" + glibc + ">";
      const Outcome o = Invoke(true, s, text, size, allocating, w, p, v);
      const Outcome g = expectFailure ? Outcome{-1, ""}
                                      : Invoke(false, gs, gtext, size, allocating, w, p, gv);
      tally_.Check(o, g, text, gtext, size, allocating,
                   shown + " w=" + std::to_string(w) + " p=" + std::to_string(p));
   }

   template <typename T>
   void Run(const Spec &s, const std::string &ours, const std::string &glibc, int w, int p, T v,
            const std::string &shown, bool expectFailure = false)
   {
      Run(s, ours, s, glibc, w, p, v, v, shown, expectFailure);
   }

   /*
    * glibc drops the zeros that "#" keeps when rounding carries into a new digit
    * (printf("%#g", 999999.5) gives "1.e+06"). The expectation of "%#g" is therefore built as
    * ISO C defines it: from the exponent X of the value rounded to P digits, "%#.(P-1-X)f"
    * when P > X >= -4, else "%#.(P-1)e", with the same flags and width.
    */
   template <typename T>
   static std::string AltGAsGlibc(const Spec &s, const std::string &size, char conv,
                                  int precision, T value, Spec &gs,
                                  const std::string &position = "")
   {
      gs = s;
      if (!std::isfinite(value)) {
         return Render(s, size, conv, s.flags, position);
      }
      const int P = precision < 0 ? 6 : precision == 0 ? 1 : precision;
      char probe[512];
      std::snprintf(probe, sizeof probe, "%.*Le", P - 1, static_cast<long double>(value));
      const int x = std::atoi(std::strchr(probe, 'e') + 1);
      gs.precisionKind = 2;
      const bool upper = conv == 'G';
      if (P > x && x >= -4) {
         gs.precision = P - 1 - x;
         return Render(gs, size, upper ? 'F' : 'f', s.flags, position);
      }
      gs.precision = P - 1;
      return Render(gs, size, upper ? 'E' : 'e', s.flags, position);
   }

   void OneCase(Kind kind)
   {
      Spec s = RandomSpec(rng_, kind, true);
      std::string glibcSize;
      SizeOf(rng_, kind, s, glibcSize);
      const int w = rng_.OneIn(3) ? -rng_.Below(20) : rng_.Below(30);
      const bool floating = kind == kDouble || kind == kLongDouble;
      const int p = rng_.OneIn(4) ? -rng_.Below(5) : rng_.Below(floating ? 40 : 20);
      const int64_t i = Interesting64(rng_);
      const int effectivePrecision = s.precisionKind == 0 ? -1 : s.precisionKind == 1 ? 0
                                   : s.precisionKind == 2 ? s.precision : (p < 0 ? -1 : p);
      switch (kind) {
      case kInt: {
         const char conv = "di"[rng_.Below(2)];
         Run(s, Render(s, s.size, conv, s.flags), Render(s, glibcSize, conv, s.flags), w, p,
             static_cast<int>(i), std::to_string(static_cast<int>(i)));
         break;
      }
      case kUnsigned:
      case kLong:
      case kLongLong:
      case kSize:
      case kIntmax:
      case kPtrdiff: {
         const char conv = "diuoxX"[rng_.Below(6)];
         const std::string ours = Render(s, s.size, conv, s.flags);
         const std::string glibc = Render(s, glibcSize, conv, s.flags);
         if (kind == kUnsigned) {
            Run(s, ours, glibc, w, p, static_cast<unsigned>(i),
                std::to_string(static_cast<unsigned>(i)));
         } else if (kind == kLong) {
            Run(s, ours, glibc, w, p, static_cast<long>(i), std::to_string(i));
         } else if (kind == kSize) {
            Run(s, ours, glibc, w, p, static_cast<size_t>(i), std::to_string(i));
         } else {
            Run(s, ours, glibc, w, p, static_cast<long long>(i), std::to_string(i));
         }
         break;
      }
      case kWindowsSize: {
         static const char *const kOurs[] = {"I64", "I32", "I", "", "", ""};
         static const char *const kGlibc[] = {"ll", "", "z", "l", "l", "l"};
         const int pick = rng_.Below(6);
         char conv = "diuoxX"[rng_.Below(6)];
         char glibcConv = conv;
         if (pick >= 3) {
            conv = "DOU"[pick - 3];
            glibcConv = "dou"[pick - 3];
         }
         Run(s, Render(s, kOurs[pick], conv, s.flags), Render(s, kGlibc[pick], glibcConv, s.flags),
             w, p, static_cast<long long>(pick == 1 ? static_cast<int>(i) : i), std::to_string(i));
         break;
      }
      case kChar: {
         const int ch = rng_.OneIn(10) ? 0 : 32 + rng_.Below(95);
         Run(s, Render(s, "", 'c', s.flags), Render(s, "", 'c', s.flags), w, p, ch,
             std::to_string(ch));
         break;
      }
      case kString: {
         const bool limited = s.precisionKind != 0;
         const char *text = InterestingString(rng_, limited);
         Run(s, Render(s, "", 's', s.flags), Render(s, "", 's', s.flags), w, p, text,
             std::string("\"") + text + "\"");
         break;
      }
      case kPointer: {
         void *ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(rng_.OneIn(5) ? 0 : i));
         Run(s, Render(s, "", 'p', s.flags), Render(s, "ll", 'X', Drop(s.flags, "#")), w, p,
             ptr, std::to_string(i));
         break;
      }
      case kDouble:
      case kLongDouble: {
         const char conv = "eEfFgGaA"[rng_.Below(8)];
         const bool altG = (conv == 'g' || conv == 'G') && s.flags.find('#') != std::string::npos;
         Spec gs = s;
         std::string glibc = Render(s, glibcSize, conv, s.flags);
         char shown[64];
         if (kind == kDouble) {
            const double d =
               rng_.OneIn(40) ? (rng_.OneIn(2) ? NAN : -NAN) : InterestingDouble(rng_);
            std::snprintf(shown, sizeof shown, "%a", d);
            if (std::isnan(d)) {
               /* glibc's text of a positive NaN without "+" and " " is the expectation. */
               gs.flags = Drop(s.flags, "+ ");
               glibc = Render(gs, glibcSize, conv, gs.flags);
            } else if (altG && std::isfinite(d)) {
               glibc = AltGAsGlibc(s, glibcSize, conv, effectivePrecision, d, gs);
            }
            Run(s, Render(s, s.size, conv, s.flags), gs, glibc, w, p, d,
                std::isnan(d) ? std::fabs(d) : d, shown, !DigitsFit(conv, effectivePrecision, d));
         } else {
            const long double ld = InterestingLongDouble(rng_);
            std::snprintf(shown, sizeof shown, "%La", ld);
            if (altG && std::isfinite(ld)) {
               glibc = AltGAsGlibc(s, glibcSize, conv, effectivePrecision, ld, gs);
            }
            Run(s, Render(s, s.size, conv, s.flags), gs, glibc, w, p, ld, ld, shown,
                !DigitsFit(conv, effectivePrecision, ld));
         }
         break;
      }
      case kPercent:
         Run(Spec{}, "%%", "%%", 0, 0, 0, "");
         break;
      default:
         break;
      }
   }
};

TEST_F(Differential, SingleConversions)
{
   for (int n = 0; n < 150000; n++) {
      OneCase(static_cast<Kind>(n % kKinds));
   }
   EXPECT_EQ(tally_.failures, 0) << "of " << tally_.cases << " cases";
   EXPECT_GE(tally_.cases, 150000);
}

/* Several conversions in one format, sequential and positional, without stars. */
TEST_F(Differential, MixedFormats)
{
   for (int n = 0; n < 20000; n++) {
      const int64_t i = Interesting64(rng_);
      const double d = InterestingDouble(rng_);
      const char *text = InterestingString(rng_, true);
      Spec a = RandomSpec(rng_, kLongLong, false);
      Spec b = RandomSpec(rng_, kString, false);
      Spec c = RandomSpec(rng_, kDouble, false);
      if (c.precisionKind == 2 && c.precision > 40) {
         c.precision = 40;
      }
      const char ai = "diuxXo"[rng_.Below(6)];
      const char ci = "eEfFgGaA"[rng_.Below(8)];
      const bool positional = rng_.OneIn(2);
      std::string parts[3];
      parts[0] = Render(a, "ll", ai, a.flags, positional ? "1$" : "");
      parts[1] = Render(b, "", 's', b.flags, positional ? "2$" : "");
      parts[2] = Render(c, "", ci, c.flags, positional ? "3$" : "");
      std::string glibcParts[3] = {parts[0], parts[1], parts[2]};
      if ((ci == 'g' || ci == 'G') && c.flags.find('#') != std::string::npos) {
         Spec gs;
         const int precision = c.precisionKind == 0 ? -1 : c.precisionKind == 1 ? 0 : c.precision;
         glibcParts[2] = AltGAsGlibc(c, "", ci, precision, d, gs, positional ? "3$" : "");
      }
      int order[4] = {0, 1, 2, -1};
      if (positional) {
         /* The conversions in a shuffled order, the arguments in theirs; one used twice. */
         order[0] = rng_.Below(3);
         order[1] = (order[0] + 1 + rng_.Below(2)) % 3;
         order[2] = 3 - order[0] - order[1];
         order[3] = rng_.OneIn(3) ? order[0] : -1;
      }
      std::string format, glibcFormat;
      static const char *const kGlue[] = {"[", "] ", " (", ") again "};
      for (int k = 0; k < 4 && order[k] >= 0; k++) {
         format.append(kGlue[k]).append(parts[order[k]]);
         glibcFormat.append(kGlue[k]).append(glibcParts[order[k]]);
      }
      format.append("%%");
      glibcFormat.append("%%");
      bool allocating;
      const size_t size = PickSize(allocating);
      char shown[80];
      std::snprintf(shown, sizeof shown, "%lld \"%s\" %a", static_cast<long long>(i), text, d);
      tally_.Check(CallOurs(size, allocating, format.c_str(), static_cast<long long>(i), text, d),
                   CallGlibc(size, allocating, glibcFormat.c_str(), static_cast<long long>(i),
                             text, d),
                   format, glibcFormat, size, allocating, shown);
   }
   EXPECT_EQ(tally_.failures, 0) << "of " << tally_.cases << " cases";
}

/* The differences listed at the top, each shown once against what glibc does. */
TEST(DocumentedDifferences, Table)
{
   struct Row {
      const char *what;
      std::optional<std::string> ours;
      std::string glibcWouldPrint;
   };
   const char16_t wide[] = u"\u00e9t\u00e9";
   const Row rows[] = {
      {"%p of 0x1f", EngineFormat("%p", reinterpret_cast<void *>(0x1f)), "0x1f"},
      {"%p of NULL", EngineFormat("%p", nullptr), "(nil)"},
      {"%f of -NaN", EngineFormat("%f", -NAN), "-nan"},
      {"%+f of NaN", EngineFormat("%+f", NAN), "+nan"},
      {"%.348e", EngineFormat("%.348e", 1.0), "1.000...e+00"},
      {"%.340f of 1e10", EngineFormat("%.340f", 1e10), "10000000000.000..."},
      {"%.4s of caf\\xC3\\xA9", EngineFormat("%.4s", "caf\xC3\xA9"), "caf\\xC3"},
      {"%.3s of NULL", EngineFormat("%.3s", static_cast<char *>(nullptr)), ""},
      {"%ls of UTF-16", EngineFormat("%ls", wide), "(wchar_t string)"},
      {"%5%", EngineFormat("%5%"), "%"},
      {"%y", EngineFormat("%y"), "%y"},
      {"%I64u", EngineFormat("%I64u", 18446744073709551615ull), "%I64u"},
   };
   const std::optional<std::string> expected[] = {
      "1F", "0", "nan", "nan", std::nullopt, std::nullopt, "caf", "(nu", "\xC3\xA9t\xC3\xA9",
      "    %", "y", "18446744073709551615",
   };
   for (size_t n = 0; n < sizeof rows / sizeof rows[0]; n++) {
      EXPECT_EQ(rows[n].ours, expected[n])
         << rows[n].what << " (glibc: " << rows[n].glibcWouldPrint << ")";
   }
}

} // namespace
