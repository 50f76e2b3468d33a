/*
 * The POSIX calls of the Win32U layer that the platform system-call table does not carry yet:
 * directory reading, the dynamic loader, link reading, the current directory, the host name,
 * the user database and file-system facts.
 *
 * They are kept here, in one place, so that each moves to the platform table by changing one
 * line. Like the table's wrappers, a failing call sets the Win32 last error from errno (file
 * context) and leaves errno as the call left it. The loader calls do not report through errno;
 * their callers set the last error themselves.
 */
#pragma once

#include <cstddef>

#include <dirent.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/types.h>

DIR *Win32UPosixOpendir(const char *path);
/* The next entry; NULL at the end (errno 0, last error untouched) or on failure. */
struct dirent *Win32UPosixReaddir(DIR *dir);
void Win32UPosixClosedir(DIR *dir);
ssize_t Win32UPosixReadlink(const char *path, char *buffer, size_t size);
char *Win32UPosixGetcwd(char *buffer, size_t size);
int Win32UPosixGethostname(char *buffer, size_t size);
/* getpwuid_r: 0 with *result NULL when the user has no entry, else an errno value. */
int Win32UPosixGetpwuid(uid_t uid, struct passwd *entry, char *buffer, size_t size,
                        struct passwd **result);
int Win32UPosixStatfs(const char *path, struct statfs *st);
/* A new (malloc) resolved path, or NULL. */
char *Win32UPosixRealpath(const char *path);

void *Win32UPosixDlopen(const char *name, int flags);
void *Win32UPosixDlsym(void *handle, const char *symbol);
int Win32UPosixDlclose(void *handle);
/* The file name the loader recorded for the handle ("" for the program), or NULL. */
const char *Win32UPosixDlname(void *handle);
