/*
 * Lock files, in their least form until the lock-file protocol is built: every request is
 * granted as an implicit lock that puts nothing on disk and excludes nobody. Callers get a
 * real token to hold and release, so the code that takes locks (FileIO's lock flag) already
 * follows the protocol's life cycle.
 */
#include "file/fileLock.h"

#include <cstring>

#include "misc/utilMem.h"

extern "C" {

FileLockToken *FileLock_Lock(const char *filePath, bool /* readOnly */,
                             uint32_t /* msecMaxWaitTime */, int *err, MsgList * /* msgs */) {
   FileLockToken *token = static_cast<FileLockToken *>(Mem_CallocOrPanic(1, sizeof *token));
   memcpy(token->signature, "FLCK", sizeof token->signature);
   token->kind = FILELOCK_KIND_FILE;
   token->pathName = Mem_StrdupOrPanic(filePath);
   token->memberName = nullptr;
   if (err != nullptr) {
      *err = 0;
   }
   return token;
}

bool FileLock_Unlock(FileLockToken *lockToken, int *err, MsgList * /* msgs */) {
   if (lockToken != nullptr) {
      Mem_Free(lockToken->pathName);
      Mem_Free(lockToken->memberName);
      Mem_Free(lockToken);
   }
   if (err != nullptr) {
      *err = 0;
   }
   return true;
}

}
