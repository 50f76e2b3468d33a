/*
 * FileIO, the portable half: the descriptor, the results and their texts, the lock bits, and
 * the open with its retry budget.
 *
 * An open takes things in a fixed order, and a failure undoes them in reverse: the name is
 * stored, the lock-file lock is taken (before the data file is touched, so a lock holder never
 * sees the file opened under it), then the file is opened, retrying sharing violations and
 * access denials for the budget. The lock token lives exactly as long as the open handle.
 */
#include "file/fileIO.h"

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileIOInt.h"
#include "file/fileInt.h"
#include "file/fileLock.h"
#include "file/fileWin32Error.h"
#include "misc/text/err.h"
#include "misc/text/msgfmtId.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* Budget of the opens that wait for another opener's share mode or lock to go away. */
constexpr uint32_t kLockedOpenBudgetMsec = 2000;
/* How long an open with the lock flag waits for the lock file. */
constexpr uint32_t kLockWaitMsec = 3500;
constexpr uint32_t kRetryMinSleepMsec = 10;
constexpr uint32_t kRetryMaxSleepMsec = 100;

const char *const kResultMessages[] = {
   MSG_MAGIC "msg.fileio.success)Success",
   MSG_MAGIC "msg.fileio.cancel)The operation was cancelled by the user",
   MSG_MAGIC "msg.fileio.generic)Error",
   MSG_MAGIC "msg.fileio.exists)The file already exists",
   MSG_MAGIC "msg.fileio.lock)Failed to lock the file",
   MSG_MAGIC "msg.fileio.eof)Tried to read beyond the end of the file",
   MSG_MAGIC "msg.fileio.notfound)Could not find the file",
   MSG_MAGIC "msg.fileio.noPerm)Insufficient permission to access the file",
   MSG_MAGIC "msg.fileio.namelong)The file name is too long",
   MSG_MAGIC "msg.fileio.fBig)The file is too large",
   MSG_MAGIC "msg.fileio.noSpc)There is no space left on the device",
   MSG_MAGIC "msg.fileio.dQuot)There is no space left on the device",
};
static_assert(sizeof kResultMessages / sizeof kResultMessages[0] == FILEIO_RESULT_END,
              "one message per result");

const char *const kUnknownMessage = MSG_MAGIC "msg.fileio.unknown)Unknown error";

const char *MessageOf(FileIOResult status) {
   if (status < FILEIO_RESULT_END) {
      return kResultMessages[status];
   }
   if (status == FILEIO_RESULT_END) {
      NOT_IMPLEMENTED();
   }
   Log("%s: bad code %d\n", "FileIO_MsgError", static_cast<int>(status));
   return kUnknownMessage;
}

/* The result of a failed open, from its Win32 error. */
FileIOResult OpenResult(uint32_t error) {
   switch (error) {
   case ERROR_FILE_NOT_FOUND:
   case ERROR_PATH_NOT_FOUND:
      return FILEIO_NOTFOUND;
   case ERROR_ACCESS_DENIED:
   case FileWin32::ERROR_INVALID_ACCESS:
   case ERROR_WRITE_PROTECT:
      return FILEIO_NOPERM;
   case ERROR_SHARING_VIOLATION:
      Log("%s: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with FILEIO_CANCELLED.\n",
          "FileIOCreateRetry");
      return FILEIO_CANCELLED;
   case ERROR_FILE_EXISTS:
   case ERROR_ALREADY_EXISTS:
      return FILEIO_EXISTS;
   /* POSIX has no fixed path limit: the file system says when a name is too long. */
   case ERROR_FILENAME_EXCED_RANGE:
      return FILEIO_NAMELONG;
   case ERROR_DISK_FULL:
   case FileWin32::ERROR_HANDLE_DISK_FULL:
      return FILEIO_NOSPC;
   case ERROR_NOT_ENOUGH_QUOTA:
      return FILEIO_DQUOT;
   default:
      Warning("%s: Unrecognized error code: %u\n", "FileIOCreateRetry", error);
      return FILEIO_GENERIC;
   }
}

/* The errno that FileLock_Lock reported, as a result. */
FileIOResult LockResult(int err) {
   switch (err) {
   case EROFS:
   case EAGAIN:  // the wait ran out: another holder has the lock
      return FILEIO_LOCK;
   case ENOENT:
      return FILEIO_NOTFOUND;
   case EACCES:
      return FILEIO_NOPERM;
   case ENAMETOOLONG:
      return FILEIO_NAMELONG;
   default:
      return FILEIO_GENERIC;
   }
}

} // namespace

uint32_t FileIOResolveLockBits(uint32_t access) {
   if ((access & FILEIO_OPEN_LOCK_MANDATORY) != 0) {
      access &= ~FILEIO_OPEN_LOCK_MANDATORY;
      access |= FILEIO_OPEN_LOCKED_MANDATORY;
   }
   if ((access & FILEIO_OPEN_LOCKED) != 0) {
      access &= ~FILEIO_OPEN_LOCKED;
      access |= File_SupportsMandatoryLock(nullptr) ? FILEIO_OPEN_LOCKED_MANDATORY
                                                    : FILEIO_OPEN_LOCK_ADVISORY;
   }
   return access;
}

extern "C" {

void FileIO_Invalidate(FileIODescriptor *fd) {
   memset(fd, 0, sizeof *fd);
   fd->handle = FILEIO_INVALID_HANDLE;
}

bool FileIO_IsValid(const FileIODescriptor *fd) {
   return fd->handle != FILEIO_INVALID_HANDLE;
}

uint32_t FileIO_GetAccessFlags(const FileIODescriptor *fd) {
   return fd->flags;
}

void FileIO_SetName(FileIODescriptor *fd, const char *name) {
   fd->fileName = Mem_StrdupOrPanic(name);
}

void FileIO_ClearName(FileIODescriptor *fd) {
   PlatformErrorStateSaver keep;
   Mem_Free(fd->fileName);
   fd->fileName = nullptr;
}

const char *FileIO_MsgError(FileIOResult status) {
   return MsgId_DefaultText(MessageOf(status));
}

const char *FileIO_ErrorMessageWithId(FileIOResult status) {
   return MessageOf(status);
}

FileIOResult FileIOErrorFromWin32(uint32_t error) {
   switch (error) {
   case ERROR_SUCCESS:
      return FILEIO_SUCCESS;
   case ERROR_FILE_NOT_FOUND:
      return FILEIO_NOTFOUND;
   case ERROR_ACCESS_DENIED:
      return FILEIO_NOPERM;
   case ERROR_NOT_ENOUGH_MEMORY:
   case FileWin32::ERROR_INVALID_USER_BUFFER:
   case ERROR_DISK_FULL:
   case FileWin32::ERROR_HANDLE_DISK_FULL:
      return FILEIO_NOSPC;
   case ERROR_LOCK_VIOLATION:
   case FileWin32::ERROR_LOCK_FAILED:
      return FILEIO_LOCK;
   case FileWin32::ERROR_HANDLE_EOF:
      return FILEIO_EOF;
   case ERROR_FILE_EXISTS:
      return FILEIO_EXISTS;
   case ERROR_FILENAME_EXCED_RANGE:
      return FILEIO_NAMELONG;
   case ERROR_FILE_TOO_LARGE:
      return FILEIO_FBIG;
   case ERROR_OPERATION_ABORTED:
      return FILEIO_CANCELLED;
   case ERROR_NOT_ENOUGH_QUOTA:
      return FILEIO_DQUOT;
   default:
      return FILEIO_GENERIC;
   }
}

FileIOResult FileIO_Lock(FileIODescriptor *fd, uint32_t access) {
   access = FileIOResolveLockBits(access);
   if ((access & FILEIO_OPEN_LOCKED_MANDATORY) != 0) {
      return FILEIO_LOCK;  // no mandatory locks on this platform
   }
   if ((access & FILEIO_OPEN_LOCK_ADVISORY) == 0) {
      return FILEIO_SUCCESS;
   }
   int err = 0;
   fd->lockToken = FileLock_Lock(fd->fileName, (access & FILEIO_OPEN_ACCESS_WRITE) == 0,
                                 kLockWaitMsec, &err, nullptr);
   if (fd->lockToken == nullptr) {
      Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName,
              Err_ErrorString(Platform_Win32FromErrno(err)));
      return LockResult(err);
   }
   return FILEIO_SUCCESS;
}

FileIOResult FileIO_Unlock(FileIODescriptor *fd) {
   FileIOResult result = FILEIO_SUCCESS;
   if (fd->lockToken != nullptr) {
      int err = 0;
      if (!FileLock_Unlock(fd->lockToken, &err, nullptr)) {
         Warning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock",
                 fd->fileName != nullptr ? fd->fileName : "",
                 Err_ErrorString(Platform_Win32FromErrno(err)));
         result = FILEIO_GENERIC;
      }
      fd->lockToken = nullptr;
   }
   return result;
}

FileIOResult FileIO_Open(FileIODescriptor *fd, const char *pathName, uint32_t access,
                         FileIOAction action) {
   return FileIO_OpenWithMode(fd, pathName, access, action, 0);
}

FileIOResult FileIO_OpenWithMode(FileIODescriptor *fd, const char *pathName, uint32_t access,
                                 FileIOAction action, int mode) {
   uint32_t budget = (access & (FILEIO_OPEN_LOCKED | FILEIO_OPEN_EXCLUSIVE_READ |
                                FILEIO_OPEN_EXCLUSIVE_WRITE)) != 0
                        ? kLockedOpenBudgetMsec
                        : 0;
   return FileIOCreateRetry(fd, pathName, access, action, mode, budget);
}

FileIOResult FileIOCreateRetry(FileIODescriptor *fd, const char *pathName, uint32_t access,
                               FileIOAction action, int mode, uint32_t maxWaitTimeMsec) {
   FileIO_Invalidate(fd);
   if (pathName == nullptr) {
      Platform_SetLastError(ERROR_INVALID_ADDRESS);
      return FILEIO_GENERIC;
   }

   FileIO_SetName(fd, pathName);
   access = FileIOResolveLockBits(access);
   FileIOResult lockResult = FileIO_Lock(fd, access);
   if (lockResult != FILEIO_SUCCESS) {
      FileIO_ClearName(fd);
      FileIO_Invalidate(fd);
      return lockResult;
   }
   fd->flags = access;

   uint32_t elapsed = 0;
   uint32_t error;
   int handle = -1;
   for (;;) {
      error = FileIOOpenAttempt(pathName, access, action, mode, &handle);
      if (error == ERROR_SUCCESS || elapsed >= maxWaitTimeMsec || !FileIsRetryError(error)) {
         break;
      }
      elapsed += FileSleepRandom(kRetryMinSleepMsec, kRetryMaxSleepMsec);
   }

   if (error == ERROR_SUCCESS) {
      fd->handle = handle;
      return FILEIO_SUCCESS;
   }

   {
      PlatformErrorStateSaver keep;
      FileIO_Unlock(fd);
   }
   FileIO_ClearName(fd);
   fd->flags = 0;
   Platform_SetLastError(error);
   FileIOResult result = OpenResult(error);
   Platform_SetLastError(error);
   return result;
}

FileIOResult FileIO_Close(FileIODescriptor *fd) {
   FileIOResult result = FILEIO_SUCCESS;
   uint32_t closeError = ERROR_SUCCESS;
   if (fd->handle != FILEIO_INVALID_HANDLE) {
      /* Linux releases the descriptor even when close reports an interruption. */
      if (Platform_Close(static_cast<int>(fd->handle)) != 0 && errno != EINTR) {
         closeError = Platform_GetLastError();
         result = FILEIO_GENERIC;
      }
      /* A delete-on-close file goes when its opener is done with it. */
      if ((fd->flags & FILEIO_OPEN_DELETE_ASAP) != 0 && fd->fileName != nullptr) {
         PlatformErrorStateSaver keep;
         Platform_Unlink(fd->fileName);
      }
   }
   FileIO_Unlock(fd);
   FileIO_ClearName(fd);
   FileIO_Invalidate(fd);
   if (result != FILEIO_SUCCESS) {
      Platform_SetLastError(closeError);
   }
   return result;
}

FileIOResult FileIO_CloseAndRemove(FileIODescriptor *fd) {
   char *name = Mem_StrdupOrPanic(fd->fileName);
   FileIOResult result = FileIO_Close(fd);
   if (result == FILEIO_SUCCESS && File_RemoveIfPresent(name) != 0) {
      result = FILEIO_GENERIC;
   }
   {
      PlatformErrorStateSaver keep;
      Mem_Free(name);
   }
   return result;
}

}
