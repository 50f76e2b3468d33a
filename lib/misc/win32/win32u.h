/*
 * Win32U: the Windows calls of the support libraries, with UTF-8 text, over POSIX.
 *
 * The libraries above were written against the wide-character Windows interface. These
 * wrappers keep that interface (arguments, results, the thread's Win32 last error) and do the
 * work with the POSIX calls of this platform, so the callers keep their Windows logic: a
 * search handle or INVALID_HANDLE_VALUE, 0xFFFFFFFF attributes, ERROR_MORE_DATA (234) size
 * dances. Paths are '/' paths in UTF-8, which is also what the POSIX calls take, so path
 * arguments go through unchanged; UTF-16 appears only where the Windows records carry it (the
 * find data, the registry, the message table).
 *
 * Every failure leaves a Win32 number as the last error (platform/platformError.h) and errno
 * as the failing call left it; temporaries are released without disturbing either. Functions
 * that return text allocate it; release it with Mem_Free.
 *
 * What this platform lacks is answered the nearest honest way, documented per function: no
 * message boxes, no DOS device namespace beyond /dev, no volume labels, no short names.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "misc/win32/win32uTypes.h"

extern "C" {

/* ---- Files and directories ---- */

/*
 * Creates one directory. securityAttributes is opaque here: NULL gives the default mode
 * (0777 less the umask); a non-NULL value, which on Windows restricts the directory to the
 * accounts it names, gives owner-only access (0700). An existing name fails with 183, a
 * missing parent with 3.
 */
bool Win32U_CreateDirectory(const char *path, const void *securityAttributes);

/*
 * The attribute bits of a path (it follows symbolic links, as the extended attribute query
 * does), or INVALID_FILE_ATTRIBUTES; a failure logs
 * "Win32U_GetFileAttributes: GetFileAttributesExW("<path>", ...) failed, error: <n>".
 * A missing file is 2, a missing directory on the way 3.
 */
uint32_t Win32U_GetFileAttributes(const char *path);

/*
 * The allocated size of the file on disk (the blocks it occupies): the low 32 bits, the high
 * ones through high when it is not NULL. Failure: INVALID_FILE_SIZE with a non-zero last error;
 * a size whose low part is all ones also returns INVALID_FILE_SIZE but with last error 0.
 */
uint32_t Win32U_GetCompressedFileSize(const char *path, uint32_t *high);

/*
 * The full path of path, lexically: a relative path is joined to the current directory, empty
 * components and "." are dropped and ".." removes the component before it (never above "/");
 * symbolic links are not resolved. A trailing '/' is kept. filePart, when not NULL, receives a
 * pointer into the result at the last component, or NULL when the result ends in '/'.
 * NULL on failure (an empty path is 87).
 */
char *Win32U_GetFullPathName(const char *path, char **filePart);

/*
 * The directory for temporary files: $TMPDIR when it is set and not empty, else "/tmp", with a
 * trailing '/' as on Windows. With a NULL buffer or a size of 0: the bytes needed, NUL
 * included. Otherwise the path and its NUL are copied and its length without the NUL is
 * returned; a buffer smaller than needed stops the process (callers ask for the size first).
 */
uint32_t Win32U_GetTempPath(size_t size, char *buffer);

/*
 * A directory search. pattern is a directory path and a last component that may hold the
 * wildcards '*' and '?' (all other characters, brackets included, match themselves; "*.*"
 * matches every name); without wildcards the last component names one entry. The directory's
 * own "." and ".." entries are found like any other. Names that are not valid UTF-8 cannot be
 * given as UTF-16 and are passed over.
 * Returns the search handle with the first entry in findData, or INVALID_HANDLE_VALUE with
 * last error 2 (nothing matches) or 3 (no such directory).
 */
HANDLE Win32U_FindFirstFileEx(const char *pattern, WIN32_FIND_DATAW *findData);
/* The next entry; false with last error 18 (no more files) at the end. */
bool Win32U_FindNextFile(HANDLE search, WIN32_FIND_DATAW *findData);
/* Ends the search; false with last error 6 for INVALID_HANDLE_VALUE or NULL. */
bool Win32U_FindClose(HANDLE search);

/* ---- Modules ---- */

/*
 * Loads a shared library (a path, or a name the dynamic loader searches for) and returns its
 * handle, or NULL with last error 126 (not found) or 193 (found but not loadable).
 */
HMODULE Win32U_LoadLibrary(const char *name);
/*
 * The handle of a library already loaded in the process, without loading it or adding a
 * reference; NULL names the program itself. NULL with last error 126 when not loaded.
 */
HMODULE Win32U_GetModuleHandle(const char *name);
/* The address of an exported symbol, or NULL with last error 127. */
void *Win32U_GetProcAddress(HMODULE module, const char *symbol);
/* Drops one reference taken by Win32U_LoadLibrary; false with last error 6 on failure. */
bool Win32U_FreeLibrary(HMODULE module);
/* The file of a loaded module (NULL: the program), as a new string, or NULL (126). */
char *Win32U_GetModuleFileName(HMODULE module);

/* ---- Machine and user ---- */

/*
 * The computer name in a ComputerName... format, as a new string, or NULL (87 for an unknown
 * format). The host name is taken as the fully qualified name; the host-name formats are its
 * first label, the domain formats the rest after the first dot (empty when there is none), the
 * NetBIOS formats the first label in upper case, cut to 15 characters.
 */
char *Win32U_GetComputerNameEx(int format);

/*
 * The name of the process's effective user (its numeric id in decimal when the user database
 * has no entry). With a buffer and a non-zero *size: the name and its NUL are copied (a buffer
 * too small stops the process), *size becomes the name's length plus one and the result is
 * true. Otherwise *size becomes the length plus one, last error 122 and the result false.
 */
bool Win32U_GetUserName(char *buffer, uint32_t *size);

/*
 * Facts of the file system holding rootPath (any path on it). The volume name is empty (no
 * labels here); the file-system name is the Linux name of the type ("ext4", "xfs", "tmpfs",
 * "vfat" ...; "unknown" otherwise). Every out pointer may be NULL; the two names are new
 * strings, NULL when the call failed.
 */
bool Win32U_GetVolumeInformation(const char *rootPath, char **volumeName, uint32_t *serialNumber,
                                 uint32_t *maxComponentLength, uint32_t *fileSystemFlags,
                                 char **fileSystemName);

/*
 * A known folder as a new string in *path (NULL unless the result is S_OK). CSIDL_APPDATA is
 * $XDG_CONFIG_HOME or ~/.config, CSIDL_LOCAL_APPDATA $XDG_DATA_HOME or ~/.local/share,
 * CSIDL_PROFILE and CSIDL_PERSONAL the home directory ($HOME, else the user database),
 * CSIDL_COMMON_APPDATA $GZA_COMMON_APPDATA or "/etc". With CSIDL_FLAG_CREATE a missing folder
 * is created (with its missing parents); without it a missing folder gives S_FALSE. Other ids
 * give E_INVALIDARG; a failed creation HRESULT_FROM_WIN32 of its error. owner and token must
 * be NULL (there are no windows or other users' tokens here); flags are ignored.
 */
HRESULT Win32U_SHGetFolderPath(HWND owner, int folder, void *token, uint32_t flags, char **path);

/*
 * The targets of a device name, as a new array of new strings (release each and the array
 * with Mem_Free), and their count; -1 on failure. The device namespace here is /dev: a name
 * gives one target, the resolved path of /dev/<name> (2 when there is none, 87 for a name with
 * a ".." component); NULL gives the names of every entry of /dev.
 */
int Win32U_QueryDosDeviceList(const char *deviceName, char ***targets);
/*
 * The same targets as NUL-terminated strings followed by one more NUL in buffer: the bytes
 * used, with last error 0; 0 with last error 122 when they do not fit; 0 when the list cannot
 * be read.
 */
uint32_t Win32U_QueryDosDevice(const char *deviceName, char *buffer, size_t size);

/*
 * There is no desktop to show a box on: the caption and text are logged as a warning and the
 * result is 0 with last error 50, as a box that could not be shown.
 */
int Win32U_MessageBox(HWND owner, const char *text, const char *caption, uint32_t type);

/* ---- Messages ---- */

/*
 * The system's text of messageId (with FORMAT_MESSAGE_FROM_SYSTEM) as a new string, or NULL
 * with last error 317 when there is none. The table holds the English texts of the Win32
 * numbers of the platform layer, each ending in "\r\n" like the Windows texts. Contract stops:
 * flags asking for an allocated buffer or a message from a string, non-NULL args, and any
 * language but 0, 1024 and 1033. Without FORMAT_MESSAGE_IGNORE_INSERTS a text with "%"
 * inserts cannot be filled (args are NULL) and fails with 87. Width bits are ignored.
 */
char *Win32U_FormatMessage(uint32_t flags, const void *source, uint32_t messageId,
                           uint32_t languageId, va_list *args);

/*
 * Test hook: makes the system text of messageId text (a UTF-16 string, copied) until it is
 * reset with NULL; Win32U_ResetSystemMessagesForTest drops every replacement.
 */
void Win32U_SetSystemMessageForTest(uint32_t messageId, const char16_t *text);
void Win32U_ResetSystemMessagesForTest(void);
}
