/*
 * The I/O record of one vectored request: taken from the handle's pool when the request has a
 * callback (a synchronous request's record is the issuing call's own), it carries a copy of
 * the caller's vector (128 entries inline; more are allocated and freed at completion) and
 * the completion that the lower layers report into.
 */
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "misc/container/iovector.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruveDod.h"

#define RUVEDOD_IO_INLINE_ENTRIES 128

struct RuveDodIORecord {
   RuveDodCallback callback;
   void *clientData;
   /* The issuing call's result cell, where a synchronous request's result goes. */
   std::atomic<uint32_t> *resultCell;
   uint32_t ioId;
   RuveDodIOCompletion completion; /* callback RuveDodIOComplete, clientData this record */
   DiskHandle handle;
   struct iovec entries[RUVEDOD_IO_INLINE_ENTRIES];
   IOVector iov;                   /* last: its entries live in `entries` or are allocated */
};

extern "C" {
/* The buffer size of a handle's I/O record pool. */
size_t RuveDodIORecordSize(void);
/* Run by the lower layers when the request's outstanding bytes reach 0. */
void RuveDodIOComplete(void *record, RuveDodError result);
/* The request's data and checksums in the log, by RuveDodIOTraceLevel (nothing at 0). */
void RuveDodIOTrace(const IOVector *iov);
/* Vectored read or write; the vector says which. */
RuveDodError RuveDodRWv(DiskHandle handle, IOVector *iov, RuveDodCallback callback,
                        void *clientData);
/* Waits until the chain reports no outstanding I/O. */
void RuveDodWaitIO(DiskHandle handle);
}
