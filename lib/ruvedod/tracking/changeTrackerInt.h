/*
 * Inside the change tracker: the steps that its modules share, exposed for tests.
 */
#pragma once

#include <cstdint>

#include "ruvedod/tracking/changeTracker.h"

#define CTK_LOG_PREFIX "RUVEDOD-CTK   : "

/* Body entries per flush slice (one 64 KiB buffer). */
inline constexpr uint32_t CTK_SLICE_BLOCKS = 16384;
/* The most blocks a file may hold: the bits of one change bitmap. */
inline constexpr uint64_t CTK_MAX_BLOCKS = 8388608;

extern "C" {
/* The name of a file beside path: directory, base name, "-" suffix, the base's extension. */
char *ChangeTrackerMakeFileName(const char *path, const char *suffix);

ChangeTracker *ChangeTrackerAlloc(uint64_t capacity, bool readOnly);
/* Closes the file, frees the epochs and the tracker. NULL is allowed. */
void ChangeTrackerFree(ChangeTracker *tracker);
/* Pushes a new epoch numbered with the next epoch number, which then grows by one. */
uint32_t ChangeTrackerPushEpoch(ChangeTracker *tracker);
void ChangeTrackerFreeEpoch(ChangeTrackerEpoch *epoch);

/* A new tracker (and file, with a path): new UUID, all-zero body, header unclean. */
uint32_t ChangeTrackerInitInternal(const char *path, const char *permHint, uint64_t capacity,
                                   uint64_t blockSize, uint32_t mapClass, ChangeTracker **out);
/* Opens or re-creates; see the module comment of changeTracker.cpp. */
uint32_t ChangeTrackerOpen(const char *path, const char *diskPath, uint32_t openFlags,
                           uint64_t capacity, bool strict, ChangeTracker **out);
uint32_t ChangeTrackerLoad(ChangeTracker *tracker, const char *path, bool strict);
/* Opens the tracker's file with the access of the load step (locked read, or read-write). */
FileIOResult ChangeTrackerOpenFile(ChangeTracker *tracker);
uint32_t ChangeTrackerWriteHeader(ChangeTracker *tracker, bool clean);
/* Block size for a capacity under the map class's bound, doubling from 128. */
uint64_t ChangeTrackerAutoBlockSize(uint64_t capacity, uint32_t mapClass);
bool ChangeTrackerBlockSizeFits(uint64_t capacity, uint64_t blockSize, uint32_t mapClass);

/* Traced file transfers; IO on failure, with the "Read"/"Write" warning. */
uint32_t ChangeTrackerRead(ChangeTracker *tracker, void *buf, uint32_t len, uint64_t offset);
uint32_t ChangeTrackerWrite(ChangeTracker *tracker, const void *buf, uint32_t len,
                            uint64_t offset);

/*
 * The change UUID (as text, CTK_UUID_TEXT_SIZE bytes) and the epoch of a file's header, read
 * without taking the file over: NEEDREINIT when it is missing, INVSIGNATURE when it holds no
 * change-tracking header, NOTOPEN or IO when it cannot be read.
 */
uint32_t ChangeTrackerPeekFile(const char *path, char *uuidText, uint32_t *epoch);
/*
 * When uuidText is the tracker's change UUID, its next epoch number is raised above epoch
 * (it never falls), so that what it stamps from now on counts as changed since any change id
 * of that UUID up to epoch. False when no number is left above epoch.
 */
bool ChangeTrackerLiftEpoch(ChangeTracker *tracker, const char *uuidText, uint32_t epoch);

uint32_t ChangeTrackerFlush(ChangeTracker *tracker, bool final);
uint32_t ChangeTrackerUpdateOnDisk(ChangeTracker *tracker, uint32_t firstBlock,
                                   uint32_t numBlocks, uint32_t *body, uint32_t *stamps,
                                   uint32_t *changed);
uint32_t ChangeTrackerTakeChangesSince(ChangeTracker *tracker, const char *uuidText,
                                       uint32_t epoch, ChangeTrackerEpoch **out);
uint32_t ChangeTrackerFoldEpoch(ChangeTracker *tracker, ChangeTrackerEpoch *epoch);

/* Rewrites the body for a block size k times the old one. */
uint32_t ChangeTrackerReblock(ChangeTracker *tracker, uint64_t newBlockSize);
/* out[i] = max of in[i*k .. i*k+k-1] for n outputs, by the vector path when allowed. */
void ChangeTrackerMaxGroups(const uint32_t *in, uint32_t *out, uint32_t n, uint32_t k,
                            bool allowVector);

uint32_t ChangeTrackerCloneFD(FileIODescriptor *src, uint64_t capacity, uint64_t blockSize,
                              const char *destDiskPath, ChangeTracker **out);
/* CTK_INVALID when the source has no mirror file. */
uint32_t ChangeTrackerCloneMirrorToCtk(const char *srcCtkPath, uint64_t capacity,
                                       const char *destDiskPath, ChangeTracker **out);
uint32_t ChangeTrackerCopyCtkFdToFile(FileIODescriptor *src, const char *destPath);
}
