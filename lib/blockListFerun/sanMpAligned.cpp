/*
 * Reads into unaligned buffers: the device is opened without buffering, so such a read goes
 * through an aligned bounce buffer, pooled so that a caller's stream of reads allocates nothing
 * after the first.
 */
#include "blockListFerun/sanMpInt.h"

#include "base/utilMem.h"
#include "kltSdkLog/logPrintf.h"
#include "pendrix/mxuser.h"
#include "public/memaligned.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

const MX_Rank kPoolRank = 0xff000000;
const uint64_t kIdleNanos = 1000000000;
const uintptr_t kSectorAlignment = 512;

std::atomic<MXUserExclLock *> poolLockStorage{nullptr};
std::once_flag unalignedNoticeOnce;

/* Guarded by the pool lock; the buffers in use come first. */
void *buffers[SANMP_POOL_BUFFERS];
uint64_t releasedAt[SANMP_POOL_BUFFERS];
uint32_t allocated;
uint32_t inUse;

MXUserExclLock *PoolLock() {
   return MXUser_CreateSingletonExclLockInt(&poolLockStorage, "alignedPoolLock", kPoolRank);
}

} // namespace

void *SanMpAlignedPoolMalloc(size_t size, bool *pooled) {
   *pooled = false;
   if (size <= SANMP_POOL_BUFFER_SIZE) {
      MXUserExclLock *lock = PoolLock();
      MXUser_AcquireExclLock(lock);
      void *buffer = nullptr;
      if (inUse < allocated) {
         buffer = buffers[inUse++];
      } else if (allocated < SANMP_POOL_BUFFERS) {
         buffer = Mem_AlignedMallocOrPanic(SANMP_POOL_BUFFER_SIZE);
         buffers[allocated++] = buffer;
         inUse++;
      }
      MXUser_ReleaseExclLock(lock);
      if (buffer != nullptr) {
         *pooled = true;
         return buffer;
      }
   }
   return Mem_AlignedMallocOrPanic(size);
}

void SanMpAlignedPoolFree(void *buffer, bool pooled) {
   if (!pooled) {
      Aligned_Free(buffer);
      return;
   }
   const uint64_t now = SanMpClockNanos();
   MXUserExclLock *lock = PoolLock();
   MXUser_AcquireExclLock(lock);
   uint32_t index = 0;
   while (index < inUse && buffers[index] != buffer) {
      index++;
   }
   VERIFY(index < inUse);
   buffers[index] = buffers[inUse - 1];
   buffers[inUse - 1] = buffer;
   inUse--;
   releasedAt[inUse] = now;
   /* Idle buffers go from the top down, as far as each has been unused for a second. */
   while (allocated > inUse && now - releasedAt[allocated - 1] > kIdleNanos) {
      allocated--;
      Aligned_Free(buffers[allocated]);
      buffers[allocated] = nullptr;
   }
   MXUser_ReleaseExclLock(lock);
}

void SanMpAlignedPoolCounts(uint32_t *allocatedOut, uint32_t *inUseOut) {
   MXUserExclLock *lock = PoolLock();
   MXUser_AcquireExclLock(lock);
   *allocatedOut = allocated;
   *inUseOut = inUse;
   MXUser_ReleaseExclLock(lock);
}

FileIOResult SanMpAlignedRead(SanMpPrivate *p, const struct iovec *iov, uint32_t count,
                              uint64_t bytes, size_t *transferred) {
   *transferred = 0;
   if (count == 0 || reinterpret_cast<uintptr_t>(iov[0].iov_base) % kSectorAlignment == 0) {
      return FileIO_Readv(&p->fd, iov, static_cast<int>(count), bytes, transferred);
   }
   if (bytes == 0) {
      return FILEIO_SUCCESS;
   }
   std::call_once(unalignedNoticeOnce, [] {
      KltSdkClient::LogPrintf(4, "san transport detected use of unaligned buffers. Performance "
                                 "may be improved if buffers are aligned to a disk block size "
                                 "boundary.");
   });
   /* The whole request goes through one bounce buffer and is spread over the vectors after. */
   bool pooled = false;
   uint8_t *bounce = static_cast<uint8_t *>(SanMpAlignedPoolMalloc(bytes, &pooled));
   size_t read = 0;
   const FileIOResult result = FileIO_Read(&p->fd, bounce, bytes, &read);
   size_t copied = 0;
   for (uint32_t i = 0; i < count && copied < read; i++) {
      const size_t n = iov[i].iov_len < read - copied ? iov[i].iov_len : read - copied;
      memcpy(iov[i].iov_base, bounce + copied, n);
      copied += n;
   }
   SanMpAlignedPoolFree(bounce, pooled);
   *transferred = read;
   return result;
}
