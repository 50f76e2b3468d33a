/*
 * Win32U file and directory calls: directory creation, attributes, allocated size, full paths
 * and the temporary directory.
 *
 * Windows reports a missing file and a missing directory on the way with two numbers (2 and
 * 3); callers such as the file retries and the lock files tell them apart, so every path call
 * that fails with ENOENT looks at the parent before reporting.
 */
#include "misc/win32/win32u.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/win32/win32uInternal.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

/* True when the directory that would hold path exists. */
bool
ParentIsDirectory(const char *path)
{
   std::string parent(path);

   while (parent.size() > 1 && parent.back() == '/') {
      parent.pop_back();
   }
   size_t slash = parent.rfind('/');
   if (slash == std::string::npos) {
      return true; /* the current directory */
   }
   parent.resize(slash == 0 ? 1 : slash);
   struct stat st;
   return Platform_Stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The current directory, read with a buffer that starts at MAX_PATH and grows. */
bool
CurrentDirectory(std::string *cwd)
{
   std::vector<char> buffer(MAX_PATH);

   for (;;) {
      if (Platform_Getcwd(buffer.data(), buffer.size()) != nullptr) {
         *cwd = buffer.data();
         return true;
      }
      if (errno != ERANGE) {
         return false;
      }
      buffer.resize(buffer.size() * 2);
   }
}

} // namespace

uint32_t
Win32USetPathLastError(const char *path)
{
   int err = errno;

   if (err == ENOENT && !ParentIsDirectory(path)) {
      Platform_SetLastError(ERROR_PATH_NOT_FOUND);
   } else {
      Platform_SetLastError(Platform_Win32FromErrno(err));
   }
   errno = err;
   return Platform_GetLastError();
}

uint32_t
Win32UAttributesOf(const struct stat *st, bool isLink)
{
   uint32_t attributes = 0;

   if (S_ISDIR(st->st_mode)) {
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
   }
   if ((st->st_mode & S_IWUSR) == 0) {
      attributes |= FILE_ATTRIBUTE_READONLY;
   }
   if (isLink) {
      attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
   }
   return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

FILETIME
Win32UFileTimeOf(const struct timespec &ts)
{
   /* Seconds from 1601-01-01 to 1970-01-01. */
   constexpr int64_t kEpochDifference = 11644473600LL;
   int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + kEpochDifference) * 10000000LL +
                   ts.tv_nsec / 100;
   uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);

   return FILETIME{static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32)};
}

extern "C" {

bool
Win32U_CreateDirectory(const char *path, const void *securityAttributes)
{
   mode_t mode = securityAttributes != nullptr ? 0700 : 0777;

   if (Platform_Mkdir(path, mode) == 0) {
      return true;
   }
   if (errno == ENOENT) {
      Win32USetPathLastError(path);
   }
   return false;
}

uint32_t
Win32U_GetFileAttributes(const char *path)
{
   struct stat st;

   if (Platform_Lstat(path, &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
         return Win32UAttributesOf(&st, false);
      }
      struct stat target;
      if (Platform_Stat(path, &target) == 0) {
         return Win32UAttributesOf(&target, true);
      }
      /* A dangling link still exists as a link. */
      return FILE_ATTRIBUTE_REPARSE_POINT;
   }

   uint32_t error = Win32USetPathLastError(path);
   {
      PlatformErrorStateSaver keep;
      Log("%s: GetFileAttributesExW(\"%s\", ...) failed, error: %u\n",
          "Win32U_GetFileAttributes", path, error);
   }
   return INVALID_FILE_ATTRIBUTES;
}

uint32_t
Win32U_GetCompressedFileSize(const char *path, uint32_t *high)
{
   struct stat st;

   if (Platform_Stat(path, &st) != 0) {
      Win32USetPathLastError(path);
      return INVALID_FILE_SIZE;
   }
   uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
   if (high != nullptr) {
      *high = static_cast<uint32_t>(allocated >> 32);
   }
   uint32_t low = static_cast<uint32_t>(allocated);
   if (low == INVALID_FILE_SIZE) {
      /* The caller tells this size from a failure by the last error. */
      Platform_SetLastError(ERROR_SUCCESS);
   }
   return low;
}

char *
Win32U_GetFullPathName(const char *path, char **filePart)
{
   if (filePart != nullptr) {
      *filePart = nullptr;
   }
   if (path == nullptr || *path == '\0') {
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }

   std::string joined;
   if (path[0] != '/') {
      if (!CurrentDirectory(&joined)) {
         return nullptr;
      }
      joined += '/';
   }
   joined += path;

   std::vector<std::string> components;
   size_t start = 0;
   while (start <= joined.size()) {
      size_t end = joined.find('/', start);
      if (end == std::string::npos) {
         end = joined.size();
      }
      std::string component = joined.substr(start, end - start);
      if (component == "..") {
         if (!components.empty()) {
            components.pop_back();
         }
      } else if (!component.empty() && component != ".") {
         components.push_back(component);
      }
      start = end + 1;
   }

   std::string full;
   for (const std::string &component : components) {
      full += '/';
      full += component;
   }
   size_t length = strlen(path);
   if (full.empty() || path[length - 1] == '/') {
      full += '/';
   }

   char *result = Mem_StrdupOrPanic(full.c_str());
   if (filePart != nullptr && full.back() != '/') {
      *filePart = result + full.rfind('/') + 1;
   }
   return result;
}

uint32_t
Win32U_GetTempPath(size_t size, char *buffer)
{
   const char *tmpdir = getenv("TMPDIR");
   std::string path = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";

   if (path.back() != '/') {
      path += '/';
   }
   size_t needed = path.size() + 1;
   if (buffer == nullptr || size == 0) {
      return static_cast<uint32_t>(needed);
   }
   VERIFY(size >= needed);
   memcpy(buffer, path.c_str(), needed);
   return static_cast<uint32_t>(path.size());
}

} // extern "C"
