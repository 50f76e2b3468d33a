/*
 * Volume questions on POSIX. A volume is a mounted file system; its root is the topmost
 * directory above the path that is still on the same device. File-system kinds come from
 * statfs(2): network file systems are remote, FAT-style ones keep no permissions, and the
 * largest file size is what pathconf(_PC_FILESIZEBITS) allows.
 */
#include "file/file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/fileWin32Error.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

constexpr uint64_t kAssumedMaxFileSize = 0x400000000000ull;  // 64 TiB
constexpr uint32_t kGenericReadMask = 0x120089;
constexpr uint32_t kGenericWriteMask = 0x120116;
constexpr uint32_t kGenericExecuteMask = 0x1200a0;
constexpr uint32_t kGenericAllMask = 0x1f01ff;

/* Magic numbers of statfs that linux/magic.h does not carry. */
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42);
constexpr long kCephMagic = 0x00c36400;
constexpr long kExfatMagic = 0x2011BAB0;

bool IsRemoteType(long type) {
   switch (type) {
   case NFS_SUPER_MAGIC:
   case SMB_SUPER_MAGIC:
   case kCifsMagic:
   case kSmb2Magic:
   case CODA_SUPER_MAGIC:
   case AFS_SUPER_MAGIC:
   case kCephMagic:
   case V9FS_MAGIC:
   case NCP_SUPER_MAGIC:
      return true;
   default:
      return false;
   }
}

/*
 * The file-system type of the volume that holds pathName; false with the last error set. A
 * path that does not exist yet is asked about through the root of its volume.
 */
bool VolumeType(const char *pathName, long *type) {
   struct statfs sfs;
   if (Platform_Statfs(pathName, &sfs) == 0) {
      *type = static_cast<long>(sfs.f_type);
      return true;
   }
   if (errno != ENOENT && errno != ENOTDIR) {
      return false;
   }
   char *root = FileGetVolumeRoot(pathName);
   if (root == nullptr) {
      Platform_SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
   }
   int rc = Platform_Statfs(root, &sfs);
   {
      PlatformErrorStateSaver keep;
      Mem_Free(root);
   }
   if (rc != 0) {
      return false;
   }
   *type = static_cast<long>(sfs.f_type);
   return true;
}

bool KeepsNoPermissions(long type) {
   return type == MSDOS_SUPER_MAGIC || type == kExfatMagic;
}

/* The parent of an absolute normalised path ("/" is its own parent). */
std::string Parent(const std::string &path) {
   size_t slash = path.find_last_of('/');
   if (slash == 0 || slash == std::string::npos) {
      return "/";
   }
   return path.substr(0, slash);
}

} // namespace

extern "C" {

char *FileGetVolumeRoot(const char *pathName) {
   char *full = File_FullPath(pathName);
   if (full == nullptr) {
      return nullptr;
   }
   std::string path = full;
   Mem_Free(full);
   while (path.size() > 1 && path.back() == '/') {
      path.pop_back();
   }

   /* The nearest existing directory at or above the path. */
   struct stat st;
   while (Platform_Stat(path.c_str(), &st) != 0) {
      if (path == "/") {
         return nullptr;
      }
      path = Parent(path);
   }
   /* Up while the parent is on the same device. */
   while (path != "/") {
      std::string parent = Parent(path);
      struct stat pst;
      if (Platform_Stat(parent.c_str(), &pst) != 0 || pst.st_dev != st.st_dev) {
         break;
      }
      path = parent;
   }
   return Mem_StrdupOrPanic(path.c_str());
}

int64_t File_GetFreeBytes(const char *pathName) {
   char *root = FileGetVolumeRoot(pathName);
   if (root == nullptr) {
      return -1;
   }
   struct statvfs svfs;
   int rc = Platform_Statvfs(root, &svfs);
   Mem_Free(root);
   if (rc != 0) {
      return -1;
   }
   return static_cast<int64_t>(static_cast<uint64_t>(svfs.f_bavail) * svfs.f_frsize);
}

bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize) {
   char *root = FileGetVolumeRoot(pathName);
   if (root == nullptr) {
      Log("FILE: %s: assuming maxFileSize to be 64TB.\n", "File_GetMaxFileSize");
      *maxFileSize = kAssumedMaxFileSize;
      return true;
   }
   long bits = Platform_Pathconf(root, _PC_FILESIZEBITS);
   Mem_Free(root);
   if (bits <= 1) {
      return false;
   }
   /* A signed offset of that many bits. */
   *maxFileSize = bits >= 64 ? static_cast<uint64_t>(INT64_MAX)
                             : (uint64_t{1} << (bits - 1)) - 1;
   return true;
}

bool File_SupportsFileSize(const char *pathName, uint64_t fileSize) {
   uint64_t maxFileSize = 0;
   if (!File_GetMaxFileSize(pathName, &maxFileSize)) {
      Log("FILE: %s: Failed to find the maxFileSize.\n", "File_SupportsFileSize");
      return false;
   }
   return fileSize <= maxFileSize;
}

char *File_GetFileSystemId(const char *pathName) {
   char *root = FileGetVolumeRoot(pathName);
   if (root == nullptr) {
      return nullptr;
   }
   struct stat st;
   if (Platform_Stat(root, &st) != 0) {
      PlatformErrorStateSaver keep;
      Mem_Free(root);
      return nullptr;
   }
   Mem_Free(root);
   char id[32];
   snprintf(id, sizeof id, "%llu", static_cast<unsigned long long>(st.st_dev));
   return Mem_StrdupOrPanic(id);
}

bool File_IsRemote(const char *pathName) {
   if (pathName == nullptr) {
      return false;
   }
   long type = 0;
   return VolumeType(pathName, &type) && IsRemoteType(type);
}

bool File_IsSameFile(const char *path1, const char *path2) {
   if (strcmp(path1, path2) == 0) {
      return true;
   }
   struct stat st1;
   struct stat st2;
   if (Platform_Stat(path1, &st1) != 0 || Platform_Stat(path2, &st2) != 0) {
      return false;
   }
   if (S_ISDIR(st1.st_mode) != S_ISDIR(st2.st_mode)) {
      return false;
   }
   return st1.st_dev == st2.st_dev && st1.st_ino == st2.st_ino;
}

bool File_DoesVolumeSupportAcls(const char *pathName) {
   long type = 0;
   if (!VolumeType(pathName, &type)) {
      Log("FILE: %s: GetVolumeInformation failed: %d\n", "File_DoesVolumeSupportAcls",
          static_cast<int>(Platform_GetLastError()));
      return false;
   }
   /* FAT-style file systems store no owner and no permissions. */
   return !KeepsNoPermissions(type);
}

uint32_t FileGetGrantedAccess(const char *pathName, uint32_t *grantedAccess) {
   if (pathName == nullptr) {
      return ERROR_INVALID_ADDRESS;
   }
   long type = 0;
   if (VolumeType(pathName, &type)) {
      if (IsRemoteType(type)) {
         return ERROR_NOT_SUPPORTED;
      }
      if (KeepsNoPermissions(type)) {
         return FileWin32::ERROR_INVALID_ACCESS;
      }
   }
   /* The effective ids are the caller's token. */
   if (Platform_Faccessat(AT_FDCWD, pathName, F_OK, AT_EACCESS) != 0) {
      return Platform_GetLastError();
   }
   uint32_t mask = 0;
   {
      /* A denied probe is an answer, not the error of the call. */
      PlatformErrorStateSaver keep;
      if (Platform_Faccessat(AT_FDCWD, pathName, R_OK, AT_EACCESS) == 0) {
         mask |= kGenericReadMask;
      }
      if (Platform_Faccessat(AT_FDCWD, pathName, W_OK, AT_EACCESS) == 0) {
         mask |= kGenericWriteMask;
      }
      if (Platform_Faccessat(AT_FDCWD, pathName, X_OK, AT_EACCESS) == 0) {
         mask |= kGenericExecuteMask;
      }
   }
   if (mask == (kGenericReadMask | kGenericWriteMask | kGenericExecuteMask)) {
      mask = kGenericAllMask;
   }
   *grantedAccess = mask;
   return ERROR_SUCCESS;
}

bool FileIsWritableDir(const char *dirName) {
   if (!File_IsDirectory(dirName)) {
      return false;
   }
   /* Creating an entry needs write and search permission on the directory. */
   if (Platform_Faccessat(AT_FDCWD, dirName, W_OK | X_OK, AT_EACCESS) == 0) {
      return true;
   }
   int err = errno;
   uint32_t error = Platform_GetLastError();
   if (err != EACCES && err != EROFS && err != EPERM) {
      Log("FILE: %s: Unable to check access rights (error %d).\n", "FileIsWritableDir",
          static_cast<int>(error));
   }
   return false;
}

}
