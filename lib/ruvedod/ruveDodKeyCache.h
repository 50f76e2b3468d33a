/*
 * The data-key ring of a disk: the data keys that unlocked key safes hand over, by key ID.
 *
 * Nothing is imported from key safes yet; keys added by the caller are found by their ID.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct CryptoKeyedData;
struct RuveDodKeyCache;

extern "C" {
RuveDodKeyCache *RuveDodKeyCacheCreate(void);
void RuveDodKeyCacheDestroy(RuveDodKeyCache *cache);
/* Imports the keys of a key safe's data (a crypto dictionary); the number imported. */
uint32_t RuveDodKeyCacheImport(RuveDodKeyCache *cache, const uint8_t *data, size_t size);
/* Keeps a reference of key under keyID unless the ring has that ID already. */
void RuveDodKeyCacheAdd(RuveDodKeyCache *cache, uint32_t keyID, CryptoKeyedData *key);
/* The data key of keyID, or NULL. */
CryptoKeyedData *RuveDodKeyCacheLookup(RuveDodKeyCache *cache, uint32_t keyID);
}
