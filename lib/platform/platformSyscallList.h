/*
 * Every operating-system call of the project, one row each:
 *
 *    PLATFORM_SYSCALL(Wrapper, name, context, failure, result, (parameters), (arguments),
 *                     standard, (prepare), (log format, log arguments...))
 *
 * From each row come the entry type PlatformWrapperFn, the wrapper Platform_Wrapper, the table
 * entry called "name" (its place in Platform_SyscallNext's order is the row's) and the name and
 * type the table test checks.
 *
 * To add a call (a device pread, an ioctl of block devices, fallocate, the dlopen of a plug-in):
 * add its row to the section it belongs to, with its error context and failure kind, and call
 * Platform_Wrapper. Nothing else is written by hand; only a call whose C form is variadic or
 * overloaded also needs a shim with a fixed type beside StdOpen in platformSyscall.cpp. Code
 * outside lib/platform never calls the C library's form of a listed call.
 *
 * The columns:
 * - context: the Win32 error context of the call's failures (PLATFORM_ERRCTX_ without the
 *   prefix: FILE, DIRECTORY, SOCKET, LOCK).
 * - failure: how the call reports a failure, which decides when the wrapper sets the last error:
 *      MinusOne       -1, errno says why
 *      MinusOneErrno  -1 with errno changed; -1 with errno untouched is a result (the wrapper
 *                     clears errno first)
 *      Null           NULL, errno says why
 *      NullErrno      NULL with errno changed; NULL with errno untouched is a result (the
 *                     wrapper clears errno first: the end of a directory)
 *      Result         a non-zero result is the errno value itself
 *      Never          the call cannot fail, or reports in a way of its own that the caller
 *                     reads (resolver codes, the loader's dlerror); the last error is left alone
 * - standard: the C library function, or a shim in platformSyscall.cpp where its form does not
 *   fit a fixed type (variadic calls).
 * - prepare: a statement run on the arguments before the call is logged and made, for what the
 *   layer always adds (close-on-exec, MSG_NOSIGNAL); () for none.
 * - log: the printf format and arguments of the call's line in the call log after its name;
 *   Text() prints a path that may be NULL; () logs the name alone.
 *
 * The rows keep their order: tests and logs name entries, not positions, but the order is what
 * Platform_SyscallNext walks.
 */

/* ---- files ---- */
/* Always close-on-exec: Windows handles are not inherited unless asked for. */
PLATFORM_SYSCALL(Open, open, FILE, MinusOne, int, (const char *path, int flags, mode_t mode),
                 (path, flags, mode), StdOpen, (flags |= O_CLOEXEC),
                 ("%s 0x%x", Text(path), static_cast<unsigned>(flags)))
PLATFORM_SYSCALL(Close, close, FILE, MinusOne, int, (int fd), (fd), ::close, (), ("%d", fd))
PLATFORM_SYSCALL(Read, read, FILE, MinusOne, ssize_t, (int fd, void *buf, size_t count),
                 (fd, buf, count), ::read, (), ("%d %zu", fd, count))
PLATFORM_SYSCALL(Write, write, FILE, MinusOne, ssize_t, (int fd, const void *buf, size_t count),
                 (fd, buf, count), ::write, (), ("%d %zu", fd, count))
PLATFORM_SYSCALL(Pread, pread, FILE, MinusOne, ssize_t,
                 (int fd, void *buf, size_t count, off_t offset), (fd, buf, count, offset),
                 ::pread, (), ("%d %zu@%lld", fd, count, static_cast<long long>(offset)))
PLATFORM_SYSCALL(Pwrite, pwrite, FILE, MinusOne, ssize_t,
                 (int fd, const void *buf, size_t count, off_t offset), (fd, buf, count, offset),
                 ::pwrite, (), ("%d %zu@%lld", fd, count, static_cast<long long>(offset)))
PLATFORM_SYSCALL(Preadv, preadv, FILE, MinusOne, ssize_t,
                 (int fd, const struct iovec *iov, int iovcnt, off_t offset),
                 (fd, iov, iovcnt, offset), ::preadv, (),
                 ("%d %dv@%lld", fd, iovcnt, static_cast<long long>(offset)))
PLATFORM_SYSCALL(Pwritev, pwritev, FILE, MinusOne, ssize_t,
                 (int fd, const struct iovec *iov, int iovcnt, off_t offset),
                 (fd, iov, iovcnt, offset), ::pwritev, (),
                 ("%d %dv@%lld", fd, iovcnt, static_cast<long long>(offset)))
PLATFORM_SYSCALL(Lseek, lseek, FILE, MinusOne, off_t, (int fd, off_t offset, int whence),
                 (fd, offset, whence), ::lseek, (),
                 ("%d %lld %d", fd, static_cast<long long>(offset), whence))
PLATFORM_SYSCALL(Fsync, fsync, FILE, MinusOne, int, (int fd), (fd), ::fsync, (), ("%d", fd))
PLATFORM_SYSCALL(Fdatasync, fdatasync, FILE, MinusOne, int, (int fd), (fd), ::fdatasync, (),
                 ("%d", fd))
PLATFORM_SYSCALL(Ftruncate, ftruncate, FILE, MinusOne, int, (int fd, off_t length),
                 (fd, length), ::ftruncate, (), ("%d %lld", fd, static_cast<long long>(length)))
PLATFORM_SYSCALL(PosixFallocate, posix_fallocate, FILE, Result, int,
                 (int fd, off_t offset, off_t length), (fd, offset, length), ::posix_fallocate,
                 (), ("%d %lld %lld", fd, static_cast<long long>(offset),
                      static_cast<long long>(length)))
PLATFORM_SYSCALL(Fstat, fstat, FILE, MinusOne, int, (int fd, struct stat *st), (fd, st),
                 ::fstat, (), ("%d", fd))
PLATFORM_SYSCALL(Stat, stat, FILE, MinusOne, int, (const char *path, struct stat *st),
                 (path, st), ::stat, (), ("%s", Text(path)))
PLATFORM_SYSCALL(Lstat, lstat, FILE, MinusOne, int, (const char *path, struct stat *st),
                 (path, st), ::lstat, (), ("%s", Text(path)))
PLATFORM_SYSCALL(Rename, rename, FILE, MinusOne, int, (const char *from, const char *to),
                 (from, to), ::rename, (), ("%s %s", Text(from), Text(to)))
PLATFORM_SYSCALL(Link, link, FILE, MinusOne, int, (const char *from, const char *to),
                 (from, to), ::link, (), ("%s %s", Text(from), Text(to)))
PLATFORM_SYSCALL(Unlink, unlink, FILE, MinusOne, int, (const char *path), (path), ::unlink, (),
                 ("%s", Text(path)))
PLATFORM_SYSCALL(Mkdir, mkdir, DIRECTORY, MinusOne, int, (const char *path, mode_t mode),
                 (path, mode), ::mkdir, (), ("%s 0%o", Text(path), static_cast<unsigned>(mode)))
PLATFORM_SYSCALL(Rmdir, rmdir, FILE, MinusOne, int, (const char *path), (path), ::rmdir, (),
                 ("%s", Text(path)))
/*
 * fcntl with an integer argument (F_GETFL, F_SETFL, F_GETFD ...). The entry's argument is the
 * integer or the struct flock pointer: Platform_FcntlLock (platformSyscall.h) is the lock
 * record's wrapper over the same entry.
 */
PLATFORM_SYSCALL(Fcntl, fcntl, LOCK, MinusOne, int, (int fd, int cmd, intptr_t arg),
                 (fd, cmd, arg), StdFcntl, (), ("%d %d %ld", fd, cmd, static_cast<long>(arg)))
/* Device control: the request's argument, if any, is the pointer. */
PLATFORM_SYSCALL(Ioctl, ioctl, FILE, MinusOne, int, (int fd, unsigned long request, void *arg),
                 (fd, request, arg), StdIoctl, (), ("%d 0x%lx", fd, request))
/* A C library stream opened by path; the reads and writes on it are the stream's own. */
PLATFORM_SYSCALL(Fopen, fopen, FILE, Null, FILE *, (const char *path, const char *mode),
                 (path, mode), ::fopen, (), ("%s %s", Text(path), Text(mode)))

/* ---- directories, links, file systems ---- */
PLATFORM_SYSCALL(Opendir, opendir, FILE, Null, DIR *, (const char *path), (path), ::opendir, (),
                 ("%s", Text(path)))
/* The next entry; NULL at the end (errno 0, last error untouched) or on failure. */
PLATFORM_SYSCALL(Readdir, readdir, FILE, NullErrno, struct dirent *, (DIR *dir), (dir),
                 ::readdir, (), ("%p", static_cast<void *>(dir)))
PLATFORM_SYSCALL(Closedir, closedir, FILE, MinusOne, int, (DIR *dir), (dir), ::closedir, (),
                 ("%p", static_cast<void *>(dir)))
PLATFORM_SYSCALL(Readlink, readlink, FILE, MinusOne, ssize_t,
                 (const char *path, char *buffer, size_t size), (path, buffer, size), ::readlink,
                 (), ("%s %zu", Text(path), size))
PLATFORM_SYSCALL(Realpath, realpath, FILE, Null, char *, (const char *path, char *resolved),
                 (path, resolved), ::realpath, (), ("%s", Text(path)))
PLATFORM_SYSCALL(Getcwd, getcwd, FILE, Null, char *, (char *buffer, size_t size),
                 (buffer, size), ::getcwd, (), ("%zu", size))
PLATFORM_SYSCALL(Faccessat, faccessat, FILE, MinusOne, int,
                 (int dirFd, const char *path, int mode, int flags), (dirFd, path, mode, flags),
                 ::faccessat, (), ("%d %s %d 0x%x", dirFd, Text(path), mode,
                                   static_cast<unsigned>(flags)))
PLATFORM_SYSCALL(Statfs, statfs, FILE, MinusOne, int, (const char *path, struct statfs *st),
                 (path, st), ::statfs, (), ("%s", Text(path)))
PLATFORM_SYSCALL(Statvfs, statvfs, FILE, MinusOne, int, (const char *path, struct statvfs *st),
                 (path, st), ::statvfs, (), ("%s", Text(path)))
/* -1 with errno untouched: the file system sets no limit. */
PLATFORM_SYSCALL(Pathconf, pathconf, FILE, MinusOneErrno, long, (const char *path, int name),
                 (path, name), ::pathconf, (), ("%s %d", Text(path), name))

/* ---- sockets ---- */
PLATFORM_SYSCALL(Poll, poll, SOCKET, MinusOne, int,
                 (struct pollfd *fds, nfds_t nfds, int timeoutMs), (fds, nfds, timeoutMs),
                 ::poll, (),
                 ("%d %d %d", static_cast<int>(nfds),
                  nfds > 0 && fds != nullptr ? fds[0].fd : -1, timeoutMs))
PLATFORM_SYSCALL(Socket, socket, SOCKET, MinusOne, int, (int domain, int type, int protocol),
                 (domain, type, protocol), ::socket, (type |= SOCK_CLOEXEC),
                 ("%d 0x%x %d", domain, static_cast<unsigned>(type), protocol))
PLATFORM_SYSCALL(Connect, connect, SOCKET, MinusOne, int,
                 (int fd, const struct sockaddr *addr, socklen_t len), (fd, addr, len),
                 ::connect, (), ("%d", fd))
PLATFORM_SYSCALL(Bind, bind, SOCKET, MinusOne, int,
                 (int fd, const struct sockaddr *addr, socklen_t len), (fd, addr, len), ::bind,
                 (), ("%d", fd))
PLATFORM_SYSCALL(Listen, listen, SOCKET, MinusOne, int, (int fd, int backlog), (fd, backlog),
                 ::listen, (), ("%d %d", fd, backlog))
PLATFORM_SYSCALL(Accept, accept, SOCKET, MinusOne, int,
                 (int fd, struct sockaddr *addr, socklen_t *len, int flags),
                 (fd, addr, len, flags), ::accept4, (flags |= SOCK_CLOEXEC),
                 ("%d 0x%x", fd, static_cast<unsigned>(flags)))
PLATFORM_SYSCALL(Shutdown, shutdown, SOCKET, MinusOne, int, (int fd, int how), (fd, how),
                 ::shutdown, (), ("%d %d", fd, how))
PLATFORM_SYSCALL(Setsockopt, setsockopt, SOCKET, MinusOne, int,
                 (int fd, int level, int name, const void *value, socklen_t len),
                 (fd, level, name, value, len), ::setsockopt, (), ("%d %d %d", fd, level, name))
PLATFORM_SYSCALL(Getsockopt, getsockopt, SOCKET, MinusOne, int,
                 (int fd, int level, int name, void *value, socklen_t *len),
                 (fd, level, name, value, len), ::getsockopt, (), ("%d %d %d", fd, level, name))
PLATFORM_SYSCALL(Getsockname, getsockname, SOCKET, MinusOne, int,
                 (int fd, struct sockaddr *addr, socklen_t *len), (fd, addr, len),
                 ::getsockname, (), ("%d", fd))
/* Always MSG_NOSIGNAL: a peer that went away fails the send (WSAECONNRESET), as on Windows. */
PLATFORM_SYSCALL(Send, send, SOCKET, MinusOne, ssize_t,
                 (int fd, const void *buf, size_t count, int flags), (fd, buf, count, flags),
                 ::send, (flags |= MSG_NOSIGNAL),
                 ("%d %zu 0x%x", fd, count, static_cast<unsigned>(flags)))
PLATFORM_SYSCALL(Recv, recv, SOCKET, MinusOne, ssize_t,
                 (int fd, void *buf, size_t count, int flags), (fd, buf, count, flags), ::recv,
                 (), ("%d %zu 0x%x", fd, count, static_cast<unsigned>(flags)))
/*
 * Descriptors received are close-on-exec. Receive passed descriptors with
 * Platform_RecvDescriptor (platformDescriptor.h), which holds the one policy for them.
 */
PLATFORM_SYSCALL(Recvmsg, recvmsg, SOCKET, MinusOne, ssize_t,
                 (int fd, struct msghdr *msg, int flags), (fd, msg, flags), ::recvmsg,
                 (flags |= MSG_CMSG_CLOEXEC), ("%d 0x%x", fd, static_cast<unsigned>(flags)))
/* The resolver reports through its own EAI_ codes, which the caller reads. */
PLATFORM_SYSCALL(Getaddrinfo, getaddrinfo, SOCKET, Never, int,
                 (const char *host, const char *service, const struct addrinfo *hints,
                  struct addrinfo **result),
                 (host, service, hints, result), ::getaddrinfo, (),
                 ("%s %s", Text(host), Text(service)))
PLATFORM_SYSCALL(Freeaddrinfo, freeaddrinfo, SOCKET, Never, void, (struct addrinfo *list),
                 (list), ::freeaddrinfo, (), ("%p", static_cast<void *>(list)))

/* ---- the host, the process, time ---- */
PLATFORM_SYSCALL(Getrandom, getrandom, FILE, MinusOne, ssize_t,
                 (void *buf, size_t count, unsigned flags), (buf, count, flags), StdGetrandom, (),
                 ("%zu 0x%x", count, flags))
PLATFORM_SYSCALL(ClockGettime, clock_gettime, FILE, MinusOne, int,
                 (clockid_t clock, struct timespec *ts), (clock, ts), ::clock_gettime, (),
                 ("%d", static_cast<int>(clock)))
PLATFORM_SYSCALL(Time, time, FILE, MinusOne, time_t, (time_t *out), (out), ::time, (), ())
/* Interrupted by a signal: -1 with EINTR, the time left in *remaining. */
PLATFORM_SYSCALL(Nanosleep, nanosleep, FILE, MinusOne, int,
                 (const struct timespec *duration, struct timespec *remaining),
                 (duration, remaining), ::nanosleep, (),
                 ("%lld.%09ld", static_cast<long long>(duration != nullptr ? duration->tv_sec : 0),
                  duration != nullptr ? duration->tv_nsec : 0L))
PLATFORM_SYSCALL(Gethostname, gethostname, FILE, MinusOne, int, (char *buffer, size_t size),
                 (buffer, size), ::gethostname, (), ("%zu", size))
/* -1 with errno untouched: the system sets no limit. */
PLATFORM_SYSCALL(Sysconf, sysconf, FILE, MinusOneErrno, long, (int name), (name), ::sysconf, (),
                 ("%d", name))
PLATFORM_SYSCALL(Getpid, getpid, FILE, Never, pid_t, (void), (), ::getpid, (), ())
PLATFORM_SYSCALL(Gettid, gettid, FILE, Never, pid_t, (void), (), ::gettid, (), ())
PLATFORM_SYSCALL(Geteuid, geteuid, FILE, Never, uid_t, (void), (), ::geteuid, (), ())
PLATFORM_SYSCALL(Getegid, getegid, FILE, Never, gid_t, (void), (), ::getegid, (), ())
PLATFORM_SYSCALL(Getgroups, getgroups, FILE, MinusOne, int, (int size, gid_t *list),
                 (size, list), ::getgroups, (), ("%d", size))
/* The user and group databases: 0 with *result NULL when there is no entry. */
PLATFORM_SYSCALL(GetpwuidR, getpwuid_r, FILE, Result, int,
                 (uid_t uid, struct passwd *entry, char *buffer, size_t size,
                  struct passwd **result),
                 (uid, entry, buffer, size, result), ::getpwuid_r, (),
                 ("%u %zu", static_cast<unsigned>(uid), size))
PLATFORM_SYSCALL(GetgrnamR, getgrnam_r, FILE, Result, int,
                 (const char *name, struct group *entry, char *buffer, size_t size,
                  struct group **result),
                 (name, entry, buffer, size, result), ::getgrnam_r, (),
                 ("%s %zu", Text(name), size))
PLATFORM_SYSCALL(PthreadSigmask, pthread_sigmask, FILE, Result, int,
                 (int how, const sigset_t *set, sigset_t *old), (how, set, old), ::pthread_sigmask,
                 (), ("%d", how))
PLATFORM_SYSCALL(Sigpending, sigpending, FILE, MinusOne, int, (sigset_t *set), (set),
                 ::sigpending, (), ())
PLATFORM_SYSCALL(Sigtimedwait, sigtimedwait, FILE, MinusOne, int,
                 (const sigset_t *set, siginfo_t *info, const struct timespec *timeout),
                 (set, info, timeout), ::sigtimedwait, (), ())

/* ---- the dynamic loader: it reports through dlerror, which the caller reads ---- */
PLATFORM_SYSCALL(Dlopen, dlopen, FILE, Never, void *, (const char *name, int flags),
                 (name, flags), ::dlopen, (), ("%s 0x%x", Text(name), static_cast<unsigned>(flags)))
PLATFORM_SYSCALL(Dlsym, dlsym, FILE, Never, void *, (void *handle, const char *symbol),
                 (handle, symbol), ::dlsym, (), ("%s", Text(symbol)))
PLATFORM_SYSCALL(Dlclose, dlclose, FILE, Never, int, (void *handle), (handle), ::dlclose, (),
                 ("%p", handle))
PLATFORM_SYSCALL(Dlinfo, dlinfo, FILE, Never, int, (void *handle, int request, void *info),
                 (handle, request, info), ::dlinfo, (), ("%p %d", handle, request))
