/*
 * Page-aligned blocks for sector-sized I/O (direct I/O needs the buffer, the offset and the
 * length aligned). They come from posix_memalign and go back through Aligned_Free only, so the
 * aligned heap can be changed without touching callers.
 */
#include "public/memaligned.h"

#include "base/log.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kAlignment = 4096;

/* The stop every caller's logs know for an aligned allocation that failed. */
[[noreturn]] void AlignedAllocationFailed() {
   Panic("VERIFY %s:%d\n", "lib/public/memaligned", 245);
}

} // namespace

extern "C" {

void *Mem_AlignedMallocOrPanic(size_t size) {
   void *block = nullptr;
   if (posix_memalign(&block, kAlignment, size) != 0 || (block == nullptr && size != 0)) {
      AlignedAllocationFailed();
   }
   return block;
}

void *Mem_AlignedCallocOrPanic(size_t count, size_t size) {
   if (size != 0 && count > SIZE_MAX / size) {
      AlignedAllocationFailed();
   }
   size_t total = count * size;
   void *block = Mem_AlignedMallocOrPanic(total);
   if (block != nullptr) {
      memset(block, 0, total);
   }
   return block;
}

void Aligned_Free(void *block) {
   free(block);
}

} // extern "C"
