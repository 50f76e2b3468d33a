/*
 * Dictionary: creation and release, typed reads with defaults, string sets and kept lines.
 *
 * A read of an absent name with a default that is "nothing" (zero, NULL, false) answers with a
 * static zero and creates no entry, and so do the two other common defaults, a bool TRUE and
 * an integer -1; any other default is entered as a default entry so that later reads of the
 * name agree with the first, whatever default they pass.
 */
#include "user/dictionaryInt.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "dict/dictll.h"
#include "misc/container/dynbuf.h"
#include "string/str.h"

namespace {

/* Longest formatted name, with its NUL. */
const size_t kMaxNameSize = 1024;
/* Buckets of a new dictionary's table, which grows with the entries. */
const uint32_t kNumBuckets = 512;

const uint64_t staticZero = 0;
const bool staticTrue = true;
const int32_t staticMinusOne = -1;

/*
 * The static answer for a default that creates no entry, or NULL when the default must be
 * entered.
 */
const void *
StaticDefault(const void *defaultValue, DictionaryValueType type)
{
   if (defaultValue == nullptr) {
      return &staticZero;
   }
   switch (type) {
   case DICT_UNTYPED:
   case DICT_STRING:
      return *static_cast<char *const *>(defaultValue) == nullptr ? &staticZero : nullptr;
   case DICT_INT64:
      return *static_cast<const int64_t *>(defaultValue) == 0 ? &staticZero : nullptr;
   case DICT_BOOL:
      return *static_cast<const bool *>(defaultValue) ? static_cast<const void *>(&staticTrue)
                                                      : &staticZero;
   case DICT_INT32:
   case DICT_TRISTATE: {
      int32_t v = *static_cast<const int32_t *>(defaultValue);
      return v == 0 ? &staticZero : v == -1 ? static_cast<const void *>(&staticMinusOne) : nullptr;
   }
   case DICT_DOUBLE:
      /* True for +0.0 and -0.0, false for NaN. */
      return *static_cast<const double *>(defaultValue) == 0.0 ? &staticZero : nullptr;
   }
   NOT_REACHED();
}

/* Data bytes of a line block, unless a line needs more. */
const size_t kLineBlockData = 16384;

/* Room for a record and its text of length bytes (line end and NUL added) in the line store. */
DictionaryLine *
StoreLine(Dictionary *dict, size_t length)
{
   const size_t align = alignof(DictionaryLine);
   size_t need = (sizeof(DictionaryLine) + length + 2 + align - 1) / align * align;
   DictionaryLineBlock *block = dict->lineBlocks;
   if (block == nullptr || block->size - sizeof *block - block->used < need) {
      size_t data = need > kLineBlockData ? need : kLineBlockData;
      block = static_cast<DictionaryLineBlock *>(Mem_MallocOrPanic(sizeof *block + data));
      block->next = dict->lineBlocks;
      block->size = sizeof *block + data;
      block->used = 0;
      dict->lineBlocks = block;
   }
   DictionaryLine *line = reinterpret_cast<DictionaryLine *>(block->data + block->used);
   block->used += need;
   return line;
}

/* Wipes and releases every line; each text is shown to the wipe observer first. */
void
FreeLines(Dictionary *dict)
{
   while (dict->lines.next != &dict->lines) {
      DictionaryLine *line = reinterpret_cast<DictionaryLine *>(dict->lines.next);
      DictionaryLinksRemove(&line->links);
      DictionaryShowWipe(line->text);
   }
   while (dict->lineBlocks != nullptr) {
      DictionaryLineBlock *block = dict->lineBlocks;
      dict->lineBlocks = block->next;
      Mem_ZeroFree(block, block->size);
   }
}

} // namespace

extern "C" {

Dictionary *
Dictionary_Create(void)
{
   Dictionary *dict = static_cast<Dictionary *>(Mem_CallocOrPanic(1, sizeof *dict));
   DictionaryLinksInit(&dict->entries);
   DictionaryLinksInit(&dict->lines);
   dict->table = HashTable_Alloc(kNumBuckets, HASH_ISTRING_KEY, nullptr);
   dict->numBuckets = kNumBuckets;
   dict->encoding = STRING_ENCODING_UNKNOWN;
   return dict;
}

void
Dictionary_Clear(Dictionary *dict)
{
   HashTable_Clear(dict->table);
   while (dict->entries.next != &dict->entries) {
      DictionaryFreeEntry(dict, reinterpret_cast<DictionaryEntry *>(dict->entries.next));
   }
   FreeLines(dict);
   dict->encoding = STRING_ENCODING_UNKNOWN;
   if (dict->clearCallback != nullptr) {
      dict->clearCallback(dict);
   }
}

void
Dictionary_Free(Dictionary *dict)
{
   if (dict == nullptr) {
      return;
   }
   int savedErrno = errno;
   Dictionary_Clear(dict);
   HashTable_Free(dict->table);
   DictionaryZeroFreeString(dict->loadFileName);
   Mem_ZeroFree(dict, sizeof *dict);
   errno = savedErrno;
}

const void *
Dictionary_GetEx(Dictionary *dict, const void *defaultValue, DictionaryValueType type,
                 const char *name, MsgList *msgs)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry != nullptr) {
      if (entry->type == DICT_UNTYPED && type != DICT_UNTYPED) {
         DictionaryConvertEntry(entry, type, defaultValue, msgs);
      }
      return &entry->value;
   }

   const void *answer = StaticDefault(defaultValue, type);
   if (answer != nullptr) {
      return answer;
   }
   entry = DictionaryAddEntry(dict, name, defaultValue, type, true, true);
   return &entry->value;
}

const void *
Dictionary_Get(Dictionary *dict, const void *defaultValue, DictionaryValueType type,
               const char *name)
{
   return Dictionary_GetEx(dict, defaultValue, type, name, nullptr);
}

const char *
Dictionary_GetAsString(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   return entry == nullptr ? nullptr : DictionaryGetAsStringInt(entry);
}

bool
Dictionary_IsDefined(Dictionary *dict, const char *name)
{
   return DictionaryFindEntry(dict, name) != nullptr;
}

bool
Dictionary_IsDefaultOrUnset(Dictionary *dict, const char *name)
{
   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   return entry == nullptr || entry->isDefault;
}

int
Dictionary_CountNonDefault(Dictionary *dict)
{
   int count = 0;
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      if (!reinterpret_cast<DictionaryEntry *>(l)->isDefault) {
         count++;
      }
   }
   return count;
}

void
Dictionary_SetStringFmt(Dictionary *dict, const char *value, const char *nameFmt, ...)
{
   char name[kMaxNameSize];
   va_list args;
   va_start(args, nameFmt);
   Str_FormatBounded(name, sizeof name, nameFmt, args);
   va_end(args);

   DictionaryEntry *entry = DictionaryFindEntry(dict, name);
   if (entry == nullptr) {
      entry = DictionaryAddEntry(dict, name, &value, DICT_STRING, false, true);
      entry->modified = 1;
      dict->dirty = 1;
   } else {
      DictionarySetEntryValue(dict, entry, &value, DICT_STRING);
   }
}

DictionaryLine *
DictionaryAppendLine(Dictionary *dict, const char *text, DictionaryEntry *entry)
{
   size_t length = strlen(text);
   DictionaryLine *line = StoreLine(dict, length);
   line->text = reinterpret_cast<char *>(line + 1);
   memcpy(line->text, text, length);
   line->text[length] = '\n';
   line->text[length + 1] = '\0';
   line->entry = entry;
   if (entry != nullptr) {
      entry->line = line;
   }
   DictionaryLinksAppend(&dict->lines, &line->links);
   return line;
}

} // extern "C"
