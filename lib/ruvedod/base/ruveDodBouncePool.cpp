/*
 * Keeps up to four released buffers in a global table for reuse, guarded by one mutex. Get empties
 * a slot of the same rounded size or allocates; Put fills an empty slot or frees. Allocation and
 * freeing happen outside the lock.
 */
#include "ruvedod/base/ruveDodBouncePool.h"

#include <mutex>

#include "public/memaligned.h"

namespace {

/* Buffers are handed out in whole units, so that requests of a few sizes share them. */
constexpr size_t kUnit = 64 * 1024;
constexpr size_t kLargestKept = 4 * 1024 * 1024;
constexpr int kKept = 4;

struct Kept {
   uint8_t *buffer;
   size_t size;
};

std::mutex gLock;
Kept gKept[kKept];

// Rounds up to whole units: 65537 becomes 131072, while 65536 stays.
size_t Rounded(size_t size)
{
   return (size + kUnit - 1) / kUnit * kUnit;
}

} // namespace

extern "C" {

uint8_t *RuveDodBounceGet(size_t size)
{
   const size_t want = Rounded(size);
   if (want <= kLargestKept) {
      std::lock_guard<std::mutex> guard(gLock);
      for (Kept &kept : gKept) {
         if (kept.buffer != nullptr && kept.size == want) {
            uint8_t *buffer = kept.buffer;
            kept.buffer = nullptr;
            return buffer;
         }
      }
   }
   return static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(want));
}

// The size must round to the same value as in the Get call, because it is recorded as the buffer's
// capacity and a later Get relies on it.
void RuveDodBouncePut(uint8_t *buffer, size_t size)
{
   const size_t have = Rounded(size);
   if (buffer == nullptr) {
      return;
   }
   if (have <= kLargestKept) {
      std::lock_guard<std::mutex> guard(gLock);
      for (Kept &kept : gKept) {
         if (kept.buffer == nullptr) {
            kept = {buffer, have};
            return;
         }
      }
   }
   Aligned_Free(buffer);
}

} // extern "C"
