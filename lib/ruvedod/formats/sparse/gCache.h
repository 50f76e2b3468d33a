/*
 * GCache: a keyed set of equal-sized, sector-aligned buffers with reference counts and
 * least-recently-used eviction; the grain-table cache of hosted sparse extents is built on it.
 *
 * The buffers of the first maxCacheEntries entries are slots of one block reserved at
 * Init, whose pages the kernel provides only as slots are first used: a separate aligned
 * allocation per entry would cost the allocator's alignment padding with every one (a 2 KiB
 * table took more than 4 KiB), so that the cache held twice and more the memory it was set
 * to. Entries kept above the limit by their references get buffers of their own.
 *
 * An entry is made with one reference; while any reference is held the entry stays, even when
 * that keeps the cache above maxCacheEntries. Eviction takes only the least recently used
 * entry (the head of the list) and stops at the first referenced one, so the cache shrinks
 * back one unreferenced head at a time, after each add and after each release that reaches
 * zero. Added and looked-up entries go to the tail. Keys must be present where a call names
 * one (a missing key is a fault of the caller). Not locked: one extent, one thread at a time.
 */
#pragma once

#include <cstdint>

/* The Log_Level channel of the cache's lines. */
#define GCACHE_LOG_CHANNEL 1556

struct HashTable;

struct GCacheEntry {
   uint32_t key;
   uint8_t *buffer;     /* entry size, sector-aligned, zeroed when made */
   uint32_t refCount;
   GCacheEntry *prev;   /* LRU links, circular */
   GCacheEntry *next;
};

struct GCache {
   uint32_t maxCacheEntries;
   uint64_t entrySize;
   uint32_t evictions;
   HashTable *table;    /* key -> entry; owns the entries */
   GCacheEntry *lruHead;
   uint32_t lruLen;
   uint8_t *slab;       /* maxCacheEntries slots of slotBytes */
   uint64_t slotBytes;  /* entrySize rounded up to whole sectors */
   uint32_t slotsUsed;  /* slots below this have been handed out at least once */
   uint32_t freeSlot;   /* a free slot below slotsUsed, its first word the next; or UINT32_MAX */
};

GCache *GCache_Init(uint32_t maxCacheEntries, uint64_t entrySize);
/* Frees every entry, referenced or not, and the cache; NULL does nothing. */
void GCache_Exit(GCache *cache);
/* A new zeroed entry for a key that is not present, referenced once; its buffer. */
uint8_t *GCache_Add(GCache *cache, uint32_t key);
/* The buffer of a present key, which moves to the tail. */
uint8_t *GCache_Lookup(GCache *cache, uint32_t key);
bool GCache_Contains(const GCache *cache, uint32_t key);
void GCache_Ref(GCache *cache, uint32_t key);
void GCache_Unref(GCache *cache, uint32_t key);
/* Deletes an unreferenced present entry (a table whose load failed holds nothing worth keeping). */
void GCache_Remove(GCache *cache, uint32_t key);
/* The reference count of a present key (for checks and tests). */
uint32_t GCache_RefCount(const GCache *cache, uint32_t key);
