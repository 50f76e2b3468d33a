/*
 * Stores no element count of its own: each resize converts a count to bytes in the underlying
 * buffer, and sorting divides back.
 */
#include "misc/container/dynarray.h"

#include <cstdlib>

#include "base/utilMem.h"

extern "C" bool
ElementArray_Init(ElementArray *a, uint64_t count, uint64_t elementSize)
{
   ByteBuffer_Init(&a->buffer);
   a->elementSize = elementSize;
   return ElementArray_SetCount(a, count);
}

extern "C" bool
ElementArray_SetCount(ElementArray *a, uint64_t count)
{
   uint64_t size;

   // A wrapped product would pass the capacity test below: 2^60 elements of 16 bytes would come
   // out as 0. Failing here leaves the old count in place.
   if (__builtin_mul_overflow(count, a->elementSize, &size)) {
      return false;
   }
   if (size > a->buffer.allocated && !ByteBuffer_Enlarge(&a->buffer, size)) {
      return false;
   }
   a->buffer.size = size;
   return true;
}

extern "C" void
ElementArray_Sort(ElementArray *a, int (*compare)(const void *, const void *))
{
   VERIFY(a->elementSize != 0);
   uint64_t count = ElementArray_Count(a);
   if (count > 1) {
      qsort(a->buffer.data, static_cast<size_t>(count), static_cast<size_t>(a->elementSize),
            compare);
   }
}

extern "C" void
ElementArray_Destroy(ElementArray *a)
{
   ByteBuffer_Destroy(&a->buffer);
}
