/*
 * Errors of the virtual disk library.
 *
 * A RuveDodError is one unsigned 32-bit value: the low byte is the code, the bits above it the
 * detail, whose meaning depends on the code (a FileIO result in bits 12-15 for FILEIO, the
 * operating-system error from bit 16 for SYSTEM, a sub-library's own code shifted left by 8
 * for most others). Callers test the code byte only: a SUCCESS code with a detail is still a
 * success.
 *
 * This header carries the value and the codes that the NFC layers test; the code table with
 * names and texts and the converters from the other libraries' errors belong beside it.
 */
#pragma once

#include <cstdint>

typedef uint32_t RuveDodError;

enum RuveDodErrorCode : uint32_t {
   RUVEDOD_SUCCESS = 0,
   RUVEDOD_INVAL = 1,
   RUVEDOD_ASYNC = 3,
   RUVEDOD_FILEIO = 8,
   RUVEDOD_SYSTEM = 9,
   RUVEDOD_TOOBIGFORFS = 12,
   RUVEDOD_NOSPACE = 13,
   RUVEDOD_INVALIDDISK = 15,
   RUVEDOD_PERMISSIONS = 16,
   RUVEDOD_OPENPARENT = 23,
   RUVEDOD_NOTSUPPORTED = 24,
   RUVEDOD_FILENOTFOUND = 25,
   RUVEDOD_CANCELLED = 33,
   RUVEDOD_NOTKRAVO = 35,
   RUVEDOD_FILENOPERMISSION = 38,
   RUVEDOD_FILEEXISTS = 39,
   RUVEDOD_TOOMANYOPENFILES = 40,
};
