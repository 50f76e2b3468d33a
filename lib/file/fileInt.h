/*
 * Inside the file library: the retrying primitives, the errno table and the attribute record,
 * shared by the file utilities, FileIO and the lock files.
 *
 * Each retrying primitive takes a budget in milliseconds. It makes its call; on a Win32 error
 * of the retry set (32 sharing violation, 5 access denied: another process briefly holds the
 * file) it sleeps 10 to 100 ms at random and calls again until the sleeps have used up the
 * budget. A budget of 0 means one attempt. The result is the errno of the last attempt.
 */
#pragma once

#include <cstdint>

/* Filled by FileAttributesRetry. Times are 100-ns units since 1601. */
struct FileAttributesRecord {
   uint64_t lastAccessTime;
   uint64_t creationTime;
   uint64_t lastWriteTime;
   uint64_t size;
   uint32_t type;   // FILE_TYPE_REGULAR or FILE_TYPE_DIRECTORY
   uint32_t mode;   // POSIX-style permission bits as the caller may use them
   uint32_t reserved;
};

inline constexpr uint32_t FILE_TYPE_REGULAR = 0;
inline constexpr uint32_t FILE_TYPE_DIRECTORY = 1;

/* A directory search in progress (FileBeginSearch). */
struct FileSearch;

extern "C" {

/* Sets the last error to the Win32 error and returns its errno; logs numbers it lacks. */
int FileMapWin32Error(const char *functionName, uint32_t error);

/* Whether a Win32 error is one the retry loops wait out. */
bool FileIsRetryError(uint32_t error);

int FileAttributesRetry(const char *pathName, uint32_t maxWaitTimeMsec,
                        FileAttributesRecord *fileData);
int FileCreateDirectoryRetry(const char *pathName, int mask, uint32_t maxWaitTimeMsec);
int FileDeletionRetry(const char *pathName, bool handleLink, uint32_t maxWaitTimeMsec);
int FileRemoveDirectoryRetry(const char *pathName, uint32_t maxWaitTimeMsec);
int File_RenameRetry(const char *fromPath, const char *toPath, uint32_t maxWaitTimeMsec);

/*
 * Starts a search of the directory that the pattern names: the directory path, optionally
 * followed by a separator and "*" (both taken off, with any other trailing separators). The search, or NULL with the Win32 error in
 * *error (0 otherwise).
 */
FileSearch *FileBeginSearch(const char *label, const char *pattern, uint32_t maxWaitTimeMsec,
                            uint32_t *error);
/* The next name of the search (owned by the search), or NULL at the end or on an error,
 * with *error 18 (no more files) at the end. */
const char *FileNextSearchEntry(FileSearch *search, uint32_t *error);
/* Ends the search; the Win32 error of closing it. */
uint32_t FileEndSearch(FileSearch *search);

int FileListDirectoryRetry(const char *pathName, uint32_t maxWaitTimeMsec, char ***ids);

}
