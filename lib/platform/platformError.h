/*
 * The thread's Win32-style last error and the one translation from errno to Win32 numbers.
 *
 * Inside the system every operating-system error is a Win32 number (2 file not found, 5 access
 * denied, 32 sharing violation, 112 disk full, 10035 would block ...). The system-call table
 * (platformSyscall.h) sets the last error from errno whenever a call fails, through the table
 * in platformError.cpp, so code above the platform layer reads Platform_GetLastError() and
 * never looks at errno to learn why an operating-system call failed.
 *
 * Never compare a raw errno value with a Win32 number: the same small numbers mean different
 * things on the two sides (38 is end of file in Win32 and ENOSYS on Linux, 5 is access denied
 * in Win32 and EIO on Linux). Compare last errors with the ERROR_ and WSAE constants below.
 *
 * The same errno means different Win32 numbers depending on the call that failed: EEXIST is
 * ERROR_FILE_EXISTS for a file create but ERROR_ALREADY_EXISTS for a directory create, EAGAIN is
 * WSAEWOULDBLOCK on a socket and ERROR_LOCK_VIOLATION on a byte-range lock. The caller names the
 * kind of call with a PlatformErrorContext; PLATFORM_ERRCTX_FILE is the default.
 */
#pragma once

#include <cstdint>

/* Win32 error numbers produced by the translation, with their Windows names. */
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr uint32_t ERROR_BAD_UNIT = 20;
inline constexpr uint32_t ERROR_NOT_READY = 21;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_SHARING_BUFFER_EXCEEDED = 36;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_WAIT_NO_CHILDREN = 128;
inline constexpr uint32_t ERROR_SEEK_ON_DEVICE = 132;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_INVALID_ADDRESS = 487;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_FILE_INVALID = 1006;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr uint32_t ERROR_TOO_MANY_LINKS = 1142;
inline constexpr uint32_t ERROR_RETRY = 1237;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

/* Windows socket errors: on Windows these share the thread's last error with the rest. */
inline constexpr uint32_t WSAEINTR = 10004;
inline constexpr uint32_t WSAEBADF = 10009;
inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEFAULT = 10014;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEMFILE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK = 10035;
inline constexpr uint32_t WSAEALREADY = 10037;
inline constexpr uint32_t WSAENOTSOCK = 10038;
inline constexpr uint32_t WSAEDESTADDRREQ = 10039;
inline constexpr uint32_t WSAEMSGSIZE = 10040;
inline constexpr uint32_t WSAEPROTOTYPE = 10041;
inline constexpr uint32_t WSAENOPROTOOPT = 10042;
inline constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr uint32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr uint32_t WSAEOPNOTSUPP = 10045;
inline constexpr uint32_t WSAEPFNOSUPPORT = 10046;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETDOWN = 10050;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAENETRESET = 10052;
inline constexpr uint32_t WSAECONNABORTED = 10053;
inline constexpr uint32_t WSAECONNRESET = 10054;
inline constexpr uint32_t WSAENOBUFS = 10055;
inline constexpr uint32_t WSAEISCONN = 10056;
inline constexpr uint32_t WSAENOTCONN = 10057;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAETIMEDOUT = 10060;
inline constexpr uint32_t WSAECONNREFUSED = 10061;
inline constexpr uint32_t WSAENAMETOOLONG = 10063;
inline constexpr uint32_t WSAEHOSTDOWN = 10064;
inline constexpr uint32_t WSAEHOSTUNREACH = 10065;

/* What kind of call failed: picks the Win32 number where one errno has several. */
enum PlatformErrorContext {
   PLATFORM_ERRCTX_FILE = 0,  /* files, processes, anything not named below */
   PLATFORM_ERRCTX_DIRECTORY, /* directory creation: an existing name is ERROR_ALREADY_EXISTS */
   PLATFORM_ERRCTX_SOCKET,    /* socket calls: Winsock numbers (WSAE...) */
   PLATFORM_ERRCTX_LOCK,      /* byte-range locks: a conflict is ERROR_LOCK_VIOLATION */
   PLATFORM_ERRCTX_SHARE,     /* share-mode emulation locks: a conflict is ERROR_SHARING_VIOLATION */
};

extern "C" {
/* The calling thread's last error; 0 in a new thread. */
uint32_t Platform_GetLastError(void);
void Platform_SetLastError(uint32_t error);

/* The Win32 number for an errno value (0 gives 0; an errno the table lacks gives 31). */
uint32_t Platform_Win32FromErrno(int err);
uint32_t Platform_Win32FromErrnoIn(PlatformErrorContext context, int err);

/* Sets the last error from the current errno and returns it; errno is left as it is. */
uint32_t Platform_SetLastErrorFromErrno(void);
uint32_t Platform_SetLastErrorFromErrnoIn(PlatformErrorContext context);
}

/*
 * Both error states of the thread, saved around the release of temporaries so that the caller
 * reads the error of the operation and not of the clean-up.
 */
struct PlatformErrorState {
   uint32_t lastError;
   int savedErrno;
};

extern "C" {
PlatformErrorState Platform_SaveErrorState(void);
void Platform_RestoreErrorState(const PlatformErrorState *state);
}

/* Saves the last error and errno on construction and puts both back on destruction. */
class PlatformErrorStateSaver {
public:
   PlatformErrorStateSaver() : mState(Platform_SaveErrorState()) {}
   ~PlatformErrorStateSaver() { Platform_RestoreErrorState(&mState); }
   PlatformErrorStateSaver(const PlatformErrorStateSaver &) = delete;
   PlatformErrorStateSaver &operator=(const PlatformErrorStateSaver &) = delete;

private:
   PlatformErrorState mState;
};
