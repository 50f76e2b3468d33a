/*
 * The safe temporary directory.
 *
 * Shared temporary directories are writable by everyone, so any user can create the name we
 * are about to use, as a directory of their own or as a symbolic link to somewhere else, and
 * then read or replace what we put there. Every candidate is therefore checked for owner and
 * mode whatever file system holds it (POSIX file systems always carry both): an existing one
 * must be safe, a missing one is made with owner-only access. A name that someone else took
 * is not fought over; the next candidate (a numbered name) is tried instead, and later calls
 * find the numbered directory through the pattern search.
 *
 * All work, the check of the remembered directory included, happens under
 * "getSafeTmpDirLock"; callers get copies, never the remembered string itself.
 */
#include "file/fileTemp.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileHooks.h"
#include "misc/text/strExpand.h"
#include "misc/win32/userName.h"
#include "misc/win32/w32util.h"
#include "misc/win32/win32u.h"
#include "pendrix/mxuser.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

const char tmpPrefix[] = "tarnex";
/* Fresh numbered names tried before giving up. */
const int maxRandomAttempts = 251;

std::atomic<MXUserExclLock *> safeTmpDirLockStorage{nullptr};
char *safeTmpDir = nullptr;  // guarded by the lock

MXUserExclLock *
SafeTmpDirLock(void)
{
   return MXUser_CreateSingletonExclLockInt(&safeTmpDirLockStorage, "getSafeTmpDirLock",
                                            0xf0007086);
}

/* The base from the system's temporary path. */
char *
SystemTmpBase(void)
{
   uint32_t size = Win32U_GetTempPath(0, nullptr);

   if (size == 0) {
      return nullptr;
   }
   char *path = static_cast<char *>(Mem_MallocOrPanic(size));
   if (Win32U_GetTempPath(size, path) == 0) {
      Mem_Free(path);
      return nullptr;
   }
   char *usable = FileGetUsableTmpDir(path);
   Mem_Free(path);
   return usable;
}

/* The base from the user's local data folder plus "Temp", created when missing. */
char *
LocalAppDataTmpBase(void)
{
   char *folder = nullptr;

   if (Win32U_SHGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                              &folder) != S_OK) {
      Mem_Free(folder);
      return nullptr;
   }
   char *temp = File_JoinPath(folder, "Temp");
   Mem_Free(folder);
   char *usable = File_CreateDirectory(temp) ? FileGetUsableTmpDir(temp) : nullptr;
   Mem_Free(temp);
   return usable;
}

/* The first base directory that works, or NULL. */
char *
FileGetTmpDir(bool usePreference)
{
   char *base = nullptr;

   if (usePreference) {
      char *preferred = FileTmpDirPreference();
      base = FileGetUsableTmpDir(preferred);
      Mem_Free(preferred);
   }
   if (base == nullptr) {
      base = SystemTmpBase();
   }
   if (base == nullptr) {
      base = LocalAppDataTmpBase();
   }
   if (base == nullptr) {
      Warning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
   }
   return base;
}

/* An existing directory "<base>/tarnex-<user>-*" that can serve, or NULL. */
char *
AcceptExistingNumbered(const char *base, const char *user)
{
   char *prefix = Str_AllocPrintfOrPanic(nullptr, "%s-%s-", tmpPrefix, user);
   size_t prefixLength = strlen(prefix);
   char **names = nullptr;
   int count = File_ListDirectory(base, &names);
   char *accepted = nullptr;

   for (int i = 0; i < count && accepted == nullptr; i++) {
      if (strncmp(names[i], prefix, prefixLength) != 0) {
         continue;
      }
      char *path = Str_AllocPrintfOrPanic(nullptr, "%s/%s", base, names[i]);
      if (File_IsDirectory(path) && FileAcceptSafeTmpDir(path)) {
         accepted = path;
      } else {
         Mem_Free(path);
      }
   }
   if (count > 0) {
      File_FreeNameList(names, count);
   }
   Mem_Free(prefix);
   return accepted;
}

/* The first candidate below base that can serve, or NULL. */
char *
FileCreateSafeTmpDir(const char *base, const char *user)
{
   char *path = Str_AllocPrintfOrPanic(nullptr, "%s/%s-%s", base, tmpPrefix, user);

   if (FileAcceptSafeTmpDir(path)) {
      return path;
   }
   Mem_Free(path);

   path = AcceptExistingNumbered(base, user);
   if (path != nullptr) {
      return path;
   }

   for (int attempt = 0; attempt < maxRandomAttempts; attempt++) {
      Mem_Free(path);
      path = Str_AllocPrintfOrPanic(nullptr, "%s/%s-%s-%u", base, tmpPrefix, user,
                                    FileSimpleRandom());
      if (FileAcceptSafeTmpDir(path)) {
         return path;
      }
   }
   Warning("%s: Failed to create a safe temporary directory, path \"%s\". The maximum number "
           "of attempts was exceeded.\n", "FileCreateSafeTmpDir", path);
   Mem_Free(path);
   return nullptr;
}

} // namespace

extern "C" bool
FileAcceptSafeTmpDir(const char *dirName)
{
   struct stat st;

   /* lstat, so that a symbolic link counts as existing and is judged (and refused) itself. */
   if (Platform_Lstat(dirName, &st) == 0) {
      return W32Util_IsDirectorySafe(dirName);
   }
   return W32Util_MakeSafeDirectory(dirName);
}

extern "C" char *
FileGetUsableTmpDir(const char *dirName)
{
   if (dirName == nullptr) {
      return nullptr;
   }
   char *expanded = Util_ExpandString(dirName);
   if (expanded == nullptr) {
      return nullptr;
   }
   if (!FileIsWritableDir(expanded)) {
      Mem_Free(expanded);
      return nullptr;
   }
   size_t length = strlen(expanded);
   if (length > 1 && expanded[length - 1] == '/') {
      expanded[length - 1] = '\0';
   }
   return expanded;
}

extern "C" char *
File_GetSafeTmpDir(bool createTmpDir)
{
   MXUserExclLock *lock = SafeTmpDirLock();
   char *result = nullptr;

   MXUser_AcquireExclLock(lock);

   if (safeTmpDir != nullptr && FileAcceptSafeTmpDir(safeTmpDir)) {
      result = Mem_StrdupOrPanic(safeTmpDir);
   } else {
      char *base = FileGetTmpDir(createTmpDir);
      char *user = base != nullptr ? Util_GetUserName() : nullptr;

      if (base == nullptr) {
         Warning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
      } else {
         char *dir = FileCreateSafeTmpDir(base, user);
         if (dir != nullptr) {
            Mem_Free(safeTmpDir);
            safeTmpDir = dir;
            result = Mem_StrdupOrPanic(dir);
         }
      }
      Mem_Free(base);
      Mem_Free(user);
   }

   MXUser_ReleaseExclLock(lock);
   return result;
}

extern "C" void
File_ResetSafeTmpDirForTest(void)
{
   MXUserExclLock *lock = SafeTmpDirLock();

   MXUser_AcquireExclLock(lock);
   Mem_Free(safeTmpDir);
   safeTmpDir = nullptr;
   MXUser_ReleaseExclLock(lock);
}
