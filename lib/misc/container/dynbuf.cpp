/*
 * Manages one heap block through three fields that must agree: appends check capacity, grow
 * through the shared enlarge step, then copy. Fields change only after an allocation succeeds, so
 * a failed call leaves the contents usable. Ownership can enter or leave by attaching and
 * detaching.
 */
#include "misc/container/dynbuf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"

extern "C" void
ByteBuffer_Init(ByteBuffer *b)
{
   b->data = nullptr;
   b->size = 0;
   b->allocated = 0;
}

extern "C" void
ByteBuffer_InitOver(ByteBuffer *b, uint64_t capacity, void *storage)
{
   b->data = static_cast<char *>(storage);
   b->size = 0;
   b->allocated = capacity;
}

extern "C" bool
ByteBuffer_Enlarge(ByteBuffer *b, uint64_t minimum)
{
   uint64_t step;

   if (b->allocated == 0) {
      step = BYTEBUFFER_FIRST_STEP;
   } else if (b->allocated < BYTEBUFFER_LINEAR_STEP) {
      step = 2 * b->allocated;
   } else {
      step = b->allocated + BYTEBUFFER_LINEAR_STEP;
   }
   // With 128 bytes allocated, a minimum of 129 gives 256, while a minimum of 1000 gives exactly
   // 1000.
   uint64_t newAllocated = minimum > step ? minimum : step;
   /* No heap block can exceed PTRDIFF_MAX bytes: refuse such a size as an overflow. */
   if (newAllocated < b->allocated || newAllocated > static_cast<uint64_t>(PTRDIFF_MAX)) {
      return false;
   }

   /* Plain resize: exhaustion is the caller's to report, not a reason to stop. */
   void *data = realloc(b->data, static_cast<size_t>(newAllocated));
   // A failed realloc leaves the old block valid, so the fields still describe it.
   if (data == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(data);
   b->allocated = newAllocated;
   return true;
}

extern "C" bool
ByteBuffer_Append(ByteBuffer *b, const void *bytes, uint64_t count)
{
   if (count == 0) {
      return true;
   }
   uint64_t newSize = b->size + count;
   if (newSize < b->size) {
      return false;
   }
   if (newSize > b->allocated && !ByteBuffer_Enlarge(b, newSize)) {
      return false;
   }
   // The source must not lie inside this buffer, because growth may already have moved the block.
   memcpy(b->data + b->size, bytes, static_cast<size_t>(count));
   b->size = newSize;
   return true;
}

extern "C" bool
ByteBuffer_Trim(ByteBuffer *b)
{
   // Handled apart because realloc to zero bytes has no dependable result.
   if (b->size == 0) {
      Mem_Free(b->data);
      b->data = nullptr;
      b->allocated = 0;
      return true;
   }
   void *data = realloc(b->data, static_cast<size_t>(b->size));
   if (data == nullptr) {
      return false;
   }
   b->data = static_cast<char *>(data);
   b->allocated = b->size;
   return true;
}

extern "C" void
ByteBuffer_Attach(ByteBuffer *b, uint64_t length, void *data)
{
   // The old block goes first, so data must not be the block already held.
   Mem_Free(b->data);
   b->data = static_cast<char *>(data);
   b->size = length;
   b->allocated = length;
}

extern "C" void *
ByteBuffer_Detach(ByteBuffer *b)
{
   void *data = b->data;

   // The size survives for the caller to read; without a fresh init, a later append would land
   // after that many unset bytes.
   b->data = nullptr;
   b->allocated = 0;
   return data;
}

extern "C" void
ByteBuffer_Destroy(ByteBuffer *b)
{
   Mem_Free(b->data);
   ByteBuffer_Init(b);
}
