/*
 * Registry access with UTF-8 names and values, over a registry kept in files.
 *
 * Layout. The registry is a directory tree under one root: $GZA_REGISTRY_ROOT when it is set
 * and not empty (tests point it at a temporary directory), else /etc/GrixZylAccess/registry.
 * Each hive is a directory below the root, each key a directory below its parent, and the
 * values of a key live in the file ".values" inside the key's directory:
 *
 *    <root>/HKLM/SOFTWARE/Microsoft/Cryptography/.values
 *    <root>/HKLM/SOFTWARE/Tarnex, Inc./volatile/.values
 *
 * Hives: HKCR (HKEY_CLASSES_ROOT), HKCU (HKEY_CURRENT_USER), HKLM (HKEY_LOCAL_MACHINE), HKU
 * (HKEY_USERS), HKCC (HKEY_CURRENT_CONFIG). Sub-key paths use '\' between names, as on Windows;
 * names are matched without regard to case (an exact match is tried first, so lookups cost a
 * directory scan only when the case differs) and created with the case given. A name may not
 * be empty, contain '/', or be ".", "..", ".values" or ".volatile": such paths fail with 87
 * and can never leave the root. The 32-bit and 64-bit registry views are one tree here.
 *
 * The ".values" file holds one value a line, in the text form of Windows registry exports:
 *
 *    "MachineGuid"="4c4c4544-0042-3510-8052-b4c04f4e4d32"   REG_SZ (stored with its NUL)
 *    "UBR"=dword:00000a2b                                    REG_DWORD
 *    "Blob"=hex:01,02,ff                                     REG_BINARY
 *    "Raw"=hex(7):61,00,00,00,00,00                          any type number, raw bytes
 *    @="text"                                                the key's unnamed value
 *
 * Names and quoted text escape '\' and '"' with '\'; the file is UTF-8, string data is kept as
 * UTF-16LE exactly as written (hex(1), hex(2) and hex(7) give the raw UTF-16 bytes, so a
 * string without its NUL or with an odd length can be stored). Blank lines and lines starting
 * with ';' are comments. A line that does not parse is logged, ignored by queries and kept as
 * it is when the file is rewritten. Writes replace the file atomically (temporary and rename).
 *
 * Volatile keys (REG_OPTION_VOLATILE) hold the file ".volatile" with the boot id of the boot
 * that created them (/proc/sys/kernel/random/boot_id); after a reboot such a key, with all
 * below it, counts as absent and is emptied when it is created again.
 *
 * Results are Win32 error numbers (0 success, 2 no such key or value, 5 the handle lacks the
 * access, 6 not a key handle, 87 bad argument, 234 more data, 13 data that cannot be
 * delivered); the thread's last error is not touched by these functions, as with the Windows
 * registry calls.
 */
#pragma once

#include <cstdint>

#include "misc/win32/win32uTypes.h"

extern "C" {

/* Opens an existing key below key (subKey NULL or "" opens key itself again). */
uint32_t Win32U_RegOpenKeyEx(HKEY key, const char *subKey, uint32_t options, uint32_t access,
                             HKEY *result);

/*
 * Opens or creates a key and the keys on the way; *disposition (when not NULL) tells which.
 * keyClass and securityAttributes are accepted and ignored. key must have KEY_CREATE_SUB_KEY.
 */
uint32_t Win32U_RegCreateKeyEx(HKEY key, const char *subKey, uint32_t reserved,
                               const char *keyClass, uint32_t options, uint32_t access,
                               const void *securityAttributes, HKEY *result,
                               uint32_t *disposition);

/*
 * Reads a value (valueName NULL or "" is the unnamed one). *size is the caller's buffer in
 * bytes; string values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are delivered in UTF-8:
 * - with data: on success *size is the UTF-8 length without its NUL (the NUL is written);
 *   234 when the text and its NUL do not fit, with the length needed (without NUL) in *size.
 *   The value is first read with room for twice the caller's size in UTF-16; when even that
 *   is too small the answer is 234 with twice the UTF-16 byte count in *size.
 * - without data: 0 and twice the UTF-16 byte count in *size, an upper bound of the UTF-8 size.
 * Other types are copied as they are, *size their byte count (234 when they do not fit).
 * The type goes to *type when it is not NULL.
 */
uint32_t Win32U_RegQueryValueEx(HKEY key, const char *valueName, uint32_t *reserved,
                                uint32_t *type, void *data, uint32_t *size);

/*
 * Writes a value; string types take UTF-8 data of size bytes (its NUL included, as Windows
 * counts it) and are stored as UTF-16LE; invalid UTF-8 is 1113. key must have KEY_SET_VALUE.
 */
uint32_t Win32U_RegSetValueEx(HKEY key, const char *valueName, uint32_t reserved, uint32_t type,
                              const void *data, uint32_t size);

/* Releases a key handle; the predefined roots need no closing (0). */
uint32_t Win32U_RegCloseKey(HKEY key);
}
