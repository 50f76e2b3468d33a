/*
 * Lock files: advisory shared and exclusive locks on a file that work across processes and
 * across machines sharing a file system, kept as a ".lck" directory beside the file.
 */
#pragma once

#include <cstdint>

#include "misc/text/msgfmtList.h"

/* What FileLock_Lock hands back; released by FileLock_Unlock. */
struct FileLockToken {
   char signature[4];  // "FLCK"
   uint32_t kind;      // FILELOCK_KIND_FILE
   char *pathName;     // the locked file, owned
   char *memberName;   // the member file, owned; for an implicit lock (nothing on disk) a
                       // process-wide marker that is never released
};

inline constexpr uint32_t FILELOCK_KIND_FILE = 1;

extern "C" {
/*
 * Takes a shared (readOnly) or exclusive lock on the file, waiting at most msecMaxWaitTime
 * milliseconds. The token, or NULL with an errno value in *err.
 */
FileLockToken *FileLock_Lock(const char *filePath, bool readOnly, uint32_t msecMaxWaitTime,
                             int *err, MsgList *msgs);
/* Releases the lock and the token; true on success, else an errno value in *err. */
bool FileLock_Unlock(FileLockToken *lockToken, int *err, MsgList *msgs);
}
