/*
 * The data-key ring: the keys the caller adds, by ID. Nothing is imported from key safes yet.
 */
#include "ruvedod/ruveDodKeyCache.h"

#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"

struct RuveDodKeyCacheEntry {
   uint32_t keyID;
   CryptoKeyedData *key;          /* one reference */
};

// entries is NULL while count is 0 and otherwise exactly count long, since adding a key replaces
// the whole array.
struct RuveDodKeyCache {
   uint32_t count;
   RuveDodKeyCacheEntry *entries;
};

extern "C" {

RuveDodKeyCache *
RuveDodKeyCacheCreate(void)
{
   return static_cast<RuveDodKeyCache *>(Mem_CallocOrPanic(1, sizeof(RuveDodKeyCache)));
}

void
RuveDodKeyCacheDestroy(RuveDodKeyCache *cache)
{
   if (cache == nullptr) {
      return;
   }
   for (uint32_t i = 0; i < cache->count; i++) {
      CryptoKeyedData_Release(cache->entries[i].key);
   }
   Mem_Free(cache->entries);
   Mem_Free(cache);
}

uint32_t
RuveDodKeyCacheImport(RuveDodKeyCache *, const uint8_t *, size_t)
{
   return 0;
}

void
RuveDodKeyCacheAdd(RuveDodKeyCache *cache, uint32_t keyID, CryptoKeyedData *key)
{
   // The first key under an ID stays; a second one is dropped without taking a reference.
   if (RuveDodKeyCacheLookup(cache, keyID) != nullptr) {
      return;
   }
   RuveDodKeyCacheEntry *entries = static_cast<RuveDodKeyCacheEntry *>(
      Mem_CallocOrPanic(cache->count + 1, sizeof(RuveDodKeyCacheEntry)));
   // The references move over with the copied entries, so the old array is freed below without
   // releasing any key.
   for (uint32_t i = 0; i < cache->count; i++) {
      entries[i] = cache->entries[i];
   }
   entries[cache->count++] = {keyID, CryptoKeyedData_AddRef(key)};
   Mem_Free(cache->entries);
   cache->entries = entries;
}

CryptoKeyedData *
RuveDodKeyCacheLookup(RuveDodKeyCache *cache, uint32_t keyID)
{
   for (uint32_t i = 0; i < cache->count; i++) {
      if (cache->entries[i].keyID == keyID) {
         // The ring's own reference is lent here, not a new one: a caller that needs the key after
         // the ring is destroyed must take its own.
         return cache->entries[i].key;
      }
   }
   return nullptr;
}

} // extern "C"
