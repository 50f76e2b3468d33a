/*
 * The retrying primitives, the errno table and the directory search.
 *
 * Other processes (virus scanners, backup agents, other lock contenders) briefly hold files;
 * the system the callers were written for reports that as a sharing violation or an access
 * denial, and every primitive here waits such errors out within its caller's budget. On POSIX
 * the platform layer reports those numbers too (a text file busy, a permission refused, a
 * share-mode conflict of FileIO), so the loops are kept as they are.
 *
 * Results are errno values computed from the Win32 error by one table. They are the POSIX
 * names of the values in that table (ENOSYS, ENOTEMPTY, ENAMETOOLONG ...), never raw numbers:
 * several of the small numbers mean different things on the two systems.
 */
#include "file/fileInt.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileWin32Error.h"
#include "misc/text/err.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

using namespace FileWin32;

namespace {

constexpr uint32_t kRetryMinSleepMsec = 10;
constexpr uint32_t kRetryMaxSleepMsec = 100;

struct ErrnoRow {
   uint32_t win32;
   int err;
};

constexpr ErrnoRow kWin32ToErrno[] = {
   {ERROR_SUCCESS, 0},
   {ERROR_INVALID_FUNCTION, EINVAL},
   {ERROR_INVALID_ACCESS, EINVAL},
   {ERROR_INVALID_PARAMETER, EINVAL},
   {ERROR_INVALID_NAME, EINVAL},
   {ERROR_BAD_ARGUMENTS, EINVAL},
   {ERROR_FILE_NOT_FOUND, ENOENT},
   {ERROR_PATH_NOT_FOUND, ENOENT},
   {ERROR_DELETE_PENDING, ENOENT},
   {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
   {ERROR_ACCESS_DENIED, EACCES},
   {ERROR_SHARING_VIOLATION, EACCES},
   {ERROR_CANNOT_MAKE, EACCES},
   {ERROR_INVALID_HANDLE, EBADF},
   {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
   {ERROR_OUTOFMEMORY, ENOMEM},
   {ERROR_CURRENT_DIRECTORY, EBUSY},
   {ERROR_PATH_BUSY, EBUSY},
   {ERROR_WRITE_PROTECT, EROFS},
   {ERROR_SECTOR_NOT_FOUND, EIO},
   {ERROR_WRITE_FAULT, EIO},
   {ERROR_READ_FAULT, EIO},
   {ERROR_GEN_FAILURE, EIO},
   {ERROR_NOT_SUPPORTED, ENOSYS},
   {ERROR_FILE_EXISTS, EEXIST},
   {ERROR_ALREADY_EXISTS, EEXIST},
   {ERROR_DISK_FULL, ENOSPC},
   {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
   {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
   {ERROR_DIRECTORY, ENOTDIR},
   {ERROR_INVALID_ADDRESS, EFAULT},
};

/* The Win32 error of the last failing Platform_ call, 0 after a success. */
uint32_t CallError(int rc) {
   return rc == 0 ? ERROR_SUCCESS : Platform_GetLastError();
}

/*
 * The retry loop: attempt() returns a Win32 error. The primitives log the expiry themselves
 * (with their own arguments); this says whether the whole budget was spent on a failure.
 */
template <typename Attempt>
uint32_t RetryLoop(uint32_t maxWaitTimeMsec, bool *expired, Attempt attempt) {
   uint32_t elapsed = 0;
   for (;;) {
      uint32_t error = attempt();
      if (error == ERROR_SUCCESS || elapsed >= maxWaitTimeMsec || !FileIsRetryError(error)) {
         *expired = error != ERROR_SUCCESS && maxWaitTimeMsec != 0 &&
                    elapsed >= maxWaitTimeMsec;
         return error;
      }
      elapsed += FileSleepRandom(kRetryMinSleepMsec, kRetryMaxSleepMsec);
   }
}

void LogExpired(const char *functionName, uint32_t maxWaitTimeMsec, const char *pathName,
                uint32_t error) {
   Log("FILE: %s: Retry time expired (%u, %s); last error %s (%d)\n", functionName,
       maxWaitTimeMsec, pathName != nullptr ? pathName : "", Err_ErrorString(error),
       static_cast<int>(error));
}

/* One call of a primitive on a path: attempt(path) returns the Platform_ result. */
template <typename Call>
int PathRetry(const char *functionName, const char *pathName, uint32_t maxWaitTimeMsec,
              bool logExpiry, Call call) {
   if (pathName == nullptr) {
      return FileMapWin32Error(functionName, ERROR_INVALID_ADDRESS);
   }
   bool expired = false;
   uint32_t error = RetryLoop(maxWaitTimeMsec, &expired, [&] { return CallError(call()); });
   if (expired && logExpiry) {
      LogExpired(functionName, maxWaitTimeMsec, pathName, error);
   }
   return FileMapWin32Error(functionName, error);
}

/* 100-ns units since 1601 of a POSIX time. */
uint64_t FileTimeFromTimespec(const struct timespec &ts) {
   constexpr uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970
   if (ts.tv_sec < 0) {
      return 0;
   }
   return kEpochDifference + static_cast<uint64_t>(ts.tv_sec) * 10000000u +
          static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

/* The generic read and write masks of the access check. */
constexpr uint32_t kGenericReadMask = 0x120089;
constexpr uint32_t kGenericWriteMask = 0x120116;

void FillAttributes(const char *pathName, const struct stat &st, FileAttributesRecord *data) {
   memset(data, 0, sizeof *data);
   data->lastAccessTime = FileTimeFromTimespec(st.st_atim);
   /* POSIX keeps no creation time; the status-change time is the nearest. */
   data->creationTime = FileTimeFromTimespec(st.st_ctim);
   data->lastWriteTime = FileTimeFromTimespec(st.st_mtim);
   data->size = static_cast<uint64_t>(st.st_size);
   bool directory = S_ISDIR(st.st_mode);
   /* Read-only: nobody may write, which is what the read-only attribute says elsewhere. */
   bool readOnly = (st.st_mode & 0222) == 0;
   data->type = directory ? FILE_TYPE_DIRECTORY : FILE_TYPE_REGULAR;
   data->mode = directory ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);

   uint32_t granted = 0;
   if (FileGetGrantedAccess(pathName, &granted) == ERROR_SUCCESS) {
      if ((granted & kGenericReadMask) != kGenericReadMask) {
         data->mode &= ~0444u;
      }
      if ((granted & kGenericWriteMask) != kGenericWriteMask) {
         data->mode &= ~0222u;
      }
   }
}

} // namespace

/* A directory search: the open directory stream. */
struct FileSearch {
   DIR *dir;
};

extern "C" {

bool FileIsRetryError(uint32_t error) {
   return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

int FileMapWin32Error(const char *functionName, uint32_t error) {
   Platform_SetLastError(error);
   for (const ErrnoRow &row : kWin32ToErrno) {
      if (row.win32 == error) {
         return row.err;
      }
   }
   Log("FILE: %s unmapped error code %d\n", functionName, static_cast<int>(error));
   Platform_SetLastError(error);
   return EIO;
}

int FileAttributesRetry(const char *pathName, uint32_t maxWaitTimeMsec,
                        FileAttributesRecord *fileData) {
   struct stat st;
   int err = PathRetry("FileAttributesRetry", pathName, maxWaitTimeMsec, false,
                       [&] { return Platform_Stat(pathName, &st); });
   if (err == 0 && fileData != nullptr) {
      PlatformErrorStateSaver keep;
      FillAttributes(pathName, st, fileData);
   }
   return err;
}

int FileCreateDirectoryRetry(const char *pathName, int mask, uint32_t maxWaitTimeMsec) {
   return PathRetry("FileCreateDirectoryRetry", pathName, maxWaitTimeMsec, true, [&] {
      return Platform_Mkdir(pathName, static_cast<mode_t>(mask));
   });
}

int FileDeletionRetry(const char *pathName, bool /* handleLink: unlink never follows */,
                      uint32_t maxWaitTimeMsec) {
   return PathRetry("FileDeletionRetry", pathName, maxWaitTimeMsec, true,
                    [&] { return Platform_Unlink(pathName); });
}

int FileRemoveDirectoryRetry(const char *pathName, uint32_t maxWaitTimeMsec) {
   return PathRetry("FileRemoveDirectoryRetry", pathName, maxWaitTimeMsec, true,
                    [&] { return Platform_Rmdir(pathName); });
}

int File_RenameRetry(const char *fromPath, const char *toPath, uint32_t maxWaitTimeMsec) {
   if (fromPath == nullptr || toPath == nullptr) {
      return FileMapWin32Error("File_RenameRetry", ERROR_INVALID_ADDRESS);
   }
   bool expired = false;
   uint32_t error = RetryLoop(maxWaitTimeMsec, &expired, [&] {
      return CallError(Platform_Rename(fromPath, toPath));
   });
   if (expired) {
      Log("FILE: %s: Retry time expired (%u, %s, %s); last error %s (%d)\n", "File_RenameRetry",
          maxWaitTimeMsec, fromPath, toPath, Err_ErrorString(error), static_cast<int>(error));
   }
   return FileMapWin32Error("File_RenameRetry", error);
}

FileSearch *FileBeginSearch(const char *label, const char *pattern, uint32_t maxWaitTimeMsec,
                            uint32_t *error) {
   if (pattern == nullptr) {
      *error = ERROR_INVALID_ADDRESS;
      Platform_SetLastError(*error);
      return nullptr;
   }
   /* The pattern names the directory (and "*" in it); the directory is what is opened. */
   size_t length = strlen(pattern);
   char *dirName = Mem_StrdupOrPanic(pattern);
   if (length >= 1 && dirName[length - 1] == '*') {
      dirName[--length] = '\0';
   }
   char *trimmed = File_TrimTrailingSeparators(dirName[0] != '\0' ? dirName : ".");
   Mem_Free(dirName);

   DIR *dir = nullptr;
   bool expired = false;
   *error = RetryLoop(maxWaitTimeMsec, &expired, [&] {
      dir = Platform_Opendir(trimmed);
      if (dir == nullptr) {
         return Platform_GetLastError();
      }
      return ERROR_SUCCESS;
   });
   if (expired) {
      LogExpired(label, maxWaitTimeMsec, pattern, *error);
   }
   {
      PlatformErrorStateSaver keep;
      Mem_Free(trimmed);
   }
   if (dir == nullptr) {
      return nullptr;
   }
   FileSearch *search = static_cast<FileSearch *>(Mem_MallocOrPanic(sizeof *search));
   search->dir = dir;
   return search;
}

const char *FileNextSearchEntry(FileSearch *search, uint32_t *error) {
   struct dirent *entry = Platform_Readdir(search->dir);
   if (entry == nullptr) {
      *error = errno == 0 ? ERROR_NO_MORE_FILES : Platform_GetLastError();
      Platform_SetLastError(*error);
      return nullptr;
   }
   *error = ERROR_SUCCESS;
   return entry->d_name;
}

uint32_t FileEndSearch(FileSearch *search) {
   uint32_t error = ERROR_SUCCESS;
   if (Platform_Closedir(search->dir) != 0) {
      error = Platform_GetLastError();
   }
   Mem_Free(search);
   return error;
}

int FileListDirectoryRetry(const char *pathName, uint32_t maxWaitTimeMsec, char ***ids) {
   if (ids != nullptr) {
      *ids = nullptr;
   }
   if (!File_IsDirectory(pathName)) {
      return -1;
   }

   char *pattern = File_JoinPath(pathName, "*");
   uint32_t error = ERROR_SUCCESS;
   FileSearch *search = FileBeginSearch("File_WalkDirectoryNext", pattern, maxWaitTimeMsec,
                                        &error);
   if (search == nullptr) {
      Mem_Free(pattern);
      if (error == ERROR_FILE_NOT_FOUND) {
         return 0;  // nothing to list
      }
      Log("FILE: %s: Failed to find file. Error: %d\n", "FileListDirectoryRetry",
          static_cast<int>(error));
      Platform_SetLastError(error);
      return -1;
   }

   int count = 0;
   size_t capacity = 0;
   char **names = nullptr;
   const char *name;
   while ((name = FileNextSearchEntry(search, &error)) != nullptr) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
         continue;
      }
      if (ids != nullptr) {
         if (static_cast<size_t>(count) == capacity) {
            capacity = capacity == 0 ? 16 : capacity * 2;
            names = static_cast<char **>(Mem_ReallocOrPanic(names, capacity * sizeof *names));
         }
         names[count] = Mem_StrdupOrPanic(name);
      }
      count++;
   }
   if (error != ERROR_NO_MORE_FILES) {
      Log("FILE: %s: FindNextFile failed. Error code: %d\n", "FileListDirectoryRetry",
          static_cast<int>(error));
   }

   uint32_t closeError = FileEndSearch(search);
   if (closeError != ERROR_SUCCESS) {
      Log("FILE: %s: FindClose failure (%d) on (%s)\n", "FileListDirectoryRetry",
          static_cast<int>(closeError), pattern);
   }
   if (error != ERROR_NO_MORE_FILES) {
      Log("FILE: %s: FindNextFile failure (%d) on (%s)\n", "FileListDirectoryRetry",
          static_cast<int>(error), pattern);
      Mem_Free(pattern);
      File_FreeNameList(names, count);
      Platform_SetLastError(error);
      return -1;
   }
   Mem_Free(pattern);
   if (ids != nullptr) {
      *ids = names;
   }
   return count;
}

}
