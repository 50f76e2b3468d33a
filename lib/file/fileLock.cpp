/*
 * Lock files: the entry points, the lock path of a file and the token a holder keeps.
 *
 * A file is locked by the directory "<full path>.lck" beside it (fileLockPrimitive.cpp runs
 * the protocol inside it). Physical drives have no directory to lock beside; theirs lie in
 * the per-user safe temporary directory, as "pd<drive>.lck", where no other user can tamper
 * with them.
 */
#include "file/fileLock.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileLockInt.h"
#include "file/fileTemp.h"
#include "misc/text/err.h"
#include "misc/text/msgfmtList.h"
#include "platform/platformError.h"

namespace {

/* The prefix of physical-drive names, in both separator forms, 17 characters each. */
constexpr char kPhysicalDriveWin32[] = "\\\\.\\PhysicalDrive";
constexpr char kPhysicalDriveSlash[] = "//./PhysicalDrive";
constexpr size_t kPhysicalDrivePrefixLength = sizeof kPhysicalDriveWin32 - 1;
static_assert(sizeof kPhysicalDriveSlash - 1 == kPhysicalDrivePrefixLength);

constexpr char kLockMessage[] =
   "@&!*@*@(msg.fileLock.win32)A file locking error (%d [errno %d]) has occurred: %s";

bool IsPhysicalDrive(const char *pathName) {
   return strncasecmp(pathName, kPhysicalDriveWin32, kPhysicalDrivePrefixLength) == 0 ||
          strncasecmp(pathName, kPhysicalDriveSlash, kPhysicalDrivePrefixLength) == 0;
}

void AppendLockMessage(MsgList *msgs, int err) {
   uint32_t lastError = Platform_GetLastError();
   MsgList_Append(msgs, kLockMessage, static_cast<int>(lastError), err,
                  Err_ErrorString(lastError));
   Platform_SetLastError(lastError);
}

/* The lock of the file; NULL with *err 0 when the wait ran out. */
FileLockToken *FileLockIntrinsic(const char *pathName, bool exclusivity,
                                 uint32_t msecMaxWaitTime, int *err) {
   char *lockBase = FileLockResolvePath(pathName);
   if (lockBase == nullptr) {
      *err = EINVAL;
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::string lockDir = lockBase;
   lockDir += ".lck";
   Mem_Free(lockBase);

   char *member = FileLockIntrinsicPortable(lockDir.c_str(), exclusivity, msecMaxWaitTime, err);
   if (member == nullptr) {
      return nullptr;
   }
   FileLockToken *token = static_cast<FileLockToken *>(Mem_CallocOrPanic(1, sizeof *token));
   memcpy(token->signature, "FLCK", sizeof token->signature);
   token->kind = FILELOCK_KIND_FILE;
   token->pathName = Mem_StrdupOrPanic(pathName);
   token->memberName = member;
   return token;
}

} // namespace

extern "C" {

char *FileLockResolvePath(const char *pathName) {
   if (pathName == nullptr) {
      return nullptr;
   }
   if (!IsPhysicalDrive(pathName)) {
      return File_FullPath(pathName);
   }
   const char *drive = pathName + kPhysicalDrivePrefixLength;
   /* The drive part names a file in the private directory, never a way out of it. */
   if (strpbrk(drive, "/\\") != nullptr) {
      return nullptr;
   }
   char *tmpDir = File_GetSafeTmpDir(true);
   if (tmpDir == nullptr) {
      return nullptr;
   }
   std::string lockPath = tmpDir;
   lockPath += "/pd";
   lockPath += drive;
   Mem_Free(tmpDir);
   return Mem_StrdupOrPanic(lockPath.c_str());
}

FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList *msgs) {
   int res = 0;
   FileLockToken *token = FileLockIntrinsic(filePath, !readOnly, msecMaxWaitTime, &res);
   if (token == nullptr) {
      if (res == 0) {
         res = EAGAIN;  // someone else holds it for longer than the caller would wait
         Platform_SetLastError(ERROR_LOCK_VIOLATION);
      }
      AppendLockMessage(msgs, res);
   }
   if (err != nullptr) {
      *err = res;
   }
   return token;
}

bool FileLock_Unlock(FileLockToken *lockToken, int *err, MsgList *msgs) {
   int res = 0;
   if (lockToken == nullptr || memcmp(lockToken->signature, "FLCK", 4) != 0 ||
       lockToken->kind != FILELOCK_KIND_FILE) {
      res = EINVAL;
      Platform_SetLastError(ERROR_INVALID_PARAMETER);
   } else {
      if (lockToken->memberName != FileLockImplicitMarker()) {
         res = FileUnlockIntrinsic(lockToken->memberName);
      }
      PlatformErrorStateSaver keep;
      Mem_Free(lockToken->pathName);
      if (lockToken->memberName != FileLockImplicitMarker()) {
         Mem_Free(lockToken->memberName);
      }
      memset(lockToken, 0, sizeof *lockToken);
      Mem_Free(lockToken);
   }
   if (res != 0) {
      AppendLockMessage(msgs, res);
   }
   if (err != nullptr) {
      *err = res;
   }
   return res == 0;
}

}
