/*
 * Win32 error numbers that the file layer reads or sets and that platform/platformError.h does
 * not name. They live in their own namespace so that they never collide with the same names
 * once the platform layer declares them; the file layer then switches to those and this
 * header goes away.
 */
#pragma once

#include <cstdint>

namespace FileWin32 {

inline constexpr uint32_t ERROR_INVALID_ACCESS = 12;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_CURRENT_DIRECTORY = 16;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_SECTOR_NOT_FOUND = 27;
inline constexpr uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr uint32_t ERROR_READ_FAULT = 30;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_CANNOT_MAKE = 82;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_BAD_ARGUMENTS = 160;
inline constexpr uint32_t ERROR_PATH_BUSY = 148;
inline constexpr uint32_t ERROR_LOCK_FAILED = 167;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_DELETE_PENDING = 303;
inline constexpr uint32_t ERROR_INVALID_USER_BUFFER = 1784;

} // namespace FileWin32
