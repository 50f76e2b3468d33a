/*
 * What the parts of the "SanMp" manager share: the handle's private area, also used without a
 * handle by the volume scan, and the path, transfer and bounce-buffer operations.
 */
#pragma once

#include "aiomgr/simple.h"
#include "blockListFerun/sanMp.h"
#include "blockListFerun/scsiScan.h"
#include "file/fileIO.h"
#include "misc/codec/random.h"

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>

/* The statistics are the same as Simple's. */
typedef AIOMgrSimpleStats SanMpStats;

struct SanMpPrivate {
   SanMpStats *stats;      /* NULL during the volume scan */
   ScsiDevice *device;     /* the handle's copy; the listed record during the scan */
   int32_t path;           /* index of the open path, -1 when none */
   uint32_t flags;         /* the caller's flags with no buffering */
   uint32_t mode;
   FileIODescriptor fd;
   uint8_t pathGood;       /* the last request on the path succeeded: busy retries allowed */
   RandomTt800State *random;
};

static_assert(sizeof(SanMpPrivate) == SANMP_HANDLE_PRIVATE_SIZE, "the handle's private area");
static_assert(sizeof(SanMpStats) == SANMP_PRIVATE_SIZE, "the manager's private area");

/* The 4 MiB pooled bounce buffers, at most 30. */
#define SANMP_POOL_BUFFER_SIZE (4u << 20)
#define SANMP_POOL_BUFFERS 30u

void SanMpSleep(uint32_t milliseconds);
uint64_t SanMpClockNanos(void);
/* A generator seeded with the monotonic clock's milliseconds. */
RandomTt800State *SanMpSeedRandom(void);

/* The file-library rule: FILEIO_GENERIC becomes the thread's last Win32 error. */
AIOMgrError SanMpFromFileIO(FileIOResult result);
/* The rule when no path is open: the last Win32 error, ERROR_IO_DEVICE when there is none. */
AIOMgrError SanMpNoPath(void);

/* Closes the open path and opens the next one that answers; false when none does. */
bool SanMpSelectPath(SanMpPrivate *p);
/* Sleeps before the next busy retry, *attempt counting them; false once it gives up. */
bool SanMpBackOff(SanMpPrivate *p, uint32_t *attempt);
/* A read or write on the current path with the busy retries; the bytes moved in *transferred. */
FileIOResult SanMpIO(SanMpPrivate *p, const struct iovec *iov, uint32_t count, uint32_t write,
                     uint64_t offset, uint64_t bytes, uint32_t *transferred);
/* A read at the current position, through a bounce buffer when the first buffer is unaligned. */
FileIOResult SanMpAlignedRead(SanMpPrivate *p, const struct iovec *iov, uint32_t count,
                              uint64_t bytes, size_t *transferred);

/* A bounce buffer of size bytes, 4096-aligned: pooled (*pooled true) when it fits one. */
void *SanMpAlignedPoolMalloc(size_t size, bool *pooled);
void SanMpAlignedPoolFree(void *buffer, bool pooled);
/* The pool's allocated and in-use buffers (for tests). */
void SanMpAlignedPoolCounts(uint32_t *allocated, uint32_t *inUse);
