/*
 * GCache: buffers by key in a hash table, with a circular least-recently-used list through
 * the entries (head = least recently used).
 */
#include "ruvedod/formats/sparse/gCache.h"

#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "public/memaligned.h"

namespace {

// Hands out zeroed buffers by 32-bit key and decides which ones to drop when there are too many.
// GCache_Add takes a buffer, puts its entry into the table and at the tail of the ring, then lets
// Evict trim from the head. An entry leaves through Unlink, a decrement of lruLen and Delete, in
// that order, and the hash table frees the entry through FreeEntry. Buffers from the slab and
// buffers of their own share these paths and are told apart by address.
constexpr uint64_t kSector = 512;
constexpr uint32_t kNoSlot = UINT32_MAX;

// The number itself serves as the pointer value, to suit HASH_INT_KEY; it is not an address.
const void *KeyOf(uint32_t key)
{
   return reinterpret_cast<const void *>(static_cast<uintptr_t>(key));
}

bool InSlab(const GCache *cache, const uint8_t *buffer)
{
   return buffer >= cache->slab &&
          buffer < cache->slab + uint64_t{cache->maxCacheEntries} * cache->slotBytes;
}

/* A zeroed buffer: a free slot, a fresh slot, or beyond the slab a block of its own. */
uint8_t *TakeBuffer(GCache *cache)
{
   uint8_t *buffer = nullptr;
   if (cache->freeSlot != kNoSlot) {
      buffer = cache->slab + uint64_t{cache->freeSlot} * cache->slotBytes;
      // Pops the free list. The link lies in the slot's first four bytes, so it must be read
      // before the memset below clears it.
      memcpy(&cache->freeSlot, buffer, sizeof cache->freeSlot);
   } else if (cache->slotsUsed < cache->maxCacheEntries) {
      buffer = cache->slab + uint64_t{cache->slotsUsed++} * cache->slotBytes;
   } else {
      // Already zeroed by the allocation, so it skips the memset.
      return static_cast<uint8_t *>(Mem_AlignedCallocOrPanic(1, cache->entrySize));
   }
   memset(buffer, 0, cache->entrySize);
   return buffer;
}

// Pushes a slab slot onto the free list, writing the old list head into the slot. With slots of
// 2048 bytes, a buffer 6144 bytes into the slab is slot 3.
void GiveBack(GCache *cache, uint8_t *buffer)
{
   if (!InSlab(cache, buffer)) {
      Aligned_Free(buffer);
      return;
   }
   memcpy(buffer, &cache->freeSlot, sizeof cache->freeSlot);
   cache->freeSlot = static_cast<uint32_t>((buffer - cache->slab) / cache->slotBytes);
}

/* The table's own free function: the entry's buffer was given back before the delete. */
void FreeEntry(void *value)
{
   GCacheEntry *entry = static_cast<GCacheEntry *>(value);
   // A buffer is still set here only for entries freed by GCache_Exit whose memory lies outside
   // the slab.
   if (entry->buffer != nullptr) {
      Aligned_Free(entry->buffer);
   }
   Mem_Free(entry);
}

/* Unlinked already: returns the buffer and deletes the entry. */
void Delete(GCache *cache, GCacheEntry *entry)
{
   GiveBack(cache, entry->buffer);
   // Without this FreeEntry would free memory that GiveBack has already dealt with.
   entry->buffer = nullptr;
   HashTable_Delete(cache->table, KeyOf(entry->key));
}

GCacheEntry *Find(const GCache *cache, uint32_t key)
{
   void *value = nullptr;
   VERIFY(HashTable_Lookup(cache->table, KeyOf(key), &value));
   return static_cast<GCacheEntry *>(value);
}

// Leaves lruLen alone: GCache_Lookup puts the entry straight back, and callers that delete it
// lower the count themselves.
void Unlink(GCache *cache, GCacheEntry *entry)
{
   if (entry->next == entry) {
      cache->lruHead = nullptr;
   } else {
      entry->prev->next = entry->next;
      entry->next->prev = entry->prev;
      if (cache->lruHead == entry) {
         cache->lruHead = entry->next;
      }
   }
   entry->prev = entry->next = nullptr;
}

void AppendAtTail(GCache *cache, GCacheEntry *entry)
{
   GCacheEntry *head = cache->lruHead;
   if (head == nullptr) {
      entry->prev = entry->next = entry;
      cache->lruHead = entry;
      return;
   }
   // In the ring the place before the head is the tail, so inserting there appends without moving
   // lruHead.
   entry->next = head;
   entry->prev = head->prev;
   head->prev->next = entry;
   head->prev = entry;
}

// Deletes from the head until the limit is met. With a limit of 4 and 6 entries, a free head
// followed by a referenced one leaves 5, even if later entries are free.
void Evict(GCache *cache)
{
   while (cache->lruLen > cache->maxCacheEntries) {
      Log_Level(GCACHE_LOG_CHANNEL,
                "RUVEDOD-GCACHE : GCache 0x%p: lruLen is %u, which is > maxCacheEntries %u. "
                "Attempting to evict head.\n",
                cache, cache->lruLen, cache->maxCacheEntries);
      GCacheEntry *head = cache->lruHead;
      if (head->refCount > 0) {
         Log_Level(GCACHE_LOG_CHANNEL,
                   "RUVEDOD-GCACHE : GCache 0x%p: NOT evicting cache entry 0x%p (0x%p), key %u, "
                   "because refCount is still positive (%u).\n",
                   cache, head, head->buffer, head->key, head->refCount);
         return;
      }
      Log_Level(GCACHE_LOG_CHANNEL,
                "RUVEDOD-GCACHE : GCache 0x%p: Evicting unreffed cache entry 0x%p (0x%p), key "
                "%u.\n",
                cache, head, head->buffer, head->key);
      Unlink(cache, head);
      cache->lruLen--;
      cache->evictions++;
      Delete(cache, head);
   }
}

// Doubles from 64 until there is a bucket for about every two entries: a limit of 1000 gives 512.
// Half the limit is below 2^31, so the doubling cannot wrap.
uint32_t BucketsFor(uint32_t maxCacheEntries)
{
   uint32_t buckets = 64;
   while (buckets < maxCacheEntries / 2) {
      buckets *= 2;
   }
   return buckets;
}

} // namespace

GCache *GCache_Init(uint32_t maxCacheEntries, uint64_t entrySize)
{
   GCache *cache = static_cast<GCache *>(Mem_CallocOrPanic(1, sizeof *cache));
   cache->maxCacheEntries = maxCacheEntries;
   cache->entrySize = entrySize;
   // Rounding up keeps the following slots sector-aligned: 100 bytes take a slot of 512, 2048 stay
   // 2048.
   cache->slotBytes = (entrySize + kSector - 1) / kSector * kSector;
   cache->slab = static_cast<uint8_t *>(
      Mem_AlignedMallocOrPanic(uint64_t{maxCacheEntries} * cache->slotBytes));
   cache->freeSlot = kNoSlot;
   cache->table = HashTable_Alloc(BucketsFor(maxCacheEntries), HASH_INT_KEY, FreeEntry);
   VERIFY(cache->table != nullptr);
   Log_Level(GCACHE_LOG_CHANNEL, "RUVEDOD-GCACHE : GCache 0x%p: Init.\n", cache);
   return cache;
}

void GCache_Exit(GCache *cache)
{
   if (cache == nullptr) {
      return;
   }
   Log_Level(GCACHE_LOG_CHANNEL,
             "RUVEDOD-GCACHE : GCache 0x%p: Exit. Number of evictions was %u\n", cache,
             cache->evictions);
   // Slab buffers are cleared from their entries first, since freeing the table calls FreeEntry,
   // which may free only separate allocations. The slab goes after the table.
   for (GCacheEntry *entry = cache->lruHead; entry != nullptr;) {
      GCacheEntry *next = entry->next != cache->lruHead ? entry->next : nullptr;
      if (InSlab(cache, entry->buffer)) {
         entry->buffer = nullptr;
      }
      entry = next;
   }
   HashTable_Free(cache->table);
   Aligned_Free(cache->slab);
   Mem_Free(cache);
}

uint8_t *GCache_Add(GCache *cache, uint32_t key)
{
   GCacheEntry *entry = static_cast<GCacheEntry *>(Mem_CallocOrPanic(1, sizeof *entry));
   entry->key = key;
   entry->buffer = TakeBuffer(cache);
   // Set before Evict runs, so the new entry cannot be evicted by its own addition.
   entry->refCount = 1;
   VERIFY(HashTable_Insert(cache->table, KeyOf(key), entry));
   AppendAtTail(cache, entry);
   cache->lruLen++;
   Log_Level(GCACHE_LOG_CHANNEL,
             "RUVEDOD-GCACHE : GCache 0x%p: Added entry 0x%p (0x%p), key %u, LRU list size is "
             "now at %u.\n",
             cache, entry, entry->buffer, key, cache->lruLen);
   uint8_t *buffer = entry->buffer;
   Evict(cache);
   return buffer;
}

// Changes the order of use even when the caller only reads. The pointer holds only while the entry
// stays, so keep a reference if other tables may be added or released meanwhile.
uint8_t *GCache_Lookup(GCache *cache, uint32_t key)
{
   GCacheEntry *entry = Find(cache, key);
   Unlink(cache, entry);
   AppendAtTail(cache, entry);
   Log_Level(GCACHE_LOG_CHANNEL,
             "RUVEDOD-GCACHE : GCache 0x%p: Retrieved entry 0x%p (0x%p), using key %u. Moved it "
             "to the tail of the LRU list.\n",
             cache, entry, entry->buffer, key);
   return entry->buffer;
}

// Leaves the order of use as it is.
bool GCache_Contains(const GCache *cache, uint32_t key)
{
   return HashTable_Lookup(cache->table, KeyOf(key), nullptr);
}

void GCache_Ref(GCache *cache, uint32_t key)
{
   GCacheEntry *entry = Find(cache, key);
   entry->refCount++;
   Log_Level(GCACHE_LOG_CHANNEL,
             "RUVEDOD-GCACHE : GCache 0x%p: Reffed entry 0x%p (0x%p), using key %u. New "
             "refcount is %u.\n",
             cache, entry, entry->buffer, key, entry->refCount);
}

void GCache_Unref(GCache *cache, uint32_t key)
{
   GCacheEntry *entry = Find(cache, key);
   VERIFY(entry->refCount > 0);
   entry->refCount--;
   Log_Level(GCACHE_LOG_CHANNEL,
             "RUVEDOD-GCACHE : GCache 0x%p: Unreffed entry 0x%p (0x%p), using key %u. New "
             "refcount is %u.\n",
             cache, entry, entry->buffer, key, entry->refCount);
   // Evict may delete this very entry, so neither entry nor its buffer may be used afterwards.
   if (entry->refCount == 0) {
      Evict(cache);
   }
}

// Takes the entry out whatever the cache's size, and does not count it as an eviction.
void GCache_Remove(GCache *cache, uint32_t key)
{
   GCacheEntry *entry = Find(cache, key);
   VERIFY(entry->refCount == 0);
   Unlink(cache, entry);
   cache->lruLen--;
   Delete(cache, entry);
}

uint32_t GCache_RefCount(const GCache *cache, uint32_t key)
{
   return Find(cache, key)->refCount;
}
