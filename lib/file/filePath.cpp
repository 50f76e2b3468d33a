/*
 * Path arithmetic. '/' is the only separator: a backslash is an ordinary character of a POSIX
 * file name. Everything here is lexical: File_FullPath resolves "." and ".." by the text alone
 * and never follows a symbolic link, so the full path of a name is the same whether or not the
 * file exists, and a lock or a temporary beside a file lands beside the name the caller used.
 */
#include "file/file.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/win32/w32util.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr char kSep = '/';
constexpr size_t kCwdGrowth = 256;

/* The current directory as a std::string; false with the last error set on failure. */
bool CurrentDirectory(std::string *out) {
   std::vector<char> buffer(kCwdGrowth);
   for (;;) {
      if (Platform_Getcwd(buffer.data(), buffer.size()) != nullptr) {
         *out = buffer.data();
         return true;
      }
      if (errno != ERANGE) {
         return false;
      }
      buffer.resize(buffer.size() + kCwdGrowth);
   }
}

/* "a/./b/../c" to "a/c" on an absolute path; ".." at the root stays at the root. */
std::string Normalize(const std::string &absolute) {
   std::vector<std::string> parts;
   size_t pos = 0;
   while (pos <= absolute.size()) {
      size_t next = absolute.find(kSep, pos);
      if (next == std::string::npos) {
         next = absolute.size();
      }
      std::string part = absolute.substr(pos, next - pos);
      if (part == "..") {
         if (!parts.empty()) {
            parts.pop_back();
         }
      } else if (!part.empty() && part != ".") {
         parts.push_back(std::move(part));
      }
      pos = next + 1;
   }
   std::string result;
   for (const std::string &part : parts) {
      result += kSep;
      result += part;
   }
   if (result.empty()) {
      return std::string(1, kSep);
   }
   /* A name that ended in a separator names a directory: keep saying so. */
   if (absolute.back() == kSep) {
      result += kSep;
   }
   return result;
}

char *NewString(const char *begin, size_t length) {
   char *s = static_cast<char *>(Mem_MallocOrPanic(length + 1));
   memcpy(s, begin, length);
   s[length] = '\0';
   return s;
}

void Store(char **out, const char *begin, size_t length) {
   if (out != nullptr) {
      *out = NewString(begin, length);
   }
}

} // namespace

extern "C" {

char *File_FullPath(const char *pathName) {
   std::string absolute;
   if (pathName == nullptr || pathName[0] != kSep) {
      if (!CurrentDirectory(&absolute)) {
         Warning("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath",
                 pathName != nullptr ? pathName : "", static_cast<int>(Platform_GetLastError()));
         return nullptr;
      }
      if (pathName != nullptr && pathName[0] != '\0') {
         absolute += kSep;
         absolute += pathName;
      }
   } else {
      absolute = pathName;
   }
   std::string full = Normalize(absolute);
   return NewString(full.data(), full.size());
}

char *File_Cwd(const char *drive) {
   /* One current directory per process here: the drive names nothing. */
   std::string cwd;
   if (!CurrentDirectory(&cwd)) {
      Warning("FILE: %s failed for drive %d\n", "File_Cwd", FileGetDriveNumber(drive));
      return nullptr;
   }
   return NewString(cwd.data(), cwd.size());
}

bool File_IsAbsolutePath(const char *pathName) {
   return pathName != nullptr && pathName[0] == kSep;
}

void File_SplitDirAndName(const char *pathName, char **dir, char **base) {
   const char *last = strrchr(pathName, kSep);
   if (last == nullptr) {
      Store(dir, "", 0);
      Store(base, pathName, strlen(pathName));
      return;
   }
   Store(base, last + 1, strlen(last + 1));
   size_t dirLength = static_cast<size_t>(last - pathName);
   while (dirLength > 0 && pathName[dirLength - 1] == kSep) {
      dirLength--;
   }
   Store(dir, pathName, dirLength);
}

void File_SplitVolumeDirName(const char *pathName, char **volume, char **directory,
                             char **base) {
   size_t length = strlen(pathName);
   size_t volumeLength = 0;

   /* A share: "//server/share" is the volume of everything below it. */
   if (length > 2 && pathName[0] == kSep && pathName[1] == kSep) {
      const char *server = pathName + 2;
      const char *afterServer = strchr(server, kSep);
      if (afterServer != nullptr) {
         const char *afterShare = strchr(afterServer + 1, kSep);
         volumeLength = afterShare != nullptr ? static_cast<size_t>(afterShare - pathName)
                                              : length;
      }
   }
   Store(volume, pathName, volumeLength);

   const char *last = strrchr(pathName + volumeLength, kSep);
   /* Without a separator after the volume there is no base name. */
   size_t baseStart = last != nullptr ? static_cast<size_t>(last - pathName) + 1 : length;
   Store(base, pathName + baseStart, length - baseStart);
   Store(directory, pathName + volumeLength, baseStart - volumeLength);
}

char *File_TrimTrailingSeparators(const char *pathName) {
   size_t length = strlen(pathName);
   while (length > 1 && pathName[length - 1] == kSep) {
      length--;
   }
   return NewString(pathName, length);
}

char *File_JoinPath(const char *dirName, const char *baseName) {
   char *dir = File_TrimTrailingSeparators(dirName);
   while (*baseName == kSep) {
      baseName++;
   }
   size_t dirLength = strlen(dir);
   /* The root keeps its one separator: "/" and "x" are "/x", not "//x" (a share name). */
   bool needSep = dirLength == 0 || dir[dirLength - 1] != kSep;
   size_t baseLength = strlen(baseName);
   char *joined = static_cast<char *>(Mem_MallocOrPanic(dirLength + needSep + baseLength + 1));
   memcpy(joined, dir, dirLength);
   if (needSep) {
      joined[dirLength] = kSep;
   }
   memcpy(joined + dirLength + needSep, baseName, baseLength + 1);
   Mem_Free(dir);
   return joined;
}

int FileGetDriveNumber(const char *pathName) {
   if (pathName == nullptr || pathName[0] == '\0') {
      return 0;
   }
   char c = pathName[0];
   if (c >= 'A' && c <= 'Z') {
      return c - 'A' + 1;
   }
   if (c >= 'a' && c <= 'z') {
      return c - 'a' + 1;
   }
   return -1;
}

char *File_ExpandLocalLongPath(const char *pathName) {
   if (pathName == nullptr || pathName[0] == '\0') {
      return nullptr;
   }
   if ((pathName[0] == kSep && pathName[1] == kSep) || File_IsRemote(pathName)) {
      return Mem_StrdupOrPanic(pathName);
   }
   return W32Util_RobustGetLongPath(pathName);
}

}
