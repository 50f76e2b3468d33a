/*
 * I/O manager results: the low byte is the error type, bits 16 and up a detail (a Win32 code, a
 * FileIO result or an HTTP code, by type); 0 is success and 1 means the result went to the
 * request's completion callback.
 */
#pragma once

#include <cstdint>

typedef uint64_t AIOMgrError;

enum {
   AIOMGR_ERROR_SUCCESS = 0,
   AIOMGR_ERROR_ASYNC = 1,
   AIOMGR_ERROR_SYSTEM = 2,     /* detail: Win32 error code */
   AIOMGR_ERROR_FILEIO = 3,     /* detail: FileIOResult */
   AIOMGR_ERROR_INVALID = 5,    /* unknown I/O manager */
   AIOMGR_ERROR_SECTORCHECK = 6,
   AIOMGR_ERROR_EOF = 9,
   AIOMGR_ERROR_CORRUPT = 10,
   AIOMGR_ERROR_RDONLY = 11,
   AIOMGR_ERROR_AUTHD = 12,
   AIOMGR_ERROR_HTTP = 13,      /* detail: HTTP error code */
   AIOMGR_ERROR_UNSUPPORTED = 14,
};

/* The error type and the detail of a result. */
inline uint32_t AIOMgr_ErrorType(AIOMgrError error) {
   return static_cast<uint32_t>(error & 0xFF);
}
inline uint64_t AIOMgr_ErrorDetail(AIOMgrError error) {
   return error >> 16;
}

extern "C" {
/*
 * A normalised result. System errors: 0 is success, ERROR_HANDLE_EOF is end of file. FileIO
 * results: 0 is success, FILEIO_GENERIC becomes the thread's Win32 last error (ERROR_IO_DEVICE
 * when there is none), FILEIO_EOF is end of file. Other types are (detail << 16) | type.
 */
AIOMgrError AIOMgr_MakeError(uint32_t type, uint64_t detail);
/* The text with its message id; the Win32, FileIO or HTTP text for the types that carry one. */
const char *AIOMgr_ErrorMessageWithId(AIOMgrError error);
/* The same text without its message id; NULL when the text is NULL. */
const char *AIOMgr_ErrorMessage(AIOMgrError error);
}
