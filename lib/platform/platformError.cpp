/*
 * The thread's last error and the errno-to-Win32 table.
 *
 * One table, one row per (errno, context) pair. A lookup takes the row of the caller's context
 * when there is one and the PLATFORM_ERRCTX_FILE row otherwise, so a context row lists only
 * where that kind of call differs. Errnos that only sockets produce (ECONNREFUSED, ENOTCONN ...)
 * have their Winsock number already in the file rows: whatever context a caller names, the only
 * Windows call that could have reported them is a Winsock call.
 *
 * Choices that are not one-to-one, and why:
 * - ENOTDIR is ERROR_PATH_NOT_FOUND (3): on Windows a path through something that is not a
 *   directory fails as a missing path. Callers that know they asked for a directory and found
 *   a file (ERROR_DIRECTORY, 267) set that themselves.
 * - EISDIR is ERROR_ACCESS_DENIED: opening a directory as a file is refused that way on Windows.
 * - ETXTBSY is ERROR_SHARING_VIOLATION: writing to a running program is a share conflict there.
 * - EINTR outside sockets is ERROR_OPERATION_ABORTED. Windows has no interrupted calls; callers
 *   retry EINTR themselves, and one that lets it through reports the call as aborted.
 * - EAGAIN outside sockets and locks is ERROR_RETRY; on a socket it is WSAEWOULDBLOCK.
 * - EINPROGRESS is WSAEWOULDBLOCK, not WSAEINPROGRESS: a non-blocking connect on Windows answers
 *   "would block", and callers written for it wait for writability on that answer.
 * - EPIPE on a socket is WSAECONNRESET: Linux reports EPIPE when the peer has gone away, which
 *   a Windows send reports as a reset. On a pipe or FIFO it is ERROR_BROKEN_PIPE.
 * - EDQUOT is ERROR_NOT_ENOUGH_QUOTA (1816), the number that FileIO reports as "quota".
 * - ERANGE is ERROR_INSUFFICIENT_BUFFER: the calls of this layer that report ERANGE (getcwd,
 *   xattr reads) mean the caller's buffer was too small.
 * - An errno not in the table is ERROR_GEN_FAILURE (31), which every caller treats as generic.
 */
#include "platform/platformError.h"

#include <cerrno>
#include <cstddef>

namespace {

thread_local uint32_t tLastError = ERROR_SUCCESS;

struct ErrnoMapping {
   int err;
   PlatformErrorContext context;
   uint32_t win32;
};

static_assert(EWOULDBLOCK == EAGAIN, "one row serves both names");
static_assert(ENOTSUP == EOPNOTSUPP, "one row serves both names");
static_assert(EDEADLOCK == EDEADLK, "one row serves both names");

constexpr ErrnoMapping kErrnoMap[] = {
   /* Files, directories, processes. */
   {EPERM, PLATFORM_ERRCTX_FILE, ERROR_ACCESS_DENIED},
   {ENOENT, PLATFORM_ERRCTX_FILE, ERROR_FILE_NOT_FOUND},
   {ESRCH, PLATFORM_ERRCTX_FILE, ERROR_INVALID_PARAMETER}, /* no such process id */
   {EINTR, PLATFORM_ERRCTX_FILE, ERROR_OPERATION_ABORTED},
   {EIO, PLATFORM_ERRCTX_FILE, ERROR_IO_DEVICE},
   {ENXIO, PLATFORM_ERRCTX_FILE, ERROR_BAD_UNIT},
   {E2BIG, PLATFORM_ERRCTX_FILE, ERROR_INVALID_PARAMETER},
   {ENOEXEC, PLATFORM_ERRCTX_FILE, ERROR_BAD_EXE_FORMAT},
   {EBADF, PLATFORM_ERRCTX_FILE, ERROR_INVALID_HANDLE},
   {ECHILD, PLATFORM_ERRCTX_FILE, ERROR_WAIT_NO_CHILDREN},
   {EAGAIN, PLATFORM_ERRCTX_FILE, ERROR_RETRY},
   {ENOMEM, PLATFORM_ERRCTX_FILE, ERROR_NOT_ENOUGH_MEMORY},
   {EACCES, PLATFORM_ERRCTX_FILE, ERROR_ACCESS_DENIED},
   {EFAULT, PLATFORM_ERRCTX_FILE, ERROR_INVALID_ADDRESS},
   {EBUSY, PLATFORM_ERRCTX_FILE, ERROR_BUSY},
   {EEXIST, PLATFORM_ERRCTX_FILE, ERROR_FILE_EXISTS},
   {EXDEV, PLATFORM_ERRCTX_FILE, ERROR_NOT_SAME_DEVICE},
   {ENODEV, PLATFORM_ERRCTX_FILE, ERROR_BAD_UNIT},
   {ENOTDIR, PLATFORM_ERRCTX_FILE, ERROR_PATH_NOT_FOUND},
   {EISDIR, PLATFORM_ERRCTX_FILE, ERROR_ACCESS_DENIED},
   {EINVAL, PLATFORM_ERRCTX_FILE, ERROR_INVALID_PARAMETER},
   {ENFILE, PLATFORM_ERRCTX_FILE, ERROR_TOO_MANY_OPEN_FILES},
   {EMFILE, PLATFORM_ERRCTX_FILE, ERROR_TOO_MANY_OPEN_FILES},
   {ENOTTY, PLATFORM_ERRCTX_FILE, ERROR_INVALID_FUNCTION},
   {ETXTBSY, PLATFORM_ERRCTX_FILE, ERROR_SHARING_VIOLATION},
   {EFBIG, PLATFORM_ERRCTX_FILE, ERROR_FILE_TOO_LARGE},
   {ENOSPC, PLATFORM_ERRCTX_FILE, ERROR_DISK_FULL},
   {ESPIPE, PLATFORM_ERRCTX_FILE, ERROR_SEEK_ON_DEVICE},
   {EROFS, PLATFORM_ERRCTX_FILE, ERROR_WRITE_PROTECT},
   {EMLINK, PLATFORM_ERRCTX_FILE, ERROR_TOO_MANY_LINKS},
   {EPIPE, PLATFORM_ERRCTX_FILE, ERROR_BROKEN_PIPE},
   {ERANGE, PLATFORM_ERRCTX_FILE, ERROR_INSUFFICIENT_BUFFER},
   {EDEADLK, PLATFORM_ERRCTX_FILE, ERROR_POSSIBLE_DEADLOCK},
   {ENAMETOOLONG, PLATFORM_ERRCTX_FILE, ERROR_FILENAME_EXCED_RANGE},
   {ENOLCK, PLATFORM_ERRCTX_FILE, ERROR_SHARING_BUFFER_EXCEEDED},
   {ENOSYS, PLATFORM_ERRCTX_FILE, ERROR_NOT_SUPPORTED},
   {ENOTEMPTY, PLATFORM_ERRCTX_FILE, ERROR_DIR_NOT_EMPTY},
   {ELOOP, PLATFORM_ERRCTX_FILE, ERROR_CANT_RESOLVE_FILENAME},
   {EOVERFLOW, PLATFORM_ERRCTX_FILE, ERROR_FILE_TOO_LARGE},
   {EILSEQ, PLATFORM_ERRCTX_FILE, ERROR_NO_UNICODE_TRANSLATION},
   {EOPNOTSUPP, PLATFORM_ERRCTX_FILE, ERROR_NOT_SUPPORTED},
   {ETIMEDOUT, PLATFORM_ERRCTX_FILE, ERROR_TIMEOUT},
   {ESTALE, PLATFORM_ERRCTX_FILE, ERROR_FILE_INVALID},
   {EDQUOT, PLATFORM_ERRCTX_FILE, ERROR_NOT_ENOUGH_QUOTA},
   {ENOMEDIUM, PLATFORM_ERRCTX_FILE, ERROR_NOT_READY},
   {ECANCELED, PLATFORM_ERRCTX_FILE, ERROR_OPERATION_ABORTED},

   /* Errnos that only sockets produce: Winsock numbers in every context. */
   {ENOTSOCK, PLATFORM_ERRCTX_FILE, WSAENOTSOCK},
   {EDESTADDRREQ, PLATFORM_ERRCTX_FILE, WSAEDESTADDRREQ},
   {EMSGSIZE, PLATFORM_ERRCTX_FILE, WSAEMSGSIZE},
   {EPROTOTYPE, PLATFORM_ERRCTX_FILE, WSAEPROTOTYPE},
   {ENOPROTOOPT, PLATFORM_ERRCTX_FILE, WSAENOPROTOOPT},
   {EPROTONOSUPPORT, PLATFORM_ERRCTX_FILE, WSAEPROTONOSUPPORT},
   {ESOCKTNOSUPPORT, PLATFORM_ERRCTX_FILE, WSAESOCKTNOSUPPORT},
   {EPFNOSUPPORT, PLATFORM_ERRCTX_FILE, WSAEPFNOSUPPORT},
   {EAFNOSUPPORT, PLATFORM_ERRCTX_FILE, WSAEAFNOSUPPORT},
   {EADDRINUSE, PLATFORM_ERRCTX_FILE, WSAEADDRINUSE},
   {EADDRNOTAVAIL, PLATFORM_ERRCTX_FILE, WSAEADDRNOTAVAIL},
   {ENETDOWN, PLATFORM_ERRCTX_FILE, WSAENETDOWN},
   {ENETUNREACH, PLATFORM_ERRCTX_FILE, WSAENETUNREACH},
   {ENETRESET, PLATFORM_ERRCTX_FILE, WSAENETRESET},
   {ECONNABORTED, PLATFORM_ERRCTX_FILE, WSAECONNABORTED},
   {ECONNRESET, PLATFORM_ERRCTX_FILE, WSAECONNRESET},
   {ENOBUFS, PLATFORM_ERRCTX_FILE, WSAENOBUFS},
   {EISCONN, PLATFORM_ERRCTX_FILE, WSAEISCONN},
   {ENOTCONN, PLATFORM_ERRCTX_FILE, WSAENOTCONN},
   {ESHUTDOWN, PLATFORM_ERRCTX_FILE, WSAESHUTDOWN},
   {ECONNREFUSED, PLATFORM_ERRCTX_FILE, WSAECONNREFUSED},
   {EHOSTDOWN, PLATFORM_ERRCTX_FILE, WSAEHOSTDOWN},
   {EHOSTUNREACH, PLATFORM_ERRCTX_FILE, WSAEHOSTUNREACH},
   {EALREADY, PLATFORM_ERRCTX_FILE, WSAEALREADY},
   {EINPROGRESS, PLATFORM_ERRCTX_FILE, WSAEWOULDBLOCK},

   /* Directory creation: CreateDirectory reports an existing name as "already exists". */
   {EEXIST, PLATFORM_ERRCTX_DIRECTORY, ERROR_ALREADY_EXISTS},

   /* Socket calls: the Winsock forms of the general errnos. */
   {EINTR, PLATFORM_ERRCTX_SOCKET, WSAEINTR},
   {EBADF, PLATFORM_ERRCTX_SOCKET, WSAEBADF},
   {EPERM, PLATFORM_ERRCTX_SOCKET, WSAEACCES},
   {EACCES, PLATFORM_ERRCTX_SOCKET, WSAEACCES},
   {EFAULT, PLATFORM_ERRCTX_SOCKET, WSAEFAULT},
   {EINVAL, PLATFORM_ERRCTX_SOCKET, WSAEINVAL},
   {ENFILE, PLATFORM_ERRCTX_SOCKET, WSAEMFILE},
   {EMFILE, PLATFORM_ERRCTX_SOCKET, WSAEMFILE},
   {EAGAIN, PLATFORM_ERRCTX_SOCKET, WSAEWOULDBLOCK},
   {ENOMEM, PLATFORM_ERRCTX_SOCKET, WSAENOBUFS},
   {EPIPE, PLATFORM_ERRCTX_SOCKET, WSAECONNRESET},
   {ENAMETOOLONG, PLATFORM_ERRCTX_SOCKET, WSAENAMETOOLONG},
   {EOPNOTSUPP, PLATFORM_ERRCTX_SOCKET, WSAEOPNOTSUPP},
   {ETIMEDOUT, PLATFORM_ERRCTX_SOCKET, WSAETIMEDOUT},

   /* Byte-range locks: a conflicting lock is reported as EAGAIN or EACCES (POSIX allows both). */
   {EAGAIN, PLATFORM_ERRCTX_LOCK, ERROR_LOCK_VIOLATION},
   {EACCES, PLATFORM_ERRCTX_LOCK, ERROR_LOCK_VIOLATION},

   /* Share-mode emulation: the same conflict on the share-mode lock bytes. */
   {EAGAIN, PLATFORM_ERRCTX_SHARE, ERROR_SHARING_VIOLATION},
   {EACCES, PLATFORM_ERRCTX_SHARE, ERROR_SHARING_VIOLATION},
};

/* A second row for the same pair would never be found: refuse it at compile time. */
constexpr bool NoDuplicateRows() {
   constexpr size_t n = sizeof kErrnoMap / sizeof kErrnoMap[0];
   for (size_t i = 0; i < n; i++) {
      for (size_t j = i + 1; j < n; j++) {
         if (kErrnoMap[i].err == kErrnoMap[j].err &&
             kErrnoMap[i].context == kErrnoMap[j].context) {
            return false;
         }
      }
   }
   return true;
}
static_assert(NoDuplicateRows(), "an (errno, context) pair appears twice in kErrnoMap");

/* The row's Win32 number, or 0 when the pair has no row. */
uint32_t Lookup(PlatformErrorContext context, int err) {
   for (const ErrnoMapping &row : kErrnoMap) {
      if (row.err == err && row.context == context) {
         return row.win32;
      }
   }
   return 0;
}

} // namespace

extern "C" {

uint32_t Platform_GetLastError(void) {
   return tLastError;
}

void Platform_SetLastError(uint32_t error) {
   tLastError = error;
}

uint32_t Platform_Win32FromErrnoIn(PlatformErrorContext context, int err) {
   if (err == 0) {
      return ERROR_SUCCESS;
   }
   uint32_t win32 = context != PLATFORM_ERRCTX_FILE ? Lookup(context, err) : 0;
   if (win32 == 0) {
      win32 = Lookup(PLATFORM_ERRCTX_FILE, err);
   }
   return win32 != 0 ? win32 : ERROR_GEN_FAILURE;
}

uint32_t Platform_Win32FromErrno(int err) {
   return Platform_Win32FromErrnoIn(PLATFORM_ERRCTX_FILE, err);
}

uint32_t Platform_SetLastErrorFromErrnoIn(PlatformErrorContext context) {
   uint32_t win32 = Platform_Win32FromErrnoIn(context, errno);
   tLastError = win32;
   return win32;
}

uint32_t Platform_SetLastErrorFromErrno(void) {
   return Platform_SetLastErrorFromErrnoIn(PLATFORM_ERRCTX_FILE);
}

PlatformErrorState Platform_SaveErrorState(void) {
   return PlatformErrorState{tLastError, errno};
}

void Platform_RestoreErrorState(const PlatformErrorState *state) {
   tLastError = state->lastError;
   errno = state->savedErrno;
}

} // extern "C"
