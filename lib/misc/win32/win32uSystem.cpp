/*
 * Win32U calls about the machine and the user: computer names, the user name, volume facts,
 * known folders, the device namespace and the message box.
 *
 * The known folders follow the XDG base directories for the per-user ones, because that is
 * where a Linux user expects application data; the machine-wide folder is /etc (overridable
 * with GZA_COMMON_APPDATA so that tests and unprivileged installations can move it).
 */
#include "misc/win32/win32u.h"

#include <linux/magic.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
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

/* The host name as the system keeps it; false with the last error set. */
bool
HostName(std::string *name)
{
   char buffer[1024];

   // The last byte is held back from the call because gethostname may cut a long name without
   // ending it; the NUL stored there afterwards bounds the string in any case.
   if (Platform_Gethostname(buffer, sizeof buffer - 1) != 0) {
      return false;
   }
   buffer[sizeof buffer - 1] = '\0';
   *name = buffer;
   return true;
}

/*
 * The user database entry of the effective user into *entry, with its strings in *storage.
 * The storage starts at 257 bytes (a Windows user name's limit and its NUL) and grows while
 * the database asks for more. False when there is no entry or the database fails.
 */
bool
UserEntry(struct passwd *entry, std::vector<char> *storage)
{
   // The strings of *entry point into this storage, so the caller must keep the vector alive and
   // unresized for as long as it reads the entry.
   storage->resize(257);
   for (;;) {
      struct passwd *result = nullptr;
      int rc = Platform_GetpwuidR(Platform_Geteuid(), entry, storage->data(), storage->size(),
                                  &result);
      // ERANGE means only that the strings did not fit, so the call is repeated with twice the
      // room: 257, 514, 1028 bytes and so on. Any other result ends the loop.
      if (rc == ERANGE) {
         storage->resize(storage->size() * 2);
         continue;
      }
      // A user without an entry gives rc 0 with a NULL result, so both have to be tested.
      return rc == 0 && result != nullptr;
   }
}

/* The Linux name of a file-system type, and whether it keeps POSIX permissions. */
struct FileSystemType {
   unsigned long magic;
   const char *name;
   // False makes the volume report neither case-sensitive search nor persistent ACLs.
   bool permissions;
};

// Searched from front to back, so the rows need no order; the first row with a matching magic
// wins.
const FileSystemType kFileSystemTypes[] = {
   {EXT4_SUPER_MAGIC, "ext4", true},     /* also ext2 and ext3 */
   {XFS_SUPER_MAGIC, "xfs", true},
   {BTRFS_SUPER_MAGIC, "btrfs", true},
   {TMPFS_MAGIC, "tmpfs", true},
   {OVERLAYFS_SUPER_MAGIC, "overlay", true},
   {NFS_SUPER_MAGIC, "nfs", true},
   {0x2fc12fc1UL, "zfs", true},
   {0x01021997UL, "9p", true},
   {0x65735546UL, "fuse", true},
   {0xFF534D42UL, "cifs", true},
   {0xFE534D42UL, "smb2", true},
   {RAMFS_MAGIC, "ramfs", true},
   {PROC_SUPER_MAGIC, "proc", true},
   {SYSFS_MAGIC, "sysfs", true},
   {MSDOS_SUPER_MAGIC, "vfat", false},
   {EXFAT_SUPER_MAGIC, "exfat", false},
   {0x5346544eUL, "ntfs", false},
};

const FileSystemType *
LookupFileSystemType(unsigned long magic)
{
   for (const FileSystemType &type : kFileSystemTypes) {
      if (type.magic == magic) {
         return &type;
      }
   }
   return nullptr;
}

/* Creates path and its missing parents; false with the last error of the failing step. */
bool
CreateDirectories(const std::string &path, mode_t mode)
{
   // The search starts at 1 so that the leading '/' of an absolute path does not give an empty
   // prefix. "/home/u/.config" is created as "/home", "/home/u" and then the full path, parents
   // first because mkdir makes one level only.
   for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
      std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
      // EEXIST is the normal case for the upper levels and also covers another process creating
      // the same directory meanwhile.
      if (!prefix.empty() && Platform_Mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
         return false;
      }
      if (slash == std::string::npos) {
         break;
      }
   }
   // EEXIST is also given when the name belongs to a regular file, so the end result is checked to
   // be a directory.
   struct stat st;
   return Platform_Stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The environment variable when it is set and not empty, else the fallback. */
std::string
EnvironmentOr(const char *name, const std::string &fallback)
{
   const char *value = getenv(name);
   return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

/* The folder of a shell folder id, or "" for an unknown id or a user without a home. */
std::string
FolderOf(int folder)
{
   // Handled before the home directory is looked up, so the machine-wide folder also resolves for
   // a user who has no home.
   if (folder == CSIDL_COMMON_APPDATA) {
      return EnvironmentOr("GZA_COMMON_APPDATA", "/etc");
   }
   std::string home = Win32UHomeDirectory();
   // Checked before the switch, so without a home even a folder whose XDG variable is set comes
   // back as "".
   if (home.empty()) {
      return "";
   }
   switch (folder) {
   case CSIDL_APPDATA:
      return EnvironmentOr("XDG_CONFIG_HOME", home + "/.config");
   case CSIDL_LOCAL_APPDATA:
      return EnvironmentOr("XDG_DATA_HOME", home + "/.local/share");
   case CSIDL_PROFILE:
   case CSIDL_PERSONAL:
      return home;
   default:
      return "";
   }
}

// Lets Win32U_SHGetFolderPath tell an unsupported id (E_INVALIDARG) from a supported one that has
// no path. Keep it in step with FolderOf: an id added only there would still be refused, and one
// added only here would end as "path not found".
bool
KnownFolder(int folder)
{
   return folder == CSIDL_COMMON_APPDATA || folder == CSIDL_APPDATA ||
          folder == CSIDL_LOCAL_APPDATA || folder == CSIDL_PROFILE || folder == CSIDL_PERSONAL;
}

/* The targets of a device name; false with the last error set. */
bool
DeviceTargets(const char *deviceName, std::vector<std::string> *targets)
{
   // A NULL name asks for the names of all devices, taken from the entries of /dev without the
   // path; a given name yields one resolved path instead.
   if (deviceName == nullptr) {
      DIR *dir = Platform_Opendir("/dev");
      if (dir == nullptr) {
         return false;
      }
      struct dirent *entry;
      while ((entry = Platform_Readdir(dir)) != nullptr) {
         if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            targets->push_back(entry->d_name);
         }
      }
      // Taken before the directory is closed, since closing may change errno; zero means that the
      // listing reached its end rather than failing midway.
      bool complete = errno == 0;
      PlatformErrorStateSaver keep;
      Platform_Closedir(dir);
      return complete;
   }

   std::string name(deviceName);
   // With a slash on both sides one search finds ".." as a whole component anywhere: "../etc"
   // becomes "/../etc/" and is refused, while "a..b" becomes "/a..b/" and passes.
   std::string padded = "/" + name + "/";
   if (name.empty() || padded.find("/../") != std::string::npos) {
      Platform_SetLastError(name.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
      return false;
   }
   // Resolving follows symbolic links and needs the device to exist, so the target is the final
   // path and may differ from /dev plus the name.
   char *resolved = Platform_Realpath(("/dev/" + name).c_str(), nullptr);
   if (resolved == nullptr) {
      return false;
   }
   targets->push_back(resolved);
   PlatformErrorStateSaver keep;
   // realpath allocates with malloc, hence free and not Mem_Free; targets already holds its own
   // copy.
   free(resolved);
   return true;
}

} // namespace

std::string
Win32UHomeDirectory(void)
{
   const char *home = getenv("HOME");

   if (home != nullptr && *home != '\0') {
      return home;
   }
   struct passwd entry;
   // Declared beside entry because pw_dir points into it; returning a std::string copies the text
   // before the storage goes away.
   std::vector<char> storage;
   if (UserEntry(&entry, &storage) && entry.pw_dir != nullptr) {
      return entry.pw_dir;
   }
   return "";
}

std::string
Win32UUserName(void)
{
   struct passwd entry;
   std::vector<char> storage;

   if (UserEntry(&entry, &storage) && entry.pw_name != nullptr && *entry.pw_name != '\0') {
      return entry.pw_name;
   }
   // Keeps the result from ever being empty: user id 1000 without a usable entry is named "1000".
   return std::to_string(Platform_Geteuid());
}

extern "C" {

char *
Win32U_GetComputerNameEx(int format)
{
   if (format < ComputerNameNetBIOS || format > ComputerNamePhysicalDnsFullyQualified) {
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::string full;
   if (!HostName(&full)) {
      return nullptr;
   }
   size_t dot = full.find('.');
   // Without a dot, dot is npos and the label is the whole name, while the domain stays empty.
   std::string label = full.substr(0, dot);
   std::string domain = dot == std::string::npos ? "" : full.substr(dot + 1);
   std::string name;

   // The physical formats follow the first four in the same order, so the remainder folds them
   // together: 5, the physical DNS host name, is treated as 1.
   switch (format % 4) {
   case ComputerNameNetBIOS:
      // A NetBIOS name has at most 15 characters: "build-server-east-01.example.org" gives
      // "BUILD-SERVER-EA".
      name = label.substr(0, 15);
      for (char &c : name) {
         // toupper is undefined for negative values other than EOF, which a plain char above 127
         // may be, hence the cast to unsigned char.
         c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      }
      break;
   case ComputerNameDnsHostname:
      name = label;
      break;
   case ComputerNameDnsDomain:
      name = domain;
      break;
   default:
      name = full;
      break;
   }
   return Mem_StrdupOrPanic(name.c_str());
}

bool
Win32U_GetUserName(char *buffer, uint32_t *size)
{
   std::string name = Win32UUserName();

   uint32_t needed = static_cast<uint32_t>(name.size() + 1);
   // A NULL buffer or a size of 0 asks for the size: for "alice" *size becomes 6, the NUL
   // included, and the call reports failure. size itself must not be NULL.
   if (buffer == nullptr || *size == 0) {
      *size = needed;
      Platform_SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
   }
   // A non-zero size that is too small does not get the error above; callers must ask for the size
   // first or bring enough room.
   VERIFY(*size >= needed);
   memcpy(buffer, name.c_str(), needed);
   *size = needed;
   return true;
}

bool
Win32U_GetVolumeInformation(const char *rootPath, char **volumeName, uint32_t *serialNumber,
                            uint32_t *maxComponentLength, uint32_t *fileSystemFlags,
                            char **fileSystemName)
{
   // The string outputs are cleared before anything can fail, so after a failure the caller finds
   // NULL and not an old pointer.
   if (volumeName != nullptr) {
      *volumeName = nullptr;
   }
   if (fileSystemName != nullptr) {
      *fileSystemName = nullptr;
   }

   struct statfs st;
   if (Platform_Statfs(rootPath, &st) != 0) {
      Win32USetPathLastError(rootPath);
      return false;
   }

   const FileSystemType *type = LookupFileSystemType(static_cast<unsigned long>(st.f_type));
   // A file system that is not in the table is taken to keep permissions, and is named "unknown"
   // below.
   bool permissions = type == nullptr || type->permissions;
   uint32_t flags = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
   if (permissions) {
      flags |= FILE_CASE_SENSITIVE_SEARCH | FILE_PERSISTENT_ACLS;
   }
   if ((st.f_flags & ST_RDONLY) != 0) {
      flags |= FILE_READ_ONLY_VOLUME;
   }

   if (serialNumber != nullptr) {
      int fsid[2];
      static_assert(sizeof fsid == sizeof st.f_fsid, "fsid is two ints");
      // The members of fsid_t have no portable names, so its bytes are copied out. Both halves are
      // then folded by XOR into 32 bits: 0x12 and 0x34 give 0x26.
      memcpy(fsid, &st.f_fsid, sizeof fsid);
      *serialNumber = static_cast<uint32_t>(fsid[0]) ^ static_cast<uint32_t>(fsid[1]);
   }
   if (maxComponentLength != nullptr) {
      *maxComponentLength = static_cast<uint32_t>(st.f_namelen);
   }
   if (fileSystemFlags != nullptr) {
      *fileSystemFlags = flags;
   }
   if (volumeName != nullptr) {
      *volumeName = Mem_StrdupOrPanic("");
   }
   if (fileSystemName != nullptr) {
      *fileSystemName = Mem_StrdupOrPanic(type != nullptr ? type->name : "unknown");
   }
   return true;
}

HRESULT
Win32U_SHGetFolderPath(HWND owner, int folder, void *token, uint32_t flags, char **path)
{
   (void)flags;
   *path = nullptr;

   // Option bits such as CSIDL_FLAG_CREATE share the argument with the id and must be removed
   // before the id is compared; folder keeps them for the test further down.
   int id = folder & ~CSIDL_FLAG_MASK;
   if (owner != nullptr || token != nullptr || !KnownFolder(id)) {
      return E_INVALIDARG;
   }
   std::string directory = FolderOf(id);
   if (directory.empty()) {
      Platform_SetLastError(ERROR_PATH_NOT_FOUND);
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
   }

   struct stat st;
   if (Platform_Stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if ((folder & CSIDL_FLAG_CREATE) == 0) {
         // The id is valid but its folder does not exist and creation was not requested. S_FALSE
         // passes a SUCCEEDED test although *path is still NULL, so callers must compare with
         // S_OK.
         return S_FALSE;
      }
      // The mode applies to each directory created on the way, missing parents included, and the
      // umask still narrows it.
      mode_t mode = id == CSIDL_COMMON_APPDATA ? 0755 : 0700;
      if (!CreateDirectories(directory, mode)) {
         uint32_t error = Platform_GetLastError();
         // HRESULT_FROM_WIN32(0) is S_OK, which would report success with a NULL path, so a last
         // error of 0 is replaced.
         return HRESULT_FROM_WIN32(error != 0 ? error : ERROR_PATH_NOT_FOUND);
      }
   }
   *path = Mem_StrdupOrPanic(directory.c_str());
   return S_OK;
}

int
Win32U_QueryDosDeviceList(const char *deviceName, char ***targets)
{
   std::vector<std::string> list;

   *targets = nullptr;
   if (!DeviceTargets(deviceName, &list)) {
      return -1;
   }
   // The extra zeroed slot ends the array with NULL, so it can be walked without the count, and an
   // empty list still gives a valid array.
   char **array = static_cast<char **>(Mem_CallocOrPanic(list.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < list.size(); i++) {
      array[i] = Mem_StrdupOrPanic(list[i].c_str());
   }
   *targets = array;
   return static_cast<int>(list.size());
}

uint32_t
Win32U_QueryDosDevice(const char *deviceName, char *buffer, size_t size)
{
   std::vector<std::string> list;

   if (!DeviceTargets(deviceName, &list)) {
      return 0;
   }
   // Counts the final NUL that ends the list after the NUL of each string: "sda" and "tty" need 4
   // + 4 + 1 = 9 bytes. The sum is at least 1, so a return of 0 stands for failure alone.
   size_t needed = 1;
   for (const std::string &target : list) {
      needed += target.size() + 1;
   }
   if (buffer == nullptr || needed > size) {
      Platform_SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
   }
   char *p = buffer;
   for (const std::string &target : list) {
      memcpy(p, target.c_str(), target.size() + 1);
      p += target.size() + 1;
   }
   *p = '\0';
   Platform_SetLastError(ERROR_SUCCESS);
   return static_cast<uint32_t>(needed);
}

int
Win32U_MessageBox(HWND owner, const char *text, const char *caption, uint32_t type)
{
   (void)owner;
   (void)type;
   // Nothing is shown or waited for: the text goes to the log, and the 0 returned below is the
   // failure value of MessageBox, so no caller can take it for a pressed button.
   Warning("%s: %s\n", caption != nullptr ? caption : "Error", text != nullptr ? text : "");
   Platform_SetLastError(ERROR_NOT_SUPPORTED);
   return 0;
}

} // extern "C"
