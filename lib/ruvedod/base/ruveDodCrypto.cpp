/*
 * Keyed sector I/O. Data is encrypted sector by sector into, and decrypted out of, a bounce
 * buffer of whole sectors aligned for direct I/O; the caller's buffers are never changed on a
 * write and never receive more than the bytes asked for on a read. A sector that straddles two
 * caller vectors goes through a 512-byte scratch sector, and so does the partial last sector
 * of a read. The bounce buffers come from a small pool of kept buffers.
 */
#include "ruvedod/base/ruveDodCrypto.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "objlib/objLib.h"
#include "ruvedod/base/ruveDodBouncePool.h"

static_assert(sizeof(ObjLibIOVec) == sizeof(struct iovec) &&
                 offsetof(ObjLibIOVec, length) == offsetof(struct iovec, iov_len),
              "an object-library vector entry has the layout of struct iovec");

namespace {

constexpr uint64_t kSector = CRYPTO_KEYED_DATA_SECTOR_SIZE;

/* Completion of a caller that gave no callback. */
struct SyncWait {
   std::atomic<bool> done{false};
   ObjLibError result = OBJLIB_SUCCESS;
};

struct CryptRequest {
   CryptoKeyedData *key;
   uint32_t handleId;
   bool read;
   struct iovec *vecs;     // a copy of the caller's list
   uint32_t numVecs;
   uint64_t byteOffset;
   uint64_t byteLength;
   uint64_t rounded;       // byteLength rounded up to whole sectors
   uint64_t firstSector;
   uint8_t *bounce;        // rounded bytes, 4096-aligned
   uint8_t *scratch;       // one sector, made on first need
   ObjLibIOVec bounceVec;
   ObjLibIOCallback callback;
   void *clientData;
};

/* A position in the caller's vectors. */
struct Cursor {
   const struct iovec *vecs;
   uint32_t count;
   uint32_t index;
   size_t offset;
};

void SkipEmpty(Cursor *c)
{
   while (c->index < c->count && c->offset == c->vecs[c->index].iov_len) {
      c->index++;
      c->offset = 0;
   }
}

/* The next n bytes in place when one vector holds them all, else NULL; advances then. */
uint8_t *Span(Cursor *c, size_t n)
{
   SkipEmpty(c);
   if (c->index == c->count || c->vecs[c->index].iov_len - c->offset < n) {
      return nullptr;
   }
   uint8_t *p = static_cast<uint8_t *>(c->vecs[c->index].iov_base) + c->offset;
   c->offset += n;
   return p;
}

/*
 * Copies the next n caller bytes to out (gather) or from in (scatter), or skips them when both
 * are NULL; stops at the end of the vectors.
 */
void Move(Cursor *c, uint8_t *out, const uint8_t *in, size_t n)
{
   while (n > 0) {
      SkipEmpty(c);
      if (c->index == c->count) {
         return;
      }
      uint8_t *p = static_cast<uint8_t *>(c->vecs[c->index].iov_base) + c->offset;
      size_t step = std::min(n, c->vecs[c->index].iov_len - c->offset);
      if (out != nullptr) {
         memcpy(out, p, step);
         out += step;
      } else if (in != nullptr) {
         memcpy(p, in, step);
         in += step;
      }
      c->offset += step;
      n -= step;
   }
}

uint8_t *Scratch(CryptRequest *r)
{
   if (r->scratch == nullptr) {
      r->scratch = static_cast<uint8_t *>(Mem_MallocOrPanic(kSector));
   }
   return r->scratch;
}

bool Crypt(CryptRequest *r, int encrypt, uint64_t index, const uint8_t *in, uint8_t *out)
{
   return CryptoKeyedData_CryptBlocks(encrypt, r->key, r->firstSector + index, in, out) ==
          CRYPTO_ERROR_SUCCESS;
}

/* Encrypts the caller's whole sectors into the bounce buffer. */
bool EncryptWhole(CryptRequest *r, Cursor *c)
{
   const uint64_t whole = r->byteLength / kSector;
   for (uint64_t i = 0; i < whole; i++) {
      const uint8_t *in = Span(c, kSector);
      if (in == nullptr) {
         in = Scratch(r);
         Move(c, r->scratch, nullptr, kSector);
      }
      if (!Crypt(r, 1, i, in, r->bounce + i * kSector)) {
         return false;
      }
   }
   return true;
}

/* Decrypts the first `sectors` sectors of the bounce buffer into the caller's vectors. */
bool DecryptInto(CryptRequest *r, uint64_t sectors)
{
   Cursor c = {r->vecs, r->numVecs, 0, 0};
   for (uint64_t i = 0; i < sectors; i++) {
      const uint8_t *in = r->bounce + i * kSector;
      const size_t want = static_cast<size_t>(std::min(kSector, r->byteLength - i * kSector));
      uint8_t *out = want == kSector ? Span(&c, kSector) : nullptr;
      if (out != nullptr) {
         if (!Crypt(r, 0, i, in, out)) {
            return false;
         }
         continue;
      }
      if (!Crypt(r, 0, i, in, Scratch(r))) {
         return false;
      }
      Move(&c, nullptr, r->scratch, want);
   }
   return true;
}

/* Frees the request, wiping its buffers, and hands at most byteLength bytes to the caller. */
void Complete(CryptRequest *r, uint64_t bytes, ObjLibError result)
{
   ObjLibIOCallback callback = r->callback;
   void *clientData = r->clientData;
   bytes = std::min(bytes, r->byteLength);
   if (r->scratch != nullptr) {
      Mem_ZeroFree(r->scratch, kSector);
   }
   RuveDodBouncePut(r->bounce, static_cast<size_t>(r->rounded));
   Mem_Free(r->vecs);
   Mem_Free(r);
   callback(clientData, 0, bytes, result);
}

/* Queues one transfer of the bounce buffer; a refusal completes the request at once. */
void QueueBounce(CryptRequest *r, bool write, uint64_t offset, uint8_t *at, uint64_t length,
                 ObjLibIOCallback done)
{
   r->bounceVec = {at, length};
   ObjLibIORequest request = {};
   request.iov = &r->bounceVec;
   request.iovCount = 1;
   request.write = write ? 1 : 0;
   request.offset = offset;
   request.bytes = length;
   request.callback = done;
   request.clientData = r;
   const ObjLibError queued = ObjLib_Queue(r->handleId, &request);
   if (queued != OBJLIB_QUEUED) {
      done(r, 0, queued == OBJLIB_SUCCESS ? length : 0, queued);
   }
}

void WriteDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   Complete(static_cast<CryptRequest *>(clientData), bytes, result);
}

void ReadDone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   CryptRequest *r = static_cast<CryptRequest *>(clientData);
   if (ObjLib_ErrorKind(result) == OBJLIB_SUCCESS) {
      const uint64_t got = std::min(bytes, r->rounded);
      uint64_t sectors = got / kSector;
      if (got == r->rounded) {
         sectors = r->rounded / kSector;
      }
      if (!DecryptInto(r, sectors)) {
         result = OBJLIB_INVALID;
         bytes = 0;
      }
   }
   Complete(r, bytes, result);
}

/* The old last sector has arrived: patch the caller's final piece into it and write all. */
void PatchDone(void *clientData, uint32_t, uint64_t, ObjLibError result)
{
   CryptRequest *r = static_cast<CryptRequest *>(clientData);
   if (ObjLib_ErrorKind(result) != OBJLIB_SUCCESS) {
      Complete(r, 0, result);
      return;
   }
   const uint64_t whole = r->byteLength / kSector;
   uint8_t *last = r->bounce + whole * kSector;
   Cursor c = {r->vecs, r->numVecs, 0, 0};
   Move(&c, nullptr, nullptr, static_cast<size_t>(whole * kSector));
   if (!Crypt(r, 0, whole, last, last)) {
      Complete(r, 0, OBJLIB_INVALID);
      return;
   }
   Move(&c, last, nullptr, static_cast<size_t>(r->byteLength % kSector));
   if (!Crypt(r, 1, whole, last, last)) {
      /* The patched sector is plain text now. */
      Util_Zero(last, kSector);
      Complete(r, 0, OBJLIB_INVALID);
      return;
   }
   QueueBounce(r, true, r->byteOffset, r->bounce, r->rounded, WriteDone);
}

void SyncDone(void *clientData, uint32_t, uint64_t, ObjLibError result)
{
   SyncWait *wait = static_cast<SyncWait *>(clientData);
   wait->result = result;
   wait->done.store(true, std::memory_order_release);
}

void Start(CryptRequest *r)
{
   if (r->read) {
      QueueBounce(r, false, r->byteOffset, r->bounce, r->rounded, ReadDone);
      return;
   }
   Cursor c = {r->vecs, r->numVecs, 0, 0};
   if (!EncryptWhole(r, &c)) {
      Complete(r, 0, OBJLIB_INVALID);
      return;
   }
   const uint64_t whole = r->byteLength / kSector * kSector;
   if (whole == r->byteLength) {
      QueueBounce(r, true, r->byteOffset, r->bounce, r->rounded, WriteDone);
   } else {
      QueueBounce(r, false, r->byteOffset + whole, r->bounce + whole, kSector, PatchDone);
   }
}

} // namespace

extern "C" ObjLibError RuveDodCryptoRWv(CryptoKeyedData *keyedData, uint32_t handleId, bool read,
                                        const struct iovec *entries, uint32_t numEntries,
                                        uint64_t byteOffset, uint64_t bytes,
                                        uint64_t sectorNumber, ObjLibIOCallback callback,
                                        void *clientData)
{
   SyncWait wait;
   if (callback == nullptr) {
      callback = SyncDone;
      clientData = &wait;
   }
   if (keyedData == nullptr) {
      const auto byId = [handleId](ObjLibIORequest *request) {
         return ObjLib_Queue(handleId, request);
      };
      RuveDodPlainQueue(byId, read, entries, numEntries, byteOffset, bytes, callback, clientData);
   } else if (bytes == 0) {
      callback(clientData, 0, 0, OBJLIB_SUCCESS);
   } else {
      CryptRequest *r = static_cast<CryptRequest *>(Mem_CallocOrPanic(1, sizeof(CryptRequest)));
      r->key = keyedData;
      r->handleId = handleId;
      r->read = read;
      r->numVecs = numEntries;
      r->vecs = static_cast<struct iovec *>(
         Mem_MallocOrPanic(std::max<size_t>(1, numEntries) * sizeof(struct iovec)));
      std::copy(entries, entries + numEntries, r->vecs);
      r->byteOffset = byteOffset;
      r->byteLength = bytes;
      r->rounded = (bytes + kSector - 1) / kSector * kSector;
      r->firstSector = sectorNumber;
      r->bounce = RuveDodBounceGet(static_cast<size_t>(r->rounded));
      r->callback = callback;
      r->clientData = clientData;
      Start(r);
   }
   if (clientData != &wait) {
      return OBJLIB_QUEUED;
   }
   while (!wait.done.load(std::memory_order_acquire)) {
      ObjLib_Wait(handleId, 0, 0);
   }
   return wait.result;
}
