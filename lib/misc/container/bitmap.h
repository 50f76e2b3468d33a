/*
 * Bitmap: a sparse set over the whole 32-bit range, kept as a radix tree of three levels of
 * 512-slot pages.
 *
 * A bit number splits into four fields: bits 31-23 pick the root slot, 22-14 the middle slot,
 * 13-5 the leaf slot and 4-0 the bit within the leaf slot. Root and middle slots hold 0 (the
 * whole region below is clear), all ones (the whole region is set) or a pointer to the page
 * below; leaf slots hold 32 bits of the set in their low half. Each page counts its empty and
 * its full slots, so a page whose region becomes uniform again is released and replaced by a
 * marker in its parent: a uniform region costs one slot whatever its size.
 *
 * A bitmap is its root page. It takes no lock.
 */
#pragma once

#include <cstdint>

#define BITMAP_PAGE_SLOTS 512

/* Slot markers of root and middle pages. */
#define BITMAP_SLOT_EMPTY ((uint64_t)0)
#define BITMAP_SLOT_FULL (~(uint64_t)0)

enum {
   BITMAP_COUNT_EMPTY = 0, /* slots that are 0 markers or all-clear leaf slots */
   BITMAP_COUNT_FULL = 1,  /* slots that are all-ones markers or all-set leaf slots */
};

struct BitmapPage {
   uint16_t count[2];
   uint64_t slot[BITMAP_PAGE_SLOTS];
};

typedef BitmapPage Bitmap;

extern "C" {
/* New empty bitmap. */
Bitmap *Bitmap_Create(void);
/* Releases every page and sets *bitmap to NULL; NULL or *bitmap NULL does nothing. */
void Bitmap_Destroy(Bitmap **bitmap);
/* The bit's value. */
bool Bitmap_Test(const Bitmap *bitmap, uint32_t bit);
/* Sets or clears the bit; returns its previous value. */
bool Bitmap_SetBit(Bitmap *bitmap, uint32_t bit, bool value);
/* The first bit after `after` with the wanted value, or `after` itself when there is none. */
uint32_t Bitmap_FindNext(const Bitmap *bitmap, uint32_t after, bool value);
}
