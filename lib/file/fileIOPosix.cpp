/*
 * FileIO on POSIX: the open itself, data transfer, positions and sizes.
 *
 * The open. The callers describe an open as the Windows call did: access, share mode, a
 * disposition. Three things do not translate one to one:
 * - Share modes are checked after the descriptor exists (fileShareMode.h), and a truncation
 *   must not happen before that check: a file held with deny-write by another opener is never
 *   emptied by a refused open. So O_TRUNC is never passed; the truncating actions open, check,
 *   then truncate.
 * - Share-mode markers are read locks, which need a readable descriptor: write-only requests
 *   are opened read-write when the file permits it.
 * - An open without data access (attribute queries) is an O_PATH descriptor: it can be
 *   queried and closed and takes part in no share mode, as such an open does on Windows.
 * No-buffering becomes O_DIRECT; file systems that cannot bypass the page cache (tmpfs) refuse
 * O_DIRECT, and there the open goes on buffered, which the callers cannot tell apart.
 *
 * Transfers. Read, write and their positioned forms move every byte they are asked for: the
 * system may return fewer bytes than asked (pipes, signals, a vectored call that crossed a
 * page the kernel would not map at once), and each short transfer is continued in place until
 * the request is done, the end of the file is reached (FILEIO_EOF) or a call fails. EINTR is
 * retried. The count reported is always what really moved.
 */
#include "file/fileIO.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileIOInt.h"
#include "file/fileShareMode.h"
#include "file/fileWin32Error.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr mode_t kDefaultCreateMode = 0666;
/* Below this size every file system can hold the file. */
constexpr uint64_t kAlwaysSupportedSize = 0x8000000;

int OpenFlags(uint32_t access, FileIOAction action, bool upgradeWriteOnly) {
   bool read = (access & FILEIO_OPEN_ACCESS_READ) != 0;
   bool write = (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
   int flags;
   if (read && write) {
      flags = O_RDWR;
   } else if (write) {
      flags = upgradeWriteOnly ? O_RDWR : O_WRONLY;
   } else if (read) {
      flags = O_RDONLY;
   } else {
      /* No data access; a create still needs a real descriptor. */
      bool creates = action == FILEIO_ACTION_OPEN_CREATE || action == FILEIO_ACTION_CREATE_NEW ||
                     action == FILEIO_ACTION_CREATE_TRUNCATE;
      flags = creates ? O_RDONLY : O_PATH;
   }
   if (write && (access & FILEIO_OPEN_APPEND) != 0) {
      flags |= O_APPEND;
   }
   if ((access & FILEIO_OPEN_SYNC) != 0) {
      flags |= O_DSYNC;
   }
   if ((access & FILEIO_OPEN_UNBUFFERED) != 0) {
      flags |= O_DIRECT;
   }
   switch (action) {
   case FILEIO_ACTION_OPEN:
   case FILEIO_ACTION_TRUNCATE:
      break;
   case FILEIO_ACTION_OPEN_CREATE:
   case FILEIO_ACTION_CREATE_TRUNCATE:
      flags |= O_CREAT;
      break;
   case FILEIO_ACTION_CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
   }
   return flags;
}

int OpenRetryingSignals(const char *pathName, int flags, mode_t mode) {
   int fd;
   do {
      fd = Platform_Open(pathName, flags, mode);
   } while (fd == -1 && errno == EINTR);
   return fd;
}

/* Opens with the flags; without O_DIRECT where the file system refuses it. */
int OpenDescriptor(const char *pathName, int flags, mode_t mode) {
   int fd = OpenRetryingSignals(pathName, flags, mode);
   if (fd == -1 && errno == EINVAL && (flags & O_DIRECT) != 0) {
      fd = OpenRetryingSignals(pathName, flags & ~O_DIRECT, mode);
   }
   return fd;
}

void CloseKeepingError(int fd) {
   PlatformErrorStateSaver keep;
   Platform_Close(fd);
}

/* The Win32 error of the last failed call, never 0. */
uint32_t LastCallError() {
   uint32_t error = Platform_GetLastError();
   return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

FileIOResult FailWith(uint32_t error) {
   Platform_SetLastError(error);
   return FileIOErrorFromWin32(error);
}

/*
 * One positioned vectored transfer to its end. Each system call gets the entries still to go
 * (at most IOV_MAX of them); after a short call the rest of the entry it stopped in is sent on
 * its own, so every byte lands at its own offset and in its own buffer.
 */
template <bool kWrite>
FileIOResult PositionedTransfer(int fd, const struct iovec *entries, int numEntries,
                                uint64_t fileOffset, size_t *actual) {
   size_t moved = 0;
   int index = 0;
   size_t within = 0;  // bytes of entries[index] already moved
   FileIOResult result = FILEIO_SUCCESS;

   while (index < numEntries) {
      if (within == 0 && entries[index].iov_len == 0) {
         index++;
         continue;
      }
      struct iovec rest;
      const struct iovec *vector;
      int count;
      if (within == 0) {
         vector = entries + index;
         count = std::min(numEntries - index, IOV_MAX);
      } else {
         rest.iov_base = static_cast<char *>(entries[index].iov_base) + within;
         rest.iov_len = entries[index].iov_len - within;
         vector = &rest;
         count = 1;
      }

      off_t offset = static_cast<off_t>(fileOffset + moved);
      ssize_t n = kWrite ? Platform_Pwritev(fd, vector, count, offset)
                         : Platform_Preadv(fd, vector, count, offset);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         result = FailWith(LastCallError());
         break;
      }
      if (n == 0) {
         /* The entry has bytes left: a read is at the end of the file; a write moved nothing. */
         result = kWrite ? FailWith(ERROR_GEN_FAILURE) : FailWith(FileWin32::ERROR_HANDLE_EOF);
         break;
      }

      size_t left = static_cast<size_t>(n);
      moved += left;
      while (left > 0) {
         size_t inEntry = entries[index].iov_len - within;
         if (left < inEntry) {
            within += left;
            break;
         }
         left -= inEntry;
         index++;
         within = 0;
      }
   }

   if (actual != nullptr) {
      *actual = moved;
   }
   return result;
}

/* One whole buffer at the current position, as FileIO_Read and FileIO_Write move it. */
template <bool kWrite>
FileIOResult SequentialTransfer(int fd, void *buf, size_t requested, size_t *actual) {
   size_t moved = 0;
   FileIOResult result = FILEIO_SUCCESS;
   while (moved < requested) {
      char *at = static_cast<char *>(buf) + moved;
      ssize_t n = kWrite ? Platform_Write(fd, at, requested - moved)
                         : Platform_Read(fd, at, requested - moved);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         result = FailWith(LastCallError());
         break;
      }
      if (n == 0) {
         result = kWrite ? FailWith(ERROR_GEN_FAILURE) : FailWith(FileWin32::ERROR_HANDLE_EOF);
         break;
      }
      moved += static_cast<size_t>(n);
   }
   if (actual != nullptr) {
      *actual = moved;
   }
   return result;
}

int Handle(const FileIODescriptor *fd) {
   return static_cast<int>(fd->handle);
}

} // namespace

uint32_t FileIOOpenAttempt(const char *pathName, uint32_t access, FileIOAction action, int mode,
                           int *fdOut) {
   bool read = (access & FILEIO_OPEN_ACCESS_READ) != 0;
   bool write = (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
   mode_t createMode = mode != 0 ? static_cast<mode_t>(mode) : kDefaultCreateMode;

   bool readable = read;
   int fd = -1;
   if (write && !read) {
      fd = OpenDescriptor(pathName, OpenFlags(access, action, true), createMode);
      readable = fd != -1;
      if (fd == -1 && errno != EACCES) {
         return LastCallError();
      }
   }
   if (fd == -1) {
      fd = OpenDescriptor(pathName, OpenFlags(access, action, false), createMode);
      if (fd == -1) {
         return LastCallError();
      }
   }

   if (read || write) {
      FileShareRequest request;
      request.read = read;
      request.write = write;
      request.denyRead = (access & FILEIO_OPEN_EXCLUSIVE_READ) != 0;
      request.denyWrite = (access & FILEIO_OPEN_EXCLUSIVE_WRITE) != 0;
      uint32_t error = FileShareMode_Acquire(fd, request, readable);
      if (error != ERROR_SUCCESS) {
         CloseKeepingError(fd);
         Platform_SetLastError(error);
         return error;
      }
   }

   if (action == FILEIO_ACTION_TRUNCATE || action == FILEIO_ACTION_CREATE_TRUNCATE) {
      int rc;
      do {
         rc = Platform_Ftruncate(fd, 0);
      } while (rc == -1 && errno == EINTR);
      if (rc == -1) {
         uint32_t error = LastCallError();
         CloseKeepingError(fd);
         Platform_SetLastError(error);
         return error;
      }
   }

   *fdOut = fd;
   return ERROR_SUCCESS;
}

extern "C" {

FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested, size_t *actual) {
   VERIFY(requested < FILEIO_MAX_REQUEST);
   return SequentialTransfer<false>(Handle(fd), buf, requested, actual);
}

FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t requested,
                          size_t *actual) {
   VERIFY(requested < FILEIO_MAX_REQUEST);
   return SequentialTransfer<true>(Handle(fd), const_cast<void *>(buf), requested, actual);
}

FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                          size_t totalSize, size_t *actual) {
   VERIFY(totalSize < FILEIO_MAX_REQUEST);
   size_t bytesRead = 0;
   FileIOResult result = FILEIO_SUCCESS;
   for (int i = 0; i < numEntries; i++) {
      VERIFY(v[i].iov_len < FILEIO_MAX_REQUEST);
      if (v[i].iov_len == 0) {
         continue;
      }
      size_t n = 0;
      result = SequentialTransfer<false>(Handle(fd), v[i].iov_base, v[i].iov_len, &n);
      bytesRead += n;
      if (result != FILEIO_SUCCESS) {
         break;
      }
   }
   if (actual != nullptr) {
      *actual = bytesRead;
   }
   return result;
}

FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                           uint64_t fileOffset, uint64_t totalSize, size_t *actual) {
   VERIFY(totalSize < FILEIO_MAX_REQUEST);
   return PositionedTransfer<false>(Handle(fd), entries, numEntries, fileOffset, actual);
}

FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                            uint64_t fileOffset, uint64_t totalSize, size_t *actual) {
   VERIFY(totalSize < FILEIO_MAX_REQUEST);
   return PositionedTransfer<true>(Handle(fd), entries, numEntries, fileOffset, actual);
}

FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buf, size_t len, uint64_t offset) {
   struct iovec entry = {buf, len};
   return FileIO_Preadv(fd, &entry, 1, offset, len, nullptr);
}

FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buf, size_t len, uint64_t offset) {
   struct iovec entry = {const_cast<void *>(buf), len};
   return FileIO_Pwritev(fd, &entry, 1, offset, len, nullptr);
}

int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t distance, FileIOSeekOrigin origin) {
   int whence = origin == FILEIO_SEEK_BEGIN     ? SEEK_SET
                : origin == FILEIO_SEEK_CURRENT ? SEEK_CUR
                                                : SEEK_END;
   off_t position = Platform_Lseek(Handle(fd), static_cast<off_t>(distance), whence);
   return position == static_cast<off_t>(-1) ? -1 : static_cast<int64_t>(position);
}

bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newLength) {
   /* The position stays where it was, as when the end is moved under it elsewhere. */
   if (FileIO_Seek(fd, 0, FILEIO_SEEK_CURRENT) == -1) {
      return false;
   }
   int rc;
   do {
      rc = Platform_Ftruncate(Handle(fd), static_cast<off_t>(newLength));
   } while (rc == -1 && errno == EINTR);
   return rc == 0;
}

FileIOResult FileIO_Sync(const FileIODescriptor *fd) {
   if (Platform_Fsync(Handle(fd)) != 0) {
      return FileIOErrorFromWin32(LastCallError());
   }
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_GetSizes(const FileIODescriptor *fd, uint64_t *logicalBytes,
                             uint64_t *allocedBytes) {
   if (logicalBytes == nullptr && allocedBytes == nullptr) {
      return FILEIO_SUCCESS;
   }
   struct stat st;
   if (Platform_Fstat(Handle(fd), &st) != 0) {
      return FILEIO_GENERIC;
   }
   if (logicalBytes != nullptr) {
      *logicalBytes = static_cast<uint64_t>(st.st_size);
   }
   if (allocedBytes != nullptr) {
      *allocedBytes = static_cast<uint64_t>(st.st_blocks) * 512u;
   }
   return FILEIO_SUCCESS;
}

int64_t FileIO_GetSize(const FileIODescriptor *fd) {
   uint64_t size;
   return FileIO_GetSizes(fd, &size, nullptr) == FILEIO_SUCCESS ? static_cast<int64_t>(size)
                                                                 : -1;
}

FileIOResult FileIO_GetSizesByName(const char *pathName, uint64_t *logicalBytes,
                                   uint64_t *allocedBytes) {
   FileIODescriptor fd;
   FileIOResult result = FileIOCreateRetry(&fd, pathName, 0, FILEIO_ACTION_OPEN, 0, 0);
   if (result != FILEIO_SUCCESS) {
      return result;
   }
   result = FileIO_GetSizes(&fd, logicalBytes, allocedBytes);
   if (Platform_Close(Handle(&fd)) != 0) {
      /* The close's error is left to read; the sizes are still good. */
      PlatformErrorStateSaver keep;
      FileIO_ClearName(&fd);
   } else {
      FileIO_ClearName(&fd);
   }
   FileIO_Invalidate(&fd);
   return result;
}

int64_t FileIO_GetSizeByName(const char *pathName) {
   uint64_t size;
   return FileIO_GetSizesByName(pathName, &size, nullptr) == FILEIO_SUCCESS
             ? static_cast<int64_t>(size)
             : -1;
}

bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t requestedSize) {
   if (requestedSize < kAlwaysSupportedSize || fd->fileName == nullptr) {
      return true;
   }
   return File_SupportsFileSize(fd->fileName, requestedSize);
}

FileIODescriptor FileIO_FromHandle(FileIODescriptor *fd, int64_t handle, uint32_t desiredAccess,
                                   uint32_t flagsAndAttributes) {
   FileIO_Invalidate(fd);
   fd->handle = handle;
   uint32_t flags = 0;
   if ((desiredAccess & FILEIO_WIN32_GENERIC_READ) != 0) {
      flags |= FILEIO_OPEN_ACCESS_READ;
   }
   if ((desiredAccess & FILEIO_WIN32_GENERIC_WRITE) != 0) {
      flags |= FILEIO_OPEN_ACCESS_WRITE;
   }
   if ((flagsAndAttributes & FILEIO_WIN32_FLAG_WRITE_THROUGH) != 0) {
      flags |= FILEIO_OPEN_SYNC;
   }
   if ((flagsAndAttributes & FILEIO_WIN32_DELETE_ON_CLOSE_HIDDEN) ==
       FILEIO_WIN32_DELETE_ON_CLOSE_HIDDEN) {
      flags |= FILEIO_OPEN_DELETE_ASAP;
   }
   if ((flagsAndAttributes & FILEIO_WIN32_FLAG_NO_BUFFERING) != 0) {
      flags |= FILEIO_OPEN_UNBUFFERED;
   }
   fd->flags = flags;
   return *fd;
}

FileIOResult FileIO_Access(const char *pathName, uint32_t accessMode) {
   if (pathName == nullptr) {
      Platform_SetLastError(ERROR_INVALID_ADDRESS);
      return FILEIO_GENERIC;
   }
   struct stat st;
   if (Platform_Stat(pathName, &st) != 0) {
      return FILEIO_GENERIC;
   }
   /* Read-only in the sense of the read-only attribute: no write permission for anyone. */
   bool readOnly = (st.st_mode & 0222) == 0;
   if (S_ISDIR(st.st_mode) || !readOnly || (accessMode & FILEIO_ACCESS_WRITE) == 0) {
      return FILEIO_SUCCESS;
   }
   Platform_SetLastError(ERROR_ACCESS_DENIED);
   return FILEIO_GENERIC;
}

}
