/*
 * Every operating-system call of the project, behind one table of named entries.
 *
 * Code above the platform layer calls Platform_Open, Platform_Pwrite, Platform_Rename ... and
 * never the C library directly. Each wrapper dispatches through the table entry of its name;
 * when the call fails (-1) it sets the thread's Win32 last error from errno in the context that
 * fits the call (see platformError.h) and leaves errno as the call left it, so a caller may
 * translate again in another context (a share-mode lock conflict is a sharing violation).
 *
 * Tests replace an entry by name to inject faults without a special build: a short transfer,
 * ENOSPC, EINTR, a lock conflict. The replacement must have the entry's exact type (the
 * Platform...Fn types below); a mismatch is refused. The call log records the calls in the
 * order they are made, so a test can check, say, that a temporary was synced before it was
 * renamed over its target.
 *
 * What the wrappers do beyond dispatch, because the code above was written for Windows:
 * - Platform_Open, Platform_Socket and Platform_Accept always add close-on-exec: Windows handles
 *   are not inherited by child processes unless asked for.
 * - Platform_Send always adds MSG_NOSIGNAL: Windows has no SIGPIPE, and a peer that goes away
 *   must fail the send (WSAECONNRESET), not kill the process.
 * What they deliberately do not do: retry EINTR or continue a short transfer. Both are the
 * caller's loop, because only the caller knows whether a partial result is acceptable.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <typeinfo>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

/* The type of each entry, which a replacement must have. */
using PlatformOpenFn = int (*)(const char *path, int flags, mode_t mode);
using PlatformCloseFn = int (*)(int fd);
using PlatformReadFn = ssize_t (*)(int fd, void *buf, size_t count);
using PlatformWriteFn = ssize_t (*)(int fd, const void *buf, size_t count);
using PlatformPreadFn = ssize_t (*)(int fd, void *buf, size_t count, off_t offset);
using PlatformPwriteFn = ssize_t (*)(int fd, const void *buf, size_t count, off_t offset);
using PlatformPreadvFn = ssize_t (*)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
using PlatformPwritevFn = ssize_t (*)(int fd, const struct iovec *iov, int iovcnt, off_t offset);
using PlatformLseekFn = off_t (*)(int fd, off_t offset, int whence);
using PlatformFsyncFn = int (*)(int fd);
using PlatformFdatasyncFn = int (*)(int fd);
using PlatformFtruncateFn = int (*)(int fd, off_t length);
using PlatformFstatFn = int (*)(int fd, struct stat *st);
using PlatformStatFn = int (*)(const char *path, struct stat *st);
using PlatformLstatFn = int (*)(const char *path, struct stat *st);
using PlatformRenameFn = int (*)(const char *from, const char *to);
using PlatformUnlinkFn = int (*)(const char *path);
using PlatformMkdirFn = int (*)(const char *path, mode_t mode);
using PlatformRmdirFn = int (*)(const char *path);
/* One entry for every fcntl command: arg is the integer or the struct flock pointer. */
using PlatformFcntlFn = int (*)(int fd, int cmd, intptr_t arg);
using PlatformPollFn = int (*)(struct pollfd *fds, nfds_t nfds, int timeoutMs);
using PlatformSocketFn = int (*)(int domain, int type, int protocol);
using PlatformConnectFn = int (*)(int fd, const struct sockaddr *addr, socklen_t len);
using PlatformBindFn = int (*)(int fd, const struct sockaddr *addr, socklen_t len);
using PlatformListenFn = int (*)(int fd, int backlog);
using PlatformAcceptFn = int (*)(int fd, struct sockaddr *addr, socklen_t *len, int flags);
using PlatformShutdownFn = int (*)(int fd, int how);
using PlatformSetsockoptFn = int (*)(int fd, int level, int name, const void *value,
                                     socklen_t len);
using PlatformGetsockoptFn = int (*)(int fd, int level, int name, void *value, socklen_t *len);
using PlatformSendFn = ssize_t (*)(int fd, const void *buf, size_t count, int flags);
using PlatformRecvFn = ssize_t (*)(int fd, void *buf, size_t count, int flags);
using PlatformGetrandomFn = ssize_t (*)(void *buf, size_t count, unsigned flags);
using PlatformClockGettimeFn = int (*)(clockid_t clock, struct timespec *ts);

/*
 * The wrappers. Results and errno are those of the system call; a failure also sets the last
 * error (socket calls in PLATFORM_ERRCTX_SOCKET, mkdir in PLATFORM_ERRCTX_DIRECTORY, fcntl in
 * PLATFORM_ERRCTX_LOCK, the rest in PLATFORM_ERRCTX_FILE).
 */
extern "C" {
int Platform_Open(const char *path, int flags, mode_t mode);
int Platform_Close(int fd);
ssize_t Platform_Read(int fd, void *buf, size_t count);
ssize_t Platform_Write(int fd, const void *buf, size_t count);
ssize_t Platform_Pread(int fd, void *buf, size_t count, off_t offset);
ssize_t Platform_Pwrite(int fd, const void *buf, size_t count, off_t offset);
ssize_t Platform_Preadv(int fd, const struct iovec *iov, int iovcnt, off_t offset);
ssize_t Platform_Pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset);
off_t Platform_Lseek(int fd, off_t offset, int whence);
int Platform_Fsync(int fd);
int Platform_Fdatasync(int fd);
int Platform_Ftruncate(int fd, off_t length);
int Platform_Fstat(int fd, struct stat *st);
int Platform_Stat(const char *path, struct stat *st);
int Platform_Lstat(const char *path, struct stat *st);
int Platform_Rename(const char *from, const char *to);
int Platform_Unlink(const char *path);
int Platform_Mkdir(const char *path, mode_t mode);
int Platform_Rmdir(const char *path);
/* fcntl with an integer argument (F_GETFL, F_SETFL, F_GETFD ...). */
int Platform_Fcntl(int fd, int cmd, long arg);
/* fcntl with a lock record (F_OFD_SETLK, F_OFD_GETLK, F_SETLKW ...); same table entry. */
int Platform_FcntlLock(int fd, int cmd, struct flock *lock);
int Platform_Poll(struct pollfd *fds, nfds_t nfds, int timeoutMs);
int Platform_Socket(int domain, int type, int protocol);
int Platform_Connect(int fd, const struct sockaddr *addr, socklen_t len);
int Platform_Bind(int fd, const struct sockaddr *addr, socklen_t len);
int Platform_Listen(int fd, int backlog);
int Platform_Accept(int fd, struct sockaddr *addr, socklen_t *len, int flags);
int Platform_Shutdown(int fd, int how);
int Platform_Setsockopt(int fd, int level, int name, const void *value, socklen_t len);
int Platform_Getsockopt(int fd, int level, int name, void *value, socklen_t *len);
ssize_t Platform_Send(int fd, const void *buf, size_t count, int flags);
ssize_t Platform_Recv(int fd, void *buf, size_t count, int flags);
ssize_t Platform_Getrandom(void *buf, size_t count, unsigned flags);
int Platform_ClockGettime(clockid_t clock, struct timespec *ts);
}

/* Untyped storage of an entry's function. */
using PlatformSyscallPtr = void (*)(void);

extern "C" {
/* The names of the table in order: NULL gives the first, the last gives NULL. */
const char *Platform_SyscallNext(const char *name);
/* Puts the standard function back into one entry (false for an unknown name) or into all. */
bool Platform_SyscallRestore(const char *name);
void Platform_SyscallRestoreAll(void);

/* The call log: Start empties it and records every call from then on, from every thread. */
void Platform_SyscallLogStart(void);
void Platform_SyscallLogStop(void);
}

/*
 * The log so far, one text per call: the entry name and its main arguments, for instance
 * "open /d/disk.tvdk~ 0x80241", "pwrite 7 4096@0", "fsync 7", "rename /d/disk.tvdk~ /d/disk.tvdk".
 */
std::vector<std::string> Platform_SyscallLog(void);

/* Implementation of the typed functions below. */
bool PlatformSyscallReplace(const char *name, PlatformSyscallPtr fn, const std::type_info &type);
PlatformSyscallPtr PlatformSyscallStandard(const char *name, const std::type_info &type);

/*
 * Replaces the entry of that name with fn, which must have the entry's type (the Platform...Fn
 * type); false for an unknown name or another type. The replacement stays until restored.
 */
template <typename R, typename... A>
bool Platform_SyscallReplace(const char *name, R (*fn)(A...)) {
   return PlatformSyscallReplace(name, reinterpret_cast<PlatformSyscallPtr>(fn),
                                 typeid(R (*)(A...)));
}

/* The function the entry started with, for a replacement that forwards; NULL on a mismatch. */
template <typename Fn>
Fn Platform_SyscallStandard(const char *name) {
   return reinterpret_cast<Fn>(PlatformSyscallStandard(name, typeid(Fn)));
}
