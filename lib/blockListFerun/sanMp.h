/*
 * "SanMp": the I/O manager of SAN disks reached over several SCSI paths.
 *
 * A handle is opened by the disk's identity string or by the name of a volume on it (see
 * scsiScan.h); the manager picks a path that answers a test read, reads and writes the raw
 * disk through it without buffering, retries while the device reports itself busy
 * (ERROR_BUSY, ERROR_IO_DEVICE) with a growing random back-off, and moves to another path when
 * the current one fails. Every request completes on the caller's thread; a given callback has
 * run before the request returns 1.
 *
 * Readers whose buffers are not 512-aligned get their data through a bounce buffer: up to 30
 * pooled 4 MiB buffers (4096-aligned, under "alignedPoolLock"), released after a second unused,
 * or a buffer of its own for a larger request. A request of several vectors is bounced whole.
 */
#pragma once

#include "aiomgr/aioMgr.h"

/* The sizes of the manager's and a handle's private areas. */
#define SANMP_PRIVATE_SIZE 32u
#define SANMP_HANDLE_PRIVATE_SIZE 80u

extern const AIOMgrOps aioMgrSanMpOps;

extern "C" {
/* Test hooks: every sleep of the manager (milliseconds) and its monotonic clock (nanoseconds). */
typedef void (*SanMpSleepFn)(uint32_t milliseconds);
typedef uint64_t (*SanMpClockFn)(void);
/* NULL restores the system's. */
void SanMp_SetSleepForTest(SanMpSleepFn sleep);
void SanMp_SetClockForTest(SanMpClockFn clock);
}
