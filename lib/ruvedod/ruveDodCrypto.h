/*
 * Sector I/O of an object through the disk's keyed data. Only plain I/O is served so far:
 * a request with keyed data is refused until disk encryption comes.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "objlib/objLibTypes.h"

struct CryptoKeyedData;

extern "C" {
/*
 * Queues a read or write of `bytes` at byteOffset on the handle; `sectorNumber` keys the
 * cipher. The callback runs exactly once, with the object library's result.
 */
void RuveDodCryptoRWv(CryptoKeyedData *keyedData, uint32_t handleId, bool read,
                      const struct iovec *entries, uint32_t numEntries, uint64_t byteOffset,
                      uint64_t bytes, uint64_t sectorNumber, ObjLibIOCallback callback,
                      void *clientData);
}
