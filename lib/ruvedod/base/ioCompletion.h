/*
 * The completion record of one disk request, shared by the handle layer, the chain, the links
 * and every extent format.
 *
 * Whoever takes part of a request reports the bytes it finished, and any failure, with
 * DiskLinkIOCompletionDone. Reports may come from several threads at once: the chain copy
 * keeps many pieces in flight, and the NBD extent completes on the NFC receive thread. So the
 * count goes down by atomic subtraction and the failure is kept in an atomic word; the thread
 * whose report brings the count to zero, and only it, runs the callback.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibError.h"
#include "objlib/objLibTypes.h"
#include "ruvedod/base/ruveDodError.h"

typedef void (*RuveDodIOCallback)(void *clientData, RuveDodError error);

struct RuveDodIOCompletion {
   uint64_t bytesRemaining;      /* changed only through DiskLinkIOCompletionDone */
   uint32_t error;               /* the last failure reported; SUCCESS at start */
   RuveDodIOCallback callback;   /* may be NULL */
   void *clientData;
   uint8_t freeWhenDone;         /* the record is freed (Mem_Free) after the callback */
   uint8_t split;                /* set by a layer that split the request */
   uint8_t merged;               /* set by a layer that merged it with others */
   uint8_t finished = 0;         /* set just before the callback runs */
};

/* One object-library request that covers part of a disk request. */
struct DiskLinkIOChild {
   uint64_t bytes;
   RuveDodIOCompletion *parent;
};

/* Where an object-library request reports its bytes: a callback and its data. */
struct DiskLinkIOReport {
   ObjLibIOCallback callback;
   void *clientData;
};

extern "C" {
/*
 * Reports bytes done with a result. A failure replaces the recorded error. When the count
 * reaches zero the callback runs with (clientData, error), then a record with freeWhenDone is
 * freed. Reporting more bytes than remain is a consistency failure (VERIFY); a zero-byte
 * report to a request that has finished is a fault of the caller, stopped by an assertion
 * (a build without assertions ignores it rather than run the callback a second time).
 */
void DiskLinkIOCompletionDone(RuveDodIOCompletion *completion, uint64_t bytes,
                              RuveDodError error);
/* A new child of `parent` for `bytes` of it; children are pooled, so only
 * DiskLinkIOCompletionDoneObjLib or DiskLinkIOCompletionFreeChild releases one. */
DiskLinkIOChild *DiskLinkIOCompletionNew(RuveDodIOCompletion *parent, uint64_t bytes);
/* Releases a child without reporting anything into its parent. */
void DiskLinkIOCompletionFreeChild(DiskLinkIOChild *child);
/*
 * The object-library callback of a child (ObjLibIOCallback shape): reports the child's bytes
 * into the parent with the converted result and frees the child.
 */
void DiskLinkIOCompletionDoneObjLib(void *child, uint32_t tag, uint64_t bytesTransferred,
                                    ObjLibError result);
/*
 * How one object-library request for `bytes` of `parent` reports. When those bytes are all that
 * the parent still waits for (nothing else of it is in flight or yet to be handed out, so no
 * other report can come), the parent is reported into directly; else through a new child. The
 * callback runs exactly as DiskLinkIOCompletionDoneObjLib does.
 */
DiskLinkIOReport DiskLinkIOCompletionReportFor(RuveDodIOCompletion *parent, uint64_t bytes);
}
