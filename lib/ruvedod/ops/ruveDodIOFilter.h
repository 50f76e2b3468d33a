/*
 * I/O filters of a disk: the filter context of an open handle and the filters that the disk's
 * "KMFilters" entry names, attached at the open and detached while a disk's files are rebuilt.
 * This platform has no I/O filter framework (vdfmLib.h): nothing is ever attached, so a disk
 * that names a filter opens only without I/O or without change tracking.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

struct DiskChainInfo;
struct RuveDodInfo;
struct VDFMlibContext;
struct VDFMlibLinkRecord;

/* The filter context, hung on the handle's `filters`; allocated zero-filled. */
struct RuveDodVDFMContext {
   VDFMlibContext *vdfmContext;          /* the framework's context; NULL on this platform */
   uint8_t started;                      /* filtering started; a detach keeps it */
   VDFMlibLinkRecord *linkFilterRecord;  /* the top link's framework record, or NULL */
   uint32_t createType;                  /* the top link's create type */
};

extern "C" {
/*
 * Makes the handle's context and attaches the filters of "KMFilters" (not with
 * OPEN_NOCHANGETRACK); OPEN_NOIO handles get none. chainInfo may be NULL. A failure leaves the
 * handle without a context, and the open fails with it.
 */
RuveDodError RuveDodVDFMInit(DiskHandle handle, DiskChainInfo *chainInfo);
/* Stops the filtering and frees the context; a failed stop is only a warning. */
void RuveDodVDFMShutdown(DiskHandle handle);
/* False without the library, without a handle or context; else whether filtering started. */
bool RuveDodVDFMFiltersAttached(DiskHandle handle);
/* Detaches every filter of the handle; permanently also removes "KMFilters". */
RuveDodError RuveDod_VDFMFilterDetachAll(DiskHandle handle, uint8_t permanently);
/* Attaches the filters the disk names again; info may be NULL. */
RuveDodError RuveDod_VDFMFilterAttachAll(DiskHandle handle, RuveDodInfo *info);
RuveDodError RuveDodVDFMAttachAllFromDDB(DiskHandle handle);
/* Attaches the names of a ","-list in the order of their set; the first failure ends it. */
RuveDodError RuveDodVDFMAttachMultiple(DiskHandle handle, const char *list);
/* INVAL for a handle without a context (as the check below) or without a name. */
RuveDodError RuveDodVDFMFilterAttachOne(DiskHandle handle, const char *name);
/* SUCCESS, or NOTSUPPORTED where filters cannot sit on this disk. */
RuveDodError RuveDodVDFMIsAttachAllowed(DiskHandle handle);
}
