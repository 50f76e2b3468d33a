/*
 * BitVector: a flat, fixed-length array of bits with search for runs and bulk operations.
 *
 * Bit k is bit k % 32 of words[k / 32]. The storage is rounded up to whole 64-bit units (at
 * least one), so the last word may hold bits beyond the bit count; whole-word fills may set
 * them, and every reader (counting, searching, OR) ignores or clears them. Ranges are clipped
 * to the vector. Vectors are released with Mem_Free.
 */
#pragma once

#include <cstdint>

struct BitVector {
   uint64_t numBits;
   uint32_t numWords; /* numBits rounded up to 32, in words */
   uint32_t words[];
};

extern "C" {
/* New zeroed vector of numBits bits, or NULL when memory is short or the size cannot be had. */
BitVector *BitVector_Alloc(uint64_t numBits);
/* The same, stopping the process instead of returning NULL. */
BitVector *BitVector_AllocOrPanic(uint64_t numBits);

/* Sets every bit of [first, first + count). */
void BitVector_SetRange(BitVector *v, uint64_t first, uint64_t count);
/* Sets (value true) or clears every bit of the range; returns the change of the set count. */
int64_t BitVector_SetRangeCounted(BitVector *v, uint64_t first, uint64_t count, bool value);

/* Number of set bits among the first numBits. */
uint64_t BitVector_PopCount(const BitVector *v);

/* The first bit at or after start with the wanted value; false (and numBits) when none. */
bool BitVector_FindNext(const BitVector *v, uint64_t start, bool value, uint64_t *index);
/*
 * The first run of bits with the wanted value at or after start, its length ending at the next
 * bit of the other value or at the end; false (first = numBits, length 0) when there is none.
 */
bool BitVector_FindNextRun(const BitVector *v, uint64_t start, bool value, uint64_t *first,
                           uint64_t *length);

/*
 * ORs source bit k into destination bit offset + k for as far as the destination reaches. The
 * unused bits beyond the bit count in the last word of both vectors are cleared first.
 */
void BitVector_OrAt(BitVector *source, BitVector *destination, uint64_t offset);
}
