/*
 * Every operating-system call of the project, behind one table of named entries.
 *
 * Code above the platform layer calls Platform_Open, Platform_Pwrite, Platform_Rename ... and
 * never the C library directly. The calls are listed once, in platformSyscallList.h, which
 * generates the entry types, the wrappers and the table. Each wrapper dispatches through the
 * table entry of its name; when the call fails (-1 for most, NULL for those returning a pointer,
 * see the list) it sets the thread's Win32 last error from errno in the context that fits the
 * call (see platformError.h) and leaves errno as the call left it, so a caller may translate
 * again in another context (a share-mode lock conflict is a sharing violation).
 *
 * Tests replace an entry by name to inject faults without a special build: a short transfer,
 * ENOSPC, EINTR, a lock conflict. The replacement must have the entry's exact type (the
 * Platform...Fn types below); a mismatch is refused. The call log records the calls in the
 * order they are made, so a test can check, say, that a temporary was synced before it was
 * renamed over its target.
 *
 * What the wrappers do beyond dispatch, because the code above was written for Windows:
 * - Platform_Open, Platform_Socket, Platform_Accept and Platform_Recvmsg (for the descriptors
 *   it receives) always add close-on-exec: Windows handles are not inherited by child
 *   processes unless asked for.
 * - Platform_Send always adds MSG_NOSIGNAL: Windows has no SIGPIPE, and a peer that goes away
 *   must fail the send (WSAECONNRESET), not kill the process.
 * What they deliberately do not do: retry EINTR or continue a short transfer. Both are the
 * caller's loop, because only the caller knows whether a partial result is acceptable.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <typeinfo>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>

/*
 * The type of each entry, which a replacement must have (PlatformOpenFn, PlatformPwriteFn ...),
 * and its wrapper (Platform_Open, Platform_Pwrite ...), one of each for every row of
 * platformSyscallList.h. Results and errno are those of the call; a failure also sets the last
 * error in the row's context (socket calls in PLATFORM_ERRCTX_SOCKET, mkdir in
 * PLATFORM_ERRCTX_DIRECTORY, fcntl in PLATFORM_ERRCTX_LOCK, the rest in PLATFORM_ERRCTX_FILE).
 */
#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   using Platform##Wrapper##Fn = result(*) parameters;
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL

extern "C" {
#define PLATFORM_SYSCALL(Wrapper, name, context, failure, result, parameters, arguments,   \
                         standard, prepare, log)                                          \
   result Platform_##Wrapper parameters;
#include "platform/platformSyscallList.h"
#undef PLATFORM_SYSCALL

/* fcntl with a lock record (F_OFD_SETLK, F_OFD_GETLK, F_SETLKW ...); the fcntl entry. */
int Platform_FcntlLock(int fd, int cmd, struct flock *lock);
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
