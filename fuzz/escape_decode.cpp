/*
 * Escape decoding of arbitrary bytes: the result never grows and is NUL-terminated, and what
 * it gives encodes (with the escape byte in the set) and decodes back to the same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "misc/codec/escape.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   /* The first byte picks the escape byte, so escapes other than "|" are covered too. */
   char esc = '|';
   if (size > 0 && (data[0] & 1) != 0) {
      esc = static_cast<char>(data[0]);
      data++;
      size--;
   }

   size_t decodedLen = 0;
   char *decoded = Escape_Decode(esc, data, size, &decodedLen);
   if (decoded == nullptr || decodedLen > size || decoded[decodedLen] != '\0') {
      abort();
   }

   int set[256] = {};
   set[static_cast<uint8_t>(esc)] = 1;
   for (int b = 0; b < 0x20; b++) {
      set[b] = 1;
   }
   size_t encodedLen = 0;
   char *encoded = Escape_Encode(esc, set, decoded, decodedLen, &encodedLen);
   size_t againLen = 0;
   char *again = encoded != nullptr ? Escape_Decode(esc, encoded, encodedLen, &againLen) : nullptr;
   if (again == nullptr || againLen != decodedLen || memcmp(again, decoded, decodedLen) != 0) {
      abort();
   }
   free(again);
   free(encoded);
   free(decoded);
   return 0;
}
