/*
 * The POSIX calls of the Win32U layer that are not in the platform system-call table yet.
 * See win32uPosix.h.
 */
#include "misc/win32/win32uPosix.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/platformError.h"

// Forwards each call to the C library and, where the call reports through errno or an error code,
// records a failure as the Win32 last error before handing the plain result back. Callers
// therefore test the returned value just as they would for the POSIX call. The loader calls at the
// end pass through without touching the last error.
DIR *
Win32UPosixOpendir(const char *path)
{
   DIR *dir = opendir(path);

   if (dir == nullptr) {
      Platform_SetLastErrorFromErrno();
   }
   return dir;
}

struct dirent *
Win32UPosixReaddir(DIR *dir)
{
   // readdir returns NULL both at the end and on failure, and leaves errno alone at the end, so
   // only a zero set beforehand tells the two apart.
   errno = 0;
   struct dirent *entry = readdir(dir);

   if (entry == nullptr && errno != 0) {
      Platform_SetLastErrorFromErrno();
   }
   return entry;
}

void
Win32UPosixClosedir(DIR *dir)
{
   closedir(dir);
}

ssize_t
Win32UPosixReadlink(const char *path, char *buffer, size_t size)
{
   // readlink adds no NUL, and n equal to size may mean that the target was cut off.
   ssize_t n = readlink(path, buffer, size);

   if (n < 0) {
      Platform_SetLastErrorFromErrno();
   }
   return n;
}

char *
Win32UPosixGetcwd(char *buffer, size_t size)
{
   char *cwd = getcwd(buffer, size);

   if (cwd == nullptr) {
      Platform_SetLastErrorFromErrno();
   }
   return cwd;
}

int
Win32UPosixGethostname(char *buffer, size_t size)
{
   int rc = gethostname(buffer, size);

   if (rc != 0) {
      Platform_SetLastErrorFromErrno();
   }
   return rc;
}

int
Win32UPosixGetpwuid(uid_t uid, struct passwd *entry, char *buffer, size_t size,
                    struct passwd **result)
{
   int rc = getpwuid_r(uid, entry, buffer, size, result);

   // getpwuid_r returns its error number instead of setting errno, so rc is what gets translated.
   if (rc != 0) {
      Platform_SetLastError(Platform_Win32FromErrno(rc));
   }
   return rc;
}

int
Win32UPosixStatfs(const char *path, struct statfs *st)
{
   int rc = statfs(path, st);

   if (rc != 0) {
      Platform_SetLastErrorFromErrno();
   }
   return rc;
}

char *
Win32UPosixRealpath(const char *path)
{
   char *resolved = realpath(path, nullptr);

   if (resolved == nullptr) {
      Platform_SetLastErrorFromErrno();
   }
   return resolved;
}

void *
Win32UPosixDlopen(const char *name, int flags)
{
   return dlopen(name, flags);
}

void *
Win32UPosixDlsym(void *handle, const char *symbol)
{
   return dlsym(handle, symbol);
}

int
Win32UPosixDlclose(void *handle)
{
   return dlclose(handle);
}

const char *
Win32UPosixDlname(void *handle)
{
   struct link_map *map = nullptr;

   if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
      return nullptr;
   }
   return map->l_name;
}
