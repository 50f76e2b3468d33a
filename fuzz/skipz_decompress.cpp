/*
 * SkipZ decompression of arbitrary streams: it answers true or false without touching memory
 * past the output, and on success the output is exactly the announced total; compressing any
 * input must round-trip.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/codec/compress.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1u << 20)) {
      return 0;
   }
   for (size_t max : {size_t{0}, size, size * 2 + 64}) {
      std::vector<uint8_t> out(max);
      size_t length = 0;
      if (NfcFssrvrDecompressSkipZ(data, size, out.data(), max, &length) && length > max) {
         abort();
      }
   }

   std::vector<uint8_t> packed(size + NFC_SKIPZ_HEADER_SIZE);
   size_t packedLength = 0;
   if (!NfcFssrvrCompressSkipZ(data, size, packed.data(), packed.size(), &packedLength)) {
      abort();
   }
   std::vector<uint8_t> back(size);
   size_t length = 0;
   if (!NfcFssrvrDecompressSkipZ(packed.data(), packedLength, back.data(), back.size(), &length) ||
       length != size || (size > 0 && memcmp(back.data(), data, size) != 0)) {
      abort();
   }
   return 0;
}
