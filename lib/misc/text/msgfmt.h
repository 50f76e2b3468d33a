/*
 * Positional message formatting: a message is recorded now and formatted later, possibly with
 * a translated format whose arguments come in another order.
 *
 * MsgFmt_GetArgs reads a message format, learns the type of every argument position and copies
 * the arguments out of the caller's argument list into an owned array (strings copied too), so
 * the argument list may end. MsgFmt_Asprintf later formats any format over such an array, each
 * conversion taking its argument by position and checking that the stored type suits it, so a
 * translation that asks for the wrong type fails instead of reading garbage.
 *
 * Sizes follow LP64: "l" on an integer conversion is a 64-bit argument, like "ll", "q", "L",
 * "I64", "j", "t", "z", "Z" and "I". Arrays are released with MsgFmt_FreeArgs; texts with
 * Mem_Free.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/* Argument types. */
enum {
   MSGFMT_ARG_INVALID = 0,  /* no conversion uses the position: a gap */
   MSGFMT_ARG_INT32 = 1,
   MSGFMT_ARG_INT64 = 2,
   MSGFMT_ARG_PTR = 4,
   MSGFMT_ARG_FLOAT64 = 5,
   MSGFMT_ARG_STRING8 = 6,  /* UTF-8 string */
   MSGFMT_ARG_STRING16 = 7, /* UTF-16 (char16_t) string */
   MSGFMT_ARG_ERRNO = 9,    /* a text of the error-text cache, with its code */
};

/* Error kinds of a MSGFMT_ARG_ERRNO argument. */
enum { MSGFMT_ERRKIND_SYSTEM = 2 };

/* One argument position; an array is indexed by position - 1. */
struct MsgFmtArg {
   int32_t type;
   union {
      int32_t signed32;
      int64_t signed64;
      void *ptr;
      double float64;
      char *string8;      /* owned; also the text of MSGFMT_ARG_ERRNO */
      char16_t *string16; /* owned */
   } v;
   struct {
      int32_t kind;
      int32_t code;
   } e;
   /* The conversion's precision while arguments are captured (-1 none); 0 afterwards. */
   int32_t precision;
};

/* Walk callbacks: a negative result ends the walk with that result. */
typedef int (*MsgFmt_LitFunc)(void *clientData, const char *text, int length);
typedef int (*MsgFmt_SpecFunc)(void *clientData, const char *pos, unsigned int posLength,
                               const char *spec, unsigned int specLength);

/* Size of the flags buffer of MsgFmt_ParseSpec: each of " #'+-0" at most once and a NUL. */
#define MSGFMT_FLAGS_SIZE 8

extern "C" {

/*
 * Walks format. Literal text goes to litFunc in pieces (not at all when it is NULL; "%%" gives
 * one "%"). For each conversion specFunc receives its position as decimal text and the
 * conversion text from after the "$" (or the "%") up to and including the conversion letter.
 * Either every conversion has a "N$" position or none has; without positions they are numbered
 * 1, 2, 3 in order. Result: 0; -2 for a malformed format (a mixture of positional and sequential
 * conversions, "*", any character outside the conversion alphabet, or the end of the format
 * inside a conversion); or the first negative result of a callback.
 */
int MsgFmt_Parse(MsgFmt_LitFunc litFunc, MsgFmt_SpecFunc specFunc, void *clientData,
                 const char *format);

/*
 * Reads one conversion as MsgFmt_Parse hands it over. position: the positive decimal position.
 * flags: the flags present, NUL-terminated. width and precision: -1 when absent ("." without
 * digits is precision 0). size: 0 for none, 'L' for the 64-bit sizes "ll", "q", "L", "I64",
 * 'z' for "z", "Z" and "I", 'H' for "hh", else 'h', 'l', 'j' or 't' ("I32" is no size).
 * conversion: the letter that must end the text. Result 0, or -2 for an overflow or anything
 * left over.
 */
int MsgFmt_ParseSpec(const char *pos, unsigned int posLength, const char *spec,
                     unsigned int specLength, int *position, char flags[MSGFMT_FLAGS_SIZE],
                     int *width, int *precision, char *size, char *conversion);

/*
 * Captures the arguments of format from args: true with a new array in *argsOut (NULL when the
 * format has no conversion) and its length in *numArgsOut. False with a new error text in
 * *error (release with Mem_Free) when the format is malformed, uses a conversion that cannot be
 * captured ("%n", 64-bit floating sizes), gives one position two types, leaves a gap, or memory
 * runs out; nothing else is left allocated then.
 *
 * A string is copied up to its precision when it has one; a string pointer that the error-text
 * cache handed out is captured as MSGFMT_ARG_ERRNO with its code.
 */
bool MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **argsOut, int *numArgsOut,
                    char **error);

/* Releases the strings of the array and the array; NULL does nothing. */
void MsgFmt_FreeArgs(MsgFmtArg *args, int numArgs);

/*
 * Formats format over the array, as the printf engine would with those arguments: a new text
 * (its length in *length when length is not NULL), or NULL when a conversion asks for a
 * position beyond numArgs or a type the position does not hold, uses "%n", or the engine fails.
 * A string argument that is itself a message id string prints its default text.
 */
char *MsgFmt_Asprintf(size_t *length, const char *format, const MsgFmtArg *args, int numArgs);

}
