/*
 * W32Util: the services that need tokens, access rights or device control, as the libraries
 * above see them on Linux.
 *
 * - Timed I/O: one read or write on a descriptor (pipe, socket, FIFO or file) that waits at
 *   most a time-out. A time-out fails with last error WAIT_TIMEOUT (258); every other failure
 *   leaves the Win32 last error of the call.
 * - Identities: the Windows SID becomes a user id or a group id. The administrators are root;
 *   the maker's user group "__tarnex__" is the group of that name in the group database.
 *   A token is the set of credentials a question is asked about; NULL is the calling
 *   process's effective credentials.
 * - Safe directories: a real directory (no symbolic link) owned by the current user or root,
 *   granting the owner read, write and search, and nothing to the group or to others.
 * - Volumes: a disk is named by its kernel device number (W32Util_DiskNumber). Nothing is
 *   locked or unmounted on Linux: "dismounting" checks that no file system of the disk (or of
 *   the given area of it) is mounted, and refuses otherwise, so that raw access never writes
 *   under a mounted file system.
 * - Long paths: Linux has neither short names nor a path length limit; the long form of a path
 *   is its full path.
 *
 * Returned strings and identities are heap blocks, released with Mem_Free.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

/* A time-out that never expires. */
inline constexpr uint32_t W32UTIL_INFINITE = 0xFFFFFFFFu;

/* What an identity names. */
enum W32UtilSidKind : uint32_t {
   W32UTIL_SID_USER = 1,
   W32UTIL_SID_GROUP = 2,
};

/* An account identity (the Windows SID). */
struct W32UtilSid {
   uint32_t kind; /* W32UtilSidKind */
   uint32_t id;   /* user id or group id */
};

/* The credentials a membership question is asked about (the Windows access token). */
struct W32UtilToken {
   uid_t uid;            /* effective user id */
   gid_t gid;            /* effective group id */
   size_t numGroups;     /* supplementary groups */
   const gid_t *groups;
};

/* The kernel device number of a disk, as W32Util_DismountVolumes takes it. */
inline constexpr uint32_t W32Util_DiskNumber(uint32_t major, uint32_t minor) {
   return (major << 20) | (minor & 0xFFFFFu);
}

struct W32UtilDismountHandle;

extern "C" {

/*
 * One read (at most count bytes, whatever is available) or one write (all count bytes) that
 * waits at most timeoutMs milliseconds (W32UTIL_INFINITE for no limit); *done (when given)
 * gets the bytes transferred. False on failure with the Win32 last error: WAIT_TIMEOUT when
 * the time ran out, ERROR_BROKEN_PIPE for a read on a pipe or socket whose writer is gone.
 */
bool W32Util_ReadFileTimeout(int handle, void *buffer, uint32_t count, uint32_t *done,
                             uint32_t timeoutMs);
bool W32Util_WriteFileTimeout(int handle, const void *buffer, uint32_t count, uint32_t *done,
                              uint32_t timeoutMs);

/* A new identity of the effective user; true (Linux always knows it). */
bool W32Util_GetCurrentUserSid(W32UtilSid **sid);
/* A new identity of the administrators (root); true. */
bool W32Util_GetLocalAdminGroupSid(W32UtilSid **sid);

/*
 * Whether the token (NULL: the calling process) is an administrator or a member of the maker's
 * user group. True when that could be decided, with the answer in *isMember; false with a new
 * UTF-8 error text in *errorText otherwise. Linux tokens have no linked token, so
 * noLinkedToken changes nothing.
 */
bool W32Util_GetTarnexGroupSid(const W32UtilToken *token, bool noLinkedToken, char **errorText,
                               bool *isMember);

/* True for a safe directory (see above); each failed check logs a line naming the path. */
bool W32Util_IsDirectorySafe(const char *path);
/* Creates a safe directory; true on success. */
bool W32Util_MakeSafeDirectory(const char *path);

/*
 * True with a new handle when no file system of the disk is mounted, or, with a non-zero
 * size, none that overlaps the byte area [offset, offset + size). A mounted one makes the call
 * fail with ERROR_BUSY after logging that its volume cannot be locked.
 */
bool W32Util_DismountVolumes(uint32_t diskNumber, uint64_t offset, uint64_t size,
                             W32UtilDismountHandle **handle);
/* Releases the handle; true (nothing was locked). NULL does nothing. */
bool W32Util_CloseDismountHandle(W32UtilDismountHandle *handle);

/* The full path of the path as a new string; NULL on failure. */
char *W32Util_RobustGetLongPath(const char *path);

/*
 * Test hooks, not for production callers: read group entries from a file in the format of
 * /etc/group instead of the system's group database, and mounts and block devices from
 * another mountinfo file and another sysfs root than /proc/self/mountinfo and /sys. NULL
 * restores the system's.
 */
void W32Util_SetGroupFileForTest(const char *path);
void W32Util_SetVolumeSourcesForTest(const char *mountInfoPath, const char *sysfsRoot);
}
