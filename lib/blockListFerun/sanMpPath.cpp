/*
 * Paths of a SAN disk: choosing one that answers, the busy back-off and the transfers on it.
 */
#include "blockListFerun/sanMpInt.h"

#include "base/hostinfoClock.h"
#include "base/utilSleep.h"
#include "kltSdkLog/logPrintf.h"
#include "platform/platformError.h"
#include "public/memaligned.h"

#include <atomic>

namespace {

// Finds a working path and moves data over it. SanMpSelectPath opens paths in turn and keeps the
// first that TestPath can read; SanMpIO then transfers on that path and leaves changing it to its
// caller. Both wait out a busy device through SanMpBackOff, with an attempt counter of their own.
// The field pathGood carries the outcome from one transfer to the next and decides whether a busy
// error is worth waiting for. Sleeping and the clock go through hooks that tests can replace.
const uint32_t kErrorBusy = 170;
const uint32_t kErrorIoDevice = 1117;
const uint32_t kErrorHandleEof = 38;
const uint32_t kTestReadSize = 4096;
const uint32_t kInactivePauseMs = 1000;
const uint32_t kShortBackOffs = 6;   /* attempts 0 to 5 sleep 50 ms */
// Attempts 0 to 15 sleep and allow a retry; the seventeenth call for the same operation gives up.
const uint32_t kMaxAttempts = 16;
const uint32_t kMaxWrites = 10;

std::atomic<SanMpSleepFn> sleepHook{nullptr};
std::atomic<SanMpClockFn> clockHook{nullptr};

/* A busy device: ERROR_BUSY or ERROR_IO_DEVICE as a Win32 or a file-library detail. */
bool IsBusy(AIOMgrError error) {
   const uint32_t type = AIOMgr_ErrorType(error);
   const uint64_t detail = AIOMgr_ErrorDetail(error);
   // The type is checked as well because a detail of 170 or 1117 means a busy device just for
   // these two types.
   return (type == AIOMGR_ERROR_SYSTEM || type == AIOMGR_ERROR_FILEIO) &&
          (detail == kErrorBusy || detail == kErrorIoDevice);
}

/* The first 4096 bytes of the open path, with busy retries. */
bool TestPath(SanMpPrivate *p) {
   // The path is open without buffering, so the test read needs an aligned buffer too.
   void *buffer = Mem_AlignedMallocOrPanic(kTestReadSize);
   uint32_t attempt = 0;
   bool active = false;
   for (;;) {
      // A failed seek leaves this value in place, so the thread's last error decides whether the
      // seek is retried as busy.
      FileIOResult result = FILEIO_GENERIC;
      if (FileIO_Seek(&p->fd, 0, FILEIO_SEEK_BEGIN) == 0) {
         size_t read = 0;
         result = FileIO_Read(&p->fd, buffer, kTestReadSize, &read);
         FileIO_Seek(&p->fd, 0, FILEIO_SEEK_BEGIN);
      }
      if (result == FILEIO_SUCCESS) {
         active = true;
         break;
      }
      // An error other than busy ends the test at once, without a sleep or a counted attempt.
      if (!IsBusy(SanMpFromFileIO(result)) || !SanMpBackOff(p, &attempt)) {
         break;
      }
   }
   Aligned_Free(buffer);
   return active;
}

} // namespace

extern "C" {

void SanMp_SetSleepForTest(SanMpSleepFn sleep) {
   sleepHook.store(sleep);
}

void SanMp_SetClockForTest(SanMpClockFn clock) {
   clockHook.store(clock);
}

} // extern "C"

void SanMpSleep(uint32_t milliseconds) {
   SanMpSleepFn hook = sleepHook.load();
   // The hook is loaded once into a local, so the pointer that was checked is the one called even
   // if another thread resets it.
   if (hook != nullptr) {
      hook(milliseconds);
      return;
   }
   // Widened before multiplying: 4294968 ms would already overflow 32 bits as microseconds.
   Util_SleepMicroseconds(static_cast<uint64_t>(milliseconds) * 1000);
}

uint64_t SanMpClockNanos(void) {
   SanMpClockFn hook = clockHook.load();
   return hook != nullptr ? hook() : Hostinfo_MonotonicNanos();
}

// The milliseconds are cut to 32 bits. A clock set for tests fixes the seed and with it the
// back-off times. The caller releases the result.
RandomTt800State *SanMpSeedRandom(void) {
   return Random_Tt800Seed(static_cast<uint32_t>(SanMpClockNanos() / 1000000));
}

AIOMgrError SanMpFromFileIO(FileIOResult result) {
   return AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, result);
}

AIOMgrError SanMpNoPath(void) {
   const uint32_t error = Platform_GetLastError();
   return AIOMgr_MakeError(AIOMGR_ERROR_SYSTEM, error == 0 ? kErrorIoDevice : error);
}

// The old path is closed first, and on failure p->path is -1 with nothing left open. The device
// must be set, and the descriptor either valid or marked invalid.
bool SanMpSelectPath(SanMpPrivate *p) {
   if (FileIO_IsValid(&p->fd)) {
      FileIO_Close(&p->fd);
   }
   const ScsiDevice *device = p->device;
   const int32_t count = device->numPaths;
   KltSdkClient::LogPrintf(7, "Evaluating %d paths.", count);
   // The search starts after the current path and wraps round, so that path comes last: with three
   // paths and path 1 failing, the order is 2, 0, 1. Without a current path it is 0, 1, 2. A
   // device with no paths skips the loop, so the modulo never sees zero.
   const int32_t first = p->path < 0 ? 0 : p->path + 1;
   int32_t chosen = -1;
   for (int32_t i = 0; i < count && chosen < 0; i++) {
      const int32_t index = (first + i) % count;
      const char *path = device->paths[index].devicePath;
      KltSdkClient::LogPrintf(7, "Trying to open path %s.", path);
      if (FileIO_Open(&p->fd, path, p->flags, static_cast<FileIOAction>(p->mode)) !=
          FILEIO_SUCCESS) {
         KltSdkClient::LogPrintf(7, "Path %s could not be opened.", path);
         continue;
      }
      // Set before the test because SanMpBackOff uses the index to name the path when it gives up.
      p->path = index;
      if (TestPath(p)) {
         chosen = index;
         break;
      }
      KltSdkClient::LogPrintf(5, "Path %s seems to be inactive, ignoring.", path);
      FileIO_Close(&p->fd);
      // A path that opened but did not answer costs this pause on top of its back-offs; one that
      // could not be opened is passed over without waiting.
      SanMpSleep(kInactivePauseMs);
   }
   if (chosen < 0) {
      KltSdkClient::LogPrintf(p->stats != nullptr ? 3 : 5, "No active paths found.");
      p->path = -1;
      return false;
   }
   KltSdkClient::LogPrintf(5, "Now using Path %s.", device->paths[chosen].devicePath);
   p->pathGood = 1;
   p->path = chosen;
   return true;
}

// The first six sleeps total 300 ms. Then the random part doubles from 12 to 192 times r and stays
// there, so attempt 6 sleeps 62 to 242 ms and attempts 10 to 15 sleep 242 to 3122 ms. A device
// that stays busy can hold the caller for about 22 seconds in all.
bool SanMpBackOff(SanMpPrivate *p, uint32_t *attempt) {
   const uint32_t a = (*attempt)++;
   if (a >= kMaxAttempts) {
      if (p->path < 0 || !FileIO_IsValid(&p->fd)) {
         KltSdkClient::LogPrintf(
            4, "Failed to issue SCSI command after retrying %d times. Giving up.", a);
      } else {
         const ScsiDevicePath &path = p->device->paths[p->path];
         KltSdkClient::LogPrintf(4,
                                 "Failed to issue SCSI command on bus %d, target %d, LUN %d mapped "
                                 "to device %s. Device remains busy. Giving up after %d retries.",
                                 path.pathId, path.targetId, path.lun, path.devicePath, a);
      }
      return false;
   }
   if (a < kShortBackOffs) {
      SanMpSleep(50);
      return true;
   }
   // Yields 1 to 16, so the random part is never zero.
   const uint32_t r = (Random_Tt800Next(p->random) & 15) + 1;
   const uint32_t k = a - 5;
   SanMpSleep(k <= 5 ? ((6 * r) << k) + 50 : 192 * r + 50);
   return true;
}

FileIOResult SanMpIO(SanMpPrivate *p, const struct iovec *iov, uint32_t count, uint32_t write,
                     uint64_t offset, uint64_t bytes, uint32_t *transferred) {
   uint32_t attempt = 0;
   uint32_t writes = 0;
   size_t moved = 0;
   FileIOResult result;
   for (;;) {
      moved = 0;
      if (write) {
         /* A short write is issued again whole, at most kMaxWrites times in all. */
         do {
            result = FileIO_Pwritev(&p->fd, iov, static_cast<int>(count), offset, bytes, &moved);
            writes++;
         } while (result == FILEIO_SUCCESS && moved < bytes && writes < kMaxWrites);
      } else {
         // SanMpAlignedRead reads at the current position, so the position is set again before
         // each attempt.
         if (FileIO_Seek(&p->fd, static_cast<int64_t>(offset), FILEIO_SEEK_BEGIN) !=
             static_cast<int64_t>(offset)) {
            *transferred = 0;
            return FILEIO_GENERIC;
         }
         result = SanMpAlignedRead(p, iov, count, bytes, &moved);
      }
      if (result == FILEIO_SUCCESS) {
         p->pathGood = 1;
         break;
      }
      if (!p->pathGood || !IsBusy(SanMpFromFileIO(result))) {
         break;
      }
      if (!SanMpBackOff(p, &attempt)) {
         // Later requests then fail on their first busy error instead of sitting through the whole
         // back-off, until one succeeds or a path is selected anew.
         p->pathGood = 0;
         break;
      }
   }
   *transferred = static_cast<uint32_t>(moved);

   if (result != FILEIO_SUCCESS || moved < bytes) {
      const AIOMgrError error = SanMpFromFileIO(result);
      const uint32_t type = AIOMgr_ErrorType(error);
      const uint32_t detail = type == AIOMGR_ERROR_SYSTEM || type == AIOMGR_ERROR_FILEIO
                                 ? static_cast<uint32_t>(AIOMgr_ErrorDetail(error))
                              : type == AIOMGR_ERROR_EOF ? kErrorHandleEof
                                                         : Platform_GetLastError();
      const char *what = write ? "write to" : "read from";
      if (result == FILEIO_SUCCESS) {
         KltSdkClient::LogPrintf(3, "Incomplete %s, Wanted %I64d Got %d, Error %d (%d)", what,
                                 bytes, static_cast<int>(moved), result, detail);
         // A short transfer counts as a failure: 512 of 4096 bytes read gives FILEIO_GENERIC with
         // 512 in *transferred, and the caller goes on to try another path.
         result = FILEIO_GENERIC;
      } else {
         KltSdkClient::LogPrintf(3, "Failed to %s, Error was %d (%d)", what, result, detail);
      }
      // Set after logging, since callers convert FILEIO_GENERIC through the thread's last error.
      Platform_SetLastError(detail);
   }
   return result;
}
