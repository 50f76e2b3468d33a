/*
 * Formatting over a captured argument array.
 *
 * Each conversion is checked against the type its position holds and then handed to the printf
 * engine on its own, rebuilt with the one size that matches the stored value, so the field
 * rules (flags, width, precision, "inf" and "nan", "(null)") are exactly the engine's. A format
 * may be a translation written long after the arguments were captured; a mismatch fails the
 * call rather than reading a value as something it is not.
 */
#include "misc/text/msgfmt.h"

#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "misc/text/msgfmtId.h"
#include "string/bsd_vsnprintf.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char kConversionLetters[] = "ACEFGSXacdefginopsux";
constexpr const char kFlagChars[] = " #'+-0";

bool IsDigit(char c) {
   return c >= '0' && c <= '9';
}

// Text collected so far. Once failed is set, Put adds nothing more, so callers may keep appending
// and test the flag once at the end.
struct Output {
   ByteBuffer buffer;
   bool failed;
};

void Put(Output *out, const char *bytes, size_t count) {
   if (!out->failed && !ByteBuffer_Append(&out->buffer, bytes, count)) {
      out->failed = true;
   }
}

/* Formats one rebuilt conversion with its single argument and appends the text. */
void PutFormatted(Output *out, const char *spec, ...) {
   char local[256];
   char *text = local;
   va_list va;
   va_start(va, spec);
   // The first engine call uses up va, so a second pass needs its own copy, taken beforehand.
   va_list again;
   va_copy(again, va);
   int length = bsd_vsnprintf(&text, sizeof local, spec, va);
   va_end(va);
   // The length leaves out the NUL: 255 characters still fit the local array, 256 do not. The
   // second pass starts from a null pointer and size 0, so the engine supplies a heap block, which
   // is freed below once its bytes are appended.
   if (length >= 0 && static_cast<size_t>(length) >= sizeof local) {
      text = nullptr;
      length = bsd_vsnprintf(&text, 0, spec, again);
   }
   va_end(again);
   if (length < 0) {
      out->failed = true;
      return;
   }
   Put(out, text, static_cast<size_t>(length));
   if (text != local) {
      Mem_Free(text);
   }
}

/* Reads "N$" at *p into *position (0 when there is none); false for an overflowing number. */
bool ReadPosition(const char **p, int *position) {
   *position = 0;
   const char *q = *p;
   // A leading 0 is left alone because it is a flag, not a position.
   if (*q < '1' || *q > '9') {
      return true;
   }
   long long v = 0;
   while (IsDigit(*q)) {
      v = v * 10 + (*q - '0');
      // Testing after every digit keeps v small enough that the next multiplication by ten cannot
      // overflow.
      if (v > INT_MAX) {
         return false;
      }
      q++;
   }
   // Without the "$" the cursor stays put, so the digits can be read again as a width: "%2$d"
   // gives position 2, while "%12d" gives 0 and leaves "12" for ReadNumber.
   if (*q == '$') {
      *position = static_cast<int>(v);
      *p = q + 1;
   }
   return true;
}

// Reads zero or more digits. With none the value is 0, which is why "%.f" gets precision 0 and not
// the -1 that means absent.
bool ReadNumber(const char **p, int *value) {
   long long v = 0;
   while (IsDigit(**p)) {
      v = v * 10 + (**p - '0');
      if (v > INT_MAX) {
         return false;
      }
      (*p)++;
   }
   *value = static_cast<int>(v);
   return true;
}

/* The size letter as MsgFmt_ParseSpec names it; advances *p over it. */
char ReadSize(const char **p) {
   // Longer prefixes are tested first. If 'l' were matched before "ll", the second 'l' of "%lld"
   // would be taken for the conversion letter.
   const char *s = *p;
   if (strncmp(s, "I64", 3) == 0) { *p += 3; return 'L'; }
   if (strncmp(s, "I32", 3) == 0) { *p += 3; return '\0'; }
   if (strncmp(s, "ll", 2) == 0) { *p += 2; return 'L'; }
   if (strncmp(s, "hh", 2) == 0) { *p += 2; return 'H'; }
   switch (*s) {
   case 'q': case 'L': (*p)++; return 'L';
   case 'I': case 'Z': case 'z': (*p)++; return 'z';
   case 'h': case 'l': case 'j': case 't': (*p)++; return *s;
   default: return '\0';
   }
}

// Walks the argument array for one format. A single object has to serve the whole format, because
// the count of sequential arguments carries over from one conversion to the next.
class Formatter {
public:
   Formatter(const MsgFmtArg *args, int numArgs) : mArgs(args), mNumArgs(numArgs) {}

   /* The argument of position (or of the next sequential one when position is 0). */
   const MsgFmtArg *Take(int position) {
      // Explicit positions do not move the sequence, so "%2$d %d" reads argument 2 and then
      // argument 1.
      if (position == 0) {
         position = ++mSequence;
      }
      if (position < 1 || position > mNumArgs || mArgs == nullptr) {
         return nullptr;
      }
      return &mArgs[position - 1];
   }

   /* A "*" width or precision: an int argument. */
   bool TakeStar(const char **p, int *value) {
      int position;
      if (!ReadPosition(p, &position)) {
         return false;
      }
      const MsgFmtArg *arg = Take(position);
      if (arg == nullptr || arg->type != MSGFMT_ARG_INT32) {
         return false;
      }
      *value = arg->v.signed32;
      return true;
   }

   bool Conversion(Output *out, const char **cursor);

private:
   const MsgFmtArg *mArgs;
   int mNumArgs;
   // Number of sequential arguments taken so far, including those used by "*".
   int mSequence = 0;
};

/* Formats the conversion after a "%" at *cursor; false when it cannot be formatted. */
bool Formatter::Conversion(Output *out, const char **cursor) {
   // Parsing works on a copy; the caller's cursor moves only after the conversion letter has been
   // accepted.
   const char *p = *cursor;
   int position;
   if (!ReadPosition(&p, &position)) {
      return false;
   }

   char flags[MSGFMT_FLAGS_SIZE + 1] = {0};
   size_t numFlags = 0;
   // strchr also finds the terminating NUL, hence the separate test for the end of the format.
   // Repeated flags are dropped, which keeps the rebuilt conversion short.
   for (; *p != '\0' && strchr(kFlagChars, *p) != nullptr; p++) {
      if (strchr(flags, *p) == nullptr && numFlags < MSGFMT_FLAGS_SIZE) {
         flags[numFlags++] = *p;
      }
   }

   int width = -1;
   if (*p == '*') {
      p++;
      if (!TakeStar(&p, &width)) {
         return false;
      }
      // A negative "*" width means left-justify: -8 becomes the flag '-' and width 8. INT_MIN has
      // no positive counterpart in an int, so it becomes INT_MAX.
      if (width < 0) {
         if (strchr(flags, '-') == nullptr && numFlags < MSGFMT_FLAGS_SIZE) {
            flags[numFlags++] = '-';
         }
         width = width == INT_MIN ? INT_MAX : -width;
      }
   } else if (IsDigit(*p) && !ReadNumber(&p, &width)) {
      return false;
   }

   int precision = -1;
   if (*p == '.') {
      p++;
      if (*p == '*') {
         p++;
         if (!TakeStar(&p, &precision)) {
            return false;
         }
         // A negative "*" precision counts as no precision at all.
         if (precision < 0) {
            precision = -1;
         }
      } else if (!ReadNumber(&p, &precision)) {
         return false;
      }
   }

   char size = ReadSize(&p);
   char conversion = *p;
   // A format that ends inside a conversion fails here. So does 'n', which would store through a
   // pointer instead of printing.
   if (conversion == '\0' || strchr(kConversionLetters, conversion) == nullptr ||
       conversion == 'n') {
      return false;
   }
   p++;
   *cursor = p;

   // The value is taken after any "*" arguments, since that is their order in the array: a leading
   // "%*.*f" reads the width from argument 1, the precision from 2 and the value from 3.
   const MsgFmtArg *arg = Take(position);
   if (arg == nullptr) {
      return false;
   }

   /* "%" flags width precision, then the size and letter chosen below. */
   char spec[64];
   int used = snprintf(spec, sizeof spec, "%%%s", flags);
   if (width >= 0) {
      used += snprintf(spec + used, sizeof spec - used, "%d", width);
   }
   // The tail is written once the argument type is known. "%-8.3lx" with a 64-bit argument starts
   // as "%-8", and withPrecision then adds ".3llx".
   char *tail = spec + used;
   size_t room = sizeof spec - used;
   auto withPrecision = [&](const char *sizeAndLetter, char letter) {
      if (precision >= 0) {
         snprintf(tail, room, ".%d%s%c", precision, sizeAndLetter, letter);
      } else {
         snprintf(tail, room, "%s%c", sizeAndLetter, letter);
      }
   };

   switch (conversion) {
   case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
      // The sizes 'L' and 'j' demand a 64-bit argument. 'l', 't' and 'z' differ in width between
      // platforms, so they accept whichever integer size was stored.
      bool wide = size == 'L' || size == 'j';
      bool either = size == 'l' || size == 't' || size == 'z';
      if (arg->type == MSGFMT_ARG_INT64 && (wide || either)) {
         withPrecision("ll", conversion);
         PutFormatted(out, spec, static_cast<long long>(arg->v.signed64));
      } else if (arg->type == MSGFMT_ARG_INT32 && !wide) {
         // An 'l', 't' or 'z' is dropped here because the value is passed as a plain int. "h" and
         // "hh" are kept so that the engine still narrows it: 300 under "%hhd" prints 44.
         withPrecision(size == 'h' ? "h" : size == 'H' ? "hh" : "", conversion);
         PutFormatted(out, spec, static_cast<int>(arg->v.signed32));
      } else {
         return false;
      }
      return true;
   }
   case 'c': case 'C':
      if (arg->type != MSGFMT_ARG_INT32) {
         return false;
      }
      withPrecision("", (conversion == 'C' || size == 'l') ? 'C' : 'c');
      PutFormatted(out, spec, static_cast<int>(arg->v.signed32));
      return true;
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
      if (arg->type != MSGFMT_ARG_FLOAT64) {
         return false;
      }
      double value = arg->v.float64;
      if (std::isnan(value)) {
         value = std::fabs(value); /* a NaN prints without a sign */
      }
      withPrecision("", conversion);
      PutFormatted(out, spec, value);
      return true;
   }
   case 's':
      // With one of these three sizes, 's' means a wide string and shares the code of 'S'.
      if (size != 'l' && size != 'L' && size != 'j') {
         if (arg->type != MSGFMT_ARG_STRING8 && arg->type != MSGFMT_ARG_ERRNO) {
            return false;
         }
         // A message id string used as an argument prints only its default text, so the precision
         // counts from there and not from the marker.
         withPrecision("", 's');
         PutFormatted(out, spec, MsgId_DefaultText(arg->v.string8));
         return true;
      }
      [[fallthrough]];
   case 'S': {
      if (arg->type != MSGFMT_ARG_STRING16) {
         return false;
      }
      // A null wide string goes to the engine as a null narrow one, which gives both kinds the
      // same output.
      if (arg->v.string16 == nullptr) {
         withPrecision("", 's');
         PutFormatted(out, spec, static_cast<const char *>(nullptr));
         return true;
      }
      // The precision is applied during the conversion to UTF-8, so the rebuilt "%s" carries only
      // flags and width.
      char *utf8 = BsdVsnprintfWideToUtf8(arg->v.string16, precision);
      if (utf8 == nullptr) {
         return false;
      }
      snprintf(tail, room, "s");
      PutFormatted(out, spec, utf8);
      Mem_Free(utf8);
      return true;
   }
   case 'p':
      if (arg->type != MSGFMT_ARG_PTR) {
         return false;
      }
      withPrecision("", 'p');
      PutFormatted(out, spec, arg->v.ptr);
      return true;
   default:
      return false;
   }
}

} // namespace

extern "C" {

// Returns a new NUL-terminated string, or nullptr if any conversion or append fails; no partial
// text is handed out. The length is stored only on success and leaves out the NUL.
char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs) {
   Output out;
   ByteBuffer_Init(&out.buffer);
   out.failed = false;
   Formatter formatter(args, numArgs);

   const char *p = format;
   while (*p != '\0' && !out.failed) {
      const char *percent = strchr(p, '%');
      if (percent == nullptr) {
         Put(&out, p, strlen(p));
         break;
      }
      Put(&out, p, static_cast<size_t>(percent - p));
      p = percent + 1;
      // Only an adjacent "%%" is a literal percent sign. "%5%" reaches Conversion and fails, as
      // '%' is not a conversion letter.
      if (*p == '%') {
         Put(&out, "%", 1);
         p++;
      } else if (!formatter.Conversion(&out, &p)) {
         out.failed = true;
      }
   }
   // Appends the terminating NUL, so the text length is the buffer size minus one. The failure
   // flag has to be tested before that subtraction, which would wrap on an empty buffer.
   Put(&out, "", 1);
   if (out.failed || out.buffer.size - 1 > static_cast<uint64_t>(INT_MAX)) {
      ByteBuffer_Destroy(&out.buffer);
      return nullptr;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(out.buffer.size - 1);
   }
   return static_cast<char *>(ByteBuffer_Detach(&out.buffer));
}

}
