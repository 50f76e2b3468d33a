/*
 * Radix bitmaps.
 *
 * Every change keeps the page counters exact, which is what lets a page notice, at the moment
 * its last mixed slot becomes uniform, that its whole region is uniform and can collapse back
 * into a marker of its parent. A collapse can ripple from a leaf page through its middle page
 * up to the root, which itself never goes away.
 */
#include "misc/container/bitmap.h"

#include "base/utilMem.h"

namespace {

/* Tracking number of the root counter check. */
constexpr int kRootCountBugNr = 22264;

constexpr int kLeafDepth = 2;
/* Where each level's slot index starts in a bit number. */
constexpr uint32_t kIndexShift[3] = {23, 14, 5};
constexpr uint64_t kLeafFull = 0xFFFFFFFFull;

uint32_t
SlotIndex(uint64_t bit, int depth)
{
   return static_cast<uint32_t>(bit >> kIndexShift[depth]) & (BITMAP_PAGE_SLOTS - 1);
}

bool
IsMarker(uint64_t slot)
{
   return slot == BITMAP_SLOT_EMPTY || slot == BITMAP_SLOT_FULL;
}

BitmapPage *
PageAt(uint64_t slot)
{
   return reinterpret_cast<BitmapPage *>(static_cast<uintptr_t>(slot));
}

/* A page whose slots are all of one kind, for the region of a marker being split. */
BitmapPage *
NewUniformPage(int depth, int kind)
{
   BitmapPage *page = static_cast<BitmapPage *>(Mem_CallocOrPanic(1, sizeof(BitmapPage)));
   page->count[kind] = BITMAP_PAGE_SLOTS;
   if (kind == BITMAP_COUNT_FULL) {
      uint64_t full = depth == kLeafDepth ? kLeafFull : BITMAP_SLOT_FULL;
      for (uint64_t &slot : page->slot) {
         slot = full;
      }
   }
   return page;
}

void
DestroyPage(BitmapPage *page, int depth)
{
   if (depth < kLeafDepth) {
      for (uint64_t slot : page->slot) {
         if (!IsMarker(slot)) {
            DestroyPage(PageAt(slot), depth + 1);
         }
      }
   }
   Mem_Free(page);
}

} // namespace

extern "C" {

Bitmap *
Bitmap_Create(void)
{
   return NewUniformPage(0, BITMAP_COUNT_EMPTY);
}

void
Bitmap_Destroy(Bitmap **bitmap)
{
   if (bitmap == nullptr || *bitmap == nullptr) {
      return;
   }
   DestroyPage(*bitmap, 0);
   *bitmap = nullptr;
}

bool
Bitmap_Test(const Bitmap *bitmap, uint32_t bit)
{
   const BitmapPage *page = bitmap;
   for (int depth = 0; depth < kLeafDepth; depth++) {
      uint64_t slot = page->slot[SlotIndex(bit, depth)];
      if (IsMarker(slot)) {
         return slot == BITMAP_SLOT_FULL;
      }
      page = PageAt(slot);
   }
   return ((page->slot[SlotIndex(bit, kLeafDepth)] >> (bit & 31)) & 1) != 0;
}

bool
Bitmap_SetBit(Bitmap *bitmap, uint32_t bit, bool value)
{
   BitmapPage *path[kLeafDepth + 1] = {bitmap, nullptr, nullptr};
   int otherKind = value ? BITMAP_COUNT_EMPTY : BITMAP_COUNT_FULL;
   uint64_t wantedMarker = value ? BITMAP_SLOT_FULL : BITMAP_SLOT_EMPTY;

   for (int depth = 0; depth < kLeafDepth; depth++) {
      uint64_t &slot = path[depth]->slot[SlotIndex(bit, depth)];
      if (slot == wantedMarker) {
         return value;
      }
      if (IsMarker(slot)) {
         /* The whole region has the other value: give it a page of its own to change. */
         BitmapPage *page = NewUniformPage(depth + 1, otherKind);
         path[depth]->count[otherKind]--;
         slot = reinterpret_cast<uintptr_t>(page);
      }
      path[depth + 1] = PageAt(slot);
   }

   BitmapPage *leaf = path[kLeafDepth];
   uint64_t &slot = leaf->slot[SlotIndex(bit, kLeafDepth)];
   uint64_t mask = 1ull << (bit & 31);
   uint64_t word = slot & kLeafFull;
   if (word == (value ? kLeafFull : 0)) {
      return value;
   }
   if (word == (value ? 0 : kLeafFull)) {
      /* A uniform slot of the other kind: it becomes mixed. */
      slot = word ^ mask;
      leaf->count[otherKind]--;
      return !value;
   }

   bool previous = (word & mask) != 0;
   if (previous == value) {
      return previous;
   }
   word ^= mask;
   slot = word;
   if (word != 0 && word != kLeafFull) {
      return previous;
   }

   /* The slot became uniform: count it, and collapse every page that is now uniform too. */
   int kind = word == 0 ? BITMAP_COUNT_EMPTY : BITMAP_COUNT_FULL;
   uint64_t marker = kind == BITMAP_COUNT_FULL ? BITMAP_SLOT_FULL : BITMAP_SLOT_EMPTY;
   for (int depth = kLeafDepth; depth > 0; depth--) {
      if (++path[depth]->count[kind] < BITMAP_PAGE_SLOTS) {
         return previous;
      }
      Mem_Free(path[depth]);
      path[depth - 1]->slot[SlotIndex(bit, depth - 1)] = marker;
   }
   VERIFY_BUG(bitmap->count[kind] < BITMAP_PAGE_SLOTS, kRootCountBugNr);
   bitmap->count[kind]++;
   return previous;
}

uint32_t
Bitmap_FindNext(const Bitmap *bitmap, uint32_t after, bool value)
{
   uint32_t flip = value ? 0 : 0xFFFFFFFFu;
   /* 64 bits, so stepping past the last bit number ends the loop instead of wrapping. */
   for (uint64_t pos = static_cast<uint64_t>(after) + 1; pos <= UINT32_MAX;) {
      const BitmapPage *page = bitmap;
      uint32_t word = 0;
      uint64_t span = 0; /* bits that the word stands for */
      for (int depth = 0;; depth++) {
         if (depth > kLeafDepth) {
            NOT_REACHED();
         }
         uint64_t slot = page->slot[SlotIndex(pos, depth)];
         if (depth == kLeafDepth) {
            word = static_cast<uint32_t>(slot);
            span = 32;
            break;
         }
         if (IsMarker(slot)) {
            word = slot == BITMAP_SLOT_FULL ? 0xFFFFFFFFu : 0;
            span = 1ull << kIndexShift[depth];
            break;
         }
         page = PageAt(slot);
      }

      word ^= flip;
      if (span == 32) {
         word &= 0xFFFFFFFFu << (pos & 31); /* bits before the position do not count */
         if (word != 0) {
            return static_cast<uint32_t>((pos & ~31ull) + static_cast<uint64_t>(__builtin_ctz(word)));
         }
      } else if (word != 0) {
         /* A uniform region with the wanted value: the position itself answers. */
         return static_cast<uint32_t>(pos);
      }
      /* Nothing here: on to the start of the next region of this size. */
      pos = (pos | (span - 1)) + 1;
   }
   return after;
}

} // extern "C"
