/*
 * FileIO: the portable file layer of the support libraries.
 *
 * A file is held in a caller-owned FileIODescriptor; every operation returns a FileIOResult
 * and leaves the Win32 error of a failing system call as the thread's last error
 * (platform/platformError.h), so a caller that needs the detail reads it there. Paths are
 * UTF-8 and use '/' as the separator.
 *
 * Share modes (deny read, deny write) are honoured between every opener that goes through
 * this layer, in this process or another: a conflicting open fails with a sharing violation
 * (Win32 error 32) and the opens that ask for a share mode retry it for 2000 ms. See
 * fileShareMode.h for how that is built on POSIX.
 *
 * Transfer requests must be smaller than 2 GiB each; larger ones stop the process.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/uio.h>

struct FileLockToken;

/* The caller-owned open-file value. */
struct FileIODescriptor {
   int64_t handle;         // the POSIX descriptor; FILEIO_INVALID_HANDLE when not open
   uint32_t flags;         // FileIOAccess bits as resolved by the open
   char *fileName;         // owned UTF-8 copy, NULL when none
   FileLockToken *lockToken;  // lock-file lock held for the descriptor, NULL when none
};

inline constexpr int64_t FILEIO_INVALID_HANDLE = -1;

/* Open flags. */
enum FileIOAccess : uint32_t {
   FILEIO_OPEN_ACCESS_READ = 0x1,
   FILEIO_OPEN_ACCESS_WRITE = 0x2,
   FILEIO_OPEN_SYNC = 0x4,               // write through
   FILEIO_OPEN_DELETE_ASAP = 0x8,        // delete on close
   FILEIO_OPEN_UNBUFFERED = 0x10,
   FILEIO_OPEN_LOCKED = 0x20,            // best lock the platform offers; resolved at open
   FILEIO_ASYNCHRONOUS = 0x40,
   FILEIO_OPEN_EXCLUSIVE_READ = 0x200,   // deny read
   FILEIO_OPEN_EXCLUSIVE_WRITE = 0x400,  // deny write
   FILEIO_OPEN_SEQUENTIAL_SCAN = 0x800,
   FILEIO_OPEN_LOCK_MANDATORY = 0x2000,  // resolved at open
   FILEIO_OPEN_APPEND = 0x20000,         // with write: append-only rights
   FILEIO_OPEN_SHARE_DELETE = 0x80000,
   FILEIO_OPEN_LOCK_ADVISORY = 0x100000,
   FILEIO_OPEN_LOCKED_MANDATORY = 0x200000,
};

/* What to do about existence. */
enum FileIOAction : uint32_t {
   FILEIO_ACTION_OPEN = 0,             // open existing
   FILEIO_ACTION_TRUNCATE = 1,         // truncate existing
   FILEIO_ACTION_OPEN_CREATE = 2,      // open, or create when missing
   FILEIO_ACTION_CREATE_NEW = 3,       // create new; fail when it exists
   FILEIO_ACTION_CREATE_TRUNCATE = 4,  // create, or truncate when it exists
};

enum FileIOResult : uint32_t {
   FILEIO_SUCCESS = 0,
   FILEIO_CANCELLED = 1,
   FILEIO_GENERIC = 2,
   FILEIO_EXISTS = 3,
   FILEIO_LOCK = 4,
   FILEIO_EOF = 5,
   FILEIO_NOTFOUND = 6,
   FILEIO_NOPERM = 7,
   FILEIO_NAMELONG = 8,
   FILEIO_FBIG = 9,
   FILEIO_NOSPC = 10,
   FILEIO_DQUOT = 11,
   FILEIO_RESULT_END = 12,  // end marker of the enumeration, never a result
};

/* Seek origins. */
enum FileIOSeekOrigin : uint32_t {
   FILEIO_SEEK_BEGIN = 0,
   FILEIO_SEEK_CURRENT = 1,
   FILEIO_SEEK_END = 2,
};

/* FileIO_Access modes. */
enum : uint32_t {
   FILEIO_ACCESS_READ = 0x1,
   FILEIO_ACCESS_WRITE = 0x2,
   FILEIO_ACCESS_EXEC = 0x4,
   FILEIO_ACCESS_EXISTS = 0x8,
};

/*
 * The Win32 access and attribute bits that FileIO_FromHandle reads, as the callers that wrap
 * a handle describe it.
 */
inline constexpr uint32_t FILEIO_WIN32_GENERIC_READ = 0x80000000u;
inline constexpr uint32_t FILEIO_WIN32_GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t FILEIO_WIN32_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr uint32_t FILEIO_WIN32_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr uint32_t FILEIO_WIN32_DELETE_ON_CLOSE_HIDDEN = 0x04000002u;

/* Largest count of one transfer request, exclusive. */
inline constexpr uint64_t FILEIO_MAX_REQUEST = 0x80000000u;

extern "C" {

/* Descriptor handling. */
void FileIO_Invalidate(FileIODescriptor *fd);
bool FileIO_IsValid(const FileIODescriptor *fd);
uint32_t FileIO_GetAccessFlags(const FileIODescriptor *fd);
void FileIO_SetName(FileIODescriptor *fd, const char *name);
/* Releases the name; the Win32 last error and errno survive. */
void FileIO_ClearName(FileIODescriptor *fd);

/* Open and close. */
FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName, uint32_t access,
                         FileIOAction action);
/* FileIO_Open that gives a file it creates the permission bits of mode (as FileIOCreateRetry). */
FileIOResult FileIO_OpenWithMode(FileIODescriptor *fd, const char *pathName, uint32_t access,
                                 FileIOAction action, int mode);
/* mode: POSIX permission bits for a file this call creates (0666 when 0, less the umask). */
FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *pathName, uint32_t access,
                               FileIOAction action, int mode, uint32_t maxWaitTimeMsec);
FileIOResult FileIO_Close(FileIODescriptor *fd);
FileIOResult FileIO_CloseAndRemove(FileIODescriptor *fd);

/* Locks: the lock-file lock of a descriptor whose name is set. */
FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t access);
FileIOResult FileIO_Unlock(FileIODescriptor *fd);

/* Texts of the results. */
const char *FileIO_MsgError(FileIOResult status);
const char *FileIO_ErrorMessageWithId(FileIOResult status);
FileIOResult FileIOErrorFromWin32(uint32_t error);

/* Data transfer. The entries are struct iovec: a 64-bit address and a 64-bit length. */
FileIOResult FileIO_Read(FileIODescriptor *fd, void *buf, size_t requested, size_t *actual);
FileIOResult FileIO_Write(FileIODescriptor *fd, const void *buf, size_t requested,
                          size_t *actual);
FileIOResult FileIO_Readv(FileIODescriptor *fd, const struct iovec *v, int numEntries,
                          size_t totalSize, size_t *actual);
FileIOResult FileIO_Preadv(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                           uint64_t fileOffset, uint64_t totalSize, size_t *actual);
FileIOResult FileIO_Pwritev(FileIODescriptor *fd, const struct iovec *entries, int numEntries,
                            uint64_t fileOffset, uint64_t totalSize, size_t *actual);
FileIOResult FileIO_Pread(FileIODescriptor *fd, void *buf, size_t len, uint64_t offset);
FileIOResult FileIO_Pwrite(FileIODescriptor *fd, const void *buf, size_t len, uint64_t offset);

/* Positions and sizes. */
int64_t FileIO_Seek(const FileIODescriptor *fd, int64_t distance, FileIOSeekOrigin origin);
bool FileIO_Truncate(FileIODescriptor *fd, uint64_t newLength);
FileIOResult FileIO_Sync(const FileIODescriptor *fd);
FileIOResult FileIO_GetSizes(const FileIODescriptor *fd, uint64_t *logicalBytes,
                             uint64_t *allocedBytes);
int64_t FileIO_GetSize(const FileIODescriptor *fd);
FileIOResult FileIO_GetSizesByName(const char *pathName, uint64_t *logicalBytes,
                                   uint64_t *allocedBytes);
int64_t FileIO_GetSizeByName(const char *pathName);
bool FileIO_SupportsFileSize(const FileIODescriptor *fd, uint64_t requestedSize);

/* Wraps an open POSIX descriptor described by Win32 access and attribute bits. */
FileIODescriptor FileIO_FromHandle(FileIODescriptor *fd, int64_t handle, uint32_t desiredAccess,
                                   uint32_t flagsAndAttributes);
FileIOResult FileIO_Access(const char *pathName, uint32_t accessMode);

/* Atomic replace through the "~" temporary beside the file. */
FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD);
bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD);
int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD);

}
