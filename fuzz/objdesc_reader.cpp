/*
 * Object descriptor reading of arbitrary bytes: the parse must never crash, stay inside its
 * scratch buffers, or hand out a field holding a line break (the reader splits lines at both).
 * What it accepts is composed again, which must either succeed or refuse cleanly.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "objlib/objDescLibInt.h"

namespace {

void CheckField(const char *field) {
   if (field != nullptr && strpbrk(field, "\r\n") != nullptr) {
      abort();
   }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0) {
      return 0; /* fmemopen refuses an empty buffer; the empty file is a unit test */
   }
   FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "r");
   if (stream == nullptr) {
      return 0;
   }
   ObjDescLibContents contents;
   const ObjLibError result = ObjDescLibParseStream(stream, &contents);
   fclose(stream);

   CheckField(contents.objID);
   CheckField(contents.className);
   uint32_t pairs = 0;
   for (const DDBPair *p = contents.params->first; p != nullptr; p = p->next, pairs++) {
      CheckField(p->key);
      CheckField(p->value);
      if (p->key[0] == '\0' || p->value[0] == '\0') {
         abort(); /* both fields of a pair must have matched */
      }
   }
   if (pairs > contents.pairs) {
      abort();
   }
   if (result == 0) {
      if (contents.objID == nullptr) {
         abort();
      }
      char *text = nullptr;
      size_t length = 0;
      if (ObjDescLibComposeDescriptor(contents.objID, 5, contents.params, &text, &length) == 0 &&
          strlen(text) != length) {
         abort();
      }
      Mem_Free(text);
   }
   ObjDescLibFreeContents(&contents);
   return 0;
}
