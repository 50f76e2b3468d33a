/*
 * Sector I/O of an object through the disk's keyed data: every 512-byte sector is encrypted
 * on its own, keyed by its number, through an aligned bounce buffer of whole sectors.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "objlib/objLib.h"

struct CryptoKeyedData;

extern "C" {
/*
 * Reads or writes `bytes` at byteOffset of the handle; the first sector is sectorNumber.
 * Without keyed data the request goes to the object library unchanged. A write that ends
 * inside a sector reads, patches and rewrites that sector; a read decrypts only after the
 * object library's read succeeded. With a callback it runs exactly once with (clientData, 0,
 * bytes done but at most `bytes`, result) and the answer is OBJLIB_QUEUED; without one the call
 * waits on the handle (ObjLib_Wait) and answers the result.
 */
ObjLibError RuveDodCryptoRWv(CryptoKeyedData *keyedData, uint32_t handleId, bool read,
                             const struct iovec *entries, uint32_t numEntries,
                             uint64_t byteOffset, uint64_t bytes, uint64_t sectorNumber,
                             ObjLibIOCallback callback, void *clientData);
}

/*
 * A request without keyed data handed to `queue` (a callable taking the ObjLibIORequest): a
 * result other than "queued" goes to the callback here, so the callback runs exactly once and
 * the answer is OBJLIB_QUEUED.
 */
template <typename Queue>
ObjLibError RuveDodPlainQueue(Queue queue, bool read, const struct iovec *entries,
                              uint32_t numEntries, uint64_t byteOffset, uint64_t bytes,
                              ObjLibIOCallback callback, void *clientData)
{
   ObjLibIORequest request = {};
   request.iov = reinterpret_cast<ObjLibIOVec *>(const_cast<struct iovec *>(entries));
   request.iovCount = numEntries;
   request.write = read ? 0 : 1;
   request.offset = byteOffset;
   request.bytes = bytes;
   request.callback = callback;
   request.clientData = clientData;
   const ObjLibError result = queue(&request);
   if (result != OBJLIB_QUEUED) {
      callback(clientData, 0, result == OBJLIB_SUCCESS ? bytes : 0, result);
   }
   return OBJLIB_QUEUED;
}

/*
 * The same on the I/O target of a handle the caller holds open (ObjLib_GetIOTarget), so that
 * no request looks the handle up; inline, as it runs once per request of a flat extent.
 */
inline ObjLibError RuveDodPlainRWvOn(const ObjLibIOTarget *target, bool read,
                                     const struct iovec *entries, uint32_t numEntries,
                                     uint64_t byteOffset, uint64_t bytes,
                                     ObjLibIOCallback callback, void *clientData)
{
   return RuveDodPlainQueue(
      [target](ObjLibIORequest *request) { return ObjLib_QueueOn(target, request); }, read,
      entries, numEntries, byteOffset, bytes, callback, clientData);
}
