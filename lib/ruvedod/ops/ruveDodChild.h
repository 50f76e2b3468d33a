/*
 * Child disks: a new link over an open parent that records only what changes, a child
 * parameter block derived from a parent, a sibling (a new child of a disk's parent), and the
 * finalisation of a copied child.
 *
 * An ordinary child is a new hosted sparse, split sparse, stream-packed, legacy sparse or
 * native delta link whose descriptor names the parent by a hint and whose parentCID is the
 * parent's top CID. A native snapshot child is made by the storage itself. Both carry the
 * parent's change tracking, filters and sidecars over unless the caller asks otherwise.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

struct RuveDodCreateParam;
struct RuveDodInfo;

/* The progress pair handed to the chain's FinalizeCopiedChild. */
struct RuveDodProgressPair {
   RuveDodProgressFn progressFn;
   void *progressData;
};

/* The caller's completion of a prepared native snapshot: (completionData, 0, result). */
typedef void (*RuveDodChildPrepareDoneFn)(void *completionData, uint32_t unused,
                                          RuveDodError result);

extern "C" {
/* A parameter block for an ordinary child of parent named childName (fileName is a copy). */
RuveDodError RuveDodChildCreateParamFromParent(DiskHandle parent, const char *childName,
                                               RuveDodCreateParam *param);
/* A new child of the disk's parent (the second link of its chain). */
RuveDodError RuveDodCreateSiblingInt(DiskHandle handle, RuveDodCreateParam *param,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     uint8_t withDigest);
RuveDodError RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                         void *progressData);

/* The ordinary child: a new link made by the builder of its type, then its identity. */
RuveDodError RuveDodCreateChildSparse(DiskHandle parent, RuveDodCreateParam *param);
/* Opens the new child and writes its hint, CIDs and type; then its filters and tracking. */
RuveDodError RuveDodPostCreateChild(const char *childName, RuveDodCreateParam *param,
                                    DiskHandle parent, RuveDodInfo *parentInfo);
/* Block tracking, sidecars and the filter keys of the parent carried over to the child. */
RuveDodError RuveDodCloneFiltersInt(const char *childPath, DiskHandle parent, DiskHandle child,
                                    RuveDodInfo *childInfo, RuveDodProgressFn progressFn,
                                    void *progressData);
/*
 * Removes a child whose creation failed. After TOOMANYOPENFILES the disk cannot be opened
 * again, so its files are removed by the names its type gives them.
 */
RuveDodError RuveDodCreateChildUnlink(RuveDodCreateParam *param, const char *name,
                                      RuveDodError error);
/* The native snapshot child; with prepareOnly only its preparation, which may be ASYNC. */
RuveDodError RuveDodPrepareOrCreateChildNativeSnap(DiskHandle parent, RuveDodCreateParam *param,
                                                   RuveDodChildPrepareDoneFn completion,
                                                   void *completionData,
                                                   RuveDodProgressFn progressFn,
                                                   void *progressData, uint8_t prepareOnly);
/* NOINIT, INVAL for a missing block, INVAL with its line for an invalid parent handle. */
RuveDodError RuveDodChildCheckArgs(DiskHandle parent, const RuveDodCreateParam *param);
/*
 * Whether the parent carries an open digest; a parent that names a digest it could not open is
 * refused with INVAL and the line of fn.
 */
RuveDodError RuveDodChildParentDigest(DiskHandle parent, const char *fn, bool *hasDigest);
RuveDodError RuveDodPostCreateChildNative(DiskHandle parent, RuveDodCreateParam *param,
                                          RuveDodProgressFn progressFn, void *progressData);
}
