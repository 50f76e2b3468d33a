/*
 * "Simple": the default I/O manager. Every request runs synchronously on the caller's thread
 * through the file library's positional scatter/gather calls, straight between the caller's
 * vectors and the file; a completion callback, when given, has run before the request returns.
 *
 * Open flags are the FileIO access flags, plus AIOMGR_SIMPLE_OPEN_AUTHD to open an existing
 * file through the authorisation service (reading and writing, sharing both unless
 * FILEIO_OPEN_EXCLUSIVE_READ or FILEIO_OPEN_EXCLUSIVE_WRITE withholds one, which the service
 * refuses: 12).
 *
 * The manager counts opens, reads, writes, device controls and the bytes asked for; its Exit
 * logs them when anything was opened.
 */
#pragma once

#include <cstdint>

#include "aiomgr/aioMgr.h"

#define AIOMGR_SIMPLE_OPEN_AUTHD 0x100u
/* The securable kind of a file opened through the authorisation service. */
#define AIOMGR_SIMPLE_AUTHD_KIND 2156u

/* The manager's private area. */
struct AIOMgrSimpleStats {
   uint32_t opens;
   uint32_t reads;
   uint32_t writes;
   uint32_t ioctls;
   uint64_t bytesRead;
   uint64_t bytesWritten;
};

extern const AIOMgrOps aioMgrSimpleOps;
