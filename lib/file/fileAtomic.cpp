/*
 * Atomic replace of a whole file: the new contents go into "<full path>~" beside the file,
 * which then takes the file's name by one replacing rename; the caller's descriptor is
 * reopened on the new file and keeps its lock-file lock all the while.
 *
 * Order matters for a crash at any moment to leave either the old or the new contents under
 * the name:
 *    1. the temporary is flushed to the medium (fsync) while it is still open;
 *    2. it is renamed over the file: a rename is atomic, but it is durable only once the
 *       renamed data is on the medium, hence step 1 before it;
 *    3. the directory is flushed, so that the new name itself survives a crash.
 * A temporary that cannot be flushed is never renamed: the update fails and the caller writes
 * the file in place instead.
 */
#include "file/fileIO.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileInt.h"
#include "misc/text/err.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint32_t kRenameBudgetMsec = 10;
constexpr uint32_t kAllLockBits =
   FILEIO_OPEN_LOCKED | FILEIO_OPEN_LOCK_ADVISORY | FILEIO_OPEN_LOCKED_MANDATORY;

/* Flushes the directory that holds pathName; a failure is logged, the rename stands. */
void SyncDirectoryOf(const char *pathName) {
   PlatformErrorStateSaver keep;
   char *dir = nullptr;
   File_SplitDirAndName(pathName, &dir, nullptr);
   const char *dirName = dir[0] != '\0' ? dir : (pathName[0] == '/' ? "/" : ".");
   int fd = Platform_Open(dirName, O_RDONLY | O_DIRECTORY, 0);
   if (fd == -1 || Platform_Fsync(fd) != 0) {
      Log("FILE: %s: flush of the directory '%s' failed: %s\n", "FileIO_AtomicUpdate", dirName,
          Err_ErrorString(Platform_GetLastError()));
   }
   if (fd != -1) {
      Platform_Close(fd);
   }
   Mem_Free(dir);
}

/* The update; the errno of the step that failed, 0 on success. */
int AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD) {
   char *tmpName = Mem_StrdupOrPanic(newFD->fileName);
   char *currName = Mem_StrdupOrPanic(currFD->fileName);
   uint32_t currAccess = currFD->flags;

   if (Platform_Fsync(static_cast<int>(newFD->handle)) != 0) {
      int err = errno;
      PlatformErrorStateSaver keep;
      FileIO_Close(newFD);
      Mem_Free(tmpName);
      Mem_Free(currName);
      return err;
   }
   FileIO_Close(newFD);

   /* Only the handle goes: the name and the lock token stay with the descriptor. */
   {
      PlatformErrorStateSaver keep;
      Platform_Close(static_cast<int>(currFD->handle));
   }
   currFD->handle = FILEIO_INVALID_HANDLE;

   int renameErr = File_RenameRetry(tmpName, currName, kRenameBudgetMsec);
   uint32_t renameError = Platform_GetLastError();
   if (renameErr == 0) {
      SyncDirectoryOf(currName);
   }

   FileIODescriptor fresh;
   FileIOResult result =
      FileIO_Open(&fresh, currName, currAccess & ~kAllLockBits, FILEIO_ACTION_OPEN);
   if (result != FILEIO_SUCCESS) {
      Panic("Failed to reopen dictionary after renaming \"%s\" to \"%s\": %s (%d)\n", tmpName,
            currName, FileIO_MsgError(result), static_cast<int>(result));
   }
   currFD->handle = fresh.handle;
   FileIO_ClearName(&fresh);

   Mem_Free(tmpName);
   Mem_Free(currName);
   Platform_SetLastError(renameError);
   return renameErr;
}

} // namespace

extern "C" {

FileIOResult FileIO_AtomicTempFile(FileIODescriptor *fileFD, FileIODescriptor *tempFD) {
   /* Without a name there is nothing to put a temporary beside. */
   char *fullPath = fileFD->fileName != nullptr ? File_FullPath(fileFD->fileName) : nullptr;
   if (fullPath == nullptr) {
      Log("%s: File_FullPath of '%s' failed.\n", "FileIO_AtomicTempPath",
          fileFD->fileName != nullptr ? fileFD->fileName : "");
      FileIO_Invalidate(tempFD);
      return FILEIO_GENERIC;
   }
   size_t length = strlen(fullPath);
   char *tempPath = static_cast<char *>(Mem_MallocOrPanic(length + 2));
   memcpy(tempPath, fullPath, length);
   tempPath[length] = '~';
   tempPath[length + 1] = '\0';
   Mem_Free(fullPath);

   /* A temporary left by an earlier failed update never blocks this one. */
   File_RemoveIfPresent(tempPath);

   FileIOResult result = FileIO_Open(tempFD, tempPath,
                                     FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                     FILEIO_ACTION_CREATE_NEW);
   if (result != FILEIO_SUCCESS) {
      Log("%s: Failed to create temporary file, %s (%d). errno: %d\n", "FileIO_AtomicTempFile",
          FileIO_MsgError(result), static_cast<int>(result),
          static_cast<int>(Platform_GetLastError()));
   }
   {
      PlatformErrorStateSaver keep;
      Mem_Free(tempPath);
   }
   return result;
}

bool FileIO_AtomicUpdate(FileIODescriptor *newFD, FileIODescriptor *currFD) {
   int err = AtomicUpdate(newFD, currFD);
   errno = err;
   return err == 0;
}

int FileIO_AtomicUpdateEx(FileIODescriptor *newFD, FileIODescriptor *currFD) {
   int err = AtomicUpdate(newFD, currFD);
   errno = err;
   return err == 0 ? 1 : 0;
}

}
