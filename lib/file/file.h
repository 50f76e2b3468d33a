/*
 * File utilities: operations on files and directories by name, path arithmetic, volume
 * questions, and the retrying primitives of the lock-file protocol (fileInt.h).
 *
 * Names are UTF-8 with '/' as the separator. Results follow the errno convention where a
 * function returns an int: 0 or an errno value computed from the Win32 error by one table
 * (FileMapWin32Error), with the Win32 error left as the thread's last error.
 *
 * Strings returned here are new and released with Mem_Free; a name array from
 * File_ListDirectory is released with File_FreeNameList.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct FileIODescriptor;

extern "C" {

/* Operations by name. */
bool File_Exists(const char *pathName);
bool File_IsDirectory(const char *pathName);
bool File_IsRegularFile(const char *pathName);
bool File_CreateDirectory(const char *pathName);
int File_Remove(const char *pathName);
int File_RemoveIfPresent(const char *pathName);
int File_Rename(const char *oldName, const char *newName);
bool File_Move(const char *oldName, const char *newName, bool *asRename);
bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting);
bool File_CopyFromFdToFd(FileIODescriptor src, FileIODescriptor dst);
int64_t File_GetSizeByName(const char *pathName);
/* The names in the directory except "." and ".."; the count, or -1. */
int File_ListDirectory(const char *pathName, char ***ids);
void File_FreeNameList(char **ids, int count);
int File_GetMountInfo(const char *pathName, char **fsType, uint32_t *version, char **remoteIP,
                      char **remoteMountPoint, char **localMountPoint);
bool File_SupportsMandatoryLock(const char *pathName);

/* Paths. */
char *File_FullPath(const char *pathName);
char *File_Cwd(const char *drive);
bool File_IsAbsolutePath(const char *pathName);
void File_SplitDirAndName(const char *pathName, char **dir, char **base);
void File_SplitVolumeDirName(const char *pathName, char **volume, char **directory,
                             char **base);
char *File_JoinPath(const char *dirName, const char *baseName);
char *File_TrimTrailingSeparators(const char *pathName);
int FileGetDriveNumber(const char *pathName);
char *File_ExpandLocalLongPath(const char *pathName);

/* Volumes. */
char *FileGetVolumeRoot(const char *pathName);
int64_t File_GetFreeBytes(const char *pathName);
bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize);
bool File_SupportsFileSize(const char *pathName, uint64_t fileSize);
char *File_GetFileSystemId(const char *pathName);
bool File_IsRemote(const char *pathName);
bool File_IsSameFile(const char *path1, const char *path2);
bool File_DoesVolumeSupportAcls(const char *pathName);
/* The access the caller is granted on the path as a Win32 generic mask; a Win32 error. */
uint32_t FileGetGrantedAccess(const char *pathName, uint32_t *grantedAccess);
bool FileIsWritableDir(const char *dirName);

/* Randomness and sleeping, shared by the retry loops of the libraries. */
uint32_t FileSimpleRandom(void);
uint32_t FileSleepRandom(uint32_t msecMinSleepTime, uint32_t msecMaxSleepTime);

}
