/*
 * ElementArray: an array of fixed-size elements on top of a ByteBuffer, so it grows by the
 * buffer's rule. The element count is the size in use divided by the element size.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/container/dynbuf.h"

struct ElementArray {
   ByteBuffer buffer;
   uint64_t elementSize;
};

extern "C" {
/* An array of count elements (storage not cleared); false on overflow or allocation failure. */
bool ElementArray_Init(ElementArray *a, uint64_t count, uint64_t elementSize);
/* Grows the storage when needed and sets the count; false on overflow or allocation failure. */
bool ElementArray_SetCount(ElementArray *a, uint64_t count);
/* Sorts in place with qsort; the element size must not be 0. */
void ElementArray_Sort(ElementArray *a, int (*compare)(const void *, const void *));
void ElementArray_Destroy(ElementArray *a);
}

/* Number of elements. */
inline uint64_t
ElementArray_Count(const ElementArray *a)
{
   return a->elementSize == 0 ? 0 : a->buffer.size / a->elementSize;
}
