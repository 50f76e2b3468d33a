/*
 * Win32U directory searches: FindFirstFileEx, FindNextFile and FindClose over readdir.
 *
 * Windows matches the last component of the pattern with '*' and '?' only; fnmatch would
 * also give '[' a meaning, so the matcher here is our own. A search handle owns the open
 * directory stream; entries are filtered and described (lstat, then the target of a link)
 * one at a time, so a search costs no memory per entry.
 */
#include "misc/win32/win32u.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "base/utilMem.h"
#include "unicode/codeset.h"
#include "misc/win32/win32uInternal.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

struct Win32UFindState {
   DIR *dir;             /* NULL for a pattern without wildcards: one entry, already given */
   std::string directory; /* with a trailing '/' unless empty */
   std::string pattern;
};

/* Windows wildcard match: '*' any run, '?' one byte of the name. */
bool
WildcardMatch(const char *pattern, const char *name)
{
   const char *star = nullptr;
   const char *resume = nullptr;

   while (*name != '\0') {
      if (*pattern == '*') {
         star = pattern++;
         resume = name;
      } else if (*pattern == '?' || *pattern == *name) {
         pattern++;
         name++;
      } else if (star != nullptr) {
         pattern = star + 1;
         name = ++resume;
      } else {
         return false;
      }
   }
   while (*pattern == '*') {
      pattern++;
   }
   return *pattern == '\0';
}

bool
HasWildcard(const std::string &component)
{
   return component.find_first_of("*?") != std::string::npos;
}

/*
 * Describes the entry name of directory into findData; false when the entry cannot be
 * described (it vanished, or its name has no UTF-16 form).
 */
bool
Describe(const std::string &directory, const char *name, WIN32_FIND_DATAW *findData)
{
   char *utf16 = nullptr;
   size_t utf16Size = 0;

   if (!CodeSet_Utf8ToUtf16le(name, strlen(name), &utf16, &utf16Size)) {
      return false;
   }
   bool fits = utf16Size / 2 < MAX_PATH;

   std::string path = directory + name;
   struct stat st;
   bool isLink = false;
   bool described = fits && Platform_Lstat(path.c_str(), &st) == 0;
   if (described && S_ISLNK(st.st_mode)) {
      struct stat target;
      isLink = true;
      if (Platform_Stat(path.c_str(), &target) == 0) {
         st = target;
      }
   }
   if (described) {
      memset(findData, 0, sizeof *findData);
      findData->dwFileAttributes = Win32UAttributesOf(&st, isLink);
      if (isLink && S_ISLNK(st.st_mode)) {
         findData->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
      }
      findData->ftCreationTime = Win32UFileTimeOf(st.st_ctim);
      findData->ftLastAccessTime = Win32UFileTimeOf(st.st_atim);
      findData->ftLastWriteTime = Win32UFileTimeOf(st.st_mtim);
      if (!S_ISDIR(st.st_mode)) {
         uint64_t size = static_cast<uint64_t>(st.st_size);
         findData->nFileSizeHigh = static_cast<uint32_t>(size >> 32);
         findData->nFileSizeLow = static_cast<uint32_t>(size);
      }
      memcpy(findData->cFileName, utf16, utf16Size);
   }
   PlatformErrorStateSaver keep;
   Mem_Free(utf16);
   return described;
}

/* The next matching entry of the stream into findData; false at its end (errno 0) or on error. */
bool
NextMatch(Win32UFindState *state, WIN32_FIND_DATAW *findData)
{
   for (;;) {
      struct dirent *entry = Platform_Readdir(state->dir);
      if (entry == nullptr) {
         return false;
      }
      if (WildcardMatch(state->pattern.c_str(), entry->d_name) &&
          Describe(state->directory, entry->d_name, findData)) {
         return true;
      }
   }
}

} // namespace

extern "C" {

HANDLE
Win32U_FindFirstFileEx(const char *pattern, WIN32_FIND_DATAW *findData)
{
   std::string text(pattern != nullptr ? pattern : "");
   size_t slash = text.rfind('/');
   std::string directory = slash == std::string::npos ? "" : text.substr(0, slash + 1);
   std::string last = slash == std::string::npos ? text : text.substr(slash + 1);

   if (last.empty()) {
      Platform_SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
   }

   if (!HasWildcard(last)) {
      if (!Describe(directory, last.c_str(), findData)) {
         Win32USetPathLastError(text.c_str());
         return INVALID_HANDLE_VALUE;
      }
      return new Win32UFindState{nullptr, directory, last};
   }

   DIR *dir = Platform_Opendir(directory.empty() ? "." : directory.c_str());
   if (dir == nullptr) {
      int err = errno;
      Platform_SetLastError(err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                            : Platform_Win32FromErrno(err));
      return INVALID_HANDLE_VALUE;
   }

   /* "*.*" is every name on Windows, with or without a dot. */
   auto *state = new Win32UFindState{dir, directory, last == "*.*" ? "*" : last};
   if (!NextMatch(state, findData)) {
      uint32_t error = errno != 0 ? Platform_GetLastError() : ERROR_FILE_NOT_FOUND;
      Platform_Closedir(dir);
      delete state;
      Platform_SetLastError(error);
      return INVALID_HANDLE_VALUE;
   }
   return state;
}

bool
Win32U_FindNextFile(HANDLE search, WIN32_FIND_DATAW *findData)
{
   if (search == nullptr || search == INVALID_HANDLE_VALUE) {
      Platform_SetLastError(ERROR_INVALID_HANDLE);
      return false;
   }
   auto *state = static_cast<Win32UFindState *>(search);
   if (state->dir == nullptr || !NextMatch(state, findData)) {
      if (state->dir == nullptr || errno == 0) {
         Platform_SetLastError(kWin32UErrorNoMoreFiles);
      }
      return false;
   }
   return true;
}

bool
Win32U_FindClose(HANDLE search)
{
   if (search == nullptr || search == INVALID_HANDLE_VALUE) {
      Platform_SetLastError(ERROR_INVALID_HANDLE);
      return false;
   }
   auto *state = static_cast<Win32UFindState *>(search);
   if (state->dir != nullptr) {
      Platform_Closedir(state->dir);
   }
   delete state;
   return true;
}

} // extern "C"
