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
 * Adding a call: one row in platformSyscallList.h. The row gives the entry, its place in
 * kEntries and its wrapper here, and its type and declaration in the header. Each row's
 * failure kind says when the wrapper sets the last error (Dispatch below).
 *
 * Traps of the platform, and where this layer deals with them:
 * - Variadic calls (open, fcntl, ioctl) cannot be stored as a fixed type. open gets a shim
 *   with the mode always passed, ioctl one with the pointer argument always passed; fcntl one
 *   entry whose argument is the integer or the lock pointer, forwarded with the type the
 *   command expects (reading an int where a pointer was passed, or the reverse, is undefined
 *   behaviour).
 * - Not every call fails with -1 and errno. readdir returns NULL both at the end and on an
 *   error, and pathconf and sysconf -1 both for "no limit" and on an error: only a changed
 *   errno tells them apart, so their wrappers clear errno first. getpwuid_r and its kind
 *   return the errno value instead of setting it. The resolver and the loader report through
 *   codes of their own that the caller reads; their wrappers leave the last error alone.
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

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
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

int StdIoctl(int fd, unsigned long request, void *arg) {
   return ::ioctl(fd, request, arg);
}

#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   constinit SyscallEntry<Platform##Wrapper##Fn> g##Wrapper{#name, PLATFORM_ERRCTX_##context, \
                                                           standard};
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL

SyscallSlot *const kEntries[] = {
#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   &g##Wrapper,
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL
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

/* Appends one line to the log if it is on; errno is left as it was. */
__attribute__((noinline)) void RecordLine(const SyscallSlot &entry, const char *args) {
   int savedErrno = errno;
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

/* A call logged by its name alone. */
void RecordCall(const SyscallSlot &entry) {
   RecordLine(entry, "");
}

__attribute__((noinline, format(printf, 2, 3))) void RecordCall(const SyscallSlot &entry,
                                                                 const char *fmt, ...) {
   int savedErrno = errno;
   char args[512];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(args, sizeof args, fmt, ap);
   va_end(ap);
   errno = savedErrno;
   RecordLine(entry, args);
}

/* The flag is tested inline so that a call made while nobody logs costs one load. */
#define Record(...)                                       \
   do {                                                   \
      if (gLogging.load(std::memory_order_relaxed)) {     \
         RecordCall(__VA_ARGS__);                         \
      }                                                   \
   } while (0)

/* How a call reports a failure: the failure column of platformSyscallList.h. */
enum class Failure { MinusOne, MinusOneErrno, Null, NullErrno, Result, Never };

/*
 * Calls the entry's current function; a failure of the entry's kind sets the last error in
 * its context.
 */
template <Failure kFailure, typename Fn, typename... Args>
auto Dispatch(const SyscallEntry<Fn> &entry, Args... args) {
   if constexpr (kFailure == Failure::Never) {
      return entry.Current()(args...);
   } else {
      if constexpr (kFailure == Failure::MinusOneErrno || kFailure == Failure::NullErrno) {
         errno = 0;
      }
      auto result = entry.Current()(args...);
      bool failed;
      if constexpr (kFailure == Failure::MinusOne) {
         failed = result == -1;
      } else if constexpr (kFailure == Failure::MinusOneErrno) {
         failed = result == -1 && errno != 0;
      } else if constexpr (kFailure == Failure::Null) {
         failed = result == nullptr;
      } else if constexpr (kFailure == Failure::NullErrno) {
         failed = result == nullptr && errno != 0;
      } else {
         failed = result != 0;
      }
      if (failed) {
         if constexpr (kFailure == Failure::Result) {
            Platform_SetLastError(Platform_Win32FromErrnoIn(entry.Context(), result));
         } else {
            Platform_SetLastErrorFromErrnoIn(entry.Context());
         }
      }
      return result;
   }
}

#define PLATFORM_UNPAREN(...) __VA_ARGS__
/* The log column's arguments after a comma, or nothing for (). */
#define PLATFORM_LOG_ARGUMENTS(...) __VA_OPT__(, ) __VA_ARGS__

} // namespace

extern "C" {

#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   result Platform_##Wrapper parameters {                                                 \
      PLATFORM_UNPAREN prepare;                                                           \
      Record(g##Wrapper PLATFORM_LOG_ARGUMENTS log);                                      \
      return Dispatch<Failure::failure>(g##Wrapper PLATFORM_LOG_ARGUMENTS arguments);     \
   }
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL

int Platform_FcntlLock(int fd, int cmd, struct flock *lock) {
   if (lock != nullptr) {
      Record(gFcntl, "%d %d type %d %lld+%lld", fd, cmd, lock->l_type,
             static_cast<long long>(lock->l_start), static_cast<long long>(lock->l_len));
   } else {
      Record(gFcntl, "%d %d (null)", fd, cmd);
   }
   return Dispatch<Failure::MinusOne>(gFcntl, fd, cmd, reinterpret_cast<intptr_t>(lock));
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
