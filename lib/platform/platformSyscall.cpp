/*
 * The system-call table.
 *
 * Design. Each operating-system call the project makes is one entry: a name, the Win32 error
 * context of its failures, the standard function and an atomic slot for a replacement. The
 * entries are constant-initialised globals, so a wrapper called from another file's static
 * initialiser already finds its standard function; an empty slot means "standard", which also
 * makes restoring a single store. The list kEntries exists only for access by name (tests).
 * Replacements are process-wide, as the calls they stand for are; the slots are atomic so that
 * threads calling a wrapper while a test swaps an entry see one function or the other.
 *
 * Adding a call: its Platform...Fn type and wrapper in the header, a SyscallEntry and a line
 * in kEntries here, a wrapper that records and dispatches like its neighbours.
 *
 * Traps of the platform, and where this layer deals with them:
 * - Variadic calls (open, fcntl) cannot be stored as a fixed type. open gets a shim with the
 *   mode always passed; fcntl one entry whose argument is the integer or the lock pointer,
 *   forwarded with the type the command expects (reading an int where a pointer was passed,
 *   or the reverse, is undefined behaviour).
 * - POSIX record locks (F_SETLK) belong to the process and vanish when any descriptor of the
 *   file is closed, even one opened elsewhere in the process. Share-mode emulation and file
 *   locks therefore use the open-file-description forms (F_OFD_SETLK ...), which belong to
 *   the descriptor; both arrive here as the same fcntl entry.
 * - A conflicting lock fails with EAGAIN or EACCES, as the kernel likes: the error context of
 *   fcntl maps both to the lock violation, and the share-mode code re-maps to a sharing
 *   violation with PLATFORM_ERRCTX_SHARE.
 * - glibc declares its functions noexcept, which is part of a function's type in C++17; the
 *   entry types are declared without it, so the standard functions convert to them and test
 *   replacements (plain functions) match them.
 * - A rename is durable only after the renamed file's data reached the disk: the atomic update
 *   syncs the temporary, then renames it. The call log exists so tests can check such orders.
 * - The log is recorded before the call is made: the order of the log is the order of issue,
 *   and errno of the call is not disturbed by the recording.
 */
#include "platform/platformSyscall.h"

#include "platform/platformError.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

/* Untyped view of an entry, for access by name. */
class SyscallSlot {
public:
   constexpr SyscallSlot(const char *name, PlatformErrorContext context)
      : mName(name), mContext(context) {}

   const char *Name() const { return mName; }
   PlatformErrorContext Context() const { return mContext; }
   virtual const std::type_info &Type() const = 0;
   virtual PlatformSyscallPtr Standard() const = 0;
   /* Stores a function of the entry's type; NULL restores the standard one. */
   virtual void Replace(PlatformSyscallPtr fn) = 0;

protected:
   ~SyscallSlot() = default;

private:
   const char *mName;
   PlatformErrorContext mContext;
};

template <typename Fn>
class SyscallEntry final : public SyscallSlot {
public:
   constexpr SyscallEntry(const char *name, PlatformErrorContext context, Fn standard)
      : SyscallSlot(name, context), mStandard(standard), mReplacement(nullptr) {}

   Fn Current() const {
      Fn fn = mReplacement.load(std::memory_order_acquire);
      return fn != nullptr ? fn : mStandard;
   }

   const std::type_info &Type() const override { return typeid(Fn); }
   PlatformSyscallPtr Standard() const override {
      return reinterpret_cast<PlatformSyscallPtr>(mStandard);
   }
   void Replace(PlatformSyscallPtr fn) override {
      mReplacement.store(reinterpret_cast<Fn>(fn), std::memory_order_release);
   }

private:
   Fn mStandard;
   std::atomic<Fn> mReplacement;
};

/* Shims for the calls whose C library form does not fit a fixed type. */
int StdOpen(const char *path, int flags, mode_t mode) {
   return ::open(path, flags, mode);
}

bool IsLockCommand(int cmd) {
   switch (cmd) {
   case F_GETLK:
   case F_SETLK:
   case F_SETLKW:
   case F_OFD_GETLK:
   case F_OFD_SETLK:
   case F_OFD_SETLKW:
      return true;
   default:
      return false;
   }
}

int StdFcntl(int fd, int cmd, intptr_t arg) {
   if (IsLockCommand(cmd)) {
      return ::fcntl(fd, cmd, reinterpret_cast<struct flock *>(arg));
   }
   return ::fcntl(fd, cmd, static_cast<int>(arg));
}

ssize_t StdGetrandom(void *buf, size_t count, unsigned flags) {
   return ::getrandom(buf, count, flags);
}

constinit SyscallEntry<PlatformOpenFn> gOpen{"open", PLATFORM_ERRCTX_FILE, StdOpen};
constinit SyscallEntry<PlatformCloseFn> gClose{"close", PLATFORM_ERRCTX_FILE, ::close};
constinit SyscallEntry<PlatformReadFn> gRead{"read", PLATFORM_ERRCTX_FILE, ::read};
constinit SyscallEntry<PlatformWriteFn> gWrite{"write", PLATFORM_ERRCTX_FILE, ::write};
constinit SyscallEntry<PlatformPreadFn> gPread{"pread", PLATFORM_ERRCTX_FILE, ::pread};
constinit SyscallEntry<PlatformPwriteFn> gPwrite{"pwrite", PLATFORM_ERRCTX_FILE, ::pwrite};
constinit SyscallEntry<PlatformPreadvFn> gPreadv{"preadv", PLATFORM_ERRCTX_FILE, ::preadv};
constinit SyscallEntry<PlatformPwritevFn> gPwritev{"pwritev", PLATFORM_ERRCTX_FILE, ::pwritev};
constinit SyscallEntry<PlatformLseekFn> gLseek{"lseek", PLATFORM_ERRCTX_FILE, ::lseek};
constinit SyscallEntry<PlatformFsyncFn> gFsync{"fsync", PLATFORM_ERRCTX_FILE, ::fsync};
constinit SyscallEntry<PlatformFdatasyncFn> gFdatasync{"fdatasync", PLATFORM_ERRCTX_FILE,
                                                       ::fdatasync};
constinit SyscallEntry<PlatformFtruncateFn> gFtruncate{"ftruncate", PLATFORM_ERRCTX_FILE,
                                                       ::ftruncate};
constinit SyscallEntry<PlatformFstatFn> gFstat{"fstat", PLATFORM_ERRCTX_FILE, ::fstat};
constinit SyscallEntry<PlatformStatFn> gStat{"stat", PLATFORM_ERRCTX_FILE, ::stat};
constinit SyscallEntry<PlatformLstatFn> gLstat{"lstat", PLATFORM_ERRCTX_FILE, ::lstat};
constinit SyscallEntry<PlatformRenameFn> gRename{"rename", PLATFORM_ERRCTX_FILE, ::rename};
constinit SyscallEntry<PlatformUnlinkFn> gUnlink{"unlink", PLATFORM_ERRCTX_FILE, ::unlink};
constinit SyscallEntry<PlatformMkdirFn> gMkdir{"mkdir", PLATFORM_ERRCTX_DIRECTORY, ::mkdir};
constinit SyscallEntry<PlatformRmdirFn> gRmdir{"rmdir", PLATFORM_ERRCTX_FILE, ::rmdir};
constinit SyscallEntry<PlatformFcntlFn> gFcntl{"fcntl", PLATFORM_ERRCTX_LOCK, StdFcntl};
constinit SyscallEntry<PlatformPollFn> gPoll{"poll", PLATFORM_ERRCTX_SOCKET, ::poll};
constinit SyscallEntry<PlatformSocketFn> gSocket{"socket", PLATFORM_ERRCTX_SOCKET, ::socket};
constinit SyscallEntry<PlatformConnectFn> gConnect{"connect", PLATFORM_ERRCTX_SOCKET, ::connect};
constinit SyscallEntry<PlatformBindFn> gBind{"bind", PLATFORM_ERRCTX_SOCKET, ::bind};
constinit SyscallEntry<PlatformListenFn> gListen{"listen", PLATFORM_ERRCTX_SOCKET, ::listen};
constinit SyscallEntry<PlatformAcceptFn> gAccept{"accept", PLATFORM_ERRCTX_SOCKET, ::accept4};
constinit SyscallEntry<PlatformShutdownFn> gShutdown{"shutdown", PLATFORM_ERRCTX_SOCKET,
                                                     ::shutdown};
constinit SyscallEntry<PlatformSetsockoptFn> gSetsockopt{"setsockopt", PLATFORM_ERRCTX_SOCKET,
                                                         ::setsockopt};
constinit SyscallEntry<PlatformGetsockoptFn> gGetsockopt{"getsockopt", PLATFORM_ERRCTX_SOCKET,
                                                         ::getsockopt};
constinit SyscallEntry<PlatformSendFn> gSend{"send", PLATFORM_ERRCTX_SOCKET, ::send};
constinit SyscallEntry<PlatformRecvFn> gRecv{"recv", PLATFORM_ERRCTX_SOCKET, ::recv};
constinit SyscallEntry<PlatformGetrandomFn> gGetrandom{"getrandom", PLATFORM_ERRCTX_FILE,
                                                       StdGetrandom};
constinit SyscallEntry<PlatformClockGettimeFn> gClockGettime{"clock_gettime",
                                                             PLATFORM_ERRCTX_FILE,
                                                             ::clock_gettime};

SyscallSlot *const kEntries[] = {
   &gOpen,   &gClose,     &gRead,       &gWrite,      &gPread,     &gPwrite,    &gPreadv,
   &gPwritev, &gLseek,    &gFsync,      &gFdatasync,  &gFtruncate, &gFstat,     &gStat,
   &gLstat,  &gRename,    &gUnlink,     &gMkdir,      &gRmdir,     &gFcntl,     &gPoll,
   &gSocket, &gConnect,   &gBind,       &gListen,     &gAccept,    &gShutdown,  &gSetsockopt,
   &gGetsockopt, &gSend,  &gRecv,       &gGetrandom,  &gClockGettime,
};

SyscallSlot *FindEntry(const char *name) {
   if (name == nullptr) {
      return nullptr;
   }
   for (SyscallSlot *entry : kEntries) {
      if (strcmp(entry->Name(), name) == 0) {
         return entry;
      }
   }
   return nullptr;
}

/* The call log. */
std::atomic<bool> gLogging{false};
std::mutex gLogLock;
std::vector<std::string> gLog;

const char *Text(const char *s) {
   return s != nullptr ? s : "(null)";
}

__attribute__((noinline, format(printf, 2, 3))) void RecordCall(const SyscallSlot &entry,
                                                                 const char *fmt, ...) {
   int savedErrno = errno;
   char args[512];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(args, sizeof args, fmt, ap);
   va_end(ap);
   std::string line = entry.Name();
   line += ' ';
   line += args;
   {
      std::lock_guard<std::mutex> hold(gLogLock);
      if (gLogging.load(std::memory_order_relaxed)) {
         gLog.push_back(std::move(line));
      }
   }
   errno = savedErrno;
}

/* The flag is tested inline so that a call made while nobody logs costs one load. */
#define Record(entry, ...)                               \
   do {                                                   \
      if (gLogging.load(std::memory_order_relaxed)) {     \
         RecordCall(entry, __VA_ARGS__);                  \
      }                                                   \
   } while (0)

/* Calls the entry's current function; a -1 result sets the last error in its context. */
template <typename Fn, typename... Args>
auto Dispatch(const SyscallEntry<Fn> &entry, Args... args) {
   auto result = entry.Current()(args...);
   if (result == -1) {
      Platform_SetLastErrorFromErrnoIn(entry.Context());
   }
   return result;
}

} // namespace

extern "C" {

int Platform_Open(const char *path, int flags, mode_t mode) {
   flags |= O_CLOEXEC;
   Record(gOpen, "%s 0x%x", Text(path), static_cast<unsigned>(flags));
   return Dispatch(gOpen, path, flags, mode);
}

int Platform_Close(int fd) {
   Record(gClose, "%d", fd);
   return Dispatch(gClose, fd);
}

ssize_t Platform_Read(int fd, void *buf, size_t count) {
   Record(gRead, "%d %zu", fd, count);
   return Dispatch(gRead, fd, buf, count);
}

ssize_t Platform_Write(int fd, const void *buf, size_t count) {
   Record(gWrite, "%d %zu", fd, count);
   return Dispatch(gWrite, fd, buf, count);
}

ssize_t Platform_Pread(int fd, void *buf, size_t count, off_t offset) {
   Record(gPread, "%d %zu@%lld", fd, count, static_cast<long long>(offset));
   return Dispatch(gPread, fd, buf, count, offset);
}

ssize_t Platform_Pwrite(int fd, const void *buf, size_t count, off_t offset) {
   Record(gPwrite, "%d %zu@%lld", fd, count, static_cast<long long>(offset));
   return Dispatch(gPwrite, fd, buf, count, offset);
}

ssize_t Platform_Preadv(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   Record(gPreadv, "%d %dv@%lld", fd, iovcnt, static_cast<long long>(offset));
   return Dispatch(gPreadv, fd, iov, iovcnt, offset);
}

ssize_t Platform_Pwritev(int fd, const struct iovec *iov, int iovcnt, off_t offset) {
   Record(gPwritev, "%d %dv@%lld", fd, iovcnt, static_cast<long long>(offset));
   return Dispatch(gPwritev, fd, iov, iovcnt, offset);
}

off_t Platform_Lseek(int fd, off_t offset, int whence) {
   Record(gLseek, "%d %lld %d", fd, static_cast<long long>(offset), whence);
   return Dispatch(gLseek, fd, offset, whence);
}

int Platform_Fsync(int fd) {
   Record(gFsync, "%d", fd);
   return Dispatch(gFsync, fd);
}

int Platform_Fdatasync(int fd) {
   Record(gFdatasync, "%d", fd);
   return Dispatch(gFdatasync, fd);
}

int Platform_Ftruncate(int fd, off_t length) {
   Record(gFtruncate, "%d %lld", fd, static_cast<long long>(length));
   return Dispatch(gFtruncate, fd, length);
}

int Platform_Fstat(int fd, struct stat *st) {
   Record(gFstat, "%d", fd);
   return Dispatch(gFstat, fd, st);
}

int Platform_Stat(const char *path, struct stat *st) {
   Record(gStat, "%s", Text(path));
   return Dispatch(gStat, path, st);
}

int Platform_Lstat(const char *path, struct stat *st) {
   Record(gLstat, "%s", Text(path));
   return Dispatch(gLstat, path, st);
}

int Platform_Rename(const char *from, const char *to) {
   Record(gRename, "%s %s", Text(from), Text(to));
   return Dispatch(gRename, from, to);
}

int Platform_Unlink(const char *path) {
   Record(gUnlink, "%s", Text(path));
   return Dispatch(gUnlink, path);
}

int Platform_Mkdir(const char *path, mode_t mode) {
   Record(gMkdir, "%s 0%o", Text(path), static_cast<unsigned>(mode));
   return Dispatch(gMkdir, path, mode);
}

int Platform_Rmdir(const char *path) {
   Record(gRmdir, "%s", Text(path));
   return Dispatch(gRmdir, path);
}

int Platform_Fcntl(int fd, int cmd, long arg) {
   Record(gFcntl, "%d %d %ld", fd, cmd, arg);
   return Dispatch(gFcntl, fd, cmd, static_cast<intptr_t>(arg));
}

int Platform_FcntlLock(int fd, int cmd, struct flock *lock) {
   if (lock != nullptr) {
      Record(gFcntl, "%d %d type %d %lld+%lld", fd, cmd, lock->l_type,
             static_cast<long long>(lock->l_start), static_cast<long long>(lock->l_len));
   } else {
      Record(gFcntl, "%d %d (null)", fd, cmd);
   }
   return Dispatch(gFcntl, fd, cmd, reinterpret_cast<intptr_t>(lock));
}

int Platform_Poll(struct pollfd *fds, nfds_t nfds, int timeoutMs) {
   Record(gPoll, "%d %d %d", static_cast<int>(nfds), nfds > 0 && fds != nullptr ? fds[0].fd : -1,
          timeoutMs);
   return Dispatch(gPoll, fds, nfds, timeoutMs);
}

int Platform_Socket(int domain, int type, int protocol) {
   type |= SOCK_CLOEXEC;
   Record(gSocket, "%d 0x%x %d", domain, static_cast<unsigned>(type), protocol);
   return Dispatch(gSocket, domain, type, protocol);
}

int Platform_Connect(int fd, const struct sockaddr *addr, socklen_t len) {
   Record(gConnect, "%d", fd);
   return Dispatch(gConnect, fd, addr, len);
}

int Platform_Bind(int fd, const struct sockaddr *addr, socklen_t len) {
   Record(gBind, "%d", fd);
   return Dispatch(gBind, fd, addr, len);
}

int Platform_Listen(int fd, int backlog) {
   Record(gListen, "%d %d", fd, backlog);
   return Dispatch(gListen, fd, backlog);
}

int Platform_Accept(int fd, struct sockaddr *addr, socklen_t *len, int flags) {
   flags |= SOCK_CLOEXEC;
   Record(gAccept, "%d 0x%x", fd, static_cast<unsigned>(flags));
   return Dispatch(gAccept, fd, addr, len, flags);
}

int Platform_Shutdown(int fd, int how) {
   Record(gShutdown, "%d %d", fd, how);
   return Dispatch(gShutdown, fd, how);
}

int Platform_Setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
   Record(gSetsockopt, "%d %d %d", fd, level, name);
   return Dispatch(gSetsockopt, fd, level, name, value, len);
}

int Platform_Getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
   Record(gGetsockopt, "%d %d %d", fd, level, name);
   return Dispatch(gGetsockopt, fd, level, name, value, len);
}

ssize_t Platform_Send(int fd, const void *buf, size_t count, int flags) {
   flags |= MSG_NOSIGNAL;
   Record(gSend, "%d %zu 0x%x", fd, count, static_cast<unsigned>(flags));
   return Dispatch(gSend, fd, buf, count, flags);
}

ssize_t Platform_Recv(int fd, void *buf, size_t count, int flags) {
   Record(gRecv, "%d %zu 0x%x", fd, count, static_cast<unsigned>(flags));
   return Dispatch(gRecv, fd, buf, count, flags);
}

ssize_t Platform_Getrandom(void *buf, size_t count, unsigned flags) {
   Record(gGetrandom, "%zu 0x%x", count, flags);
   return Dispatch(gGetrandom, buf, count, flags);
}

int Platform_ClockGettime(clockid_t clock, struct timespec *ts) {
   Record(gClockGettime, "%d", static_cast<int>(clock));
   return Dispatch(gClockGettime, clock, ts);
}

const char *Platform_SyscallNext(const char *name) {
   constexpr size_t count = sizeof kEntries / sizeof kEntries[0];
   if (name == nullptr) {
      return kEntries[0]->Name();
   }
   for (size_t i = 0; i + 1 < count; i++) {
      if (strcmp(kEntries[i]->Name(), name) == 0) {
         return kEntries[i + 1]->Name();
      }
   }
   return nullptr;
}

bool Platform_SyscallRestore(const char *name) {
   SyscallSlot *entry = FindEntry(name);
   if (entry == nullptr) {
      return false;
   }
   entry->Replace(nullptr);
   return true;
}

void Platform_SyscallRestoreAll(void) {
   for (SyscallSlot *entry : kEntries) {
      entry->Replace(nullptr);
   }
}

void Platform_SyscallLogStart(void) {
   std::lock_guard<std::mutex> hold(gLogLock);
   gLog.clear();
   gLogging.store(true, std::memory_order_relaxed);
}

void Platform_SyscallLogStop(void) {
   std::lock_guard<std::mutex> hold(gLogLock);
   gLogging.store(false, std::memory_order_relaxed);
}

} // extern "C"

std::vector<std::string> Platform_SyscallLog(void) {
   std::lock_guard<std::mutex> hold(gLogLock);
   return gLog;
}

bool PlatformSyscallReplace(const char *name, PlatformSyscallPtr fn, const std::type_info &type) {
   SyscallSlot *entry = FindEntry(name);
   if (entry == nullptr || entry->Type() != type) {
      return false;
   }
   entry->Replace(fn);
   return true;
}

PlatformSyscallPtr PlatformSyscallStandard(const char *name, const std::type_info &type) {
   SyscallSlot *entry = FindEntry(name);
   if (entry == nullptr || entry->Type() != type) {
      return nullptr;
   }
   return entry->Standard();
}
