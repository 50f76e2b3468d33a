/*
 * The change bitmap. Invariants kept by every operation: an entry is the full marker whenever
 * all its 4096 bits are set, setCount is the number of set bits (4096 for each marker), and
 * bytesAllocated is what the allocator handed out and not yet took back.
 */
#include "ruvedod/tracking/changeBitmap.h"

#include <cstring>

#include <emmintrin.h>

namespace {

// Keeps a sparse set of bit numbers, adds ranges or other bitmaps to it and reports the set bits
// back as runs. HierBitmap_SetRange and HierBitmap_Merge work page by page with shared steps:
// allocate an empty page if only part of it is needed, set the bits, then collapse the page once
// it is full. HierBitmap_ForEachSet carries one RunWalk over the pages, so a run can cross page
// borders. No lock is taken, so a bitmap being changed must not be used by another thread.
const uint32_t kWordsPerPage = HIERBITMAP_BITS_PER_PAGE / 64;
const uint32_t kPageArrayBytes = HIERBITMAP_NUM_PAGES * sizeof(HierBitmapPage);
const uint32_t kLastBit = HIERBITMAP_TOTAL_BITS - 1;

HierBitmapPage FullMarker() {
   return reinterpret_cast<HierBitmapPage>(~static_cast<uintptr_t>(0));
}

// Only a real page may be dereferenced or freed. The marker is not NULL, so a NULL test alone
// would let it through.
bool IsReal(const HierBitmapPage page) {
   return page != nullptr && page != FullMarker();
}

void *Alloc(size_t size) {
   const HierBitmapAllocator &a = RuveDodLibSettings.hierBitmapAllocator;
   return a.alloc(a.context, size);
}

// Uses the allocator set at this moment, not the one that gave the block, so the setting must not
// change while a bitmap is alive.
void Free(void *block) {
   const HierBitmapAllocator &a = RuveDodLibSettings.hierBitmapAllocator;
   a.free(a.context, block);
}

/* Bits lo..hi (0-63, lo <= hi) of a word. */
uint64_t WordMask(uint32_t lo, uint32_t hi) {
   // Shifting a 64-bit value by 64 is undefined, so hi == 63 takes all ones directly. For lo 4 and
   // hi 7, 0xFF without the low 0xF gives 0xF0.
   const uint64_t upTo = hi == 63 ? ~0ULL : (1ULL << (hi + 1)) - 1;
   return upTo & ~((1ULL << lo) - 1);
}

/*
 * A zeroed page, or with the flag the full marker when the allocator has none (the caller
 * counts its 4096 bits), or NULL.
 */
HierBitmapPage HierBitmapAllocPage(HierBitmap *bitmap) {
   HierBitmapPage page = static_cast<HierBitmapPage>(Alloc(HIERBITMAP_PAGE_BYTES));
   if (page != nullptr) {
      // Later steps OR bits in and count them against what the page holds, so it must start empty.
      memset(page, 0, HIERBITMAP_PAGE_BYTES);
      bitmap->bytesAllocated += HIERBITMAP_PAGE_BYTES;
      return page;
   }
   if ((bitmap->flags & HIERBITMAP_FLAG_FULL_ON_NOMEM) != 0) {
      // This marker does not pass through HierBitmapMarkPageFull, so fullPages is raised here.
      bitmap->fullPages++;
      return FullMarker();
   }
   return nullptr;
}

/* Makes the entry the marker; the caller adjusts setCount. */
void HierBitmapMarkPageFull(HierBitmap *bitmap, HierBitmapPage *entry) {
   // Returning early keeps an existing marker from being counted in fullPages twice.
   if (*entry == FullMarker()) {
      return;
   }
   if (*entry != nullptr) {
      Free(*entry);
      bitmap->bytesAllocated -= HIERBITMAP_PAGE_BYTES;
   }
   *entry = FullMarker();
   bitmap->fullPages++;
}

/* Turns a page whose bits are all set into the marker; setCount is already right. */
void CollapseIfFull(HierBitmap *bitmap, HierBitmapPage *entry) {
   // No count is kept per page, so the whole page is counted each time.
   if (IsReal(*entry) && HierBitmapCountBits(*entry, 0, HIERBITMAP_BITS_PER_PAGE - 1) ==
                            HIERBITMAP_BITS_PER_PAGE) {
      HierBitmapMarkPageFull(bitmap, entry);
   }
}

/* Sets page bits from..to of a non-NULL entry; the number of bits newly set. */
uint32_t HierBitmapSetBitsInPage(HierBitmap *bitmap, HierBitmapPage *entry, uint32_t from,
                                 uint32_t to) {
   if (*entry == FullMarker()) {
      return 0;
   }
   // The old count must be taken before the marker replaces the page and its memory is freed. A
   // page with 100 bits set returns 3996.
   if (from == 0 && to == HIERBITMAP_BITS_PER_PAGE - 1) {
      const uint32_t had = HierBitmapCountBits(*entry, 0, HIERBITMAP_BITS_PER_PAGE - 1);
      HierBitmapMarkPageFull(bitmap, entry);
      return HIERBITMAP_BITS_PER_PAGE - had;
   }
   uint64_t *words = *entry;
   uint32_t added = 0;
   const uint32_t firstWord = from / 64;
   const uint32_t lastWord = to / 64;
   for (uint32_t w = firstWord; w <= lastWord; w++) {
      // Only the first and last words are cut. Bits 60 to 130 touch words 0, 1 and 2 with 4, 64
      // and 3 bits, 71 in all.
      const uint32_t lo = w == firstWord ? from % 64 : 0;
      const uint32_t hi = w == lastWord ? to % 64 : 63;
      const uint64_t mask = WordMask(lo, hi);
      // Counted before the OR, so bits already set are left out: mask 0xF0 over a word holding
      // 0x30 adds 2.
      added += static_cast<uint32_t>(__builtin_popcountll(mask & ~words[w]));
      words[w] |= mask;
   }
   CollapseIfFull(bitmap, entry);
   return added;
}

/* Sets page bits from..to of page index p, allocating it when it is NULL. */
int SetInPage(HierBitmap *bitmap, uint32_t p, uint32_t from, uint32_t to) {
   HierBitmapPage *entry = &bitmap->pages[p];
   const bool whole = from == 0 && to == HIERBITMAP_BITS_PER_PAGE - 1;
   // Memory is needed only for part of an empty page. A whole page becomes the marker directly and
   // cannot fail.
   if (*entry == nullptr && !whole) {
      HierBitmapPage page = HierBitmapAllocPage(bitmap);
      if (page == nullptr) {
         return HIERBITMAP_NOMEM;
      }
      *entry = page;
      // The fallback marker stands for the whole page, so setCount grows by 4096 however few bits
      // were asked for.
      if (page == FullMarker()) {
         bitmap->setCount += HIERBITMAP_BITS_PER_PAGE;
         return HIERBITMAP_OK;
      }
   }
   if (*entry == nullptr) {
      HierBitmapMarkPageFull(bitmap, entry);
      bitmap->setCount += HIERBITMAP_BITS_PER_PAGE;
      return HIERBITMAP_OK;
   }
   bitmap->setCount += HierBitmapSetBitsInPage(bitmap, entry, from, to);
   return HIERBITMAP_OK;
}

/* target |= source over one page; 128-bit ORs, four per eight words. */
void OrPage(uint64_t *target, const uint64_t *source) {
   // A page is 64 words, so eight rounds of four ORs cover it. The unaligned loads and stores put
   // no 16-byte alignment demand on the allocator.
   for (uint32_t w = 0; w < kWordsPerPage; w += 8) {
      for (uint32_t v = 0; v < 8; v += 2) {
         __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(target + w + v));
         const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(source + w + v));
         _mm_storeu_si128(reinterpret_cast<__m128i *>(target + w + v), _mm_or_si128(t, s));
      }
   }
}

/* Tracks an open run over the walk and reports it when it closes. */
struct RunWalk {
   HierBitmapRunFn fn;
   void *context;
   bool open;
   uint32_t start;
   bool stopped;

   // Keeps the first start when a run is already open, which is how a run continues into the next
   // page.
   void Open(uint32_t bit) {
      if (!open) {
         open = true;
         start = bit;
      }
   }
   /* Closes an open run that ends at lastBit; false when the callback stops the walk. */
   bool Close(uint32_t lastBit) {
      if (open) {
         open = false;
         if (!fn(context, start, lastBit)) {
            stopped = true;
            return false;
         }
      }
      return true;
   }
};

/* Walks page bits from..to of a real page whose first bit is base. */
bool WalkRealPage(RunWalk *walk, const uint64_t *words, uint32_t base, uint32_t from,
                  uint32_t to) {
   // With no run open, the loop looks for the next set bit; with one open, for the next clear bit.
   // A word of 0x3C opens a run at bit 2 and meets a clear bit at 6, so the run closes with last
   // bit 5.
   uint32_t bit = from;
   while (bit <= to) {
      const uint32_t w = bit / 64;
      const uint32_t hi = w == to / 64 ? to % 64 : 63;
      const uint64_t mask = WordMask(bit % 64, hi);
      const uint64_t value = words[w] & mask;
      const uint32_t wordEnd = w * 64 + hi;
      if (walk->open) {
         const uint64_t clear = ~words[w] & mask;
         if (clear == 0) {
            bit = wordEnd + 1;
            continue;
         }
         // The run ends one bit below the first clear one. When at is 0, that is the last bit of
         // the page before.
         const uint32_t at = w * 64 + static_cast<uint32_t>(__builtin_ctzll(clear));
         if (!walk->Close(base + at - 1)) {
            return false;
         }
         bit = at + 1;
      } else {
         if (value == 0) {
            bit = wordEnd + 1;
            continue;
         }
         const uint32_t at = w * 64 + static_cast<uint32_t>(__builtin_ctzll(value));
         walk->Open(base + at);
         bit = at + 1;
      }
   }
   // A run that reaches the last bit walked is left open for the next page or the final Close.
   return true;
}

} // namespace

extern "C" {

bool HierBitmapIsFullMarker(const HierBitmapPage page) {
   return page == FullMarker();
}

// Both ends are inclusive, and NULL and the marker are answered without touching memory: the
// marker over 10 to 19 gives 10.
uint32_t HierBitmapCountBits(const HierBitmapPage page, uint32_t from, uint32_t to) {
   if (page == nullptr) {
      return 0;
   }
   if (page == FullMarker()) {
      return to - from + 1;
   }
   uint32_t count = 0;
   for (uint32_t w = from / 64; w <= to / 64; w++) {
      const uint32_t lo = w == from / 64 ? from % 64 : 0;
      const uint32_t hi = w == to / 64 ? to % 64 : 63;
      count += static_cast<uint32_t>(__builtin_popcountll(page[w] & WordMask(lo, hi)));
   }
   return count;
}

int HierBitmap_Create(HierBitmap **out, uint16_t flags) {
   if (out == nullptr) {
      return HIERBITMAP_INVALID;
   }
   *out = nullptr;
   HierBitmap *bitmap = static_cast<HierBitmap *>(Alloc(sizeof(HierBitmap)));
   if (bitmap == nullptr) {
      return HIERBITMAP_NOMEM;
   }
   bitmap->pages = static_cast<HierBitmapPage *>(Alloc(kPageArrayBytes));
   if (bitmap->pages == nullptr) {
      Free(bitmap);
      return HIERBITMAP_NOMEM;
   }
   // Zeroed entries are NULL, so the new bitmap is empty and owns no pages.
   memset(bitmap->pages, 0, kPageArrayBytes);
   bitmap->totalBits = HIERBITMAP_TOTAL_BITS;
   bitmap->bitsPerPage = HIERBITMAP_BITS_PER_PAGE;
   bitmap->setCount = 0;
   bitmap->bytesAllocated = sizeof(HierBitmap) + kPageArrayBytes;
   bitmap->fullPages = 0;
   bitmap->flags = flags;
   *out = bitmap;
   return HIERBITMAP_OK;
}

void HierBitmap_Destroy(HierBitmap *bitmap) {
   if (bitmap == nullptr) {
      return;
   }
   // The pages are freed before the array that points to them, and the array before the header;
   // markers own nothing.
   for (uint32_t p = 0; p < HIERBITMAP_NUM_PAGES; p++) {
      if (IsReal(bitmap->pages[p])) {
         Free(bitmap->pages[p]);
      }
   }
   Free(bitmap->pages);
   Free(bitmap);
}

// Not all or nothing: when the last page cannot be allocated, the bits set in the pages before it
// stay set.
int HierBitmap_SetRange(HierBitmap *bitmap, uint32_t firstBit, uint32_t lastBit) {
   if (bitmap == nullptr || lastBit < firstBit) {
      return HIERBITMAP_INVALID;
   }
   if (firstBit > kLastBit) {
      return HIERBITMAP_RANGE;
   }
   if (lastBit > kLastBit) {
      lastBit = kLastBit;
   }
   // Bits 4000 to 12300 become bits 4000-4095 of page 0, pages 1 and 2 whole, and bits 0-12 of
   // page 3.
   const uint32_t firstPage = firstBit / HIERBITMAP_BITS_PER_PAGE;
   const uint32_t lastPage = lastBit / HIERBITMAP_BITS_PER_PAGE;
   const uint32_t pageLast = HIERBITMAP_BITS_PER_PAGE - 1;
   int rc = SetInPage(bitmap, firstPage, firstBit % HIERBITMAP_BITS_PER_PAGE,
                      firstPage == lastPage ? lastBit % HIERBITMAP_BITS_PER_PAGE : pageLast);
   if (rc != HIERBITMAP_OK || firstPage == lastPage) {
      return rc;
   }
   // The pages in between are covered whole, so they need no memory and this loop cannot fail.
   for (uint32_t p = firstPage + 1; p < lastPage; p++) {
      const uint32_t had = HierBitmapCountBits(bitmap->pages[p], 0, pageLast);
      HierBitmapMarkPageFull(bitmap, &bitmap->pages[p]);
      bitmap->setCount += HIERBITMAP_BITS_PER_PAGE - had;
   }
   return SetInPage(bitmap, lastPage, 0, lastBit % HIERBITMAP_BITS_PER_PAGE);
}

// If an allocation fails, the pages merged so far stay merged and target holds only part of
// source.
int HierBitmap_Merge(HierBitmap *target, const HierBitmap *source) {
   if (target == nullptr || source == nullptr) {
      return HIERBITMAP_INVALID;
   }
   const uint32_t pageLast = HIERBITMAP_BITS_PER_PAGE - 1;
   for (uint32_t p = 0; p < HIERBITMAP_NUM_PAGES; p++) {
      const HierBitmapPage from = source->pages[p];
      HierBitmapPage *entry = &target->pages[p];
      if (from == nullptr || *entry == FullMarker() || from == *entry) {
         continue;  /* nothing to add, or a page merged into itself */
      }
      if (from == FullMarker()) {
         const uint32_t had = HierBitmapCountBits(*entry, 0, pageLast);
         HierBitmapMarkPageFull(target, entry);
         target->setCount += HIERBITMAP_BITS_PER_PAGE - had;
         continue;
      }
      if (*entry == nullptr) {
         HierBitmapPage page = HierBitmapAllocPage(target);
         if (page == nullptr) {
            return HIERBITMAP_NOMEM;
         }
         *entry = page;
         if (page == FullMarker()) {
            target->setCount += HIERBITMAP_BITS_PER_PAGE;
            continue;
         }
      }
      // The difference of the two counts leaves out shared bits: 300 before and 500 after adds
      // 200, even if the source page has 250.
      const uint32_t had = HierBitmapCountBits(*entry, 0, pageLast);
      OrPage(*entry, from);
      target->setCount += HierBitmapCountBits(*entry, 0, pageLast) - had;
      CollapseIfFull(target, entry);
   }
   return HIERBITMAP_OK;
}

int HierBitmap_ForEachSet(const HierBitmap *bitmap, uint32_t firstBit, uint32_t lastBit,
                          HierBitmapRunFn fn, void *context) {
   if (bitmap == nullptr || fn == nullptr || lastBit < firstBit) {
      return HIERBITMAP_INVALID;
   }
   if (firstBit > kLastBit) {
      return HIERBITMAP_RANGE;
   }
   if (lastBit > kLastBit) {
      lastBit = kLastBit;
   }
   RunWalk walk = {fn, context, false, 0, false};
   const uint32_t firstPage = firstBit / HIERBITMAP_BITS_PER_PAGE;
   const uint32_t lastPage = lastBit / HIERBITMAP_BITS_PER_PAGE;
   for (uint32_t p = firstPage; p <= lastPage; p++) {
      const uint32_t base = p * HIERBITMAP_BITS_PER_PAGE;
      const uint32_t from = p == firstPage ? firstBit % HIERBITMAP_BITS_PER_PAGE : 0;
      const uint32_t to = p == lastPage ? lastBit % HIERBITMAP_BITS_PER_PAGE
                                        : HIERBITMAP_BITS_PER_PAGE - 1;
      const HierBitmapPage page = bitmap->pages[p];
      bool go = true;
      if (page == nullptr) {
         // For page 0 from bit 0 the argument wraps below zero, but no run can be open yet, so
         // Close ignores it.
         go = walk.Close(base + from - 1);
      } else if (page == FullMarker()) {
         // Only opens a run, so neighbouring full pages are reported as one.
         walk.Open(base + from);
      } else {
         go = WalkRealPage(&walk, page, base, from, to);
      }
      if (!go) {
         return HIERBITMAP_STOPPED;
      }
   }
   // A run still open here is reported as ending at lastBit, even if more bits are set beyond it.
   if (!walk.Close(lastBit)) {
      return HIERBITMAP_STOPPED;
   }
   return HIERBITMAP_OK;
}

} // extern "C"
