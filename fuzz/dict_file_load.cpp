/*
 * Dictionary file loading of arbitrary bytes. The first byte picks the default encoding and
 * whether the load has a file name (so that every message form is reached); the rest is the
 * file. A load must never crash; a successful one leaves every value valid UTF-8. Every entry
 * is then read as each type and as text, and the dictionary released.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "misc/text/msgfmt.h"
#include "unicode/unicodeBase.h"
#include "user/dictionaryInt.h"

namespace {

const StringEncoding kEncodings[] = {
   STRING_ENCODING_DEFAULT,  STRING_ENCODING_UTF8,     STRING_ENCODING_ISO_8859_1,
   STRING_ENCODING_US_ASCII, STRING_ENCODING_UTF16_LE, STRING_ENCODING_UTF16_BE,
};

void
RenderMessages(MsgList msgs)
{
   for (MsgListEntry *e = msgs; e != nullptr; e = e->next) {
      size_t length = 0;
      Mem_Free(MsgFmt_Asprintf(&length, e->format, e->args, e->numArgs));
   }
}

void
ReadEveryWay(Dictionary *dict)
{
   /* Names first: typed reads convert entries in place. */
   size_t count = dict->numEntries;
   char **names = static_cast<char **>(Mem_CallocOrPanic(count + 1, sizeof(char *)));
   size_t n = 0;
   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries && n < count; l = l->next) {
      names[n++] = Mem_StrdupOrPanic(reinterpret_cast<DictionaryEntry *>(l)->name);
   }
   /* A default of each type, so that a malformed value takes it and warns. */
   const char *dfltString = "dflt";
   const bool dfltBool = true;
   const int32_t dfltInt = 7;
   const double dfltDouble = 0.5;
   const int32_t dfltTristate = 1;
   const int64_t dfltInt64 = 7;
   const void *const defaults[] = {&dfltString, &dfltBool, &dfltInt,
                                   &dfltDouble, &dfltTristate, &dfltInt64};
   for (size_t i = 0; i < n; i++) {
      DictionaryValueType type = static_cast<DictionaryValueType>(1 + i % 6);
      MsgList msgs = nullptr;
      Dictionary_GetEx(dict, defaults[i % 6], type, names[i], &msgs);
      RenderMessages(msgs);
      MsgList_Free(msgs);
      if (type != DICT_TRISTATE) {
         Dictionary_GetAsString(dict, names[i]);
      }
      Mem_Free(names[i]);
   }
   Mem_Free(names);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 2) {
      return 0; /* the empty file is a unit test; fmemopen refuses an empty buffer */
   }
   StringEncoding encoding = kEncodings[data[0] % (sizeof kEncodings / sizeof kEncodings[0])];
   bool named = (data[0] & 0x80) != 0;
   data++;
   size--;

   FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
   if (stream == nullptr) {
      return 0;
   }

   Dictionary *dict = Dictionary_Create();
   if (named) {
      dict->loadFileName = Mem_StrdupOrPanic("fuzz.ini");
   }
   MsgList msgs = nullptr;
   bool ok = DictionaryLoadStream(dict, stream, encoding, &msgs);
   fclose(stream);
   Mem_Free(dict->loadFileName);
   dict->loadFileName = nullptr;
   RenderMessages(msgs);
   MsgList_Free(msgs);

   if (ok) {
      for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
         const char *value = reinterpret_cast<DictionaryEntry *>(l)->value.string;
         if (value != nullptr && !Utf8_IsValidString(value)) {
            abort();
         }
      }
   }
   ReadEveryWay(dict);
   Dictionary_Free(dict);
   return 0;
}
