/*
 * The change bitmap: a two-level bitmap of 2^23 bits in 2048 pages of 4096 bits.
 *
 * A page with no set bit is a NULL entry and a page with every bit set is the full marker
 * (the all-ones pointer value); only partly set pages own 512 bytes. A disk written end to
 * end therefore costs the 32-byte header and the 16 KiB page array, never its capacity.
 *
 * Every header, page array and page comes from the process-wide allocator of the disk
 * library's settings (RuveDodLibSettings.hierBitmapAllocator), read at each allocation, so
 * that the library's host can account for the memory.
 *
 * With HIERBITMAP_FLAG_FULL_ON_NOMEM a page that cannot be allocated becomes the full
 * marker: the bitmap over-reports (never loses) a change rather than failing.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ruvedod/base/ruveDodState.h"

using HierBitmapAllocator = RuveDodHierBitmapAllocator;

inline constexpr uint32_t HIERBITMAP_TOTAL_BITS = 8388608;
inline constexpr uint32_t HIERBITMAP_BITS_PER_PAGE = 4096;
inline constexpr uint32_t HIERBITMAP_NUM_PAGES = HIERBITMAP_TOTAL_BITS / HIERBITMAP_BITS_PER_PAGE;
inline constexpr uint32_t HIERBITMAP_PAGE_BYTES = HIERBITMAP_BITS_PER_PAGE / 8;
inline constexpr uint16_t HIERBITMAP_FLAG_FULL_ON_NOMEM = 0x1;

enum HierBitmapResult : int {
   HIERBITMAP_OK = 0,
   HIERBITMAP_INVALID = 1,  /* no bitmap, no callback, or last below first */
   HIERBITMAP_RANGE = 3,    /* the range starts beyond the bitmap */
   HIERBITMAP_NOMEM = 4,
   HIERBITMAP_STOPPED = 6,  /* the callback asked to stop */
};

typedef uint64_t *HierBitmapPage;

struct HierBitmap {
   HierBitmapPage *pages;    /* HIERBITMAP_NUM_PAGES entries: NULL, the marker or a page */
   uint32_t totalBits;
   uint32_t bitsPerPage;
   uint32_t setCount;
   uint32_t bytesAllocated;  /* header and page array, plus 512 per real page */
   uint32_t fullPages;       /* entries that are the full marker */
   uint16_t flags;
};
static_assert(sizeof(HierBitmap) == 32, "the bitmap header is 32 bytes");

/* Reports one run of set bits; false stops the walk. */
typedef bool (*HierBitmapRunFn)(void *context, uint32_t firstBit, uint32_t lastBit);

extern "C" {
int HierBitmap_Create(HierBitmap **out, uint16_t flags);
void HierBitmap_Destroy(HierBitmap *bitmap);
/* Sets bits first to last inclusive; a last bit beyond the bitmap is lowered to its last bit. */
int HierBitmap_SetRange(HierBitmap *bitmap, uint32_t firstBit, uint32_t lastBit);
/* Sets in target every bit set in source. */
int HierBitmap_Merge(HierBitmap *target, const HierBitmap *source);
/* Calls fn for every maximal run of set bits inside first..last, in ascending order. */
int HierBitmap_ForEachSet(const HierBitmap *bitmap, uint32_t firstBit, uint32_t lastBit,
                          HierBitmapRunFn fn, void *context);

/* Internal, exposed for tests. */
bool HierBitmapIsFullMarker(const HierBitmapPage page);
uint32_t HierBitmapCountBits(const HierBitmapPage page, uint32_t from, uint32_t to);
}
