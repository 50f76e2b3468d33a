/*
 * Least form of the keyed sector I/O: plain requests go straight to the object library.
 */
#include "ruvedod/ruveDodCrypto.h"

#include "ruvedod/descriptorRead.h"

#include <cstddef>

#include "objlib/objLib.h"

// Turns a vectored read or write into one object-library request and sees that the caller's
// callback gets the outcome, whether the request is queued, ends at once or is refused. The vector
// is passed on by a cast without conversion, which this layout check makes possible. Descriptor
// packages are all reported as not encrypted.
static_assert(sizeof(ObjLibIOVec) == sizeof(struct iovec) &&
                 offsetof(ObjLibIOVec, length) == offsetof(struct iovec, iov_len),
              "an object-library vector entry has the layout of struct iovec");

extern "C" void RuveDodCryptoRWv(CryptoKeyedData *keyedData, uint32_t handleId, bool read,
                                 const struct iovec *entries, uint32_t numEntries,
                                 uint64_t byteOffset, uint64_t bytes, uint64_t,
                                 ObjLibIOCallback callback, void *clientData)
{
   // Refusal is reported through the callback, as the function returns nothing.
   if (keyedData != nullptr) {
      callback(clientData, 0, 0, OBJLIB_UNSUPP);
      return;
   }
   ObjLibIORequest request = {};
   request.iov = reinterpret_cast<ObjLibIOVec *>(const_cast<struct iovec *>(entries));
   request.iovCount = numEntries;
   request.write = read ? 0 : 1;
   request.offset = byteOffset;
   request.bytes = bytes;
   request.callback = callback;
   request.clientData = clientData;
   ObjLibError result = ObjLib_Queue(handleId, &request);
   // A queued request leaves the callback to the library. Any other result is final, so it is
   // reported here: 4096 bytes done at once give 4096, a failure gives 0.
   if (result != OBJLIB_QUEUED) {
      callback(clientData, 0, result == OBJLIB_SUCCESS ? bytes : 0, result);
   }
}

/* No encrypted descriptor package is recognised until they can be read. */
extern "C" bool DescriptorReadEncDescFromObj(uint32_t, uint64_t, uint64_t)
{
   return false;
}
