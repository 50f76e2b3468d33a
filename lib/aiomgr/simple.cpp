/*
 * The "Simple" I/O manager over FileIO.
 */
#include "aiomgr/simple.h"

#include "aiomgr/aioMgrManager.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "platform/platformDeviceControl.h"
#include "platform/platformError.h"
#include "win32auth/win32auth.h"

#include <atomic>
#include <climits>

namespace {

// Carries each request out synchronously through the file library and turns its outcome into a
// manager result. Open fills a descriptor in the handle's private area, either from the file
// library or from a handle the authorisation service opened, and the later operations work on that
// descriptor. Reads, writes and controls finish before they return, running any callback on the
// calling thread. All handles add to one set of counters in the manager's private area, which Exit
// logs.
const AIOMgrError kSuccess = AIOMGR_ERROR_SUCCESS;
const uint32_t kFileAttributeNormal = 0x80;

struct SimpleHandle {
   FileIODescriptor fd;
   // Points into the manager's private area; the reference each handle holds keeps that area
   // allocated.
   AIOMgrSimpleStats *stats;
   int32_t forcedSync;
   uint32_t flags;
};

static_assert(sizeof(AIOMgrSimpleStats) == 32, "the manager's private area");
static_assert(sizeof(SimpleHandle) == 48, "the handle's private area");

SimpleHandle *Of(AIOMgrHandle *handle) {
   return static_cast<SimpleHandle *>(handle->privateData);
}

// Call it straight after the file operation: for a generic failure AIOMgr_MakeError reads the
// thread's last error, which a call in between could change.
AIOMgrError FromFileIO(FileIOResult result) {
   /* Success, the common case of every request, needs no call. */
   return result == FILEIO_SUCCESS ? kSuccess : AIOMgr_MakeError(AIOMGR_ERROR_FILEIO, result);
}

void SimpleGetPrivateSizes(uint64_t *managerPrivateSize, uint64_t *handlePrivateSize) {
   *managerPrivateSize = sizeof(AIOMgrSimpleStats);
   *handlePrivateSize = sizeof(SimpleHandle);
}

bool SimpleInit(void) {
   return true;
}

// Plain reads of the counters are enough here, since Exit runs only after the last handle has
// given up its reference. A manager that was never asked to open anything logs nothing.
void SimpleExit(AIOMgrManager *manager) {
   const AIOMgrSimpleStats *stats = static_cast<AIOMgrSimpleStats *>(manager->privateData);
   if (stats->opens != 0) {
      Log("AIOMGR-S : stat o=%d r=%d w=%d i=%d br=%I64d bw=%I64d\n", stats->opens, stats->reads,
          stats->writes, stats->ioctls, stats->bytesRead, stats->bytesWritten);
   }
}

AIOMgrError SimpleOpen(AIOMgrManager *manager, AIOMgrHandle *handle, const char *path,
                       uint32_t flags, int32_t mode) {
   SimpleHandle *simple = Of(handle);
   // Set before the count below, which goes through this pointer. The count includes opens that
   // then fail.
   simple->stats = static_cast<AIOMgrSimpleStats *>(manager->privateData);
   simple->flags = flags;
   FileIO_Invalidate(&simple->fd);
   AIOMgrCount(simple->stats->opens, 1u);

   // This path takes read and write access to an existing file whatever the mode says; mode
   // matters only to FileIO_Open below.
   if ((flags & AIOMGR_SIMPLE_OPEN_AUTHD) != 0) {
      const uint32_t access = W32AUTH_GENERIC_READ | W32AUTH_GENERIC_WRITE;
      // Sharing starts at none, and each exclusive flag that is absent adds a right. With only
      // FILEIO_OPEN_EXCLUSIVE_WRITE set, others may still open for reading.
      uint32_t share = 0;
      if ((flags & FILEIO_OPEN_EXCLUSIVE_READ) == 0) {
         share |= W32AUTH_FILE_SHARE_READ;
      }
      if ((flags & FILEIO_OPEN_EXCLUSIVE_WRITE) == 0) {
         share |= W32AUTH_FILE_SHARE_WRITE;
      }
      const int fd = W32Auth_OpenSecurable(AIOMGR_SIMPLE_AUTHD_KIND, path, access, share,
                                           W32AUTH_OPEN_EXISTING, kFileAttributeNormal);
      if (fd == W32AUTH_INVALID_HANDLE) {
         return AIOMGR_ERROR_AUTHD;
      }
      // From here the descriptor wraps the service's handle, so SimpleClose and the other
      // operations need not know which way it was opened.
      FileIO_FromHandle(&simple->fd, fd, access, kFileAttributeNormal);
      return AIOMGR_ERROR_SUCCESS;
   }
   return FromFileIO(FileIO_Open(&simple->fd, path, flags, static_cast<FileIOAction>(mode)));
}

AIOMgrError SimpleClose(AIOMgrHandle *handle) {
   // A failed close is described by the last error alone; AIOMgr_Close frees the handle either
   // way.
   if (FileIO_Close(&Of(handle)->fd) == FILEIO_SUCCESS) {
      return AIOMGR_ERROR_SUCCESS;
   }
   return AIOMgrFromLastError();
}

AIOMgrError SimpleQueue(AIOMgrHandle *handle, const struct iovec *iov, uint32_t iovCount,
                        uint32_t write, uint64_t offset, uint64_t bytes, uint32_t callbackArg,
                        AIOMgrCallback callback, void *callbackData) {
   SimpleHandle *simple = Of(handle);
   // The byte counters take the size asked for, before the request is checked or carried out, so
   // short and failed transfers count in full.
   if (write) {
      AIOMgrCount(simple->stats->writes, 1u);
      AIOMgrCount(simple->stats->bytesWritten, bytes);
   } else {
      AIOMgrCount(simple->stats->reads, 1u);
      AIOMgrCount(simple->stats->bytesRead, bytes);
   }
   size_t done = 0;
   AIOMgrError result;
   /* The file library stops the process on a request it cannot carry in one transfer. */
   if (bytes >= FILEIO_MAX_REQUEST || iovCount > static_cast<uint32_t>(INT_MAX)) {
      // A size equal to the limit is refused too, and a vector count above INT_MAX would not fit
      // the int the file library takes. The result is (87 << 16) | 2, or 0x570002, with 0 bytes
      // done.
      result = AIOMgr_MakeError(AIOMGR_ERROR_SYSTEM, ERROR_INVALID_PARAMETER);
   } else if (write) {
      result = FromFileIO(FileIO_Pwritev(&simple->fd, iov, static_cast<int>(iovCount), offset,
                                         bytes, &done));
   } else {
      result = FromFileIO(FileIO_Preadv(&simple->fd, iov, static_cast<int>(iovCount), offset,
                                        bytes, &done));
   }
   return AIOMgrComplete(result, done, callbackArg, callback, callbackData);
}

AIOMgrError SimpleIoctl(AIOMgrHandle *handle, uint32_t code, void *input, uint32_t inputSize,
                        void *output, uint32_t outputSize, uint32_t *bytesReturned,
                        uint32_t callbackArg, AIOMgrCallback callback, void *callbackData) {
   SimpleHandle *simple = Of(handle);
   AIOMgrCount(simple->stats->ioctls, 1u);
   // A local receives the count so that the caller may pass a null bytesReturned.
   uint32_t returned = 0;
   AIOMgrError result = AIOMGR_ERROR_SUCCESS;
   if (!Platform_DeviceControl(simple->fd.handle, code, input, inputSize, output, outputSize,
                               &returned)) {
      // Read at once, before another call can change the thread's last error.
      result = AIOMgrFromLastError();
   }
   // Stored on failure as well, and before the completion, so a callback can already read it. The
   // callback's own byte count is 0 for a control request.
   if (bytesReturned != nullptr) {
      *bytesReturned = returned;
   }
   return AIOMgrComplete(result, 0, callbackArg, callback, callbackData);
}

[[noreturn]] AIOMgrError SimpleIoctl2(AIOMgrHandle *, uint32_t, void *, uint32_t, void *,
                                      uint32_t, uint32_t *, uint32_t, AIOMgrCallback, void *) {
   NOT_IMPLEMENTED();
}

// Requests are complete when SimpleQueue or SimpleIoctl returns, so there is nothing to wait for.
bool SimpleWait(AIOMgrHandle *, uint32_t, int64_t) {
   return false;
}

AIOMgrError SimpleGetSize(AIOMgrHandle *handle, uint64_t *size) {
   // A negative size means failure, yet *size is written all the same: -1 would read as 2^64 - 1.
   // Callers must check the result before using it.
   const int64_t got = FileIO_GetSize(&Of(handle)->fd);
   *size = static_cast<uint64_t>(got);
   return got < 0 ? AIOMgrFromLastError() : kSuccess;
}

AIOMgrError SimpleTruncate(AIOMgrHandle *handle, uint64_t size) {
   return FileIO_Truncate(&Of(handle)->fd, size) ? kSuccess : AIOMgrFromLastError();
}

AIOMgrError SimpleSync(AIOMgrHandle *handle) {
   return FileIO_Sync(&Of(handle)->fd) == FILEIO_SUCCESS ? kSuccess : AIOMgrFromLastError();
}

// Holds only while SimpleQueue and SimpleIoctl run the callback before returning; deferring it
// would break callers that keep callback data in their own frame.
bool SimpleIsAsync(AIOMgrHandle *) {
   return false;
}

void SimpleForceSyncMode(AIOMgrHandle *handle, uint8_t on) {
   // A count, not a flag: on, on, off leaves 1.
   Of(handle)->forcedSync += on ? 1 : -1;
}

void SimpleUnusedNoOp(AIOMgrHandle *) {}

bool SimpleSupportsFileSize(AIOMgrHandle *handle, uint64_t size) {
   return FileIO_SupportsFileSize(&Of(handle)->fd, size);
}

AIOMgrError SimpleGetAllocSize(AIOMgrHandle *handle, uint64_t *size, uint64_t *allocatedSize) {
   return FromFileIO(FileIO_GetSizes(&Of(handle)->fd, size, allocatedSize));
}

AIOMgrError SimpleGetOpenFlags(AIOMgrHandle *handle, uint32_t *flags) {
   *flags = FileIO_GetAccessFlags(&Of(handle)->fd);
   return AIOMGR_ERROR_SUCCESS;
}

[[noreturn]] void SimpleUnusedStop(AIOMgrHandle *) {
   NOT_IMPLEMENTED();
}

} // namespace

// The designators must keep the order of the members in AIOMgrOps. SetAllocSize stays empty, so
// AIOMgr_SetAllocSize answers 14 itself, through the callback when there is one.
const AIOMgrOps aioMgrSimpleOps = {
   .name = "Simple",
   .GetPrivateSizes = SimpleGetPrivateSizes,
   .Init = SimpleInit,
   .Exit = SimpleExit,
   .Open = SimpleOpen,
   .Close = SimpleClose,
   .Queue = SimpleQueue,
   .Ioctl = SimpleIoctl,
   .Ioctl2 = SimpleIoctl2,
   .Wait = SimpleWait,
   .GetSize = SimpleGetSize,
   .Truncate = SimpleTruncate,
   .Sync = SimpleSync,
   .IsAsync = SimpleIsAsync,
   .ForceSyncMode = SimpleForceSyncMode,
   .UnusedNoOp = SimpleUnusedNoOp,
   .SupportsFileSize = SimpleSupportsFileSize,
   .GetAllocSize = SimpleGetAllocSize,
   .SetAllocSize = nullptr,
   .GetOpenFlags = SimpleGetOpenFlags,
   .UnusedStop = SimpleUnusedStop,
};
