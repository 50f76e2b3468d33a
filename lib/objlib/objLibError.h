/*
 * Object library results: the low byte is the kind, bits 16 and up a detail of the layer the
 * kind names (an I/O manager result, a FileIO result, a Win32 code), bits 8-15 are 0. 0x10001
 * (an I/O manager's "queued") means the result will come through the completion callback.
 */
#pragma once

#include <cstdint>

#include "aiomgr/aioMgrError.h"

typedef uint64_t ObjLibError;

enum ObjLibErrorKind {
   OBJLIB_SUCCESS = 0,
   OBJLIB_AIOMGR = 1,       /* detail: I/O manager result */
   OBJLIB_FILEIO = 2,       /* detail: FileIO result */
   OBJLIB_OS = 4,           /* detail: Win32 error code */
   OBJLIB_READEOF = 5,
   OBJLIB_WRITEEOF = 6,
   OBJLIB_READONLY = 7,
   OBJLIB_INVALOBJID = 8,
   OBJLIB_INVALID = 9,
   OBJLIB_INVALIDBE = 10,
   OBJLIB_UNSUPP = 11,
   OBJLIB_UNSUPPORTEDVERSION = 12,
   OBJLIB_UNINIT = 13,
   OBJLIB_CANCELLED = 14,
   OBJLIB_CALLBACK = 15,    /* the result went to the caller's completion callback */
   OBJLIB_TOOMANYSNAPSHOTS = 21,
   OBJLIB_INCOMPATIBLEOBJECT = 22,
   OBJLIB_INVALIDPOLICY = 23,
   OBJLIB_MANAGED = 24,
   OBJLIB_UNKNOWNERR = 25,
   OBJLIB_BACKEND = 26,     /* only as the answer of ObjLib_GetErrorCode */
   OBJLIB_INVALIDDEVICE = 27,
   OBJLIB_NOPERMISSION = 28,
};

#define OBJLIB_QUEUED ((ObjLibError)0x10001)

inline uint8_t ObjLib_ErrorKind(ObjLibError error) {
   return static_cast<uint8_t>(error & 0xFF);
}
inline uint64_t ObjLib_ErrorDetail(ObjLibError error) {
   return error >> 16;
}

extern "C" {
/*
 * kind 1 and 2 through their converters below; kind 4: 0 is success, ERROR_HANDLE_EOF is read
 * beyond end; any other kind (detail << 16) | kind.
 */
ObjLibError ObjLib_MakeError(uint32_t kind, uint64_t detail);
/*
 * 0 is success; FILEIO_GENERIC becomes the thread's Win32 last error (ERROR_IO_DEVICE when
 * there is none, read beyond end for ERROR_HANDLE_EOF); FILEIO_EOF is read beyond end.
 */
ObjLibError ObjLib_FileIOResultToError(uint32_t fileIOResult);
ObjLibError ObjLib_ErrorFromAIOMgr(AIOMgrError error);
/* The text with its message id; a back-end's own kind gets that back-end's text. */
const char *ObjLib_ErrorMessageWithId(ObjLibError error);
/* The same text without its message id; the form every failure log line shows. */
const char *ObjLib_ErrorMessage(ObjLibError error);
/* The kind, with every back-end kind of 30 or more (below the kind limit) as 26. */
uint8_t ObjLib_GetErrorCode(uint8_t kind);
}
