/*
 * Identities, group membership and safe directories.
 *
 * The Windows design this serves: a directory that only the current user and the
 * administrators may touch, and a yes/no answer to "is this process an administrator or a
 * member of the maker's user group". On Linux:
 * - The administrators are root (user id 0). Being in the group with id 0 grants nothing on
 *   Linux and does not count.
 * - The maker's user group is the group "__tarnex__" of the group database (getgrnam_r, so NSS
 *   sources count). Membership is a property of the credentials, not of the database's
 *   member list: a process is a member when the group is its effective or a supplementary
 *   group, which is what the kernel checks on access.
 * - A safe directory is checked on lstat(2) data: a symbolic link is the reparse point of
 *   Windows; the owner must be the user or root; the owner must have read, write and search;
 *   the group and others must have nothing. With a POSIX access list the group bits of the mode
 *   are the list's mask, so any extra entry that grants something shows up there.
 */
#include "misc/win32/w32util.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/utilMem.h"
#include "file/small/fileSmall.h"
#include "string/strutil.h"
#include "misc/win32/w32utilInt.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/str.h"

namespace {

constexpr const char kTarnexGroupName[] = "__tarnex__";
constexpr const char16_t kTarnexGroupDisplayName[] = u"Tarnex User Group";

/* Group file of the test hook, or NULL for the system's group database. */
std::atomic<const char *> gGroupFileForTest{nullptr};

W32UtilSid *
NewSid(uint32_t kind, uint32_t id)
{
   W32UtilSid *sid = static_cast<W32UtilSid *>(Mem_MallocOrPanic(sizeof *sid));
   sid->kind = kind;
   sid->id = id;
   return sid;
}

/* The calling process's effective credentials. */
struct ProcessToken {
   W32UtilToken token;
   std::vector<gid_t> groups;
};

void
GetProcessToken(ProcessToken *out)
{
   out->token.uid = Platform_Geteuid();
   out->token.gid = Platform_Getegid();
   int n = Platform_Getgroups(0, nullptr);
   while (n > 0) {
      out->groups.resize(static_cast<size_t>(n));
      int got = Platform_Getgroups(n, out->groups.data());
      if (got >= 0) {
         out->groups.resize(static_cast<size_t>(got));
         break;
      }
      n = Platform_Getgroups(0, nullptr); /* the list changed between the two calls */
   }
   if (n <= 0) {
      out->groups.clear();
   }
   out->token.numGroups = out->groups.size();
   out->token.groups = out->groups.data();
}

/*
 * The id of the group named name in a file in /etc/group format ("name:password:gid:members").
 * True when found; false with the last error (ERROR_NONE_MAPPED when the file has no such
 * group).
 */
bool
LookupGroupInFile(const char *file, const char *name, gid_t *gid)
{
   uint8_t *data = nullptr;
   size_t length;
   if (File_ReadSmallWhole(file, 16u << 20, &data, &length) != 0) {
      return false;
   }
   char *content = reinterpret_cast<char *>(data);
   bool found = false;
   size_t nameLength = strlen(name);
   for (char *line = content; *line != '\0' && !found;) {
      char *end = strchr(line, '\n');
      if (end != nullptr) {
         *end = '\0';
      }
      if (strncmp(line, name, nameLength) == 0 && line[nameLength] == ':') {
         const char *gidText = strchr(line + nameLength + 1, ':');
         uint32_t value;
         if (gidText != nullptr) {
            gidText++;
            if (Str_ParseDecimalUint(&value, &gidText) && *gidText == ':') {
               *gid = static_cast<gid_t>(value);
               found = true;
            }
         }
      }
      line = end != nullptr ? end + 1 : line + strlen(line);
   }
   Mem_Free(content);
   if (!found) {
      Platform_SetLastError(W32UTIL_ERROR_NONE_MAPPED);
   }
   return found;
}

/* The id of the group named name; false with the last error as LookupGroupInFile. */
bool
LookupGroup(const char *name, gid_t *gid)
{
   const char *file = gGroupFileForTest.load(std::memory_order_acquire);
   if (file != nullptr) {
      return LookupGroupInFile(file, name, gid);
   }

   long hint = Platform_Sysconf(_SC_GETGR_R_SIZE_MAX);
   std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024u);
   for (;;) {
      struct group entry;
      struct group *result = nullptr;
      int err = Platform_GetgrnamR(name, &entry, buffer.data(), buffer.size(), &result);
      if (err == ERANGE && buffer.size() < (1u << 24)) {
         buffer.resize(buffer.size() * 2);
         continue;
      }
      if (err != 0) {
         return false;
      }
      if (result == nullptr) {
         Platform_SetLastError(W32UTIL_ERROR_NONE_MAPPED);
         return false;
      }
      *gid = result->gr_gid;
      return true;
   }
}

bool
TokenHasGroup(const W32UtilToken *token, gid_t gid)
{
   if (token->gid == gid) {
      return true;
   }
   for (size_t i = 0; i < token->numGroups; i++) {
      if (token->groups[i] == gid) {
         return true;
      }
   }
   return false;
}

/* Whether the token holds the identity (CheckTokenMembership). */
bool
TokenHasSid(const W32UtilToken *token, const W32UtilSid *sid)
{
   return sid->kind == W32UTIL_SID_USER ? token->uid == sid->id
                                        : TokenHasGroup(token, static_cast<gid_t>(sid->id));
}

/* A new error text from a format with "%S" and "%d" conversions. */
char *
ErrorText(const char *fmt, uint32_t error, bool withGroupName)
{
   char *text = withGroupName
                   ? Str_AllocPrintf(nullptr, fmt, kTarnexGroupDisplayName,
                                     static_cast<int>(error))
                   : Str_AllocPrintf(nullptr, fmt, static_cast<int>(error));
   return text != nullptr ? text : Mem_StrdupOrPanic(fmt);
}

/* Path without trailing separators, so that lstat looks at a link itself, not at its target. */
char *
WithoutTrailingSeparators(const char *path)
{
   char *copy = Mem_StrdupOrPanic(path);
   size_t length = strlen(copy);
   while (length > 1 && copy[length - 1] == '/') {
      copy[--length] = '\0';
   }
   return copy;
}

} // namespace

extern "C" bool
W32Util_GetCurrentUserSid(W32UtilSid **sid)
{
   *sid = NewSid(W32UTIL_SID_USER, static_cast<uint32_t>(Platform_Geteuid()));
   return true;
}

extern "C" bool
W32Util_GetLocalAdminGroupSid(W32UtilSid **sid)
{
   *sid = NewSid(W32UTIL_SID_USER, 0);
   return true;
}

extern "C" bool
W32Util_GetTarnexGroupSid(const W32UtilToken *token, bool noLinkedToken, char **errorText,
                          bool *isMember)
{
   (void)noLinkedToken; /* Linux credentials are never split into a limited and a full token */
   *errorText = nullptr;
   *isMember = false;

   ProcessToken own;
   if (token == nullptr) {
      GetProcessToken(&own);
      token = &own.token;
   }

   W32UtilSid *admins = nullptr;
   if (!W32Util_GetLocalAdminGroupSid(&admins)) {
      *errorText = ErrorText("Can't look up Admin group: %d\n", Platform_GetLastError(), false);
      return false;
   }
   bool isAdmin = TokenHasSid(token, admins);
   Mem_Free(admins);
   if (isAdmin) {
      *isMember = true;
      return true;
   }

   gid_t gid = 0;
   if (!LookupGroup(kTarnexGroupName, &gid)) {
      uint32_t error = Platform_GetLastError();
      W32UtilLog("%s: LookupAccountNameW: %d\n", "W32Util_GetTarnexGroupSid",
                 static_cast<int>(error));
      *errorText = ErrorText("Can't look up %S group: %d\n", error, true);
      return false;
   }
   W32UtilSid group = {W32UTIL_SID_GROUP, static_cast<uint32_t>(gid)};
   *isMember = TokenHasSid(token, &group);
   return true;
}

extern "C" bool
W32Util_IsDirectorySafe(const char *path)
{
   static const char kFn[] = "W32Util_IsDirectorySafe";

   char *target = WithoutTrailingSeparators(path);
   struct stat st;
   bool isDirectory = Platform_Lstat(target, &st) == 0 && S_ISDIR(st.st_mode);
   Mem_Free(target);
   if (!isDirectory) {
      W32UtilLog("%s: Failed directory attributes check, \"%s\"\n", kFn, path);
      return false;
   }

   W32UtilSid *admins = nullptr;
   W32UtilSid *user = nullptr;
   if (!W32Util_GetLocalAdminGroupSid(&admins) || !W32Util_GetCurrentUserSid(&user)) {
      W32UtilLog("%s: Couldn't get local admin or user SID\n", kFn);
      Mem_Free(admins);
      Mem_Free(user);
      return false;
   }
   uint32_t owner = static_cast<uint32_t>(st.st_uid);
   bool ownerMatches = owner == user->id || owner == admins->id;
   bool userIsOwner = owner == user->id;
   Mem_Free(admins);
   Mem_Free(user);

   if (!ownerMatches) {
      W32UtilLog("%s: Failed owner SID match, \"%s\"\n", kFn, path);
      return false;
   }
   if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      W32UtilLog("%s: Failed DACL num entries check, \"%s\"\n", kFn, path);
      return false;
   }
   if (!userIsOwner || (st.st_mode & S_IRWXU) != S_IRWXU) {
      W32UtilLog("%s: Failed cur user and admin ACE presence check, \"%s\"\n", kFn, path);
      return false;
   }
   return true;
}

extern "C" bool
W32Util_MakeSafeDirectory(const char *path)
{
   static const char kFn[] = "W32Util_MakeSafeDirectory";

   W32UtilSid *admins = nullptr;
   W32UtilSid *user = nullptr;
   if (!W32Util_GetLocalAdminGroupSid(&admins) || !W32Util_GetCurrentUserSid(&user)) {
      W32UtilLog("%s: Couldn't get local admin or user SID\n", kFn);
      Mem_Free(admins);
      Mem_Free(user);
      return false;
   }
   Mem_Free(admins);
   Mem_Free(user);

   /* The creator owns the new directory; the umask can only take rights away from 0700. */
   if (Platform_Mkdir(path, S_IRWXU) != 0) {
      W32UtilLog("%s: CreateDirectoryW failed: %d\n", kFn,
                 static_cast<int>(Platform_GetLastError()));
      return false;
   }
   return true;
}

extern "C" void
W32Util_SetGroupFileForTest(const char *path)
{
   gGroupFileForTest.store(path, std::memory_order_release);
}
