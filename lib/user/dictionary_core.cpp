/*
 * Dictionary core: entries, typed values and their texts.
 *
 * An entry's value is one 8-byte word whose meaning depends on the entry's type. File values
 * arrive untyped (their text); the first typed read converts them in place, after which the
 * text is gone (wiped) unless the type is string, where the text simply becomes the value.
 * Every string an entry owns leaves through DictionaryZeroFreeString, so a secret in a
 * configuration value does not linger in freed heap memory.
 */
#include "user/dictionaryInt.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "misc/text/parseUtil.h"
#include "string/str.h"

namespace {

// Zero-initialised before any code runs, so a wipe during start-up sees no observer. The release
// store in the setter pairs with the acquire load in DictionaryShowWipe, so data the observer
// relies on is visible once its pointer is.
std::atomic<DictionaryWipeObserver> wipeObserver{nullptr};

/* Bytes of the value word that a type uses. */
size_t
ValueSize(DictionaryValueType type)
{
   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      return sizeof(char *);
   case DICT_BOOL:
      return sizeof(bool);
   case DICT_INT32:
   case DICT_TRISTATE:
      return sizeof(int32_t);
   case DICT_DOUBLE:
      return sizeof(double);
   case DICT_INT64:
      return sizeof(int64_t);
   }
   NOT_REACHED();
}

// The types whose value word holds a pointer to text the entry owns. Every place that frees,
// copies or compares a value asks this first; other types keep the value inside the word.
bool
IsStringType(DictionaryValueType type)
{
   return type == DICT_UNTYPED || type == DICT_STRING;
}

/* NULL and "" are the same string for a change check. */
bool
SameString(const char *a, const char *b)
{
   // One side NULL: they match only if the other is NULL or empty too. Setting "" over NULL is
   // therefore no change and leaves the NULL in place.
   if (a == nullptr || b == nullptr) {
      return (a == nullptr || *a == '\0') && (b == nullptr || *b == '\0');
   }
   return strcmp(a, b) == 0;
}

const char *
BoolWord(bool value)
{
   return value ? "TRUE" : "FALSE";
}

/* The word a warning shows for a tristate. */
const char *
TristateWarningWord(int32_t value)
{
   return value == 1 ? "TRUE" : value == 0 ? "FALSE" : "default";
}

// The two failures are kept apart only so that DictionaryParseValue can word its warning; both
// lead to the same fallback value.
enum NumberVerdict { NUMBER_OK, NUMBER_MALFORMED, NUMBER_OUT_OF_RANGE };

/*
 * A 32-bit integer: the whole text in C notation (decimal, 0x hex, 0 octal, leading blanks and
 * a sign), in the signed range or, failing that, the unsigned one as its bit pattern.
 */
NumberVerdict
ParseInt32(const char *text, int32_t *out)
{
   char *end;
   errno = 0;
   long long v = strtoll(text, &end, 0);
   // No digits, or anything left after them, is malformed, a trailing blank included. "08" fails
   // as well: the leading 0 selects octal, parsing stops at the 8 and end is not at the NUL. This
   // test comes before the range test, so an overlong number followed by junk counts as malformed.
   if (end == text || *end != '\0') {
      return NUMBER_MALFORMED;
   }
   if (errno == ERANGE) {
      return NUMBER_OUT_OF_RANGE;
   }
   // "0xffffffff" reads as 4294967295, misses the signed range, fits the unsigned one and is
   // stored as -1. "4294967296" and "-2147483649" fit neither and are out of range.
   if (v >= INT32_MIN && v <= INT32_MAX) {
      *out = static_cast<int32_t>(v);
   } else if (v >= 0 && v <= static_cast<long long>(UINT32_MAX)) {
      *out = static_cast<int32_t>(static_cast<uint32_t>(v));
   } else {
      return NUMBER_OUT_OF_RANGE;
   }
   return NUMBER_OK;
}

/* A 64-bit integer: unsigned in the same notation; a minus sign negates modulo 2^64. */
NumberVerdict
ParseInt64(const char *text, int64_t *out)
{
   char *end;
   errno = 0;
   // The unsigned parse lets the full 64-bit pattern through: "0xffffffffffffffff" and "-1" both
   // end up as -1, and "9223372036854775808" becomes INT64_MIN. Only a magnitude of 2^64 or more
   // sets ERANGE.
   unsigned long long v = strtoull(text, &end, 0);
   if (end == text || *end != '\0') {
      return NUMBER_MALFORMED;
   }
   if (errno == ERANGE) {
      return NUMBER_OUT_OF_RANGE;
   }
   *out = static_cast<int64_t>(v);
   return NUMBER_OK;
}

/*
 * True when the text is a plain decimal number with optional exponent: strtod alone would
 * also take hexadecimal floats, "inf" and "nan", which are not configuration values.
 */
bool
IsDecimalFloat(const char *p)
{
   // The cast matters: isspace and isdigit are undefined for a negative char, which a byte above
   // 127 can be.
   while (isspace(static_cast<unsigned char>(*p))) {
      p++;
   }
   if (*p == '+' || *p == '-') {
      p++;
   }
   bool digits = false;
   while (isdigit(static_cast<unsigned char>(*p))) {
      p++;
      digits = true;
   }
   if (*p == '.') {
      p++;
      while (isdigit(static_cast<unsigned char>(*p))) {
         p++;
         digits = true;
      }
   }
   // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "" do
   // not. "inf" and "nan" stop here too.
   if (!digits) {
      return false;
   }
   if (*p == 'e' || *p == 'E') {
      p++;
      if (*p == '+' || *p == '-') {
         p++;
      }
      // An "e" must be followed by digits, so "1e" and "1e+" are malformed, although strtod would
      // accept the "1" and stop there.
      if (!isdigit(static_cast<unsigned char>(*p))) {
         return false;
      }
      while (isdigit(static_cast<unsigned char>(*p))) {
         p++;
      }
   }
   // The whole text must be used up. "0x10" fails here, since the scan stops at the x after the
   // digit 0.
   return *p == '\0';
}

NumberVerdict
ParseDouble(const char *text, double *out)
{
   if (!IsDecimalFloat(text)) {
      return NUMBER_MALFORMED;
   }
   // strtod reports overflow only through errno, so it is cleared first; "1e999" then gives
   // NUMBER_OUT_OF_RANGE instead of infinity.
   errno = 0;
   double v = strtod(text, nullptr);
   if (errno == ERANGE) {
      return NUMBER_OUT_OF_RANGE;
   }
   *out = v;
   return NUMBER_OK;
}

/* Whether two values of the type differ; NaN always counts as a change. */
bool
ValueDiffers(DictionaryValueType type, const DictionaryValue &old, const void *value)
{
   // Each case reads exactly the object the caller's pointer refers to, so the type must match
   // both the old value and the new one. For strings, value points to a char pointer, not to the
   // characters.
   switch (type) {
   case DICT_BOOL:
      return old.boolean != *static_cast<const bool *>(value);
   case DICT_INT32:
   case DICT_TRISTATE:
      return old.int32 != *static_cast<const int32_t *>(value);
   case DICT_DOUBLE: {
      double d = *static_cast<const double *>(value);
      return std::isnan(old.dbl) || std::isnan(d) || old.dbl != d;
   }
   case DICT_INT64:
      return old.int64 != *static_cast<const int64_t *>(value);
   case DICT_UNTYPED:
   case DICT_STRING:
      return !SameString(old.string, *static_cast<char *const *>(value));
   }
   NOT_REACHED();
}

/* A table of four times the buckets, holding every entry, in place of the full one. */
void
GrowTable(Dictionary *dict)
{
   uint32_t numBuckets = dict->numBuckets * 4;
   HashTable *table = HashTable_Alloc(numBuckets, HASH_ISTRING_KEY, nullptr);
   // The list, not the old table, is the source of the entries. The cast from links to entry holds
   // only while links is the first member of DictionaryEntry.
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *entry = reinterpret_cast<DictionaryEntry *>(l);
      bool inserted = HashTable_Insert(table, entry->name, entry);
      VERIFY(inserted);
   }
   // The old table goes only after the new one is complete. The entries belong to the list and
   // live on; only the index over them is replaced.
   HashTable_Free(dict->table);
   dict->table = table;
   dict->numBuckets = numBuckets;
}

} // namespace

extern "C" {

void
Dictionary_SetWipeObserverForTest(DictionaryWipeObserver fn)
{
   wipeObserver.store(fn, std::memory_order_release);
}

// Must run before the bytes are zeroed, while the observer can still read the string. errno is
// restored afterwards, so installing an observer does not change what callers see.
void
DictionaryShowWipe(const char *s)
{
   DictionaryWipeObserver observer = wipeObserver.load(std::memory_order_acquire);
   if (observer != nullptr) {
      int savedErrno = errno;
      observer(s);
      errno = savedErrno;
   }
}

void
DictionaryZeroFreeString(char *s)
{
   if (s == nullptr) {
      return;
   }
   DictionaryShowWipe(s);
   Util_ZeroFreeString(s);
}

DictionaryEntry *
DictionaryFindEntry(Dictionary *dict, const char *name)
{
   void *value = nullptr;
   if (!HashTable_Lookup(dict->table, name, &value)) {
      return nullptr;
   }
   return static_cast<DictionaryEntry *>(value);
}

// Appends a new entry to the list and indexes it by name. The name must not be in the table yet,
// or the VERIFY on the insert stops the process. With copy false the caller hands over name, and
// the text of a string value, as heap strings; name is freed here and must not be used afterwards.
// The dictionary is not marked dirty.
DictionaryEntry *
DictionaryAddEntry(Dictionary *dict, const char *name, const void *value,
                   DictionaryValueType type, bool isDefault, bool copy)
{
   // The unsigned cast turns a negative type into a huge number, so one comparison rejects both
   // ends. It relies on DICT_INT64 being the highest type.
   if (static_cast<uint32_t>(type) > DICT_INT64) {
      NOT_REACHED();
   }
   /* The record and its name in one block, released (and wiped) together. */
   size_t nameSize = strlen(name) + 1;
   DictionaryEntry *entry =
      static_cast<DictionaryEntry *>(Mem_CallocOrPanic(1, sizeof *entry + nameSize));
   entry->name = reinterpret_cast<char *>(entry + 1);
   memcpy(entry->name, name, nameSize);
   if (!copy) {
      DictionaryZeroFreeString(const_cast<char *>(name));
   }
   if (IsStringType(type)) {
      char *text = *static_cast<char *const *>(value);
      entry->value.string = copy && text != nullptr ? Mem_StrdupOrPanic(text) : text;
   } else {
      // Only the bytes of the type are read, because value may point to a single bool. The rest of
      // the word stays zero from the calloc.
      memcpy(&entry->value, value, ValueSize(type));
   }
   entry->type = type;
   entry->isDefault = isDefault ? 1 : 0;

   // Growth must come before the append: GrowTable inserts everything on the list, so an entry
   // already linked would be inserted twice and fail the VERIFY. With 64 buckets the 129th entry
   // triggers it and gives 256. The cap keeps the multiplication by 4 within 32 bits.
   if (dict->numEntries >= 2 * dict->numBuckets && dict->numBuckets < (1u << 28)) {
      GrowTable(dict);
   }
   DictionaryLinksAppend(&dict->entries, &entry->links);
   bool inserted = HashTable_Insert(dict->table, entry->name, entry);
   VERIFY(inserted);
   dict->numEntries++;
   return entry;
}

// Unlinks the entry and releases all it owns. The hash table is not touched here, so nothing may
// look the name up through it afterwards.
void
DictionaryFreeEntry(Dictionary *dict, DictionaryEntry *entry)
{
   DictionaryLinksRemove(&entry->links);
   if (IsStringType(entry->type)) {
      DictionaryZeroFreeString(entry->value.string);
   }
   DictionaryZeroFreeString(entry->cachedText);
   // The name lies inside the entry's block and is wiped with it, so it never passes through
   // DictionaryZeroFreeString and is shown to the observer separately. The size below must match
   // the allocation in DictionaryAddEntry.
   DictionaryShowWipe(entry->name);
   Mem_ZeroFree(entry, sizeof *entry + strlen(entry->name) + 1);
   dict->numEntries--;
}

// Converts text to the type and stores it in dest; false means the text was bad and a fallback was
// used. For string types dest borrows text instead of copying it. The number cases read the first
// character, so text must not be NULL there. errno is left as it was found.
bool
DictionaryParseValue(const char *name, const char *text, DictionaryValueType type,
                     const void *defaultValue, DictionaryValue *dest, MsgList *msgs)
{
   int savedErrno = errno;
   bool ok = true;

   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      dest->string = const_cast<char *>(text);
      break;

   case DICT_BOOL: {
      bool error;
      bool v = Util_ParseBool(text, &error);
      if (error) {
         ok = false;
         v = defaultValue != nullptr && *static_cast<const bool *>(defaultValue);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" "
                        "is not a valid boolean value. Using value \"%s\".\n",
                        text, name, BoolWord(v));
      }
      dest->boolean = v;
      break;
   }

   case DICT_TRISTATE: {
      bool error;
      int32_t v = Util_ParseTristate(text, &error);
      if (error) {
         ok = false;
         v = defaultValue != nullptr ? *static_cast<const int32_t *>(defaultValue) : 0;
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" "
                        "is not a valid tristate value. Using value \"%s\".\n",
                        text, name, TristateWarningWord(v));
      }
      dest->int32 = v;
      break;
   }

   case DICT_INT32: {
      int32_t v = 0;
      // Empty text is a plain 0 without a warning, even when the default is something else. The
      // double and 64-bit cases do the same.
      NumberVerdict verdict = *text == '\0' ? NUMBER_OK : ParseInt32(text, &v);
      if (verdict == NUMBER_OK) {
         dest->int32 = v;
         break;
      }
      ok = false;
      // Without a default, dest keeps what it held, and the warning prints it. The caller
      // therefore has to initialise dest first, as DictionaryConvertEntry does.
      if (defaultValue != nullptr) {
         dest->int32 = *static_cast<const int32_t *>(defaultValue);
      }
      MsgList_Append(msgs,
                     verdict == NUMBER_OUT_OF_RANGE
                        ? "@&!*@*@(msg.dictionary.integerOutOfRange)Value \"%s\" for variable "
                          "\"%s\" is out of range. Using value \"%d\".\n"
                        : "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" "
                          "is not a valid integer value. Using value \"%d\".\n",
                     text, name, dest->int32);
      break;
   }

   case DICT_DOUBLE: {
      double v = 0.0;
      NumberVerdict verdict = *text == '\0' ? NUMBER_OK : ParseDouble(text, &v);
      if (verdict == NUMBER_OK) {
         dest->dbl = v;
         break;
      }
      ok = false;
      if (defaultValue != nullptr) {
         dest->dbl = *static_cast<const double *>(defaultValue);
      }
      MsgList_Append(msgs,
                     verdict == NUMBER_OUT_OF_RANGE
                        ? "@&!*@*@(msg.dictionary.doubleOutOfRange)Value \"%s\" for variable "
                          "\"%s\" is out of range. Using value \"%f\".\n"
                        : "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" "
                          "is not a valid floating point value. Using value \"%f\".\n",
                     text, name, dest->dbl);
      break;
   }

   case DICT_INT64: {
      int64_t v = 0;
      NumberVerdict verdict = *text == '\0' ? NUMBER_OK : ParseInt64(text, &v);
      if (verdict == NUMBER_OK) {
         dest->int64 = v;
         break;
      }
      ok = false;
      if (defaultValue != nullptr) {
         dest->int64 = *static_cast<const int64_t *>(defaultValue);
      }
      MsgList_Append(msgs,
                     verdict == NUMBER_OUT_OF_RANGE
                        ? "@&!*@*@(msg.dictionary.integer64OutOfRange)Value \"%s\" for variable "
                          "\"%s\" is out of range. Using value \"%I64d\".\n"
                        : "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" "
                          "is not a valid integer value. Using value \"%I64d\".\n",
                     text, name, dest->int64);
      break;
   }

   default:
      NOT_REACHED();
   }

   errno = savedErrno;
   return ok;
}

// Gives an untyped entry its type. The entry must still be untyped, because its value word is read
// as a text pointer. The parse result is ignored: bad text also ends as a typed value, and the
// original text is then gone.
void
DictionaryConvertEntry(DictionaryEntry *entry, DictionaryValueType type,
                       const void *defaultValue, MsgList *msgs)
{
   char *text = entry->value.string;
   entry->type = type;
   if (IsStringType(type)) {
      return; /* the text is the value */
   }
   DictionaryValue parsed;
   // Clears the whole word, so bytes a small type does not use are zero, and a failed number parse
   // without a default yields 0.
   parsed.raw = 0;
   DictionaryParseValue(entry->name, text != nullptr ? text : "", type, defaultValue, &parsed,
                        msgs);
   // The text stays alive until here because the parser reads it and quotes it in warnings.
   // Overwriting the word before the free leaves no dangling pointer in the entry.
   entry->value = parsed;
   DictionaryZeroFreeString(text);
}

// Stores a copy of the value and marks the entry as explicitly set. An entry that already has a
// type must be set with a matching one, since its type is not changed here.
void
DictionarySetEntryValue(Dictionary *dict, DictionaryEntry *entry, const void *value,
                        DictionaryValueType type)
{
   if (static_cast<uint32_t>(type) > DICT_INT64) {
      NOT_REACHED();
   }
   // Converting first makes the comparison one of values, not spelling: a file text "0x10" set to
   // the 32-bit integer 16 is no change, so modified stays as it was.
   if (entry->type == DICT_UNTYPED && type != DICT_UNTYPED) {
      DictionaryConvertEntry(entry, type, nullptr, nullptr);
   }
   if (ValueDiffers(type, entry->value, value)) {
      if (IsStringType(type)) {
         char *text = *static_cast<char *const *>(value);
         // Freeing before copying works for the entry's own string passed back in, because it
         // compares equal and never reaches this branch.
         DictionaryZeroFreeString(entry->value.string);
         entry->value.string = text != nullptr ? Mem_StrdupOrPanic(text) : nullptr;
      } else {
         memcpy(&entry->value, value, ValueSize(type));
      }
      entry->modified = 1;
   }
   entry->isDefault = 0;
   // modified is not cleared here, so once an entry has changed, even setting an equal value marks
   // the dictionary dirty again.
   if (entry->modified) {
      dict->dirty = 1;
   }
}

// The result is the entry's own text, a constant word or the buffer, so it must not be freed and
// may die with the buffer. It can be NULL for a string type. The longest 64-bit integer needs 20
// characters and a NUL; "%g" keeps six significant digits, so 0.1234567 becomes "0.123457".
const char *
DictionaryValueToString(const DictionaryEntry *entry, char buffer[32])
{
   switch (entry->type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      return entry->value.string;
   case DICT_BOOL:
      return BoolWord(entry->value.boolean);
   case DICT_INT32:
      Str_PrintfOrPanic(buffer, 32, "%d", entry->value.int32);
      return buffer;
   case DICT_DOUBLE:
      Str_PrintfOrPanic(buffer, 32, "%g", entry->value.dbl);
      return buffer;
   case DICT_TRISTATE:
      switch (entry->value.int32) {
      case 1:
         return "TRUE";
      case 0:
         return "FALSE";
      case -1:
         return "DEFAULT";
      default:
         NOT_REACHED();
      }
   case DICT_INT64:
      Str_PrintfOrPanic(buffer, 32, "%I64d", entry->value.int64);
      return buffer;
   }
   NOT_REACHED();
}

const char *
DictionaryGetAsStringInt(DictionaryEntry *entry)
{
   char buffer[32];
   const char *text = DictionaryValueToString(entry, buffer);
   // A pointer other than buffer outlives this call and needs no cache. Text in the buffer is
   // copied into the entry, replacing the previous copy, so an earlier result for the same entry
   // becomes invalid.
   if (text != buffer) {
      return text;
   }
   DictionaryZeroFreeString(entry->cachedText);
   entry->cachedText = Mem_StrdupOrPanic(buffer);
   // The stack copy is cleared too, as the value may be a secret.
   Util_Zero(buffer, sizeof buffer);
   return entry->cachedText;
}

} // extern "C"
