/*
 * Bit vectors.
 *
 * Bulk work goes word by word; only the partial words at the ends of a range are masked.
 */
#include "misc/container/bitvector.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"

namespace {

constexpr uint32_t kAllBits = 0xFFFFFFFFu;

/* Bytes of a vector: header plus the words, rounded up to whole 64-bit units, at least one. */
bool
BitVectorSize(uint64_t numBits, uint32_t *numWords, size_t *bytes)
{
   uint64_t words = numBits / 32 + (numBits % 32 != 0);
   if (words > UINT32_MAX) {
      return false;
   }
   uint64_t units = (words + 1) / 2;
   if (units == 0) {
      units = 1;
   }
   *numWords = static_cast<uint32_t>(words);
   *bytes = offsetof(BitVector, words) + units * sizeof(uint64_t);
   return true;
}

/* Mask of the bits in use in the last word (all when the count fills it). */
uint32_t
LastWordMask(const BitVector *v)
{
   uint32_t used = static_cast<uint32_t>(v->numBits % 32);
   return used == 0 ? kAllBits : (1u << used) - 1;
}

/* The word at index with the bits beyond numBits cleared. */
uint32_t
WordInUse(const BitVector *v, uint64_t index)
{
   uint32_t word = v->words[index];
   return index + 1 == v->numWords ? word & LastWordMask(v) : word;
}

void
ClearTail(BitVector *v)
{
   if (v->numWords != 0) {
      v->words[v->numWords - 1] &= LastWordMask(v);
   }
}

/* Mask of bits [from, to) within one word, 0 <= from < to <= 32. */
uint32_t
WordMask(uint32_t from, uint32_t to)
{
   uint32_t high = to == 32 ? kAllBits : (1u << to) - 1;
   return high & ~((1u << from) - 1);
}

/* Clips [first, first + count) to the vector; false when nothing is left. */
bool
ClipRange(const BitVector *v, uint64_t first, uint64_t *count)
{
   if (first >= v->numBits) {
      return false;
   }
   if (*count > v->numBits - first) {
      *count = v->numBits - first;
   }
   return *count != 0;
}

} // namespace

extern "C" {

BitVector *
BitVector_Alloc(uint64_t numBits)
{
   uint32_t numWords = 0;
   size_t bytes = 0;
   if (!BitVectorSize(numBits, &numWords, &bytes)) {
      return nullptr;
   }
   BitVector *v = static_cast<BitVector *>(calloc(1, bytes));
   if (v != nullptr) {
      v->numBits = numBits;
      v->numWords = numWords;
   }
   return v;
}

BitVector *
BitVector_AllocOrPanic(uint64_t numBits)
{
   BitVector *v = BitVector_Alloc(numBits);
   VERIFY(v != nullptr);
   return v;
}

void
BitVector_SetRange(BitVector *v, uint64_t first, uint64_t count)
{
   if (!ClipRange(v, first, &count)) {
      return;
   }
   uint64_t end = first + count;
   uint64_t firstWord = first / 32;
   uint64_t lastWord = (end - 1) / 32;
   uint32_t headFrom = static_cast<uint32_t>(first % 32);
   uint32_t tailTo = static_cast<uint32_t>((end - 1) % 32) + 1;

   if (firstWord == lastWord) {
      v->words[firstWord] |= WordMask(headFrom, tailTo);
      return;
   }
   v->words[firstWord] |= WordMask(headFrom, 32);
   if (lastWord > firstWord + 1) {
      memset(&v->words[firstWord + 1], 0xFF, (lastWord - firstWord - 1) * sizeof(uint32_t));
   }
   v->words[lastWord] |= WordMask(0, tailTo);
}

int64_t
BitVector_SetRangeCounted(BitVector *v, uint64_t first, uint64_t count, bool value)
{
   if (!ClipRange(v, first, &count)) {
      return 0;
   }
   int64_t change = 0;
   uint64_t end = first + count;
   uint64_t pos = first;
   while (pos < end) {
      uint64_t index = pos / 32;
      uint32_t from = static_cast<uint32_t>(pos % 32);
      uint64_t wordEnd = (index + 1) * 32;
      uint32_t to = end >= wordEnd ? 32 : static_cast<uint32_t>(end % 32);
      uint32_t mask = WordMask(from, to);
      uint32_t before = v->words[index];
      uint32_t after = value ? before | mask : before & ~mask;
      change += static_cast<int64_t>(__builtin_popcount(after & mask)) -
                static_cast<int64_t>(__builtin_popcount(before & mask));
      v->words[index] = after;
      pos = index * 32 + to;
   }
   return change;
}

uint64_t
BitVector_PopCount(const BitVector *v)
{
   uint64_t total = 0;
   for (uint64_t i = 0; i < v->numWords; i++) {
      total += static_cast<uint64_t>(__builtin_popcount(WordInUse(v, i)));
   }
   return total;
}

bool
BitVector_FindNext(const BitVector *v, uint64_t start, bool value, uint64_t *index)
{
   if (start >= v->numBits) {
      *index = v->numBits;
      return false;
   }
   uint64_t word = start / 32;
   /* Looking for clear bits is looking for set bits of the complement. */
   uint32_t flip = value ? 0 : kAllBits;
   uint32_t bits = (v->words[word] ^ flip) & WordMask(static_cast<uint32_t>(start % 32), 32);
   for (;;) {
      if (word + 1 == v->numWords) {
         bits &= LastWordMask(v);
      }
      if (bits != 0) {
         *index = word * 32 + static_cast<uint64_t>(__builtin_ctz(bits));
         return true;
      }
      if (++word >= v->numWords) {
         break;
      }
      bits = v->words[word] ^ flip;
   }
   *index = v->numBits;
   return false;
}

bool
BitVector_FindNextRun(const BitVector *v, uint64_t start, bool value, uint64_t *first,
                      uint64_t *length)
{
   uint64_t runStart = 0;
   if (!BitVector_FindNext(v, start, value, &runStart)) {
      *first = v->numBits;
      *length = 0;
      return false;
   }
   uint64_t runEnd = 0;
   BitVector_FindNext(v, runStart, !value, &runEnd); /* numBits when the run reaches the end */
   *first = runStart;
   *length = runEnd - runStart;
   return true;
}

void
BitVector_OrAt(BitVector *source, BitVector *destination, uint64_t offset)
{
   ClearTail(source);
   ClearTail(destination);
   uint64_t base = offset / 32;
   uint32_t shift = static_cast<uint32_t>(offset % 32);
   for (uint64_t i = 0; i < source->numWords && base + i < destination->numWords; i++) {
      uint32_t word = source->words[i];
      destination->words[base + i] |= word << shift;
      if (shift != 0 && base + i + 1 < destination->numWords) {
         destination->words[base + i + 1] |= word >> (32 - shift);
      }
   }
   /* Bits shifted past the destination's count stay out of its unused tail. */
   ClearTail(destination);
}

} // extern "C"
