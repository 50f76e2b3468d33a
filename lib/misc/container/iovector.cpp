/*
 * I/O vectors.
 *
 * Every copy here goes through Mem_CopyWords: sector buffers are word-aligned almost always,
 * and the word copy falls back to bytes by itself for the odd remainder of a split entry.
 */
#include "misc/container/iovector.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bufferPool.h"

namespace {

/* Tracking number of the scatter check. */
constexpr int kScatterBugNr = 29009;

/*
 * Vectors of up to this many inline entries, the pieces that requests are cut into, come from
 * one shared pool: a request that one extent serves whole makes such a piece on every call.
 * The pool holds as many as were ever out at once; larger vectors are allocated each time.
 */
constexpr uint32_t kPooledEntries = 4;
// A block holds the header and four entries, so a vector of one to four entries fits whichever
// block comes back.
constinit BufferPool smallVectors =
   BufferPool_Empty(sizeof(IOVector) + kPooledEntries * sizeof(struct iovec));

// Address and length must both match. The count is tested first because a vector that
// IOV_SplitFront has emptied has no entry to read.
bool
IOVHasNoBuffers(const IOVector *v)
{
   return v->numEntries > 0 && v->entries[0].iov_base == IOV_NO_BUFFER_ADDRESS &&
          v->entries[0].iov_len == 0;
}

/* Copies the header fields, leaving the entry pointers to the caller. */
void
IOVCopyHeader(const IOVector *from, IOVector *to)
{
   to->startSector = from->startSector;
   to->numSectors = from->numSectors;
   to->numBytes = from->numBytes;
   // The count comes along too, so IOV_SplitFront sets it again after calling this for a vector
   // with fewer entries.
   to->numEntries = from->numEntries;
   to->read = from->read;
}

bool
IOVIsAligned8(const void *p)
{
   return (reinterpret_cast<uintptr_t>(p) & 7) == 0;
}

// Goes bytewise to an 8-byte boundary, then by words, then bytewise again: 20 bytes at an address
// ending in 5 take 3 bytes, two words and 1 byte. An empty range counts as zero and is never read.
bool
IOVBytesAreZero(const unsigned char *p, size_t n)
{
   while (n > 0 && !IOVIsAligned8(p)) {
      if (*p != 0) {
         return false;
      }
      p++;
      n--;
   }
   // may_alias permits reading the buffer as 64-bit words whatever type it was written as.
   typedef uint64_t __attribute__((may_alias)) AliasedU64;
   for (; n >= 8; p += 8, n -= 8) {
      if (*reinterpret_cast<const AliasedU64 *>(p) != 0) {
         return false;
      }
   }
   for (; n > 0; p++, n--) {
      if (*p != 0) {
         return false;
      }
   }
   return true;
}

} // namespace

extern "C" {

IOVector *
IOV_Alloc(uint32_t count)
{
   const size_t bytes = sizeof(IOVector) + static_cast<size_t>(count) * sizeof(struct iovec);
   IOVector *v = static_cast<IOVector *>(count <= kPooledEntries ? BufferPool_Get(&smallVectors)
                                                                  : BufferPool_GetUnpooled(bytes));
   // Clears the header and count entries only; in a pooled block the slots behind them keep what
   // they held. This also makes allocEntries null, which IOV_Free relies on for inline entries.
   memset(v, 0, bytes);
   v->numEntries = count;
   v->entries = v->inlineEntries;
   return v;
}

void
IOV_InitSingle(IOVector *v, struct iovec *entry, uint64_t startSector, uint64_t numSectors,
               uint32_t sectorSize, void *buffer, uint8_t read)
{
   v->startSector = startSector;
   v->numSectors = numSectors;
   v->numBytes = numSectors * sectorSize;
   v->numEntries = 1;
   v->read = read;
   entry->iov_base = buffer;
   entry->iov_len = v->numBytes;
   v->entries = entry;
   // Because of this, IOV_Free would pass the caller's own entry to Mem_Free.
   v->allocEntries = entry;
}

IOVector *
IOV_Clone(const IOVector *v)
{
   IOVector *clone = IOV_Alloc(v->numEntries);
   IOVCopyHeader(v, clone);
   // Copies from entries, not inlineEntries, so a vector already advanced by a split is cloned
   // from its current first entry. The data buffers are shared, not copied.
   Mem_CopyWords(clone->inlineEntries, v->entries, v->numEntries * sizeof(struct iovec));
   return clone;
}

// dest must not own an array on entry, since its allocEntries is overwritten without being
// released.
IOVector *
IOV_CopyWithStorage(const IOVector *v, uint32_t capacity, struct iovec *storage, IOVector *dest)
{
   IOVCopyHeader(v, dest);
   size_t bytes = static_cast<size_t>(v->numEntries) * sizeof(struct iovec);
   if (v->numEntries <= capacity) {
      dest->entries = storage;
      dest->allocEntries = nullptr;
   } else {
      dest->entries = static_cast<struct iovec *>(Mem_MallocOrPanic(bytes));
      dest->allocEntries = dest->entries;
   }
   Mem_CopyWords(dest->entries, v->entries, bytes);
   return dest;
}

void
IOV_Free(IOVector *v)
{
   if (v == nullptr) {
      return;
   }
   // Read before the vector goes back to the pool. The data buffers that the entries point to are
   // left alone.
   Mem_Free(v->allocEntries);
   BufferPool_Put(v);
}

// Splits by bytes, in one of three ways: a vector without buffers divides only its counts, a full
// take clones v and empties it, and the rest walks the entries. Front and v keep pointing into the
// same data buffers.
IOVector *
IOV_SplitFront(IOVector *v, uint64_t numSectors, uint32_t sectorSize)
{
   // A larger numSectors would make the unsigned subtractions below wrap.
   VERIFY(numSectors <= v->numSectors);

   // The marker entry has length 0, so walking the entries would find no bytes. Both sides keep
   // the marker.
   if (IOVHasNoBuffers(v)) {
      IOVector *front = IOV_Alloc(1);
      IOVCopyHeader(v, front);
      front->numSectors = numSectors;
      front->numEntries = 1;
      front->entries[0] = v->entries[0];
      front->numBytes = numSectors * sectorSize;
      v->startSector += numSectors;
      v->numSectors -= numSectors;
      v->numBytes = v->numBytes > front->numBytes ? v->numBytes - front->numBytes : 0;
      return front;
   }

   if (numSectors == v->numSectors) {
      // Cloned before v is emptied, so front keeps v's byte count as it stood.
      IOVector *front = IOV_Clone(v);
      v->startSector += numSectors;
      v->numSectors = 0;
      v->numBytes = 0;
      v->numEntries = 0;
      return front;
   }

   uint64_t wanted = numSectors * sectorSize;
   v->startSector += numSectors;
   v->numSectors -= numSectors;

   // Two entries of 4096 bytes split after 10 sectors of 512: wanted is 5120, sum reaches 8192
   // with 2 taken, and rest is 3072. Front's second entry shrinks to 1024 bytes; v keeps one
   // entry, 1024 bytes further on and 3072 long.
   uint64_t sum = 0;
   uint32_t taken = 0;
   while (sum < wanted && taken < v->numEntries) {
      sum += v->entries[taken].iov_len;
      taken++;
   }

   IOVector *front = IOV_Alloc(taken);
   IOVCopyHeader(v, front);
   // v has already been advanced, so its old start is recovered by subtracting.
   front->startSector = v->startSector - numSectors;
   front->numSectors = numSectors;
   front->numEntries = taken;
   // Must precede the change to the straddling entry below, as front needs its original address.
   Mem_CopyWords(front->entries, v->entries, taken * sizeof(struct iovec));

   if (sum > wanted) {
      /* The last entry taken reaches past the split: both sides keep a part of it. */
      uint64_t rest = sum - wanted;
      struct iovec *straddling = &v->entries[taken - 1];
      front->entries[taken - 1].iov_len -= rest;
      // The address is derived from the old length, so it is moved before the length is
      // overwritten.
      straddling->iov_base =
         static_cast<char *>(straddling->iov_base) + (straddling->iov_len - rest);
      straddling->iov_len = rest;
      v->entries = straddling;
      // The straddling entry stays in v, hence one less than taken.
      v->numEntries -= taken - 1;
      front->numBytes = wanted;
   } else {
      v->entries += taken;
      v->numEntries -= taken;
      front->numBytes = sum;
   }
   // Stops at 0 instead of wrapping when v's byte count is smaller than what front took.
   v->numBytes = v->numBytes > front->numBytes ? v->numBytes - front->numBytes : 0;
   return front;
}

void
IOV_ScatterFromBuffer(const void *buffer, size_t length, const struct iovec *entries,
                      uint32_t numEntries)
{
   // Checked before length is looked at, so a null buffer stops even when there is nothing to
   // copy.
   VERIFY_BUG(buffer != nullptr, kScatterBugNr);
   const char *from = static_cast<const char *>(buffer);
   for (uint32_t i = 0; i < numEntries && length > 0; i++) {
      size_t n = entries[i].iov_len < length ? entries[i].iov_len : length;
      Mem_CopyWords(entries[i].iov_base, from, n);
      from += n;
      length -= n;
   }
}

void
IOV_GatherToBuffer(const struct iovec *entries, uint32_t numEntries, void *buffer,
                   size_t length)
{
   char *to = static_cast<char *>(buffer);
   for (uint32_t i = 0; i < numEntries && length > 0; i++) {
      // Entries of 512 and 1024 bytes with length 1000 give 512 and then 488 bytes. If the entries
      // run out first, the end of the buffer stays unwritten.
      size_t n = entries[i].iov_len < length ? entries[i].iov_len : length;
      Mem_CopyWords(to, entries[i].iov_base, n);
      to += n;
      length -= n;
   }
}

void
IOV_ZeroFill(IOVector *v)
{
   uint64_t covered = 0;
   for (uint32_t i = 0; i < v->numEntries; i++) {
      covered += v->entries[i].iov_len;
   }
   /* Check first, so a vector that cannot hold its byte count is not half zeroed. */
   VERIFY(covered >= v->numBytes);

   // Entry space beyond numBytes is not touched. A vector without buffers covers 0 bytes, so it
   // passes the check above only with a byte count of 0.
   uint64_t left = v->numBytes;
   for (uint32_t i = 0; i < v->numEntries && left > 0; i++) {
      size_t n = v->entries[i].iov_len < left ? v->entries[i].iov_len : left;
      memset(v->entries[i].iov_base, 0, n);
      left -= n;
   }
}

// Reads the full length of the entries and ignores numBytes, unlike IOV_ZeroFill. A vector with no
// entries, or with only the no-buffer marker, gives true.
bool
IOV_IsAllZero(const IOVector *v)
{
   for (uint32_t i = 0; i < v->numEntries; i++) {
      if (!IOVBytesAreZero(static_cast<const unsigned char *>(v->entries[i].iov_base),
                           v->entries[i].iov_len)) {
         return false;
      }
   }
   return true;
}

void
IOV_Dump(const IOVector *v)
{
   if (v == nullptr) {
      Log("###### iov is NULL!! ######\n");
      return;
   }
   Log("###### dumping content of iov ######\n");
   Log("%s\n", v->read ? "READ" : "WRITE");
   Log("startSector = %I64d\n", v->startSector);
   Log("numSectors = %I64d\n", v->numSectors);
   Log("numBytes = %I64d\n", v->numBytes);
   Log("numEntries = %d\n", v->numEntries);
   for (uint32_t i = 0; i < v->numEntries; i++) {
      Log("  entries[%d] = %p / %I64u\n", i, v->entries[i].iov_base,
          static_cast<uint64_t>(v->entries[i].iov_len));
   }
}

} // extern "C"
