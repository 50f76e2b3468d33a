/*
 * Pins the translation from errno to Windows and Winsock error numbers and the handling of the two
 * error states, errno and the last error. The table kCases feeds Platform_Win32FromErrnoIn one
 * errno at a time together with the context that may change the answer. The other tests set errno
 * or the last error by hand, call one function and read both states back, so each test first
 * establishes the values it depends on.
 */
#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// One row of the table. The expected value is a bare number and not an ERROR_ name, so a constant
// defined with the wrong value cannot hide a wrong translation.
struct MappingCase {
   PlatformErrorContext context;
   int err;
   uint32_t win32;
};

/* The numbers callers rely on, in each context where they differ. */
const MappingCase kCases[] = {
   {PLATFORM_ERRCTX_FILE, 0, 0},
   {PLATFORM_ERRCTX_FILE, ENOENT, 2},
   {PLATFORM_ERRCTX_FILE, ENOTDIR, 3},
   {PLATFORM_ERRCTX_FILE, EMFILE, 4},
   {PLATFORM_ERRCTX_FILE, EACCES, 5},
   {PLATFORM_ERRCTX_FILE, EPERM, 5},
   {PLATFORM_ERRCTX_FILE, EISDIR, 5},
   {PLATFORM_ERRCTX_FILE, EBADF, 6},
   {PLATFORM_ERRCTX_FILE, ENOMEM, 8},
   {PLATFORM_ERRCTX_FILE, EXDEV, 17},
   {PLATFORM_ERRCTX_FILE, EROFS, 19},
   {PLATFORM_ERRCTX_FILE, ETXTBSY, 32},
   {PLATFORM_ERRCTX_FILE, ENOSYS, 50},
   {PLATFORM_ERRCTX_FILE, EEXIST, 80},
   {PLATFORM_ERRCTX_FILE, EINVAL, 87},
   {PLATFORM_ERRCTX_FILE, EPIPE, 109},
   {PLATFORM_ERRCTX_FILE, ENOSPC, 112},
   {PLATFORM_ERRCTX_FILE, ERANGE, 122},
   {PLATFORM_ERRCTX_FILE, ENOTEMPTY, 145},
   {PLATFORM_ERRCTX_FILE, EBUSY, 170},
   {PLATFORM_ERRCTX_FILE, ENAMETOOLONG, 206},
   {PLATFORM_ERRCTX_FILE, EFBIG, 223},
   {PLATFORM_ERRCTX_FILE, EFAULT, 487},
   {PLATFORM_ERRCTX_FILE, EINTR, 995},
   {PLATFORM_ERRCTX_FILE, EIO, 1117},
   {PLATFORM_ERRCTX_FILE, EAGAIN, 1237},
   {PLATFORM_ERRCTX_FILE, ETIMEDOUT, 1460},
   {PLATFORM_ERRCTX_FILE, EDQUOT, 1816},
   /* Socket-only errnos keep their Winsock numbers outside the socket context too. */
   {PLATFORM_ERRCTX_FILE, ECONNREFUSED, 10061},
   {PLATFORM_ERRCTX_FILE, ECONNRESET, 10054},
   {PLATFORM_ERRCTX_FILE, EINPROGRESS, 10035},
   {PLATFORM_ERRCTX_DIRECTORY, EEXIST, 183},
   {PLATFORM_ERRCTX_DIRECTORY, ENOENT, 2},
   {PLATFORM_ERRCTX_DIRECTORY, ENOTEMPTY, 145},
   {PLATFORM_ERRCTX_SOCKET, EINTR, 10004},
   {PLATFORM_ERRCTX_SOCKET, EBADF, 10009},
   {PLATFORM_ERRCTX_SOCKET, EACCES, 10013},
   {PLATFORM_ERRCTX_SOCKET, EINVAL, 10022},
   {PLATFORM_ERRCTX_SOCKET, EAGAIN, 10035},
   {PLATFORM_ERRCTX_SOCKET, EWOULDBLOCK, 10035},
   {PLATFORM_ERRCTX_SOCKET, EINPROGRESS, 10035},
   {PLATFORM_ERRCTX_SOCKET, ENOTSOCK, 10038},
   {PLATFORM_ERRCTX_SOCKET, EADDRINUSE, 10048},
   {PLATFORM_ERRCTX_SOCKET, EPIPE, 10054},
   {PLATFORM_ERRCTX_SOCKET, ECONNRESET, 10054},
   {PLATFORM_ERRCTX_SOCKET, ENOTCONN, 10057},
   {PLATFORM_ERRCTX_SOCKET, ETIMEDOUT, 10060},
   {PLATFORM_ERRCTX_SOCKET, ECONNREFUSED, 10061},
   {PLATFORM_ERRCTX_SOCKET, EHOSTUNREACH, 10065},
   {PLATFORM_ERRCTX_SOCKET, ENOENT, 2}, /* a Unix-domain path that is not there */
   {PLATFORM_ERRCTX_LOCK, EAGAIN, 33},
   {PLATFORM_ERRCTX_LOCK, EACCES, 33},
   {PLATFORM_ERRCTX_LOCK, EBADF, 6},
   {PLATFORM_ERRCTX_SHARE, EAGAIN, 32},
   {PLATFORM_ERRCTX_SHARE, EACCES, 32},
   {PLATFORM_ERRCTX_SHARE, ENOENT, 2},
};

TEST(PlatformErrorTest, TranslatesErrnoPerContext) {
   for (const MappingCase &c : kCases) {
      EXPECT_EQ(Platform_Win32FromErrnoIn(c.context, c.err), c.win32)
         << "context " << c.context << " errno " << c.err;
   }
   // The call without a context gives the file numbers: EEXIST is 80 and not the 183 of a
   // directory, EAGAIN is 1237 and not the 33 of a lock.
   EXPECT_EQ(Platform_Win32FromErrno(EEXIST), ERROR_FILE_EXISTS);
   EXPECT_EQ(Platform_Win32FromErrno(EAGAIN), ERROR_RETRY);
}

TEST(PlatformErrorTest, UnknownErrnoIsGeneralFailure) {
   // An errno above the known ones, and below a negative one, must both end in the general failure
   // instead of being passed through.
   EXPECT_EQ(Platform_Win32FromErrno(4095), ERROR_GEN_FAILURE);
   EXPECT_EQ(Platform_Win32FromErrnoIn(PLATFORM_ERRCTX_SOCKET, -7), ERROR_GEN_FAILURE);
}

TEST(PlatformErrorTest, SetFromErrnoKeepsErrno) {
   errno = ENOSPC;
   EXPECT_EQ(Platform_SetLastErrorFromErrno(), ERROR_DISK_FULL);
   // Callers may still look at errno after the translation, so setting the last error must not
   // disturb it.
   EXPECT_EQ(errno, ENOSPC);
   EXPECT_EQ(Platform_GetLastError(), ERROR_DISK_FULL);

   // EAGAIN shows that the context is used here as well: 32 for a share conflict, where the file
   // context would give 1237.
   errno = EAGAIN;
   EXPECT_EQ(Platform_SetLastErrorFromErrnoIn(PLATFORM_ERRCTX_SHARE), ERROR_SHARING_VIOLATION);
   EXPECT_EQ(errno, EAGAIN);
   EXPECT_EQ(Platform_GetLastError(), ERROR_SHARING_VIOLATION);

   // An errno of 0 is translated too and clears the sharing violation left from above.
   errno = 0;
   Platform_SetLastErrorFromErrno();
   EXPECT_EQ(Platform_GetLastError(), ERROR_SUCCESS);
}

TEST(PlatformErrorTest, SaverRestoresBothStatesAfterCleanUp) {
   Platform_SetLastError(ERROR_FILE_NOT_FOUND);
   errno = ENOENT;
   {
      // Takes both states when it is constructed and puts them back at the closing brace, so it
      // has to be declared before the clean-up that may overwrite them.
      PlatformErrorStateSaver saver;
      Platform_SetLastError(ERROR_ACCESS_DENIED);
      errno = EACCES;
   }
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(errno, ENOENT);

   // The same round trip with explicit calls. It relies on the saver having just put back
   // ERROR_FILE_NOT_FOUND and ENOENT, which are the values expected at the end.
   PlatformErrorState state = Platform_SaveErrorState();
   Platform_SetLastError(7);
   errno = EBADF;
   Platform_RestoreErrorState(&state);
   EXPECT_EQ(Platform_GetLastError(), ERROR_FILE_NOT_FOUND);
   EXPECT_EQ(errno, ENOENT);
}

} // namespace
