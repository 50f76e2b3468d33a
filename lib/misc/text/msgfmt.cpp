/*
 * The format walk, the conversion reader and the argument capture of positional messages.
 *
 * Capture happens when a message is recorded, long before it is formatted, so everything the
 * later formatting needs has to be learnt from the format now: the type of every position,
 * and for strings how much of them can ever be printed. A format the capture cannot read is a
 * programming error of the message's author; the caller decides what to do with the error text.
 */
#include "misc/text/msgfmt.h"

#include "base/utilMem.h"
#include "misc/text/err.h"
#include "string/bsd_vsnprintf.h"
#include "string/str.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Walks printf-style formats, decodes single conversions and copies a variable argument list into
// an owned array. MsgFmt_GetArgs runs MsgFmt_Parse with MsgFmtGetArg1 as the callback, which
// decodes each conversion through MsgFmt_ParseSpec and notes the type of its position in a
// GetArgsState; no argument is read in that pass. Once the whole format is accepted, a second loop
// takes the arguments in position order, since a va_list runs front to back and needs the right
// type at each step. A failure releases the array and leaves an error text in the state.
constexpr const char kConversionLetters[] = "ACEFGSXacdefginopsux";
constexpr const char kInnerChars[] = " #'+-.0123456789ILZhjlqtz";
constexpr const char kFlagChars[] = " #'+-0";

bool IsIn(const char *set, char c) {
   // strchr also finds the terminating NUL, so without the first test the end of a format would
   // count as a member and the scan in MsgFmt_Parse would run past it.
   return c != '\0' && strchr(set, c) != nullptr;
}

bool IsDigit(char c) {
   return c >= '0' && c <= '9';
}

/* Decimal digits of [*p, end) into *value; false on overflow of int. */
bool ReadDecimal(const char **p, const char *end, int *value) {
   // The limit is checked after each digit, so the wider type itself cannot overflow. With no
   // digits the result is 0 and true, which makes a bare "." precision 0; a caller that needs a
   // digit has to check for one itself.
   long long v = 0;
   while (*p < end && IsDigit(**p)) {
      v = v * 10 + (**p - '0');
      if (v > INT_MAX) {
         return false;
      }
      (*p)++;
   }
   *value = static_cast<int>(v);
   return true;
}

/* State of one capture. */
struct GetArgsState {
   MsgFmtArg *args;
   int numArgs;   /* highest position seen */
   // Slots between numArgs and allocated are zeroed and hold no type, so a release may cover the
   // full allocation.
   int allocated; /* entries of args */
   char *error;
};

/* Records the error text of a failed capture and releases what was built so far. */
__attribute__((format(printf, 2, 3)))
void MsgFmtError(GetArgsState *state, const char *fmt, ...) {
   // The state is emptied along with the array, so a caller that fails after this has nothing left
   // to release but the error text.
   MsgFmt_FreeArgs(state->args, state->allocated);
   state->args = nullptr;
   state->numArgs = 0;
   state->allocated = 0;
   Mem_Free(state->error);
   va_list va;
   va_start(va, fmt);
   state->error = Str_VAllocPrintf(nullptr, fmt, va);
   va_end(va);
   VERIFY(state->error != nullptr);
}

/* The argument type a conversion needs; 0 with *refused set when it cannot be captured. */
int TypeOfConversion(char size, char conversion, bool *refused) {
   *refused = false;
   switch (conversion) {
   case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      /* "l" is 64 bits wide here, so it takes a 64-bit argument like "ll". */
      return (size == 'L' || size == 'j' || size == 't' || size == 'z' || size == 'l')
                ? MSGFMT_ARG_INT64
                : MSGFMT_ARG_INT32;
   case 'c': case 'C':
      return MSGFMT_ARG_INT32;
   case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
      // 'L' also stands for "ll", "q" and "I64", so "%Lf" and "%llf" are both refused; "%lf" is an
      // ordinary double.
      if (size == 'L' || size == 'j') {
         *refused = true;
         return MSGFMT_ARG_INVALID;
      }
      return MSGFMT_ARG_FLOAT64;
   case 's':
      return (size == 'l' || size == 'L' || size == 'j') ? MSGFMT_ARG_STRING16
                                                          : MSGFMT_ARG_STRING8;
   case 'S':
      return MSGFMT_ARG_STRING16;
   case 'p':
      return MSGFMT_ARG_PTR;
   // Of the letters MsgFmt_ParseSpec lets through, just 'n' arrives here.
   default:
      *refused = true;
      return MSGFMT_ARG_INVALID;
   }
}

/* Conversion callback of MsgFmt_GetArgs: learns the type (and string precision) of a position. */
int MsgFmtGetArg1(void *clientData, const char *pos, unsigned int posLength, const char *spec,
                  unsigned int specLength) {
   GetArgsState *state = static_cast<GetArgsState *>(clientData);
   int position;
   char flags[MSGFMT_FLAGS_SIZE];
   int width;
   int precision;
   char size;
   char conversion;
   int status = MsgFmt_ParseSpec(pos, posLength, spec, specLength, &position, flags, &width,
                                 &precision, &size, &conversion);
   if (status < 0) {
      // The position and the conversion are slices without a NUL of their own, hence the "%.*s"
      // with explicit lengths.
      MsgFmtError(state, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"",
                  status, (int)posLength, pos, (int)specLength, spec);
      return status;
   }

   bool refused;
   int type = TypeOfConversion(size, conversion, &refused);
   if (refused) {
      if (conversion == 'n') {
         MsgFmtError(state, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"",
                     (int)posLength, pos, (int)specLength, spec);
      } else {
         MsgFmtError(state, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
                     size, conversion, (int)posLength, pos, (int)specLength, spec);
      }
      return -2;
   }

   if (position > state->allocated) {
      // Growing by the position plus the old size keeps reallocations few: position 1 gives 4
      // entries, position 5 then gives 9, position 10 gives 19. The sum is taken in 64 bits
      // because a position can be as large as INT_MAX.
      long long grown = (long long)position + state->allocated;
      if (grown < 4) {
         grown = 4;
      }
      MsgFmtArg *args = nullptr;
      /* No formatting could reach a position beyond the engine's limit: refuse to grow there. */
      if (position <= BSDFMT_MAX_POSITION) {
         args = static_cast<MsgFmtArg *>(
            realloc(state->args, static_cast<size_t>(grown) * sizeof(MsgFmtArg)));
      }
      // A refused position is reported like a failed allocation. In both cases state->args still
      // owns the old array, which MsgFmtError releases.
      if (args == nullptr) {
         MsgFmtError(state, "MsgFmtGetArg1: out of memory at arg %d", position);
         return -1;
      }
      // Zero is MSGFMT_ARG_INVALID, the mark of a position not yet used; both the first-use test
      // below and the gap check in MsgFmt_GetArgs depend on it.
      memset(args + state->allocated, 0,
             static_cast<size_t>(grown - state->allocated) * sizeof(MsgFmtArg));
      state->args = args;
      state->allocated = static_cast<int>(grown);
   }
   // Positions may come in any order, so this is a maximum and not a count: "%3$d" alone gives 3
   // and leaves two gaps.
   if (position > state->numArgs) {
      state->numArgs = position;
   }

   MsgFmtArg *arg = &state->args[position - 1];
   bool isString = type == MSGFMT_ARG_STRING8 || type == MSGFMT_ARG_STRING16;
   // The first use fixes the type and later uses must agree. For strings, "%1$.3s %1$.8s" ends
   // with precision 8, and "%1$.8s %1$s" with -1; once it is -1 it stays so, as the last branch
   // requires a stored precision of at least 0.
   if (arg->type == MSGFMT_ARG_INVALID) {
      arg->type = type;
      arg->precision = isString ? precision : -1;
   } else if (arg->type != type) {
      int oldType = arg->type;
      MsgFmtError(state,
                  "MsgFmtGetArg1: incompatible specifiers for argument %d, old type %d, new "
                  "type %d, pos \"%.*s\", type \"%.*s\"",
                  position, oldType, type, (int)posLength, pos, (int)specLength, spec);
      return -2;
   } else if (isString && arg->precision >= 0) {
      /* The copy must serve every use of the position: no precision, or the largest. */
      arg->precision = (precision < 0 || precision > arg->precision) ? precision : arg->precision;
   }
   return 0;
}

/* A copy of at most maxBytes of text (all of it when maxBytes < 0), ending on a whole character. */
char *CopyString8(const char *text, int maxBytes) {
   if (maxBytes < 0) {
      return Mem_StrdupOrPanic(text);
   }
   char *copy = Mem_StrndupOrPanic(text, static_cast<size_t>(maxBytes));
   size_t length = strlen(copy);
   // The byte limit may fall inside a character: with a limit of 4, "caf" followed by a two-byte
   // letter is cut back to "caf".
   copy[BsdVsnprintfUtf8Boundary(copy, length)] = '\0';
   return copy;
}

/* A copy of the units of text up to its NUL or maxUnits (when >= 0), with a NUL added. */
char16_t *CopyString16(const char16_t *text, int maxUnits) {
   size_t units = 0;
   // The limit is tested before the unit is read, so a text with a precision needs no NUL within
   // that many units.
   while ((maxUnits < 0 || units < static_cast<size_t>(maxUnits)) && text[units] != 0) {
      units++;
   }
   char16_t *copy = static_cast<char16_t *>(Mem_MallocOrPanic((units + 1) * sizeof(char16_t)));
   memcpy(copy, text, units * sizeof(char16_t));
   copy[units] = 0;
   return copy;
}

} // namespace

extern "C" {

int MsgFmt_Parse(MsgFmt_LitFunc litFunc, MsgFmt_SpecFunc specFunc, void *clientData,
                 const char *format) {
   // The first conversion settles the numbering and each later one must match it; "%%" takes no
   // part.
   enum { UNKNOWN, POSITIONAL, SEQUENTIAL } numbering = UNKNOWN;
   int sequence = 0;
   const char *literal = format;
   const char *p = format;

   while (*p != '\0') {
      if (*p != '%') {
         p++;
         continue;
      }
      // Hands over the literal text gathered since the last conversion before the "%" is consumed,
      // so the callbacks run in format order.
      if (litFunc != nullptr && p > literal) {
         int status = litFunc(clientData, literal, static_cast<int>(p - literal));
         if (status < 0) {
            return status;
         }
      }
      p++;
      if (*p == '%') {
         if (litFunc != nullptr) {
            int status = litFunc(clientData, "%", 1);
            if (status < 0) {
               return status;
            }
         }
         literal = ++p;
         continue;
      }

      const char *pos = nullptr;
      unsigned int posLength = 0;
      // Digits are a position only if a "$" follows; otherwise p has not moved and they are read
      // again as the width, as in "%10d". A position cannot start with 0: in "%0$d" the 0 passes
      // as a flag and the "$" is then refused.
      if (*p >= '1' && *p <= '9') {
         const char *q = p;
         while (IsDigit(*q)) {
            q++;
         }
         if (*q == '$') {
            pos = p;
            posLength = static_cast<unsigned int>(q - p);
            p = q + 1;
         }
      }
      if ((pos != nullptr && numbering == SEQUENTIAL) ||
          (pos == nullptr && numbering == POSITIONAL)) {
         return -2;
      }
      numbering = pos != nullptr ? POSITIONAL : SEQUENTIAL;

      const char *spec = p;
      // Accepts these characters in any order, just to find the end of the conversion. Their order
      // is checked by MsgFmt_ParseSpec, which refuses "5-d", for example.
      while (IsIn(kInnerChars, *p)) {
         p++;
      }
      if (!IsIn(kConversionLetters, *p)) {
         return -2; /* "*", a foreign character, or the end inside the conversion */
      }
      p++;

      char number[16];
      if (pos == nullptr) {
         if (sequence == INT_MAX) {
            return -2;
         }
         // Sequential conversions get a made-up position text, so the callback sees one form for
         // both kinds. The text lives in a local buffer and is valid only during the call.
         posLength = static_cast<unsigned int>(snprintf(number, sizeof number, "%d", ++sequence));
         pos = number;
      }
      int status = specFunc(clientData, pos, posLength, spec, static_cast<unsigned int>(p - spec));
      if (status < 0) {
         return status;
      }
      literal = p;
   }
   if (litFunc != nullptr && p > literal) {
      int status = litFunc(clientData, literal, static_cast<int>(p - literal));
      if (status < 0) {
         return status;
      }
   }
   return 0;
}

int MsgFmt_ParseSpec(const char *pos, unsigned int posLength, const char *spec,
                     unsigned int specLength, int *position, char flags[MSGFMT_FLAGS_SIZE],
                     int *width, int *precision, char *size, char *conversion) {
   const char *p = pos;
   const char *end = pos + posLength;
   // An empty position needs its own test because ReadDecimal accepts zero digits. On a failure
   // here or further down, some outputs may already be written and others not.
   if (posLength == 0 || !ReadDecimal(&p, end, position) || p != end || *position < 1) {
      return -2;
   }

   p = spec;
   end = spec + specLength;
   size_t numFlags = 0;
   flags[0] = '\0';
   while (p < end && IsIn(kFlagChars, *p)) {
      // Dropping repeats bounds flags to six characters and a NUL, however many the format has.
      if (strchr(flags, *p) == nullptr) {
         flags[numFlags++] = *p;
         flags[numFlags] = '\0';
      }
      p++;
   }

   *width = -1;
   // A leading 0 has already been taken as a flag, so "-08.3f" gives flags "-0", width 8 and
   // precision 3.
   if (p < end && *p >= '1' && *p <= '9' && !ReadDecimal(&p, end, width)) {
      return -2;
   }
   *precision = -1;
   if (p < end && *p == '.') {
      p++;
      if (!ReadDecimal(&p, end, precision)) {
         return -2;
      }
   }

   *size = '\0';
   size_t left = static_cast<size_t>(end - p);
   // The longer sizes must be tried first: a lone "I" would match the start of "I64d" and leave
   // "64d", which the final check refuses.
   if (left >= 3 && strncmp(p, "I64", 3) == 0) {
      *size = 'L';
      p += 3;
   } else if (left >= 3 && strncmp(p, "I32", 3) == 0) {
      p += 3;
   } else if (left >= 2 && strncmp(p, "ll", 2) == 0) {
      *size = 'L';
      p += 2;
   } else if (left >= 2 && strncmp(p, "hh", 2) == 0) {
      *size = 'H';
      p += 2;
   } else if (left >= 1) {
      switch (*p) {
      case 'q': case 'L': *size = 'L'; p++; break;
      case 'I': case 'Z': case 'z': *size = 'z'; p++; break;
      case 'h': case 'l': case 'j': case 't': *size = *p; p++; break;
      default: break;
      }
   }

   // Exactly the conversion letter may remain, which rejects doubled sizes such as "hld" and
   // misplaced flags.
   if (end - p != 1 || !IsIn(kConversionLetters, *p)) {
      return -2;
   }
   *conversion = *p;
   return 0;
}

bool MsgFmt_GetArgs(const char *format, va_list va, MsgFmtArg **argsOut, int *numArgsOut,
                    char **error) {
   GetArgsState state = {nullptr, 0, 0, nullptr};
   *argsOut = nullptr;
   *numArgsOut = 0;
   *error = nullptr;

   int status = MsgFmt_Parse(nullptr, MsgFmtGetArg1, &state, format);
   if (status < 0) {
      // A failure inside MsgFmtGetArg1 has already left a more exact text; one found by the walk
      // itself has none yet.
      if (state.error == nullptr) {
         if (status == -2) {
            MsgFmtError(&state, "MsgFmt_GetArgs: error in format string");
         } else if (status == -1) {
            MsgFmtError(&state, "MsgFmt_GetArgs: out of memory");
         } else {
            MsgFmtError(&state, "MsgFmt_GetArgs: error %d", status);
         }
      }
      *error = state.error;
      return false;
   }

   // Arguments are taken by position, not by their order in the format: for "%2$s %1$d" the
   // integer is read first. A NULL string keeps its string type and the zeroed pointer.
   for (int i = 0; i < state.numArgs; i++) {
      MsgFmtArg *arg = &state.args[i];
      switch (arg->type) {
      case MSGFMT_ARG_INT32:
         arg->v.signed32 = va_arg(va, int32_t);
         break;
      case MSGFMT_ARG_INT64:
         arg->v.signed64 = va_arg(va, int64_t);
         break;
      case MSGFMT_ARG_PTR:
         arg->v.ptr = va_arg(va, void *);
         break;
      case MSGFMT_ARG_FLOAT64:
         arg->v.float64 = va_arg(va, double);
         break;
      case MSGFMT_ARG_STRING8: {
         const char *text = va_arg(va, const char *);
         if (text != nullptr) {
            // The lookup goes by address, so it must use the caller's pointer and not the copy.
            // The 64-bit result keeps number 0xFFFFFFFF apart from the -1 for "not found".
            int64_t code = Err_StringToCode(text);
            arg->v.string8 = CopyString8(text, arg->precision);
            if (code != -1) {
               arg->type = MSGFMT_ARG_ERRNO;
               arg->e.kind = MSGFMT_ERRKIND_SYSTEM;
               arg->e.code = static_cast<int32_t>(code);
            }
         }
         break;
      }
      case MSGFMT_ARG_STRING16: {
         const char16_t *text = va_arg(va, const char16_t *);
         if (text != nullptr) {
            arg->v.string16 = CopyString16(text, arg->precision);
         }
         break;
      }
      default:
         // An unused position has no known type, so the list cannot be stepped past it: "%1$d
         // %3$d" fails at position 2. Strings copied before the gap are released with the array.
         MsgFmtError(&state, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
         *error = state.error;
         return false;
      }
      arg->precision = 0;
   }

   *argsOut = state.args;
   *numArgsOut = state.numArgs;
   return true;
}

void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs) {
   if (args == nullptr) {
      return;
   }
   for (int i = 0; i < numArgs; i++) {
      // The type selects which union member is owned, so it must always match what v holds;
      // numbers and "%p" pointers are left alone.
      switch (args[i].type) {
      case MSGFMT_ARG_STRING8:
      case MSGFMT_ARG_ERRNO:
         Mem_Free(args[i].v.string8);
         break;
      case MSGFMT_ARG_STRING16:
         Mem_Free(args[i].v.string16);
         break;
      default:
         break;
      }
   }
   Mem_Free(args);
}

}
