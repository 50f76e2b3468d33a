/*
 * The I/O filter framework as the disk library sees it: a context per disk, filter names that
 * the framework checks, filtering started on a disk and filters attached into its I/O path.
 *
 * This platform has no such framework. Its answers are fixed: no context, every name refused,
 * open flags 0, nothing attached, every filtering call the object library's "unsupported"
 * error (11), and no host that could carry filters. Tests put their own table in place to walk
 * the paths that only a framework would open.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibError.h"
#include "ruveDod.h"

struct RuveDodInfo;

/* The framework's context of one disk; opaque. */
struct VDFMlibContext;

/*
 * The framework's record of a disk's top link. Starting the filtering reads both values as its
 * inputs and writes its two results back into them.
 */
struct VDFMlibLinkRecord {
   uint32_t state;
   uint64_t cookie;
};

/* The framework's calls, in the order the disk library uses them. */
struct VDFMlibOps {
   VDFMlibContext *(*CreateContext)(DiskHandle disk);
   bool (*IsValidFilterName)(const char *name);
   uint32_t (*ConvertOpenFlags)(uint32_t diskOpenFlags);
   ObjLibError (*StartFiltering)(VDFMlibContext *context, uint32_t state, uint64_t cookie,
                                 uint32_t openFlags, const char *aioMgrName,
                                 uint32_t *stateOut, uint64_t *cookieOut);
   bool (*IsFilterAttached)(VDFMlibContext *context, const char *name);
   ObjLibError (*FilterAttach)(VDFMlibContext *context, const char *name);
   ObjLibError (*FilterDetachAll)(VDFMlibContext *context);
   ObjLibError (*StopFiltering)(VDFMlibContext *context);
   void (*ReleaseContext)(VDFMlibContext *context);
   /* Whether the host can carry filters at all. */
   bool (*IsHyxHost)(void);
   /* Whether the disk lies on persistent-memory storage, where filters cannot sit. */
   bool (*IsOstrelDisk)(DiskHandle disk, const RuveDodInfo *info);
};

extern "C" {
/* This platform's answers. */
extern const VDFMlibOps VDFMlibPlatformOps;

VDFMlibContext *VDFMlib_CreateContext(DiskHandle disk);
bool VDFMlib_IsValidFilterName(const char *name);
uint32_t VDFMlib_ConvertOpenFlags(uint32_t diskOpenFlags);
ObjLibError VDFMlib_StartFiltering(VDFMlibContext *context, uint32_t state, uint64_t cookie,
                                   uint32_t openFlags, const char *aioMgrName,
                                   uint32_t *stateOut, uint64_t *cookieOut);
bool VDFMlib_IsFilterAttached(VDFMlibContext *context, const char *name);
ObjLibError VDFMlib_FilterAttach(VDFMlibContext *context, const char *name);
ObjLibError VDFMlib_FilterDetachAll(VDFMlibContext *context);
ObjLibError VDFMlib_StopFiltering(VDFMlibContext *context);
/* NULL is allowed. */
void VDFMlib_ReleaseContext(VDFMlibContext *context);
bool VDFMlib_IsHyxHost(void);
bool VDFMlib_IsOstrelDisk(DiskHandle disk, const RuveDodInfo *info);

/* Tests only: every call goes to ops until it is set back to NULL. */
void VDFMlib_SetOpsForTest(const VDFMlibOps *ops);
}
