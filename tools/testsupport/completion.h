/*
 * A completion callback's record for the tests of queued requests: the object library's and
 * the I/O managers' callbacks both take (data, tag, bytes transferred, 64-bit result).
 */
#pragma once

#include <cstdint>

namespace GzaTest {

struct Completion {
   int calls = 0;
   uint32_t tag = ~0u;
   uint64_t bytes = ~0ull;
   uint64_t result = ~0ull;

   /* The callback; its data is the Completion. */
   static void Record(void *data, uint32_t tag, uint64_t bytes, uint64_t result) {
      Completion *c = static_cast<Completion *>(data);
      c->calls++;
      c->tag = tag;
      c->bytes = bytes;
      c->result = result;
   }
};

} // namespace GzaTest
