/*
 * The data-key ring: an empty ring that imports nothing yet.
 */
#include "ruvedod/ruveDodKeyCache.h"

#include "base/utilMem.h"

struct RuveDodKeyCache {
   uint32_t count;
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
   Mem_Free(cache);
}

uint32_t
RuveDodKeyCacheImport(RuveDodKeyCache *, const uint8_t *, size_t)
{
   return 0;
}

CryptoKeyedData *
RuveDodKeyCacheLookup(RuveDodKeyCache *, uint32_t)
{
   return nullptr;
}

} // extern "C"
