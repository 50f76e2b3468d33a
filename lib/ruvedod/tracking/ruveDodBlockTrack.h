/*
 * Block tracking: the change tracker that an open disk carries.
 *
 * A disk is tracked when its top link's descriptor names a change-tracking file (relative to
 * the descriptor's directory). The handle owns the tracker: an open attaches it, suspend
 * closes it (file and name stay), stop deletes the file and clears the name.
 *
 * Write completions run on whatever thread the I/O manager completes on, while a tracker
 * needs its callers serialised: every tracker call on a handle (the completion's marking, the
 * tick of a wait, suspend, stop, clone) holds the handle's trackerLock.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

#define BLOCKTRACK_LOG_PREFIX "RUVEDOD-LIB_BLOCKTRACK   : "

struct ChainCombineWatch;
struct DiskChainInfo;
struct RuveDodCreateParam;

enum RuveDodBlockTrackStopMode : uint32_t {
   RUVEDOD_BLOCKTRACK_NONE = 0,
   RUVEDOD_BLOCKTRACK_SUSPEND = 1, /* the tracker is closed, its file and the name kept */
   RUVEDOD_BLOCKTRACK_STOP = 2,    /* the file deleted, the descriptor's name cleared */
};

extern "C" {
/*
 * Attaches the disk's tracker; nothing with one attached, OPEN_NOIO or OPEN_NOCHANGETRACK.
 * A writable OPEN_NOCHANGETRACK open of a tracked disk keeps the file's path instead, for
 * RuveDodBlockTrackBeforeUntrackedWrite.
 */
RuveDodError RuveDodBlockTrackResume(DiskHandle handle, const char *path, uint32_t flags,
                                     DiskChainInfo *chainInfo);
RuveDodError RuveDodBlockTrackStop(DiskHandle handle, uint32_t mode);
/* INVAL when the parent is tracked and the child's create type cannot carry tracking. */
RuveDodError RuveDodBlockTrackPreChildCreate(DiskHandle parent, RuveDodCreateParam *param);
/* The new child's or clone's tracker, from the source's tracker or file. */
RuveDodError RuveDodBlockTrackPostChildCreate(DiskHandle source, const char *newDiskPath,
                                              DiskHandle newHandle);
/* Allocated path of the disk's change-tracking file, or NULL. */
/*
 * Carries the source's change tracking over to a new disk: its open tracker cloned, else its
 * change-tracking file; resized to newCapacity when that is not 0 and differs; hung on
 * newHandle and named in its top descriptor. With discardOnFailure a failure after the new
 * tracker was made deletes it with its file. SUCCESS at once for an untracked source.
 */
RuveDodError RuveDodBlockTrackCloneInto(DiskHandle source, const char *newDiskPath,
                                        DiskHandle newHandle, uint64_t newCapacity,
                                        uint8_t discardOnFailure);
char *RuveDod_BlockTrackFileName(DiskHandle handle);
/* True when a tracker is attached or the descriptor names a change-tracking file. */
bool RuveDod_BlockTrackIsActive(DiskHandle handle);
RuveDodError RuveDod_BlockTrackRdmClone(const char *srcChangeTrackPath, DiskHandle handle);
RuveDodError RuveDod_BlockTrackSetFileName(DiskHandle handle);

/* The change-tracking path of a disk: ctkName beside diskPath (or ctkName alone). */
char *RuveDodBlockTrackPath(const char *diskPath, const char *ctkName);
/*
 * Before the first write of an open without tracking: the disk's change-tracking file is
 * marked unclean, so that it never vouches for writes it did not see. An error refuses the
 * write.
 */
RuveDodError RuveDodBlockTrackBeforeUntrackedWrite(DiskHandle handle);
/* The combine watch that keeps a combine's destination's change tracking true; its context
 * is the disk handle. */
extern const ChainCombineWatch RuveDodBlockTrackCombineWatch;

/* The handle's tracker calls of the I/O path, under the handle's trackerLock; a handle
 * without a tracker passes without taking it. */
void RuveDodBlockTrackMarkWrite(DiskHandle handle, uint64_t startSector, uint64_t numSectors);
void RuveDodBlockTrackTick(DiskHandle handle);
}
