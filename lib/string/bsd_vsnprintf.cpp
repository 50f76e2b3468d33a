/*
 * The printf engine.
 *
 * A format with positional arguments runs in two passes. The first
 * (BsdVsnprintfFindArguments) learns the type of every argument position, so that "%2$s %1$d"
 * and plain sequential conversions can be mixed, and then pulls all arguments out of the
 * va_list in position order into a value table. The second (BsdVsnprintfCore) formats from
 * that table only. Both passes read a conversion with the same parser (ParseConversion), which
 * also hands out the positions; that is what keeps them agreeing on which argument belongs to
 * which conversion. A format without any "$" has nothing to reorder: the core then takes each
 * argument from the va_list as its conversion comes, which is what the table would hold, and
 * the hot path of plain log formats walks the format once.
 *
 * Output is a queue of up to eight pieces (pointer, length) that is flushed into the
 * destination in one go: the literal text before a conversion, its padding (taken from constant
 * 16-byte runs of blanks or zeros), sign, prefix, zeros, digits and trailing padding. The
 * queue is flushed at the end of each conversion, so the pieces may point into buffers local
 * to that conversion. A fixed destination keeps its first size - 1 bytes and the counting goes
 * on; an allocated one grows to a multiple of its current size.
 *
 * Small calls (up to 8 types, 7 values) touch no heap besides the output and float digits.
 */
#include "string/bsd_vsnprintf.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>

#include "base/log.h"
#include "base/utilMem.h"

namespace {

/* Argument types recorded by the pre-scan. */
enum ArgType : uint32_t {
   kArgUnused = 0,
   kArgInt,
   kArgUInt,
   kArgInt64,
   kArgUInt64,
   kArgPtrChar,
   kArgPtrShort,
   kArgPtrInt,
   kArgPtrInt64,
   kArgDouble,
   kArgLongDouble,
   kArgPointer,
   kArgString,
   kArgWideString,
   kArgWideChar,
};

/* Size classes of a conversion. */
enum SizeClass : uint8_t {
   kSizeNone,
   kSizeChar,    /* hh */
   kSizeShort,   /* h */
   kSizeLong,    /* l: 64-bit integers (LP64), wide characters and strings, double */
   kSizeLongLong, /* ll, L, q, I64: 64-bit integers, long double */
   kSizeIntmax,  /* j */
   kSizePtrdiff, /* t */
   kSizeSize,    /* z, Z, I */
};

enum Flag : unsigned {
   kFlagLeft = 1u << 0,
   kFlagZero = 1u << 1,
   kFlagAlt = 1u << 2,
   kFlagGroup = 1u << 3,
   kFlagPlus = 1u << 4,
   kFlagSpace = 1u << 5,
};

/* One conversion as read from the format. Positions are 1-based; 0 means "none". */
struct Conversion {
   unsigned flags;
   int width;     /* when widthPos == 0 */
   int precision; /* -1: none; when precisionPos == 0 */
   int widthPos;
   int precisionPos;
   int argPos;
   SizeClass size;
   char conv; /* '\0' when the format ended inside the conversion */
};

/* Value slot; the widest member is the x86-64 long double. */
union Value {
   int64_t i;
   uint64_t u;
   void *p;
   double d;
   long double ld;
};

constexpr int kInlineTypes = 8;
constexpr int kInlineValues = 7;
constexpr int kQueue = 8;
constexpr int kIntBuf = 100;

const char kBlanks[16] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                          ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
const char kZeros[16] = {'0', '0', '0', '0', '0', '0', '0', '0',
                         '0', '0', '0', '0', '0', '0', '0', '0'};
const char kLowerDigits[] = "0123456789abcdef";
const char kUpperDigits[] = "0123456789ABCDEF";
const char kNoGrouping[] = "\x7f";

/* Reads a decimal number; saturates at INT_MAX. */
inline int ReadNumber(const char *&p)
{
   int n = 0;
   while (*p >= '0' && *p <= '9') {
      const int d = *p++ - '0';
      n = n > (INT_MAX - d) / 10 ? INT_MAX : n * 10 + d;
   }
   return n;
}

/*
 * "*" or "*m$" of a width or precision: returns the argument position it reads. Sequential
 * stars take the next position. *bad is set for a position beyond BSDFMT_MAX_POSITION.
 */
inline int ReadStar(const char *&p, int &next, bool &bad)
{
   const char *q = p;
   if (*q >= '1' && *q <= '9') {
      const int m = ReadNumber(q);
      if (*q == '$') {
         p = q + 1;
         if (m > BSDFMT_MAX_POSITION) {
            bad = true;
         }
         return m;
      }
   }
   if (next > BSDFMT_MAX_POSITION) {
      bad = true;
      return next;
   }
   return next++;
}

/*
 * Reads the conversion that starts after a '%'; returns the position just past it (at the NUL
 * when the format ends inside it). next is the sequential position, advanced here.
 */
const char *ParseConversion(const char *p, Conversion &c, int &next, bool &bad)
{
   c.flags = 0;
   c.width = 0;
   c.precision = -1;
   c.widthPos = 0;
   c.precisionPos = 0;
   c.argPos = 0;
   c.size = kSizeNone;

   for (;;) {
      const char ch = *p;
      switch (ch) {
      case '-':
         c.flags |= kFlagLeft;
         p++;
         continue;
      case '+':
         c.flags |= kFlagPlus;
         p++;
         continue;
      case ' ':
         c.flags |= kFlagSpace;
         p++;
         continue;
      case '#':
         c.flags |= kFlagAlt;
         p++;
         continue;
      case '0':
         c.flags |= kFlagZero;
         p++;
         continue;
      case '\'':
         c.flags |= kFlagGroup;
         p++;
         continue;
      case '*':
         p++;
         c.widthPos = ReadStar(p, next, bad);
         continue;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
         const int n = ReadNumber(p);
         if (*p == '$') {
            p++;
            if (n > BSDFMT_MAX_POSITION) {
               bad = true;
            }
            next = n > BSDFMT_MAX_POSITION ? BSDFMT_MAX_POSITION + 1 : n;
         } else {
            c.width = n;
            c.widthPos = 0;
         }
         continue;
      }
      default:
         break;
      }
      break;
   }

   if (*p == '.') {
      p++;
      if (*p == '*') {
         p++;
         c.precisionPos = ReadStar(p, next, bad);
      } else {
         c.precision = ReadNumber(p);
      }
   }

   for (;;) {
      switch (*p) {
      case 'h':
         c.size = c.size == kSizeShort ? kSizeChar : kSizeShort;
         p++;
         continue;
      case 'l':
         c.size = c.size == kSizeLong ? kSizeLongLong : kSizeLong;
         p++;
         continue;
      case 'L':
      case 'q':
         c.size = kSizeLongLong;
         p++;
         continue;
      case 'j':
         c.size = kSizeIntmax;
         p++;
         continue;
      case 't':
         c.size = kSizePtrdiff;
         p++;
         continue;
      case 'z':
      case 'Z':
         c.size = kSizeSize;
         p++;
         continue;
      case 'I':
         if (p[1] == '6' && p[2] == '4') {
            c.size = kSizeLongLong;
            p += 3;
         } else if (p[1] == '3' && p[2] == '2') {
            p += 3;
         } else {
            c.size = kSizeSize;
            p++;
         }
         continue;
      default:
         break;
      }
      break;
   }

   c.conv = *p;
   if (c.conv == '\0') {
      return p;
   }
   p++;
   switch (c.conv) {
   case 'd': case 'i': case 'D': case 'o': case 'O': case 'u': case 'U': case 'x': case 'X':
   case 'c': case 'C': case 's': case 'S': case 'p': case 'n':
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      if (next > BSDFMT_MAX_POSITION) {
         bad = true;
         c.argPos = next;
         break;
      }
      c.argPos = next++;
      break;
   default:
      break; /* no argument: the character prints as itself */
   }
   return p;
}

inline bool Is64(SizeClass s)
{
   return s == kSizeLong || s == kSizeLongLong || s == kSizeIntmax || s == kSizePtrdiff ||
          s == kSizeSize;
}

inline bool IsWide(const Conversion &c)
{
   return c.size == kSizeLong || c.size == kSizeLongLong || c.size == kSizeIntmax;
}

/* Type of the argument that conversion c reads. */
ArgType TypeOf(const Conversion &c)
{
   switch (c.conv) {
   case 'd': case 'i':
      return Is64(c.size) ? kArgInt64 : kArgInt;
   case 'D':
      return kArgInt64;
   case 'o': case 'u': case 'x': case 'X':
      return Is64(c.size) ? kArgUInt64 : kArgUInt;
   case 'O': case 'U':
      return kArgUInt64;
   case 'c':
      return IsWide(c) ? kArgWideChar : kArgInt;
   case 'C':
      return kArgWideChar;
   case 's':
      return IsWide(c) ? kArgWideString : kArgString;
   case 'S':
      return kArgWideString;
   case 'p':
      return kArgPointer;
   case 'n':
      switch (c.size) {
      case kSizeChar:
         return kArgPtrChar;
      case kSizeShort:
         return kArgPtrShort;
      case kSizeNone:
         return kArgPtrInt;
      default:
         return kArgPtrInt64;
      }
   default: /* floating conversions */
      return c.size == kSizeLongLong ? kArgLongDouble : kArgDouble;
   }
}

/* Argument storage of one call: inline for small calls, heap beyond. */
struct Arguments {
   uint32_t typeInline[kInlineTypes];
   uint32_t *types;
   int typeCount; /* entries of types, index = position */
   int highest;
   Value valueInline[kInlineValues + 1]; /* indexed by position; slot 0 unused */
   Value *values;

   Arguments() : types(typeInline), typeCount(kInlineTypes), highest(0), values(valueInline)
   {
      std::memset(typeInline, 0, sizeof typeInline);
   }
   ~Arguments()
   {
      if (types != typeInline) {
         Mem_Free(types);
      }
      if (values != valueInline) {
         Mem_Free(values);
      }
   }
   Arguments(const Arguments &) = delete;
   Arguments &operator=(const Arguments &) = delete;
};

/* Grows the type table so that position pos has an entry; new entries are unused. */
void BsdVsnprintfGrowTypeTable(Arguments &a, int pos)
{
   int newCount = a.typeCount * 2;
   if (newCount < pos + 1) {
      newCount = pos + 1;
   }
   uint32_t *grown;
   if (a.types == a.typeInline) {
      grown = static_cast<uint32_t *>(Mem_MallocOrPanic(sizeof(uint32_t) * newCount));
      std::memcpy(grown, a.typeInline, sizeof a.typeInline);
   } else {
      grown = static_cast<uint32_t *>(Mem_ReallocOrPanic(a.types, sizeof(uint32_t) * newCount));
   }
   std::memset(grown + a.typeCount, 0, sizeof(uint32_t) * (newCount - a.typeCount));
   a.types = grown;
   a.typeCount = newCount;
}

inline void Record(Arguments &a, int pos, ArgType type)
{
   if (pos >= a.typeCount) {
      BsdVsnprintfGrowTypeTable(a, pos);
   }
   a.types[pos] = type;
   if (pos > a.highest) {
      a.highest = pos;
   }
}

/* An argument list held by pointer, so that helpers may take arguments from it in turn. */
struct ArgumentList {
   va_list ap;
};

/* Takes the next argument, of the given type, from the list. */
inline void FetchValue(ArgumentList &list, uint32_t type, Value &v)
{
   switch (type) {
   case kArgInt64:
   case kArgUInt64:
      v.i = va_arg(list.ap, long long);
      break;
   case kArgDouble:
      v.d = va_arg(list.ap, double);
      break;
   case kArgLongDouble:
      v.ld = va_arg(list.ap, long double);
      break;
   case kArgPtrChar: case kArgPtrShort: case kArgPtrInt: case kArgPtrInt64:
   case kArgPointer: case kArgString: case kArgWideString:
      v.p = va_arg(list.ap, void *);
      break;
   case kArgWideChar:
      v.u = static_cast<uint16_t>(va_arg(list.ap, int));
      break;
   default: /* int, unsigned and positions nobody named: a 32-bit slot */
      v.u = static_cast<uint32_t>(va_arg(list.ap, int));
      break;
   }
}

/*
 * First pass: records the type of every position, then fetches positions 1..highest from the
 * argument list in order. False when a position is out of range.
 */
bool BsdVsnprintfFindArguments(const char *format, ArgumentList &list, Arguments &a)
{
   int next = 1;
   bool bad = false;
   const char *p = format;
   for (;;) {
      p = std::strchr(p, '%');
      if (p == nullptr) {
         break;
      }
      Conversion c;
      p = ParseConversion(p + 1, c, next, bad);
      if (bad) {
         return false;
      }
      if (c.widthPos != 0) {
         Record(a, c.widthPos, kArgInt);
      }
      if (c.precisionPos != 0) {
         Record(a, c.precisionPos, kArgInt);
      }
      if (c.argPos != 0) {
         Record(a, c.argPos, TypeOf(c));
      }
      if (c.conv == '\0') {
         break;
      }
   }

   if (a.highest > kInlineValues) {
      a.values = static_cast<Value *>(Mem_MallocOrPanic(sizeof(Value) * (a.highest + 1)));
   }
   for (int pos = 1; pos <= a.highest; pos++) {
      FetchValue(list, a.types[pos], a.values[pos]);
   }
   return true;
}

/* Values of the core: from the table the first pass filled. */
struct TableSource {
   const Arguments &a;
   const Value &Get(int pos, ArgType) const { return a.values[pos]; }
};

/*
 * Values of the core straight from the argument list. Used when the format has no "$" at all:
 * then every position is the next one, so taking the arguments in the order of the
 * conversions is the same as the first pass and its table, without a second walk.
 */
struct ListSource {
   ArgumentList &list;
   Value slot;
   const Value &Get(int, ArgType type)
   {
      FetchValue(list, type, slot);
      return slot;
   }
};

/* --- Output ------------------------------------------------------------------------------ */

struct Piece {
   const char *data;
   size_t length;
};

struct Output {
   char *buf;
   size_t size;  /* fixed: the caller's size; allocating: the current capacity */
   size_t index; /* bytes stored */
   bool allocating;
   bool full;    /* fixed mode: no more room, only counting */
   bool failed;
   uint64_t total; /* bytes produced, stored or not */
   int count;
   size_t pending;
   Piece piece[kQueue];
};

/*
 * memcpy for the short pieces that make up most output (digits, signs, padding runs, literal
 * text between conversions): overlapping fixed-size moves instead of a library call.
 */
inline void CopyPiece(char *dst, const char *src, size_t n)
{
   if (n >= 8 && n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(dst, &head, 8);
      std::memcpy(dst + n - 8, &tail, 8);
   } else if (n >= 4 && n < 8) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(dst, &head, 4);
      std::memcpy(dst + n - 4, &tail, 4);
   } else if (n < 4) {
      for (size_t i = 0; i < n; i++) {
         dst[i] = src[i];
      }
   } else {
      std::memcpy(dst, src, n);
   }
}

/* Copies the queued pieces into the destination. */
void BsdVsnprintfFlush(Output &o)
{
   if (o.count == 0) {
      return;
   }
   if (o.allocating) {
      const size_t need = o.index + o.pending + 1;
      if (need > static_cast<size_t>(INT_MAX) + 1) {
         o.failed = true; /* the count would overflow: no point in growing */
         o.count = 0;
         o.pending = 0;
         return;
      }
      if (need > o.size) {
         const size_t grown = (need + o.size - 1) / o.size * o.size;
         char *bigger = static_cast<char *>(std::realloc(o.buf, grown));
         if (bigger == nullptr) {
            o.failed = true;
            o.count = 0;
            o.pending = 0;
            return;
         }
         o.buf = bigger;
         o.size = grown;
      }
      for (int i = 0; i < o.count; i++) {
         CopyPiece(o.buf + o.index, o.piece[i].data, o.piece[i].length);
         o.index += o.piece[i].length;
      }
   } else {
      for (int i = 0; i < o.count; i++) {
         const size_t room = o.size - 1 - o.index;
         size_t n = o.piece[i].length;
         if (n >= room) {
            n = room;
            o.full = true;
         }
         CopyPiece(o.buf + o.index, o.piece[i].data, n);
         o.index += n;
         if (o.full) {
            break;
         }
      }
   }
   o.count = 0;
   o.pending = 0;
}

inline void Put(Output &o, const char *data, size_t length)
{
   if (length == 0) {
      return;
   }
   o.total += length;
   if (o.full) {
      return;
   }
   o.piece[o.count].data = data;
   o.piece[o.count].length = length;
   o.pending += length;
   if (++o.count == kQueue) {
      BsdVsnprintfFlush(o);
   }
}

void PadLong(Output &o, const char *run, int64_t n);

/* Queues n bytes from a constant 16-byte run. */
inline void Pad(Output &o, const char *run, int64_t n)
{
   if (n <= 0) {
      return;
   }
   if (n <= 16 && !o.full) {
      Put(o, run, static_cast<size_t>(n));
      return;
   }
   PadLong(o, run, n);
}

/* Padding of more than one run, or once the fixed buffer is full. */
void PadLong(Output &o, const char *run, int64_t n)
{
   if (o.total + static_cast<uint64_t>(n) > static_cast<uint64_t>(INT_MAX)) {
      o.failed = true;
      return;
   }
   if (o.full) {
      o.total += static_cast<uint64_t>(n);
      return;
   }
   while (n > 16) {
      Put(o, run, 16);
      n -= 16;
      if (o.full) {
         o.total += static_cast<uint64_t>(n);
         return;
      }
   }
   Put(o, run, static_cast<size_t>(n));
}

/* Locale data; read once per call, when a conversion first needs it. */
struct Locale {
   bool loaded;
   char decimalPoint;
   char thousandsSep;
   const char *grouping;
};

void LoadLocale(Locale &l)
{
   if (l.loaded) {
      return;
   }
   const char *dp = nl_langinfo(RADIXCHAR);
   const char *ts = nl_langinfo(THOUSEP);
   const char *gr = nl_langinfo(GROUPING);
   l.decimalPoint = dp != nullptr && dp[0] != '\0' ? dp[0] : '.';
   l.thousandsSep = ts != nullptr ? ts[0] : '\0';
   l.grouping = gr != nullptr && gr[0] != '\0' ? gr : kNoGrouping;
   if (l.thousandsSep == '\0') {
      l.grouping = kNoGrouping; /* nothing to insert between the digits */
   }
   l.loaded = true;
}

/* Field layout: padding, sign, prefix and zero padding in front of a body of bodyLength. */
inline void FieldStart(Output &o, const Conversion &c, int width, char sign, const char *prefix,
                       size_t prefixLength, size_t bodyLength, bool zeroPad)
{
   const int64_t real = (sign != '\0' ? 1 : 0) + static_cast<int64_t>(prefixLength + bodyLength);
   if ((c.flags & kFlagLeft) == 0 && !zeroPad) {
      Pad(o, kBlanks, width - real);
   }
   if (sign != '\0') {
      static const char kSigns[] = "+- ";
      Put(o, sign == '+' ? kSigns : sign == '-' ? kSigns + 1 : kSigns + 2, 1);
   }
   Put(o, prefix, prefixLength);
   if ((c.flags & kFlagLeft) == 0 && zeroPad) {
      Pad(o, kZeros, width - real);
   }
}

inline void FieldEnd(Output &o, const Conversion &c, int width, char sign, size_t length)
{
   if ((c.flags & kFlagLeft) != 0) {
      Pad(o, kBlanks, width - ((sign != '\0' ? 1 : 0) + static_cast<int64_t>(length)));
   }
}

/* Sign for a non-negative value of a signed conversion. */
inline char PositiveSign(unsigned flags)
{
   return (flags & kFlagPlus) != 0 ? '+' : (flags & kFlagSpace) != 0 ? ' ' : '\0';
}

/* Scratch of one conversion; the queued pieces may point into it until the flush. */
struct Scratch {
   char digits[kIntBuf];
   char character[8];
   char exponent[16];
   char hex[48];
   char grouped[2 * BSDFMT_CVT_BUFSIZE + 8];
   char *heap; /* float digits or a converted wide string, freed after the flush */
};

void FormatInteger(Output &o, const Conversion &c, int width, int precision, const Value &v,
                   Locale &locale, Scratch &s)
{
   uint64_t magnitude;
   char sign = '\0';
   int base = 10;
   const char *digitTable = kLowerDigits;
   const char *prefix = nullptr;
   size_t prefixLength = 0;

   switch (c.conv) {
   case 'd': case 'i': case 'D': {
      int64_t value;
      if (c.conv == 'D' || Is64(c.size)) {
         value = v.i;
      } else if (c.size == kSizeChar) {
         value = static_cast<signed char>(v.u);
      } else if (c.size == kSizeShort) {
         value = static_cast<short>(v.u);
      } else {
         value = static_cast<int>(static_cast<uint32_t>(v.u));
      }
      if (value < 0) {
         magnitude = 0 - static_cast<uint64_t>(value);
         sign = '-';
      } else {
         magnitude = static_cast<uint64_t>(value);
         sign = PositiveSign(c.flags);
      }
      break;
   }
   default: {
      if (c.conv == 'O' || c.conv == 'U' || c.conv == 'p' || Is64(c.size)) {
         magnitude = v.u;
      } else if (c.size == kSizeChar) {
         magnitude = static_cast<unsigned char>(v.u);
      } else if (c.size == kSizeShort) {
         magnitude = static_cast<unsigned short>(v.u);
      } else {
         magnitude = static_cast<uint32_t>(v.u);
      }
      if (c.conv == 'o' || c.conv == 'O') {
         base = 8;
      } else if (c.conv == 'x' || c.conv == 'X' || c.conv == 'p') {
         base = 16;
         digitTable = c.conv == 'x' ? kLowerDigits : kUpperDigits;
         if ((c.flags & kFlagAlt) != 0 && c.conv != 'p' && magnitude != 0) {
            prefix = c.conv == 'x' ? "0x" : "0X";
            prefixLength = 2;
         }
      }
      break;
   }
   }

   char *end = s.digits + kIntBuf;
   char *first = end;
   const bool alt = (c.flags & kFlagAlt) != 0;
   if (magnitude != 0 || precision != 0) {
      bool group = false;
      if ((c.flags & kFlagGroup) != 0 && base == 10) {
         LoadLocale(locale);
         group = locale.grouping[0] != CHAR_MAX;
      }
      first = BsdVsnprintfUjtoa(magnitude, end, base, alt && base == 8, digitTable, group,
                                locale.thousandsSep, group ? locale.grouping : kNoGrouping);
   } else if (alt && base == 8) {
      *--first = '0';
   }
   const size_t length = static_cast<size_t>(end - first);
   VERIFY(length <= static_cast<size_t>(kIntBuf));

   const size_t zeros = precision > 0 && static_cast<size_t>(precision) > length
                           ? static_cast<size_t>(precision) - length : 0;
   const size_t body = zeros + length;
   const bool zeroPad = (c.flags & (kFlagZero | kFlagLeft)) == kFlagZero && precision < 0;
   FieldStart(o, c, width, sign, prefix, prefixLength, body, zeroPad);
   Pad(o, kZeros, static_cast<int64_t>(zeros));
   Put(o, first, length);
   FieldEnd(o, c, width, sign, prefixLength + body);
}

/* Plain text of a field: "%s", "%c", and characters that print as themselves. */
void FormatText(Output &o, const Conversion &c, int width, const char *text, size_t length)
{
   FieldStart(o, c, width, '\0', nullptr, 0, length, false);
   Put(o, text, length);
   FieldEnd(o, c, width, '\0', length);
}

/* UTF-8 of one UTF-16 unit; false for a surrogate, which has no character of its own. */
bool WideCharToUtf8(uint32_t unit, char *out, size_t &length)
{
   if (unit >= 0xD800 && unit <= 0xDFFF) {
      return false;
   }
   const char16_t wide[1] = {static_cast<char16_t>(unit)};
   const char16_t *src = wide;
   char *dst = out;
   BsdVsnprintfUtf16ToUtf8(&src, wide + 1, &dst, out + 4, 0);
   length = static_cast<size_t>(dst - out);
   return true;
}

/* Queues an integer part of digits, with separators when grouping applies. */
void PutIntegerPart(Output &o, const char *digits, int available, int length, bool group,
                    const Locale &locale, Scratch &s)
{
   if (!group) {
      Put(o, digits, static_cast<size_t>(available));
      Pad(o, kZeros, length - available);
      return;
   }
   /* Build right to left into scratch: separators go between digit groups. */
   char *end = s.grouped + sizeof s.grouped;
   char *cp = end;
   const char *grouping = locale.grouping;
   int inGroup = 0;
   for (int i = length - 1; i >= 0; i--) {
      *--cp = i < available ? digits[i] : '0';
      if (++inGroup == *grouping && *grouping > 0 && *grouping != CHAR_MAX && i > 0) {
         *--cp = locale.thousandsSep;
         inGroup = 0;
         if (grouping[1] != '\0') {
            grouping++;
         }
      }
   }
   Put(o, cp, static_cast<size_t>(end - cp));
}

/* Length of an integer part of length digits once separators are in. */
int GroupedLength(int length, const Locale &locale)
{
   int separators = 0;
   const char *grouping = locale.grouping;
   int left = length;
   while (*grouping > 0 && *grouping != CHAR_MAX && left > *grouping) {
      left -= *grouping;
      separators++;
      if (grouping[1] != '\0') {
         grouping++;
      }
   }
   return length + separators;
}

/* "inf" and "nan": never zero-padded; NaN carries no sign. */
void FormatNonFinite(Output &o, const Conversion &c, int width, bool isNan, bool negative)
{
   const bool upper = c.conv == 'E' || c.conv == 'F' || c.conv == 'G' || c.conv == 'A';
   const char *text = isNan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
   const char sign = isNan ? '\0' : negative ? '-' : PositiveSign(c.flags);
   FieldStart(o, c, width, sign, nullptr, 0, 3, false);
   Put(o, text, 3);
   FieldEnd(o, c, width, sign, 3);
}

/* Raw fields of a value for hexadecimal output: lead digit, fraction nibbles, exponent. */
struct HexParts {
   unsigned lead;
   uint64_t fraction; /* fractionDigits nibbles */
   int fractionDigits;
   int exponent;
};

HexParts HexOfDouble(double d)
{
   uint64_t bits;
   std::memcpy(&bits, &d, sizeof bits);
   const int field = static_cast<int>((bits >> 52) & 0x7ff);
   HexParts h;
   h.fraction = bits & ((uint64_t{1} << 52) - 1);
   h.fractionDigits = 13;
   if (field == 0) {
      h.lead = 0;
      h.exponent = h.fraction == 0 ? 0 : -1022;
   } else {
      h.lead = 1;
      h.exponent = field - 1023;
   }
   return h;
}

/* x86-64 extended precision: 64-bit mantissa with its integer bit, 15-bit exponent. */
HexParts HexOfLongDouble(long double x)
{
   static_assert(LDBL_MANT_DIG == 64, "x86-64 extended precision expected");
   unsigned char raw[sizeof(long double)];
   std::memcpy(raw, &x, sizeof raw);
   uint64_t mantissa;
   std::memcpy(&mantissa, raw, 8);
   const int field = (raw[8] | (raw[9] << 8)) & 0x7fff;
   HexParts h;
   h.lead = static_cast<unsigned>(mantissa >> 60);
   h.fraction = mantissa & ((uint64_t{1} << 60) - 1);
   h.fractionDigits = 15;
   h.exponent = mantissa == 0 ? 0 : (field == 0 ? 1 : field) - 16383 - 3;
   return h;
}

/* "%a": hexadecimal floating point, exact or rounded to the precision (ties to even). */
void FormatHexFloat(Output &o, const Conversion &c, int width, int precision, bool negative,
                    HexParts h, Locale &locale, Scratch &s)
{
   const bool upper = c.conv == 'A';
   const char *table = upper ? kUpperDigits : kLowerDigits;
   int digits = h.fractionDigits;
   uint64_t fraction = h.fraction;
   if (precision < 0) {
      while (digits > 0 && (fraction & 15) == 0) {
         fraction >>= 4;
         digits--;
      }
   } else if (precision < digits) {
      const int dropBits = 4 * (digits - precision);
      const uint64_t dropped = fraction & ((uint64_t{1} << dropBits) - 1);
      const uint64_t half = uint64_t{1} << (dropBits - 1);
      fraction >>= dropBits;
      digits = precision;
      const bool odd = digits > 0 ? (fraction & 1) != 0 : (h.lead & 1) != 0;
      if (dropped > half || (dropped == half && odd)) {
         fraction++;
         if (digits == 0 || (fraction >> (4 * digits)) != 0) {
            fraction &= digits == 0 ? 0 : (uint64_t{1} << (4 * digits)) - 1;
            h.lead++;
            if (h.lead > 15) {
               /* Extended precision keeps a 4-bit lead digit: 0xf.f rounds to 0x1.0p+4. */
               h.lead = 1;
               h.exponent += 4;
            }
         }
      }
   }
   char *cp = s.hex;
   *cp++ = table[h.lead & 15];
   const bool point = digits > 0 || precision > 0 || (c.flags & kFlagAlt) != 0;
   if (point) {
      LoadLocale(locale);
      *cp++ = locale.decimalPoint;
   }
   for (int i = digits - 1; i >= 0; i--) {
      *cp++ = table[(fraction >> (4 * i)) & 15];
   }
   const int extraZeros = precision > digits ? precision - digits : 0;
   char *ep = s.exponent;
   *ep++ = upper ? 'P' : 'p';
   unsigned magnitude;
   if (h.exponent < 0) {
      *ep++ = '-';
      magnitude = 0u - static_cast<unsigned>(h.exponent);
   } else {
      *ep++ = '+';
      magnitude = static_cast<unsigned>(h.exponent);
   }
   char *expEnd = s.exponent + sizeof s.exponent;
   char *expDigits = BsdVsnprintfUltoa(magnitude, expEnd, 10, 0, nullptr, 0, 0, nullptr);
   while (expDigits < expEnd) {
      *ep++ = *expDigits++;
   }
   const size_t mantissaLength = static_cast<size_t>(cp - s.hex);
   const size_t exponentLength = static_cast<size_t>(ep - s.exponent);
   const size_t body = mantissaLength + static_cast<size_t>(extraZeros) + exponentLength;
   const char sign = negative ? '-' : PositiveSign(c.flags);
   const bool zeroPad = (c.flags & (kFlagZero | kFlagLeft)) == kFlagZero;
   FieldStart(o, c, width, sign, upper ? "0X" : "0x", 2, body, zeroPad);
   Put(o, s.hex, mantissaLength);
   Pad(o, kZeros, extraZeros);
   Put(o, s.exponent, exponentLength);
   FieldEnd(o, c, width, sign, 2 + body);
}

/* e, f, g and their upper-case forms. False when the digits cannot be produced. */
bool FormatFloat(Output &o, const Conversion &c, int width, int precision, const Value &v,
                 Locale &locale, Scratch &s)
{
   const bool longDouble = c.size == kSizeLongLong;
   const bool isNan = longDouble ? std::isnan(v.ld) : std::isnan(v.d);
   const bool isInf = longDouble ? std::isinf(v.ld) : std::isinf(v.d);
   const bool signBit = longDouble ? std::signbit(v.ld) : std::signbit(v.d);
   if (isNan || isInf) {
      FormatNonFinite(o, c, width, isNan, signBit);
      return true;
   }
   if (c.conv == 'a' || c.conv == 'A') {
      FormatHexFloat(o, c, width, precision, signBit,
                     longDouble ? HexOfLongDouble(v.ld) : HexOfDouble(v.d), locale, s);
      return true;
   }

   const bool alt = (c.flags & kFlagAlt) != 0;
   const char style = static_cast<char>(c.conv | 0x20); /* e, f or g */
   if (precision < 0) {
      precision = 6;
   }
   int mode;
   int count;
   if (style == 'f') {
      mode = BSDFMT_CVT_FRACTION;
      count = precision;
   } else if (style == 'e') {
      mode = BSDFMT_CVT_SIGNIFICANT;
      count = precision == INT_MAX ? INT_MAX : precision + 1;
   } else {
      mode = BSDFMT_CVT_SIGNIFICANT;
      count = precision == 0 ? 1 : precision;
   }
   int decimalExponent;
   int negative;
   char *digitsEnd;
   char *digits = longDouble
      ? BsdVsnprintfCvtLongDouble(&v.ld, mode, count, &decimalExponent, &negative, &digitsEnd)
      : BsdVsnprintfCvt(v.d, mode, count, &decimalExponent, &negative, &digitsEnd);
   if (digits == nullptr) {
      return false;
   }
   s.heap = digits;
   const int available = static_cast<int>(digitsEnd - digits);

   bool fixed = style == 'f';
   int fractionLength;
   if (style == 'f') {
      fractionLength = precision;
   } else if (style == 'e') {
      fractionLength = precision;
   } else {
      const int x = decimalExponent - 1;
      fixed = count > x && x >= -4;
      if (fixed) {
         fractionLength = alt ? count - 1 - x
                              : (available > decimalExponent ? available - decimalExponent : 0);
      } else {
         fractionLength = alt ? count - 1 : (available > 1 ? available - 1 : 0);
      }
   }
   const bool point = fractionLength > 0 || alt;
   if (point || (c.flags & kFlagGroup) != 0) {
      LoadLocale(locale);
   }
   const char sign = negative ? '-' : PositiveSign(c.flags);
   const bool zeroPad = (c.flags & (kFlagZero | kFlagLeft)) == kFlagZero;

   if (fixed) {
      const int intLength = decimalExponent > 0 ? decimalExponent : 1;
      const int intAvailable =
         decimalExponent > 0 ? (available < decimalExponent ? available : decimalExponent) : 0;
      const bool group = (c.flags & kFlagGroup) != 0 && locale.grouping[0] != CHAR_MAX;
      const int intPrinted = group ? GroupedLength(intLength, locale) : intLength;
      /* Fraction: zeros up to the first digit, the digits, then zeros to the length. */
      const int leadZeros =
         decimalExponent < 0 ? std::min(-decimalExponent, fractionLength) : 0;
      const int fracStart = decimalExponent > 0 ? decimalExponent : 0;
      int fracDigits = available - fracStart;
      if (fracDigits < 0) {
         fracDigits = 0;
      }
      if (fracDigits > fractionLength - leadZeros) {
         fracDigits = fractionLength - leadZeros;
      }
      const int tailZeros = fractionLength - leadZeros - fracDigits;
      const size_t body = static_cast<size_t>(intPrinted) + (point ? 1 : 0) +
                          static_cast<size_t>(fractionLength);
      FieldStart(o, c, width, sign, nullptr, 0, body, zeroPad);
      if (intAvailable > 0) {
         PutIntegerPart(o, digits, intAvailable, intLength, group, locale, s);
      } else {
         Put(o, kZeros, 1);
      }
      if (point) {
         Put(o, &locale.decimalPoint, 1);
      }
      Pad(o, kZeros, leadZeros);
      Put(o, digits + fracStart, static_cast<size_t>(fracDigits));
      Pad(o, kZeros, tailZeros);
      FieldEnd(o, c, width, sign, body);
   } else {
      const int exponentLength = BsdVsnprintfExponent(s.exponent, decimalExponent - 1,
                                                      style == c.conv ? 'e' : 'E');
      int fracDigits = available > 1 ? available - 1 : 0;
      if (fracDigits > fractionLength) {
         fracDigits = fractionLength;
      }
      const size_t body = 1 + (point ? 1 : 0) + static_cast<size_t>(fractionLength) +
                          static_cast<size_t>(exponentLength);
      FieldStart(o, c, width, sign, nullptr, 0, body, zeroPad);
      Put(o, available > 0 ? digits : kZeros, 1);
      if (point) {
         Put(o, &locale.decimalPoint, 1);
      }
      Put(o, digits + 1, static_cast<size_t>(fracDigits));
      Pad(o, kZeros, fractionLength - fracDigits);
      Put(o, s.exponent, static_cast<size_t>(exponentLength));
      FieldEnd(o, c, width, sign, body);
   }
   return true;
}

/* Stores the count of bytes produced so far through a "%n" pointer. */
void StoreCount(const Conversion &c, const Value &v, uint64_t total)
{
   switch (c.size) {
   case kSizeChar:
      *static_cast<signed char *>(v.p) = static_cast<signed char>(total);
      break;
   case kSizeShort:
      *static_cast<short *>(v.p) = static_cast<short>(total);
      break;
   case kSizeNone:
      *static_cast<int *>(v.p) = static_cast<int>(total);
      break;
   default:
      *static_cast<int64_t *>(v.p) = static_cast<int64_t>(total);
      break;
   }
}

/* Second pass: formats, taking the values from source. */
template <typename Source>
void BsdVsnprintfCore(Output &o, const char *format, Source &source, Locale &locale)
{
   Scratch s;
   s.heap = nullptr;
   int next = 1;
   bool bad = false;
   const char *p = format;

   for (;;) {
      /* Literal runs between conversions are short: a plain loop beats a library call. */
      const char *percent = p;
      while (*percent != '\0' && *percent != '%') {
         percent++;
      }
      Put(o, p, static_cast<size_t>(percent - p));
      if (*percent == '\0') {
         break;
      }
      Conversion c;
      p = ParseConversion(percent + 1, c, next, bad);
      if (c.conv == '\0') {
         break; /* the format ends inside a conversion: the output ends before it */
      }
      if (bad) {
         o.failed = true; /* only a sequential format gets here with a bad position */
         return;
      }
      int width = c.width;
      if (c.widthPos != 0) {
         const int w =
            static_cast<int>(static_cast<uint32_t>(source.Get(c.widthPos, kArgInt).u));
         if (w < 0) {
            c.flags |= kFlagLeft;
            width = w == INT_MIN ? INT_MAX : -w;
         } else {
            width = w;
         }
      }
      int precision = c.precision;
      if (c.precisionPos != 0) {
         const int pr =
            static_cast<int>(static_cast<uint32_t>(source.Get(c.precisionPos, kArgInt).u));
         precision = pr < 0 ? -1 : pr;
      }
      static const Value kNone{};
      const Value &v = c.argPos != 0 ? source.Get(c.argPos, TypeOf(c)) : kNone;

      switch (c.conv) {
      case 'd': case 'i': case 'D': case 'o': case 'O': case 'u': case 'U': case 'x': case 'X':
      case 'p':
         FormatInteger(o, c, width, precision, v, locale, s);
         break;
      case 'c':
      case 'C':
         if (c.conv == 'C' || IsWide(c)) {
            size_t length;
            if (!WideCharToUtf8(static_cast<uint32_t>(v.u), s.character, length)) {
               o.failed = true;
               break;
            }
            FormatText(o, c, width, s.character, length);
         } else {
            s.character[0] = static_cast<char>(v.u);
            FormatText(o, c, width, s.character, 1);
         }
         break;
      case 's':
      case 'S':
         if (v.p == nullptr) {
            size_t length = 6;
            if (precision >= 0 && static_cast<size_t>(precision) < length) {
               length = static_cast<size_t>(precision);
            }
            FormatText(o, c, width, "(null)", length);
         } else if (c.conv == 'S' || IsWide(c)) {
            char *text = BsdVsnprintfWideToUtf8(static_cast<const char16_t *>(v.p), precision);
            if (text == nullptr) {
               o.failed = true;
               break;
            }
            s.heap = text;
            FormatText(o, c, width, text, std::strlen(text));
         } else {
            const char *text = static_cast<const char *>(v.p);
            size_t length;
            if (precision < 0) {
               length = std::strlen(text);
            } else {
               length = strnlen(text, static_cast<size_t>(precision));
               if (length == static_cast<size_t>(precision) && text[length] != '\0') {
                  length = BsdVsnprintfUtf8Boundary(text, length);
               }
            }
            FormatText(o, c, width, text, length);
         }
         break;
      case 'n':
         StoreCount(c, v, o.total);
         break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
         if (!FormatFloat(o, c, width, precision, v, locale, s)) {
            o.failed = true;
         }
         break;
      default:
         s.character[0] = c.conv;
         FormatText(o, c, width, s.character, 1);
         break;
      }

      BsdVsnprintfFlush(o);
      if (s.heap != nullptr) {
         std::free(s.heap);
         s.heap = nullptr;
      }
      if (o.failed || o.total > static_cast<uint64_t>(INT_MAX)) {
         o.failed = true;
         return;
      }
   }
   BsdVsnprintfFlush(o);
   if (o.total > static_cast<uint64_t>(INT_MAX)) {
      o.failed = true;
   }
}

/* A Panic that finds no logger still shows its text as this engine formats it. */
char *PanicFormatter(const char *fmt, va_list args)
{
   char *out = nullptr;
   return bsd_vsnprintf(&out, 0, fmt, args) < 0 ? nullptr : out;
}

[[maybe_unused]] const bool gPanicFormatterInstalled = (Log_SetFormatter(PanicFormatter), true);

} // namespace

extern "C" int bsd_vsnprintf(char **outbuf, size_t size, const char *format, va_list args)
{
   Output o;
   o.index = 0;
   o.full = false;
   o.failed = false;
   o.total = 0;
   o.count = 0;
   o.pending = 0;
   o.allocating = *outbuf == nullptr;
   if (o.allocating) {
      const size_t length = std::strlen(format);
      o.size = length == 0 ? 1 : (length + 1 + 63) / 64 * 64;
      o.buf = static_cast<char *>(std::malloc(o.size));
      if (o.buf == nullptr) {
         return -1;
      }
   } else {
      o.buf = *outbuf;
      o.size = size;
      o.full = size == 0;
   }

   Locale locale;
   locale.loaded = false;
   locale.decimalPoint = '.';
   locale.thousandsSep = '\0';
   locale.grouping = kNoGrouping;
   ArgumentList list;
   va_copy(list.ap, args);
   if (std::strchr(format, '$') == nullptr) {
      ListSource source{list, {}};
      BsdVsnprintfCore(o, format, source, locale);
   } else {
      Arguments a;
      if (!BsdVsnprintfFindArguments(format, list, a)) {
         o.failed = true;
      } else {
         TableSource source{a};
         BsdVsnprintfCore(o, format, source, locale);
      }
   }
   va_end(list.ap);

   if (o.allocating) {
      if (o.failed) {
         std::free(o.buf);
         return -1;
      }
      o.buf[o.index] = '\0';
      *outbuf = o.buf;
   } else if (size > 0) {
      o.buf[o.index] = '\0';
   }
   return o.failed ? -1 : static_cast<int>(o.total);
}
