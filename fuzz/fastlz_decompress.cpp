/*
 * FastLZ decompression of arbitrary blocks: never a write past the output, a result within the
 * output size, the same answer whatever room is left past that result; and whatever the input,
 * compressing it with either level must round-trip.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "misc/codec/compress.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size == 0 || size > (1u << 20)) {
      return 0;
   }
   int length = static_cast<int>(size);

   /* Exact-size heap buffers, so that the sanitizer sees the first byte past the end. */
   for (size_t max : {size_t{0}, size_t{1}, size, size * 4, size_t{70000}}) {
      std::vector<uint8_t> out(max);
      int n = fastlz_decompress(data, length, out.data(), static_cast<int>(max));
      if (n < 0 || static_cast<size_t>(n) > max) {
         abort();
      }
      if (n > 0) {
         /* A block that fits decodes alike into a buffer of exactly its size. */
         std::vector<uint8_t> exact(static_cast<size_t>(n));
         if (fastlz_decompress(data, length, exact.data(), n) != n ||
             memcmp(exact.data(), out.data(), exact.size()) != 0) {
            abort();
         }
      }
   }

   for (int level : {1, 2}) {
      std::vector<uint8_t> block(size + size / 32 + 1);
      int packed = fastlz_compress_level(level, data, length, block.data(),
                                         static_cast<int>(block.size()));
      std::vector<uint8_t> back(size);
      if (packed <= 0 ||
          fastlz_decompress(block.data(), packed, back.data(), length) != length ||
          memcmp(back.data(), data, size) != 0) {
         abort();
      }
   }
   return 0;
}
