/*
 * The file-backed registry: keys are directories, values a ".values" file per key.
 *
 * Readers take no lock: a values file is only ever replaced whole (written to a temporary in
 * the key's directory, synced, renamed over), so a reader sees the old file or the new one.
 * Writers of this process serialise on one mutex so that two threads setting values of one
 * key do not lose each other's change (read, modify, replace). Other processes writing the
 * same key at the same moment can still lose an update; the registry is written rarely (a
 * cached id, an installation's settings) and never concurrently by design.
 *
 * Every name taken from a caller is checked before it becomes part of a path: no '/', no "."
 * or "..", no reserved file name, so nothing below the registry root can be named from outside.
 */
#include "misc/host/win32uRegistryStore.h"

#include "file/small/fileSmall.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/win32uRegistryValues.h"
#include "misc/win32/win32uInternal.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint32_t kKeyMagic = 0x52656721; /* "Reg!" */
constexpr const char kDefaultRoot[] = "/etc/GrixZylAccess/registry";
constexpr const char kValuesFile[] = ".values";
constexpr const char kVolatileFile[] = ".volatile";
constexpr const char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";
/* A values file larger than this is refused rather than read into memory. */
constexpr off_t kMaxFileSize = 64 * 1024 * 1024;

std::mutex gWriteMutex;

struct Hive {
   uintptr_t key;
   const char *directory;
};

const Hive kHives[] = {
   {0x80000000u, "HKCR"}, {0x80000001u, "HKCU"}, {0x80000002u, "HKLM"},
   {0x80000003u, "HKU"},  {0x80000005u, "HKCC"},
};

/* The Win32 error of the failed platform call just made. */
uint32_t
LastError(void)
{
   uint32_t error = Platform_GetLastError();
   return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

/* The directory and access of an open or predefined key. */
uint32_t
KeyDirectory(HKEY key, std::string *directory, uint32_t *access)
{
   for (const Hive &hive : kHives) {
      if (reinterpret_cast<uintptr_t>(key) == hive.key) {
         *directory = Win32URegStoreRoot() + "/" + hive.directory;
         *access = KEY_ALL_ACCESS;
         return ERROR_SUCCESS;
      }
   }
   if (key == nullptr || key->magic != kKeyMagic) {
      return ERROR_INVALID_HANDLE;
   }
   *directory = key->directory;
   *access = key->access;
   return ERROR_SUCCESS;
}

bool
IsPredefined(HKEY key)
{
   for (const Hive &hive : kHives) {
      if (reinterpret_cast<uintptr_t>(key) == hive.key) {
         return true;
      }
   }
   return false;
}

/* Splits a '\'-separated key path; false when a name cannot be a key directory. */
bool
SplitSubKey(const char *subKey, std::vector<std::string> *names)
{
   names->clear();
   if (subKey == nullptr || *subKey == '\0') {
      return true;
   }
   std::string path(subKey);
   size_t start = 0;
   for (;;) {
      size_t end = path.find('\\', start);
      std::string name = path.substr(start, end == std::string::npos ? end : end - start);
      if (name.empty() || name == "." || name == ".." || name == kValuesFile ||
          name == kVolatileFile || name.find('/') != std::string::npos) {
         return false;
      }
      names->push_back(name);
      if (end == std::string::npos) {
         return true;
      }
      start = end + 1;
   }
}

bool
IsDirectory(const std::string &path)
{
   struct stat st;
   return Platform_Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The sub-key directory of name in directory: the exact name, else one equal but for case. */
bool
FindChild(const std::string &directory, const std::string &name, std::string *child)
{
   std::string exact = directory + "/" + name;
   if (IsDirectory(exact)) {
      *child = exact;
      return true;
   }
   DIR *dir = Platform_Opendir(directory.c_str());
   if (dir == nullptr) {
      return false;
   }
   bool found = false;
   struct dirent *entry;
   while (!found && (entry = Platform_Readdir(dir)) != nullptr) {
      std::string candidate(entry->d_name);
      if (candidate != "." && candidate != ".." && Win32URegNamesEqual(candidate, name) &&
          IsDirectory(directory + "/" + candidate)) {
         *child = directory + "/" + candidate;
         found = true;
      }
   }
   Platform_Closedir(dir);
   return found;
}

/* The whole file into *content: 0, 2 when it does not exist, 13 when it is too large. */
uint32_t
ReadWholeFile(const std::string &path, std::string *content)
{
   content->clear();
   uint8_t *data = nullptr;
   size_t length = 0;
   uint32_t error =
      File_ReadSmall(path.c_str(), static_cast<size_t>(kMaxFileSize) + 1, &data, &length);
   if (error != ERROR_SUCCESS) {
      return error;
   }
   if (length > static_cast<size_t>(kMaxFileSize)) {
      Log("%s: \"%s\" is larger than %lld bytes.\n", "Win32URegStore", path.c_str(),
          static_cast<long long>(kMaxFileSize));
      Mem_Free(data);
      return kWin32UErrorInvalidData;
   }
   content->assign(reinterpret_cast<const char *>(data), length);
   Mem_Free(data);
   return ERROR_SUCCESS;
}

/* Replaces path with content: a synced temporary in the same directory, renamed over it. */
uint32_t
ReplaceFile(const std::string &path, const std::string &content)
{
   FileSmallWriteStep failed;
   uint32_t error =
      File_WriteSmallAtomic(path.c_str(), nullptr, content.data(), content.size(), &failed);
   return failed == FILE_SMALL_WRITE_DONE || error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

/* Creates path and its missing parents as directories. */
uint32_t
CreateDirectories(const std::string &path)
{
   for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
      if (Platform_Mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
         return LastError();
      }
      if (slash == std::string::npos) {
         return IsDirectory(path) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
      }
   }
}

/* Removes a directory and everything below it, without following links. */
void
RemoveTree(const std::string &path)
{
   DIR *dir = Platform_Opendir(path.c_str());
   if (dir != nullptr) {
      std::vector<std::string> names;
      struct dirent *entry;
      while ((entry = Platform_Readdir(dir)) != nullptr) {
         if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
         }
      }
      Platform_Closedir(dir);
      for (const std::string &name : names) {
         std::string child = path + "/" + name;
         struct stat st;
         if (Platform_Lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            RemoveTree(child);
         } else {
            Platform_Unlink(child.c_str());
         }
      }
   }
   Platform_Rmdir(path.c_str());
}

/* The id of the running boot, read once. */
const std::string &
BootId(void)
{
   static std::once_flag once;
   static std::string id;

   std::call_once(once, [] {
      PlatformErrorStateSaver keep;
      if (ReadWholeFile(kBootIdFile, &id) == ERROR_SUCCESS) {
         while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
            id.pop_back();
         }
      }
   });
   return id;
}

/* True when directory is a volatile key made during an earlier boot. */
bool
IsStaleVolatile(const std::string &directory)
{
   std::string marker;

   if (ReadWholeFile(directory + "/" + kVolatileFile, &marker) != ERROR_SUCCESS) {
      return false;
   }
   while (!marker.empty() && (marker.back() == '\n' || marker.back() == ' ')) {
      marker.pop_back();
   }
   return marker != BootId();
}

uint32_t
MarkVolatile(const std::string &directory)
{
   return ReplaceFile(directory + "/" + kVolatileFile, BootId() + "\n");
}

HKEY
NewKey(const std::string &directory, uint32_t access)
{
   return new Win32URegKey{kKeyMagic, access, directory};
}

/* The values of the key directory, with malformed lines logged. */
uint32_t
ReadValues(const std::string &directory, std::vector<Win32URegValueLine> *lines)
{
   std::string path = directory + "/" + kValuesFile;
   std::string text;
   uint32_t error = ReadWholeFile(path, &text);

   lines->clear();
   if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      return ERROR_SUCCESS; /* a key without values */
   }
   if (error != ERROR_SUCCESS) {
      return error;
   }
   std::vector<unsigned> malformed;
   *lines = Win32URegValuesParse(text, &malformed);
   for (unsigned number : malformed) {
      Log("%s: Ignoring malformed line %u of \"%s\".\n", "Win32URegStore", number, path.c_str());
   }
   return ERROR_SUCCESS;
}

Win32URegValue *
FindValue(std::vector<Win32URegValueLine> *lines, const std::string &name)
{
   for (Win32URegValueLine &line : *lines) {
      if (line.isValue && Win32URegNamesEqual(line.value.name, name)) {
         return &line.value;
      }
   }
   return nullptr;
}

} // namespace

std::string
Win32URegStoreRoot(void)
{
   const char *root = getenv("GZA_REGISTRY_ROOT");
   return root != nullptr && *root != '\0' ? std::string(root) : std::string(kDefaultRoot);
}

uint32_t
Win32URegStoreOpen(HKEY key, const char *subKey, bool create, bool isVolatile, uint32_t access,
                   HKEY *result, uint32_t *disposition)
{
   std::string directory;
   uint32_t keyAccess;
   uint32_t error = KeyDirectory(key, &directory, &keyAccess);
   std::vector<std::string> names;

   if (result == nullptr) {
      return ERROR_INVALID_PARAMETER;
   }
   *result = nullptr;
   if (error != ERROR_SUCCESS) {
      return error;
   }
   if (!SplitSubKey(subKey, &names)) {
      return ERROR_INVALID_PARAMETER;
   }

   if (!create) {
      for (const std::string &name : names) {
         std::string child;
         if (!FindChild(directory, name, &child) || IsStaleVolatile(child)) {
            return ERROR_FILE_NOT_FOUND;
         }
         directory = child;
      }
      *result = NewKey(directory, access);
      return ERROR_SUCCESS;
   }

   if ((keyAccess & KEY_CREATE_SUB_KEY) == 0) {
      return ERROR_ACCESS_DENIED;
   }
   std::lock_guard<std::mutex> lock(gWriteMutex);
   if (IsPredefined(key) && (error = CreateDirectories(directory)) != ERROR_SUCCESS) {
      return error;
   }
   bool created = false;
   for (size_t i = 0; i < names.size(); i++) {
      const std::string &name = names[i];
      std::string child;
      bool fresh = false;
      if (FindChild(directory, name, &child)) {
         if (IsStaleVolatile(child)) {
            RemoveTree(child);
            fresh = true;
         }
      } else {
         child = directory + "/" + name;
         fresh = true;
      }
      if (fresh) {
         if (Platform_Mkdir(child.c_str(), 0777) != 0 && errno != EEXIST) {
            return LastError();
         }
         /* Keys made on the way are lasting ones: a lasting key below a volatile one would
          * vanish with it. */
         bool last = i + 1 == names.size();
         if (isVolatile && last && (error = MarkVolatile(child)) != ERROR_SUCCESS) {
            return error;
         }
         created = true;
      }
      directory = child;
   }
   if (disposition != nullptr) {
      *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
   }
   *result = NewKey(directory, access);
   return ERROR_SUCCESS;
}

uint32_t
Win32URegStoreQuery(HKEY key, const char *valueName, uint32_t *type, uint8_t *data,
                    uint32_t *size)
{
   std::string directory;
   uint32_t access;
   uint32_t error = KeyDirectory(key, &directory, &access);

   if (error != ERROR_SUCCESS) {
      return error;
   }
   if ((access & KEY_QUERY_VALUE) == 0) {
      return ERROR_ACCESS_DENIED;
   }
   std::vector<Win32URegValueLine> lines;
   if ((error = ReadValues(directory, &lines)) != ERROR_SUCCESS) {
      return error;
   }
   const Win32URegValue *value = FindValue(&lines, valueName != nullptr ? valueName : "");
   if (value == nullptr) {
      *size = 0;
      return ERROR_FILE_NOT_FOUND;
   }
   if (type != nullptr) {
      *type = value->type;
   }
   uint32_t length = static_cast<uint32_t>(value->data.size());
   if (data != nullptr) {
      if (*size < length) {
         error = kWin32UErrorMoreData;
      } else {
         memcpy(data, value->data.data(), length);
      }
   }
   *size = length;
   return error;
}

uint32_t
Win32URegStoreSet(HKEY key, const char *valueName, uint32_t type, const uint8_t *data,
                  uint32_t size)
{
   std::string directory;
   uint32_t access;
   uint32_t error = KeyDirectory(key, &directory, &access);
   std::string name(valueName != nullptr ? valueName : "");

   if (error != ERROR_SUCCESS) {
      return error;
   }
   if ((access & KEY_SET_VALUE) == 0) {
      return ERROR_ACCESS_DENIED;
   }
   if (!Win32URegValueNameIsValid(name) || (data == nullptr && size != 0)) {
      return ERROR_INVALID_PARAMETER;
   }

   std::lock_guard<std::mutex> lock(gWriteMutex);
   if (IsPredefined(key) && (error = CreateDirectories(directory)) != ERROR_SUCCESS) {
      return error;
   }
   std::vector<Win32URegValueLine> lines;
   if ((error = ReadValues(directory, &lines)) != ERROR_SUCCESS) {
      return error;
   }
   std::string bytes = data != nullptr ? std::string(reinterpret_cast<const char *>(data), size)
                                       : std::string();
   Win32URegValue *value = FindValue(&lines, name);
   if (value != nullptr) {
      value->type = type;
      value->data = bytes;
   } else {
      lines.push_back(Win32URegValueLine{true, Win32URegValue{name, type, bytes}, ""});
   }
   return ReplaceFile(directory + "/" + kValuesFile, Win32URegValuesFormat(lines));
}

uint32_t
Win32URegStoreClose(HKEY key)
{
   if (IsPredefined(key)) {
      return ERROR_SUCCESS;
   }
   if (key == nullptr || key->magic != kKeyMagic) {
      return ERROR_INVALID_HANDLE;
   }
   key->magic = 0;
   delete key;
   return ERROR_SUCCESS;
}
