/*
 * Share-mode markers: see fileShareMode.h for the scheme.
 */
#include "file/fileShareMode.h"

#include <cerrno>

#include <fcntl.h>

#include "platform/platformError.h"
#include "platform/platformSyscall.h"

namespace {

// The values are byte offsets from FILE_SHARE_LOCK_BASE. They must stay contiguous from 0, because
// ReleaseAll unlocks MARKER_COUNT bytes as one range.
enum Marker : int64_t {
   MARKER_READ = 0,
   MARKER_WRITE = 1,
   MARKER_DENY_READ = 2,
   MARKER_DENY_WRITE = 3,
   MARKER_COUNT = 4,
};

struct flock MarkerLock(short type, int64_t marker, int64_t length) {
   struct flock lock = {};
   lock.l_type = type;
   lock.l_whence = SEEK_SET;
   lock.l_start = FILE_SHARE_LOCK_BASE + marker;
   lock.l_len = length;
   lock.l_pid = 0;  // OFD commands require 0
   return lock;
}

/* fcntl, again when a signal interrupted it. */
int Fcntl(int fd, int cmd, struct flock *lock) {
   int rc;
   do {
      rc = Platform_FcntlLock(fd, cmd, lock);
   } while (rc == -1 && errno == EINTR);
   return rc;
}

// One unlock spans all four bytes. Unlocking a byte that is not held succeeds, so this also works
// after only some markers were taken.
void ReleaseAll(int fd) {
   PlatformErrorStateSaver keep;
   struct flock lock = MarkerLock(F_UNLCK, 0, MARKER_COUNT);
   Fcntl(fd, F_OFD_SETLK, &lock);
}

/* 0 when no other open file description holds the marker; 32 when one does; else the error. */
uint32_t TestMarker(int fd, Marker marker) {
   // The probe asks for a write lock because markers are read locks: a read probe would be
   // compatible with them and find nothing. F_OFD_GETLK places no lock, and the descriptor's own
   // markers never count as a conflict.
   struct flock lock = MarkerLock(F_WRLCK, marker, 1);
   if (Fcntl(fd, F_OFD_GETLK, &lock) == -1) {
      return Platform_GetLastError();
   }
   // The kernel sets l_type to F_UNLCK when the lock could be placed; otherwise it describes the
   // lock in the way.
   return lock.l_type == F_UNLCK ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

} // namespace

uint32_t FileShareMode_Acquire(int fd, const FileShareRequest &request, bool canAnnounce) {
   const struct {
      bool held;
      Marker marker;
   } own[] = {
      {request.read, MARKER_READ},
      {request.write, MARKER_WRITE},
      {request.denyRead, MARKER_DENY_READ},
      {request.denyWrite, MARKER_DENY_WRITE},
   };

   if (canAnnounce) {
      for (const auto &m : own) {
         if (!m.held) {
            continue;
         }
         struct flock lock = MarkerLock(F_RDLCK, m.marker, 1);
         if (Fcntl(fd, F_OFD_SETLK, &lock) == -1) {
            /* Only a foreign write lock on the marker refuses a read lock: a conflict too. */
            uint32_t error = Platform_SetLastErrorFromErrnoIn(PLATFORM_ERRCTX_SHARE);
            ReleaseAll(fd);
            Platform_SetLastError(error);
            return error;
         }
      }
   }

   // Each wish is paired with the marker that opposes it. For example, read plus denyWrite holds
   // bytes 0 and 3 and tests 2 and 1, so two such openers coexist, while a later writer finds byte
   // 3 held and gets 32.
   const struct {
      bool check;
      Marker marker;
   } conflicts[] = {
      {request.read, MARKER_DENY_READ},
      {request.write, MARKER_DENY_WRITE},
      {request.denyRead, MARKER_READ},
      {request.denyWrite, MARKER_WRITE},
   };
   for (const auto &c : conflicts) {
      if (!c.check) {
         continue;
      }
      uint32_t error = TestMarker(fd, c.marker);
      if (error != ERROR_SUCCESS) {
         if (canAnnounce) {
            ReleaseAll(fd);
         }
         Platform_SetLastError(error);
         return error;
      }
   }
   return ERROR_SUCCESS;
}
