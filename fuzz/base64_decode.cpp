/*
 * Base64 decoding of arbitrary bytes: both decoders must agree, never write past their
 * buffers, and whatever decodes must encode and decode back to the same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "misc/codec/base64.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated by c_str

   uint8_t *decoded = nullptr;
   size_t decodedLen = 0;
   bool ok = Base64_DecodeAlloc(text.c_str(), &decoded, &decodedLen);

   /* The fixed-buffer decoder with exactly the room the text needs. */
   std::vector<uint8_t> exact(decodedLen + 1);
   size_t exactLen = 0;
   bool exactOk = Base64_Decode(text.c_str(), exact.data(), decodedLen, &exactLen);
   if (ok != exactOk || exactLen != decodedLen ||
       (ok && memcmp(exact.data(), decoded, decodedLen) != 0)) {
      abort();
   }
   (void)Base64_DecodedLength(text.c_str(), text.size());

   if (ok) {
      char *encoded = nullptr;
      if (!Base64_EncodeAlloc(decoded, decodedLen, &encoded)) {
         abort();
      }
      uint8_t *again = nullptr;
      size_t againLen = 0;
      if (!Base64_DecodeAlloc(encoded, &again, &againLen) || againLen != decodedLen ||
          memcmp(again, decoded, decodedLen) != 0) {
         abort();
      }
      free(again);
      free(encoded);
   }
   free(decoded);
   return 0;
}
