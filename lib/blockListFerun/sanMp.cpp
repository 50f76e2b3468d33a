/*
 * The "SanMp" manager's operations table and the operations on a handle.
 */
#include "blockListFerun/sanMpInt.h"

#include "aiomgr/aioMgrManager.h"
#include "base/utilMem.h"
#include "kltSdkLog/logPrintf.h"
#include "platform/platformError.h"

#include <cstring>

namespace {

// Runs the manager's operations on a disk reached over several paths. Init builds the device list
// that Open searches, and Exit releases it. Open fills the handle's private area and has
// SanMpSelectPath open a path that answers; Close releases the device, the generator and the
// descriptor. In between, a failed transfer, size query or sync selects another path once and is
// repeated once. When that selection fails no path stays open, so later requests on the handle end
// at their PathOpen check.
const AIOMgrError kSuccess = AIOMGR_ERROR_SUCCESS;
const AIOMgrError kNoPathToDevice = (2u << 16) | AIOMGR_ERROR_SYSTEM;   /* ERROR_FILE_NOT_FOUND */
const AIOMgrError kNoActivePath = (5u << 16) | AIOMGR_ERROR_SYSTEM;     /* ERROR_ACCESS_DENIED */
const AIOMgrError kNotSupported = (5u << 16) | AIOMGR_ERROR_SYSTEM;
const AIOMgrError kTruncateRefused = (1u << 16) | AIOMGR_ERROR_SYSTEM;  /* ERROR_INVALID_FUNCTION */
/* Rebuilds of the device list that an open may make when a name is not found; none here. */
const uint32_t kOpenRetries = 0;
// The count of bytes moved is 32 bits wide, so a request has to stay below this: 4294967294 bytes
// is the largest that passes the VERIFY in SanMp_Queue.
const uint64_t kMaxRequest = 0xFFFFFFFFull;

SanMpPrivate *Of(AIOMgrHandle *handle) {
   return static_cast<SanMpPrivate *>(handle->privateData);
}

// SanMpSelectPath sets the index to -1 when it finds nothing, and Open starts from that state too,
// so both the index and the descriptor must be good before p->fd is used.
bool PathOpen(const SanMpPrivate *p) {
   return p->path >= 0 && FileIO_IsValid(&p->fd);
}

void SanMp_GetPrivateSizes(uint64_t *managerPrivateSize, uint64_t *handlePrivateSize) {
   *managerPrivateSize = SANMP_PRIVATE_SIZE;
   *handlePrivateSize = SANMP_HANDLE_PRIVATE_SIZE;
}

bool SanMp_Init(void) {
   if (ScsiScan_BuildDeviceList() != 0) {
      KltSdkClient::LogPrintf(3, "SanMp: Could not build list of SCSI disk devices.");
      return false;
   }
   KltSdkClient::LogPrintf(7, "Obtained list of SCSI disk devices.");
   return true;
}

// The counters live in the manager's private area, which must therefore still exist here. Open
// counts before it searches, so failed opens also cause the statistics line to be logged.
void SanMp_Exit(AIOMgrManager *manager) {
   KltSdkClient::LogPrintf(7, "Releasing SCSI disk device list.");
   ScsiScan_ReleaseDeviceList();
   const SanMpStats *stats = static_cast<const SanMpStats *>(manager->privateData);
   if (stats->opens != 0) {
      KltSdkClient::LogPrintf(5, "AIOMGR-U : stat o=%d r=%d w=%d i=%d br=%I64d bw=%I64d\n",
                              stats->opens, stats->reads, stats->writes, stats->ioctls,
                              stats->bytesRead, stats->bytesWritten);
   }
}

// Success returns from inside the loop with the device, the open path and the generator kept for
// Close to release. On failure all that was acquired is given back, and the result is that of the
// last attempt: no such device, or a device without an answering path.
AIOMgrError SanMp_Open(AIOMgrManager *manager, AIOMgrHandle *handle, const char *path,
                      uint32_t flags, int32_t mode) {
   SanMpPrivate *p = Of(handle);
   memset(p, 0, sizeof *p);
   p->stats = static_cast<SanMpStats *>(manager->privateData);
   p->mode = static_cast<uint32_t>(mode);
   p->device = nullptr;
   p->path = -1;
   p->flags = flags | FILEIO_OPEN_UNBUFFERED;
   // SanMpSelectPath closes whatever descriptor counts as valid, so this has to be marked invalid
   // before the first selection.
   FileIO_Invalidate(&p->fd);
   p->random = SanMpSeedRandom();
   AIOMgrCount(p->stats->opens, 1u);
   p->pathGood = 1;

   AIOMgrError result;
   // With kOpenRetries at 0 the body runs once, since retry 0 already meets the limit. A value of
   // 1 would rebuild the device list and search a second time.
   for (uint32_t retry = 0;; retry++) {
      KltSdkClient::LogPrintf(7, "Attempting to open %s.", path);
      p->device = ScsiScan_FindDevice(path);
      if (p->device != nullptr) {
         if (SanMpSelectPath(p)) {
            return AIOMGR_ERROR_SUCCESS;
         }
         ScsiScan_FreeDevice(&p->device);
         KltSdkClient::LogPrintf(3, "No active paths to device %s found.", path);
         result = kNoActivePath;
      } else {
         KltSdkClient::LogPrintf(3, "No path to device %s found.", path);
         result = kNoPathToDevice;
      }
      if (retry >= kOpenRetries) {
         break;
      }
      KltSdkClient::LogPrintf(5, "Retry to obtain list of SCSI disk devices.");
      ScsiScan_ReleaseDeviceList();
      if (ScsiScan_BuildDeviceList() != 0) {
         KltSdkClient::LogPrintf(3, "Retry to build list of SCSI disk devices failed");
      }
   }
   Mem_Free(p->random);
   p->random = nullptr;
   return result;
}

// The device copy and the generator are released whatever the outcome, so a failing close leaks
// nothing. The error is taken before that cleanup, while the thread's last error still belongs to
// the close.
AIOMgrError SanMp_Close(AIOMgrHandle *handle) {
   SanMpPrivate *p = Of(handle);
   AIOMgrError result = AIOMGR_ERROR_SUCCESS;
   if (!PathOpen(p)) {
      result = SanMpNoPath();
   } else if (FileIO_Close(&p->fd) != FILEIO_SUCCESS) {
      result = AIOMgrFromLastError();
   }
   p->path = -1;
   ScsiScan_FreeDevice(&p->device);
   Mem_Free(p->random);
   p->random = nullptr;
   return result;
}

// The counters record what was asked for, including requests that fail later. A repeat after a
// path change starts again at the original offset with the whole request, and moved then describes
// the second attempt alone: 256 KiB moved before a failure are not added to it.
AIOMgrError SanMp_Queue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t iovCount,
                       uint32_t write, uint64_t offset, uint64_t bytes, uint32_t callbackArg,
                       AIOMgrCallback callback, void *callbackData) {
   SanMpPrivate *p = Of(handle);
   if (write) {
      AIOMgrCount(p->stats->writes, 1u);
      AIOMgrCount(p->stats->bytesWritten, bytes);
   } else {
      AIOMgrCount(p->stats->reads, 1u);
      AIOMgrCount(p->stats->bytesRead, bytes);
   }
   VERIFY(bytes < kMaxRequest);
   uint32_t moved = 0;
   AIOMgrError result;
   if (PathOpen(p)) {
      FileIOResult io = SanMpIO(p, iov, iovCount, write, offset, bytes, &moved);
      if (io != FILEIO_SUCCESS) {
         /* The selection's own calls must not change what the failure reports. */
         const uint32_t lastError = Platform_GetLastError();
         if (SanMpSelectPath(p)) {
            io = SanMpIO(p, iov, iovCount, write, offset, bytes, &moved);
         } else {
            // FILEIO_GENERIC is turned into the thread's last error below, so the error of the
            // transfer is put back after the selection has failed.
            Platform_SetLastError(lastError);
         }
      }
      result = SanMpFromFileIO(io);
   } else {
      result = SanMpNoPath();
   }
   return AIOMgrComplete(result, moved, callbackArg, callback, callbackData);
}

AIOMgrError SanMp_Ioctl(AIOMgrHandle *, uint32_t, void *, uint32_t, void *, uint32_t, uint32_t *,
                       uint32_t callbackArg, AIOMgrCallback callback, void *callbackData) {
   // The refusal still goes through AIOMgrComplete, so a callback is treated here as it is for a
   // finished transfer.
   KltSdkClient::LogPrintf(3, "ioctls on SAN devices (SanMp) are not supported.");
   return AIOMgrComplete(kNotSupported, 0, callbackArg, callback, callbackData);
}

// SanMp_Queue finishes its transfer before it returns, so there is nothing pending to wait for,
// whatever the timeout.
bool SanMp_Wait(AIOMgrHandle *, uint32_t, int64_t) {
   return false;
}

// Without an open path *size stays untouched. When both queries fail it receives -1 converted to
// unsigned, the largest 64-bit value, so a caller must check the returned error first.
AIOMgrError SanMp_GetSize(AIOMgrHandle *handle, uint64_t *size) {
   SanMpPrivate *p = Of(handle);
   if (!PathOpen(p)) {
      return SanMpNoPath();
   }
   int64_t bytes = FileIO_GetSize(&p->fd);
   if (bytes == -1 && SanMpSelectPath(p)) {
      bytes = FileIO_GetSize(&p->fd);
   }
   *size = static_cast<uint64_t>(bytes);
   return bytes == -1 ? AIOMgrFromLastError() : kSuccess;
}

AIOMgrError SanMp_Truncate(AIOMgrHandle *, uint64_t) {
   KltSdkClient::LogPrintf(3, "Truncating a SAN device (SanMp) is not supported.");
   return kTruncateRefused;
}

AIOMgrError SanMp_Sync(AIOMgrHandle *handle) {
   SanMpPrivate *p = Of(handle);
   if (!PathOpen(p)) {
      return SanMpNoPath();
   }
   FileIOResult result = FileIO_Sync(&p->fd);
   if (result != FILEIO_SUCCESS && SanMpSelectPath(p)) {
      result = FileIO_Sync(&p->fd);
   }
   return result == FILEIO_SUCCESS ? kSuccess : AIOMgrFromLastError();
}

bool SanMp_IsAsync(AIOMgrHandle *) {
   return true;
}

void SanMp_ForceSyncMode(AIOMgrHandle *, uint8_t) {}

void SanMp_UnusedNoOp(AIOMgrHandle *) {}

bool SanMp_SupportsFileSize(AIOMgrHandle *, uint64_t) {
   return false;
}

// Unlike SanMp_GetSize this makes a single attempt and does not change the path on failure.
AIOMgrError SanMp_GetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocatedSize) {
   SanMpPrivate *p = Of(handle);
   if (!PathOpen(p)) {
      return SanMpNoPath();
   }
   return SanMpFromFileIO(FileIO_GetSizes(&p->fd, size, allocatedSize));
}

// The flags come from the open descriptor, not from the copy in p->flags.
AIOMgrError SanMp_GetOpenFlags(AIOMgrHandle *handle, uint32_t *flags) {
   SanMpPrivate *p = Of(handle);
   if (!PathOpen(p)) {
      return SanMpNoPath();
   }
   *flags = FileIO_GetAccessFlags(&p->fd);
   return AIOMGR_ERROR_SUCCESS;
}

} // namespace

// Both ioctl slots share one function, so either form is refused in the same way.
const AIOMgrOps aioMgrSanMpOps = {
   .name = "SanMp",
   .GetPrivateSizes = SanMp_GetPrivateSizes,
   .Init = SanMp_Init,
   .Exit = SanMp_Exit,
   .Open = SanMp_Open,
   .Close = SanMp_Close,
   .Queue = SanMp_Queue,
   .Ioctl = SanMp_Ioctl,
   .Ioctl2 = SanMp_Ioctl,
   .Wait = SanMp_Wait,
   .GetSize = SanMp_GetSize,
   .Truncate = SanMp_Truncate,
   .Sync = SanMp_Sync,
   .IsAsync = SanMp_IsAsync,
   .ForceSyncMode = SanMp_ForceSyncMode,
   .UnusedNoOp = SanMp_UnusedNoOp,
   .SupportsFileSize = SanMp_SupportsFileSize,
   .GetAllocSize = SanMp_GetAllocSize,
   .GetOpenFlags = SanMp_GetOpenFlags,
};
