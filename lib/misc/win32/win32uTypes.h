/*
 * The Windows shapes that the Win32U layer hands to its callers: handles, the find record,
 * file times, attribute bits, registry keys and the flags of the calls it wraps.
 *
 * The code above this layer was written against the Windows interface, so the records keep
 * their Windows field names and layout; only the widths are spelled with fixed-size types
 * (long is 64-bit here, so no Windows integer type name is defined). Text inside these records
 * is UTF-16 as char16_t, never wchar_t.
 */
#pragma once

#include <cstdint>

/* A search handle of Win32U_FindFirstFileEx; INVALID_HANDLE_VALUE on failure. */
typedef void *HANDLE;
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

/* A loaded module: the dynamic loader's handle. */
typedef void *HMODULE;

/* A top-level window; there is none on this platform, callers pass NULL. */
typedef void *HWND;

/* 100-nanosecond intervals since 1601-01-01 UTC, split in two halves. */
struct FILETIME {
   uint32_t dwLowDateTime;
   uint32_t dwHighDateTime;
};

#define MAX_PATH 260

/* What a directory search returns for each entry; the names stay UTF-16. */
struct WIN32_FIND_DATAW {
   uint32_t dwFileAttributes;
   FILETIME ftCreationTime;   /* the inode change time: POSIX keeps no creation time */
   FILETIME ftLastAccessTime;
   FILETIME ftLastWriteTime;
   uint32_t nFileSizeHigh;
   uint32_t nFileSizeLow;
   uint32_t dwReserved0;
   uint32_t dwReserved1;
   char16_t cFileName[MAX_PATH];        /* NUL-terminated */
   char16_t cAlternateFileName[14];     /* always empty: no short names */
};

/* File attribute bits. */
#define FILE_ATTRIBUTE_READONLY      0x00000001u /* the owner may not write */
#define FILE_ATTRIBUTE_DIRECTORY     0x00000010u
#define FILE_ATTRIBUTE_NORMAL        0x00000080u /* none of the other bits */
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u /* a symbolic link */
#define INVALID_FILE_ATTRIBUTES      0xFFFFFFFFu
#define INVALID_FILE_SIZE            0xFFFFFFFFu

/* Volume flags of Win32U_GetVolumeInformation. */
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001u
#define FILE_CASE_PRESERVED_NAMES  0x00000002u
#define FILE_UNICODE_ON_DISK       0x00000004u
#define FILE_PERSISTENT_ACLS       0x00000008u
#define FILE_READ_ONLY_VOLUME      0x00080000u

/* Name formats of Win32U_GetComputerNameEx (COMPUTER_NAME_FORMAT). */
#define ComputerNameNetBIOS                   0
#define ComputerNameDnsHostname               1
#define ComputerNameDnsDomain                 2
#define ComputerNameDnsFullyQualified         3
#define ComputerNamePhysicalNetBIOS           4
#define ComputerNamePhysicalDnsHostname       5
#define ComputerNamePhysicalDnsDomain         6
#define ComputerNamePhysicalDnsFullyQualified 7

/* Shell folder ids of Win32U_SHGetFolderPath, and its result codes (HRESULT). */
#define CSIDL_PERSONAL       0x0005
#define CSIDL_APPDATA        0x001a
#define CSIDL_LOCAL_APPDATA  0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_PROFILE        0x0028
#define CSIDL_FLAG_CREATE    0x8000
#define CSIDL_FLAG_MASK      0xFF00
typedef int32_t HRESULT;
#define S_OK         ((HRESULT)0)
#define S_FALSE      ((HRESULT)1) /* the folder id is valid but the folder does not exist */
#define E_INVALIDARG ((HRESULT)0x80070057u)
#define HRESULT_FROM_WIN32(e) \
   ((HRESULT)((e) == 0 ? 0u : (((uint32_t)(e) & 0xFFFFu) | 0x80070000u)))

/* Win32U_FormatMessage flags and languages. */
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS  0x00000200u
#define FORMAT_MESSAGE_FROM_STRING     0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE    0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM     0x00001000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK  0x000000FFu
#define LANG_NEUTRAL_DEFAULT 0
#define LANG_USER_DEFAULT    1024 /* MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT) */
#define LANG_ENGLISH_US      1033 /* MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US) */

/* Message box results. */
#define IDOK 1

/* Registry keys: the predefined roots are fixed values, every other key is an open handle. */
struct Win32URegKey;
typedef Win32URegKey *HKEY;
#define HKEY_CLASSES_ROOT   (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER   (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE  (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS          (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

/* Value types. */
#define REG_NONE      0u
#define REG_SZ        1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY    3u
#define REG_DWORD     4u
#define REG_MULTI_SZ  7u
#define REG_QWORD     11u

/* Access rights of an open key. */
#define KEY_QUERY_VALUE        0x0001u
#define KEY_SET_VALUE          0x0002u
#define KEY_CREATE_SUB_KEY     0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY             0x0010u
#define KEY_WOW64_64KEY        0x0100u /* registry views: one tree here, the bits are accepted */
#define KEY_WOW64_32KEY        0x0200u
#define KEY_READ               0x20019u
#define KEY_WRITE              0x20006u
#define KEY_ALL_ACCESS         0xF003Fu

/* Options and dispositions of Win32U_RegCreateKeyEx. */
#define REG_OPTION_NON_VOLATILE 0x0u
#define REG_OPTION_VOLATILE     0x1u /* the key and its values vanish at the next boot */
#define REG_CREATED_NEW_KEY     1u
#define REG_OPENED_EXISTING_KEY 2u
