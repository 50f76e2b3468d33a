/*
 * Privileged file opens: a file or device that the calling user may lack the rights for.
 *
 * An administrator (root) or a member of the maker's user group "__tarnex__" opens the object
 * directly; everybody else, and everybody when the preference
 * "authd.forceUseForStandaloneWyv" is true, asks the maker's authorization service, which opens
 * it on the caller's behalf and hands the open descriptor over. A direct open that fails for
 * another reason than a missing file also goes to the service. Only plain opens of existing
 * objects pass this way: the caller must share reading and writing, open an existing object
 * and not ask for deletion on close.
 *
 * The service listens on a Unix-domain stream socket (GZA_AUTHD_PIPE names its path, default
 * W32AUTH_PIPE_PATH). The client sends one request line and reads one reply:
 *
 *    opensecurable<path>|<kind> <access> <share> <disposition> <flags> <pid>
 *    ERROR <text>
 *    TOKEN <hex>           with the descriptor attached as SCM_RIGHTS
 *
 * The numbers of the request are decimal (32-bit values as signed); the share mode carries
 * share-delete. A TOKEN reply's number is the service's name for the handle, 1 to 0xFFFFFFFF;
 * the handle the caller gets is the descriptor that came with it. A path that holds "|" or a
 * line end would change the request's fields and is refused before anything is sent.
 *
 * The system sends the request kinds 2155 and 2156; only they have a direct open.
 * Handles are descriptors; the invalid handle is -1 (all ones).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/win32/w32util.h"

inline constexpr int W32AUTH_INVALID_HANDLE = -1;

/* The Win32 values of the arguments that the checks and the direct open read. */
inline constexpr uint32_t W32AUTH_GENERIC_READ = 0x80000000u;
inline constexpr uint32_t W32AUTH_GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t W32AUTH_GENERIC_ALL = 0x10000000u;
inline constexpr uint32_t W32AUTH_FILE_READ_DATA = 0x1u;
inline constexpr uint32_t W32AUTH_FILE_WRITE_DATA = 0x2u;
inline constexpr uint32_t W32AUTH_FILE_APPEND_DATA = 0x4u;
inline constexpr uint32_t W32AUTH_FILE_SHARE_READ = 0x1u;
inline constexpr uint32_t W32AUTH_FILE_SHARE_WRITE = 0x2u;
inline constexpr uint32_t W32AUTH_FILE_SHARE_DELETE = 0x4u;
inline constexpr uint32_t W32AUTH_OPEN_EXISTING = 3;
inline constexpr uint32_t W32AUTH_FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr uint32_t W32AUTH_FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr uint32_t W32AUTH_FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;

/* Size of the message buffer of W32AuthSendOpenSecurable. */
inline constexpr size_t W32AUTH_MESSAGE_SIZE = 1024;

/* Where the service listens unless GZA_AUTHD_PIPE says otherwise. */
inline constexpr char W32AUTH_PIPE_PATH_ENV[] = "GZA_AUTHD_PIPE";
inline constexpr char W32AUTH_PIPE_PATH[] = "/run/tarnex-authdpipe";

/* Results of W32AuthSendOpenSecurable. */
inline constexpr int W32AUTH_SEND_OK = 0;
inline constexpr int W32AUTH_SEND_FAILED = 3;

extern "C" {
/*
 * An open descriptor of the existing object at the UTF-8 path, or W32AUTH_INVALID_HANDLE
 * with the Win32 last error set and the reason logged.
 */
int W32Auth_OpenSecurable(uint32_t kind, const char *path, uint32_t access, uint32_t shareMode,
                          uint32_t disposition, uint32_t flagsAndAttributes);

/*
 * One request and its reply over the connected service socket. W32AUTH_SEND_OK with the
 * received descriptor in *handle, or W32AUTH_SEND_FAILED with the reason in message.
 */
int W32AuthSendOpenSecurable(char *message, size_t messageSize, int pipe, uint32_t kind,
                             const char *path, uint32_t access, uint32_t shareMode,
                             uint32_t disposition, uint32_t flagsAndAttributes, int *handle);

/*
 * Test hooks, not for production callers: the credentials the membership question is asked
 * about (NULL: the process's own), and how long one wait for a busy service lasts (0 restores
 * 5000 ms).
 */
void W32Auth_SetTokenForTest(const W32UtilToken *token);
void W32Auth_SetPipeWaitForTest(uint32_t milliseconds);
}
