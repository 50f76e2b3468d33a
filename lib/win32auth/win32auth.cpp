/*
 * Privileged file opens: the direct open of a privileged caller, and the request to the
 * authorization service for everybody else.
 *
 * The service's end of the socket lies outside this library: it checks the caller, opens the
 * object and passes the descriptor back with SCM_RIGHTS in the same message as its "TOKEN"
 * line. The reply is read with one recvmsg, so the line and its descriptor arrive together; a
 * "TOKEN" line without exactly one descriptor is malformed, and a descriptor that comes with
 * any other reply is closed, so that nothing the service sends leaks into the process.
 *
 * Errors are Win32 numbers, as the callers read them: a service that does not listen is
 * "file not found" (2) like a pipe without an instance, a full listen queue is "pipe busy"
 * (231), a socket the caller may not reach "access denied" (5).
 */
#include "win32auth/win32auth.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "base/utilSleep.h"
#include "file/fileShareMode.h"
#include "misc/text/err.h"
#include "misc/host/hostinfoFile.h"
#include "misc/host/productState.h"
#include "platform/platformDescriptor.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/str.h"
#include "user/preference.h"

namespace {

const char kFn[] = "W32Auth_OpenSecurable";
const char kServiceName[] = "the Tarnex Authorization Service";
const char kRequestVerb[] = "opensecurable";

/* The request line and its NUL must fit here; the reply is read with one byte less. */
const size_t kRequestSize = 500;
const uint32_t kReplyMax = 499;
const uint32_t kPipeIoTimeoutMs = 90000;
const int kPipeAttempts = 3;
const uint32_t kDefaultPipeWaitMs = 5000;
/* How often a wait for a busy service tries again. */
const uint32_t kPipeRetryIntervalMs = 10;

const uint32_t kErrorWaitTimeout = 258;
const uint32_t kErrorInvalidName = 123;
const uint32_t kErrorPipeBusy = 231;

/* Codes of a failed open through the service, turned into last errors at the end. */
const int kCodeNotFound = 1;
const int kCodeAccessDenied = 2;
const int kCodeBusy = 4;

std::atomic<const W32UtilToken *> testToken{nullptr};
std::atomic<uint32_t> pipeWaitMs{kDefaultPipeWaitMs};

uint64_t
NowMs()
{
   struct timespec ts;
   Platform_ClockGettime(CLOCK_MONOTONIC, &ts);
   return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool
CheckArguments(uint32_t shareMode, uint32_t disposition, uint32_t flags)
{
   const uint32_t readWrite = W32AUTH_FILE_SHARE_READ | W32AUTH_FILE_SHARE_WRITE;
   if ((shareMode & readWrite) != readWrite) {
      Warning("%s: must open with share read/write\n", kFn);
   } else if (disposition != W32AUTH_OPEN_EXISTING) {
      Warning("%s: must open with OPEN_EXISTING\n", kFn);
   } else if ((flags & W32AUTH_FILE_FLAG_DELETE_ON_CLOSE) != 0) {
      Warning("%s: FILE_FLAG_DELETE_ON_CLOSE disallowed\n", kFn);
   } else {
      return true;
   }
   Platform_SetLastError(ERROR_INVALID_PARAMETER);
   return false;
}

/* Whether the caller may open directly: an administrator or a member of the maker's group. */
bool
IsPrivilegedCaller(void)
{
   char *errorText = nullptr;
   bool isMember = false;
   if (!W32Util_GetTarnexGroupSid(testToken.load(std::memory_order_acquire), true, &errorText,
                                  &isMember)) {
      Warning("An error occurred while checking group membership:\n\n%s\n",
              errorText != nullptr ? errorText : "");
      Mem_Free(errorText);
      return false;
   }
   return isMember;
}

/*
 * The direct open of an existing object, taking part in the share-mode checks of the other
 * openers (this caller shares everything, so it can only meet a conflict, not make one).
 */
int
OpenDirect(const char *path, uint32_t access, uint32_t flags)
{
   bool read = (access & (W32AUTH_GENERIC_READ | W32AUTH_GENERIC_ALL | W32AUTH_FILE_READ_DATA)) != 0;
   bool write = (access & (W32AUTH_GENERIC_WRITE | W32AUTH_GENERIC_ALL | W32AUTH_FILE_WRITE_DATA |
                           W32AUTH_FILE_APPEND_DATA)) != 0;
   int openFlags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
   if ((flags & W32AUTH_FILE_FLAG_WRITE_THROUGH) != 0) {
      openFlags |= O_DSYNC;
   }
   if ((flags & W32AUTH_FILE_FLAG_NO_BUFFERING) != 0) {
      openFlags |= O_DIRECT;
   }
   int fd = Platform_Open(path, openFlags, 0);
   if (fd < 0) {
      return W32AUTH_INVALID_HANDLE;
   }
   FileShareRequest share = {read, write, false, false};
   if (FileShareMode_Acquire(fd, share, read || !write) != 0) {
      PlatformErrorStateSaver saved;
      Platform_Close(fd);
      return W32AUTH_INVALID_HANDLE;
   }
   return fd;
}

/* The Win32 error of a failed connect to the service's socket. */
uint32_t
ConnectError(int err)
{
   switch (err) {
   case ENOENT:
   case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
   case EACCES:
   case EPERM:
      return ERROR_ACCESS_DENIED;
   case EAGAIN:
      return kErrorPipeBusy;
   default:
      return Platform_Win32FromErrno(err);
   }
}

/* One connect; the descriptor (blocking), or -1 with the last error. */
int
TryConnect(const struct sockaddr_un &address)
{
   int fd = Platform_Socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
   if (fd < 0) {
      Platform_SetLastError(Platform_Win32FromErrno(errno));
      return -1;
   }
   if (Platform_Connect(fd, reinterpret_cast<const struct sockaddr *>(&address),
                        sizeof address) == 0) {
      int fl = Platform_Fcntl(fd, F_GETFL, 0);
      if (fl >= 0 && Platform_Fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0) {
         return fd;
      }
   }
   uint32_t error = ConnectError(errno);
   Platform_Close(fd);
   Platform_SetLastError(error);
   return -1;
}

/*
 * Waits at most the pipe wait for the service to take a connection, as a wait for a free
 * pipe instance does; the descriptor or -1 with the last error.
 */
int
WaitAndConnect(const struct sockaddr_un &address)
{
   uint64_t deadline = NowMs() + pipeWaitMs.load(std::memory_order_relaxed);
   for (;;) {
      int fd = TryConnect(address);
      if (fd >= 0 || Platform_GetLastError() != kErrorPipeBusy || NowMs() >= deadline) {
         return fd;
      }
      Util_SleepMicroseconds(kPipeRetryIntervalMs * 1000u);
   }
}

/* The connected service socket, or -1 with the last error set. */
int
ConnectService(void)
{
   const char *path = HostinfoPathFromEnv(W32AUTH_PIPE_PATH_ENV, W32AUTH_PIPE_PATH);
   struct sockaddr_un address;
   memset(&address, 0, sizeof address);
   address.sun_family = AF_UNIX;
   if (strlen(path) >= sizeof address.sun_path) {
      Platform_SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return -1;
   }
   memcpy(address.sun_path, path, strlen(path));

   int fd = -1;
   for (int attempt = 0; attempt < kPipeAttempts; attempt++) {
      fd = WaitAndConnect(address);
      if (fd >= 0 || Platform_GetLastError() != kErrorPipeBusy) {
         break;
      }
   }
   return fd;
}

void
CloseAll(const int *fds, size_t count)
{
   PlatformErrorStateSaver saved;
   for (size_t i = 0; i < count; i++) {
      Platform_Close(fds[i]);
   }
}

/*
 * One read of the reply with the descriptors that came with it. True with *length bytes and
 * *fd the one descriptor received (-1 when none, or when several or a cut control message
 * arrived: those are closed). False with the last error set.
 */
bool
ReadReply(int pipe, char *buffer, uint32_t count, uint32_t *length, int *fd)
{
   *length = 0;
   *fd = -1;
   uint64_t deadline = NowMs() + kPipeIoTimeoutMs;

   for (;;) {
      uint64_t now = NowMs();
      if (now >= deadline) {
         Platform_SetLastError(kErrorWaitTimeout);
         return false;
      }
      struct pollfd pfd = {pipe, POLLIN, 0};
      int n = Platform_Poll(&pfd, 1, static_cast<int>(deadline - now));
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      if (n == 0) {
         continue;
      }

      ssize_t got = Platform_RecvDescriptor(pipe, buffer, count, fd);
      if (got < 0) {
         if (errno == EINTR || errno == EAGAIN) {
            continue;
         }
         return false;
      }
      if (got == 0) {
         Platform_SetLastError(ERROR_BROKEN_PIPE);
         return false;
      }
      *length = static_cast<uint32_t>(got);
      return true;
   }
}

/* True when the path can stand in the request line without changing its fields. */
bool
IsSendablePath(const char *path)
{
   return strpbrk(path, "|\r\n") == nullptr;
}

/* The Win32 last error for a failed open through the service when nothing set one. */
uint32_t
LastErrorForCode(int code)
{
   switch (code) {
   case kCodeNotFound:
      return ERROR_FILE_NOT_FOUND;
   case kCodeAccessDenied:
      return ERROR_ACCESS_DENIED;
   case kCodeBusy:
      return ERROR_BUSY;
   default:
      return ERROR_GEN_FAILURE;
   }
}

} // namespace

extern "C" {

void
W32Auth_SetTokenForTest(const W32UtilToken *token)
{
   testToken.store(token, std::memory_order_release);
}

void
W32Auth_SetPipeWaitForTest(uint32_t milliseconds)
{
   pipeWaitMs.store(milliseconds != 0 ? milliseconds : kDefaultPipeWaitMs,
                    std::memory_order_relaxed);
}

int
W32AuthSendOpenSecurable(char *message, size_t messageSize, int pipe, uint32_t kind,
                         const char *path, uint32_t access, uint32_t shareMode,
                         uint32_t disposition, uint32_t flagsAndAttributes, int *handle)
{
   *handle = W32AUTH_INVALID_HANDLE;
   message[0] = '\0';

   if (!IsSendablePath(path)) {
      Str_FormatTruncating(message, messageSize,
                           "The path \"%s\" holds a character that the request cannot carry",
                           path);
      Platform_SetLastError(kErrorInvalidName);
      return W32AUTH_SEND_FAILED;
   }
   char request[kRequestSize];
   int length = Str_FormatTruncating(request, sizeof request, "%s%s|%d %d %d %d %d %d",
                                     kRequestVerb, path, static_cast<int>(kind),
                                     static_cast<int>(access), static_cast<int>(shareMode),
                                     static_cast<int>(disposition),
                                     static_cast<int>(flagsAndAttributes),
                                     static_cast<int>(Platform_Getpid()));
   if (length < 0) {
      Str_FormatTruncating(message, messageSize, "The path is too long for the request (%u bytes)",
                           static_cast<unsigned>(strlen(path)));
      Platform_SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return W32AUTH_SEND_FAILED;
   }

   uint32_t written = 0;
   bool sent = W32Util_WriteFileTimeout(pipe, request, static_cast<uint32_t>(length), &written,
                                        kPipeIoTimeoutMs);
   if (!sent) {
      Str_FormatTruncating(message, messageSize, "WriteFile failed (code %d)",
                           static_cast<int>(Platform_GetLastError()));
      return W32AUTH_SEND_FAILED;
   }
   if (written != static_cast<uint32_t>(length)) {
      Str_FormatTruncating(message, messageSize,
                           "WriteFile failed to send required bytes (sent:%d required:%d)",
                           static_cast<int>(written), length);
      return W32AUTH_SEND_FAILED;
   }

   char reply[kReplyMax + 1];
   uint32_t got = 0;
   int fd = -1;
   if (!ReadReply(pipe, reply, kReplyMax, &got, &fd)) {
      Str_FormatTruncating(message, messageSize, "ReadFile failed (code %d)",
                           static_cast<int>(Platform_GetLastError()));
      return W32AUTH_SEND_FAILED;
   }
   reply[got] = '\0';

   /* Each reply word is followed by one separator character, then its text. */
   const char *text = got > 6 ? reply + 6 : "";
   if (strncmp(reply, "ERROR", 5) == 0) {
      Str_FormatTruncating(message, messageSize, "%s", text);
   } else if (strncmp(reply, "TOKEN", 5) == 0) {
      uint64_t value = 0;
      bool parsed = sscanf(text, "%" SCNx64, &value) == 1;
      if (parsed && value >= 1 && value <= 0xFFFFFFFFu && fd >= 0) {
         *handle = fd;
         return W32AUTH_SEND_OK;
      }
      Str_FormatTruncating(message, messageSize, "Malformed %s response: %s\n", "TOKEN", reply);
   } else {
      Str_FormatTruncating(message, messageSize, "Unknown response \"%s\".", reply);
   }
   if (fd >= 0) {
      CloseAll(&fd, 1);
   }
   return W32AUTH_SEND_FAILED;
}

int
W32Auth_OpenSecurable(uint32_t kind, const char *path, uint32_t access, uint32_t shareMode,
                      uint32_t disposition, uint32_t flagsAndAttributes)
{
   if (!CheckArguments(shareMode, disposition, flagsAndAttributes)) {
      return W32AUTH_INVALID_HANDLE;
   }

   bool triedDirect = false;
   if (!Preference_GetBool(false, "authd.forceUseForStandaloneWyv") && IsPrivilegedCaller()) {
      if (kind != 2155 && kind != 2156) {
         NOT_IMPLEMENTED();
      }
      int fd = OpenDirect(path, access, flagsAndAttributes);
      triedDirect = true;
      if (fd >= 0) {
         return fd;
      }
      if (Platform_GetLastError() == ERROR_FILE_NOT_FOUND) {
         return W32AUTH_INVALID_HANDLE;
      }
      /* Anything else may be a right the service has: ask it. */
   }
   if (!triedDirect) {
      /* What the membership check left behind says nothing about this open. */
      Platform_SetLastError(0);
   }

   char message[W32AUTH_MESSAGE_SIZE];
   int code;
   int handle = W32AUTH_INVALID_HANDLE;
   int pipe = ConnectService();
   if (pipe < 0) {
      uint32_t error = Platform_GetLastError();
      code = error == ERROR_ACCESS_DENIED ? kCodeAccessDenied
           : error == kErrorPipeBusy      ? kCodeBusy
                                          : kCodeNotFound;
      Str_FormatTruncating(message, sizeof message,
                           "%s could not connect to %s for the following reason: %s\n",
                           Product_GetName(), kServiceName, Err_ErrorString(error));
   } else {
      code = W32AuthSendOpenSecurable(message, sizeof message, pipe, kind, path, access,
                                      shareMode | W32AUTH_FILE_SHARE_DELETE, disposition,
                                      flagsAndAttributes, &handle);
      PlatformErrorStateSaver saved;
      Platform_Close(pipe);
   }
   if (code == W32AUTH_SEND_OK) {
      return handle;
   }

   uint32_t error = Platform_GetLastError();
   if (error == 0) {
      error = LastErrorForCode(code);
   }
   Log("%s", message);
   Platform_SetLastError(error);
   return W32AUTH_INVALID_HANDLE;
}

} // extern "C"
