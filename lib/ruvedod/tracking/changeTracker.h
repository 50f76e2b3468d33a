/*
 * Change tracking of a disk: which blocks were written since an earlier point.
 *
 * A tracker keeps, per open disk, a list of epochs (newest first), each with a change bitmap
 * of the blocks written while it was the newest, and a change-tracking file beside the disk
 * ("disk-ctk.img" for "disk.img"): a 512-byte little-endian header with a change UUID, then
 * one u32 per block holding the epoch number of the flush that last found the block changed.
 *
 * A backup trusts the file to name every block written since a point it read. The tracker
 * may over-report but never under-reports: a file it cannot vouch for (unclean after a crash,
 * of another capacity, damaged) is re-created with a new change UUID and an all-zero body
 * when the disk is writable, and is marked unclean (queries fail) when it is read-only.
 *
 * The newest epoch always carries the epoch on disk: every non-final flush replaces it with a
 * fresh one numbered with the next epoch number, and so does a resize after its header write.
 * Writes to it are stamped by the next flush with a number above the header's epoch.
 *
 * Concurrency: a tracker has no locks of its own. Its caller serialises every call on one
 * tracker (write completions, flushes, suspend, stop, clone).
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileIO.h"
#include "ruvedod/base/changeTrackerError.h"

struct HierBitmap;

/* The file header, little-endian; fields this code does not know survive every rewrite. */
struct ChangeTrackingFileHeader {
   uint32_t magic;            /* 0xF61972A2 */
   uint32_t majorVersion;     /* 1, or 2 when the file exceeds 0x1000200 bytes */
   uint32_t minorVersion;     /* 0 */
   uint32_t headerSize;       /* 512 */
   uint64_t capacity;         /* disk sectors at the last header write */
   uint32_t epoch;            /* the next epoch number at the last header write */
   uint32_t lastChangeEpoch;  /* the number stamped by the last flush that found changes */
   uint32_t flags;            /* CTK_FLAG_*; other bits are kept */
   uint32_t blockSize;        /* sectors per block */
   uint32_t numBlocks;        /* ceil(capacity / blockSize) */
   uint8_t changeUuid[16];
   uint8_t reserved1[32];
   uint32_t mapClass;         /* 1 = large map; read as min(value, 2) */
   uint8_t reserved2[416];
};
static_assert(offsetof(ChangeTrackingFileHeader, magic) == 0x00, "magic");
static_assert(offsetof(ChangeTrackingFileHeader, majorVersion) == 0x04, "major version");
static_assert(offsetof(ChangeTrackingFileHeader, minorVersion) == 0x08, "minor version");
static_assert(offsetof(ChangeTrackingFileHeader, headerSize) == 0x0C, "header size");
static_assert(offsetof(ChangeTrackingFileHeader, capacity) == 0x10, "capacity");
static_assert(offsetof(ChangeTrackingFileHeader, epoch) == 0x18, "epoch");
static_assert(offsetof(ChangeTrackingFileHeader, lastChangeEpoch) == 0x1C, "last change epoch");
static_assert(offsetof(ChangeTrackingFileHeader, flags) == 0x20, "flags");
static_assert(offsetof(ChangeTrackingFileHeader, blockSize) == 0x24, "block size");
static_assert(offsetof(ChangeTrackingFileHeader, numBlocks) == 0x28, "numBlocks");
static_assert(offsetof(ChangeTrackingFileHeader, changeUuid) == 0x2C, "change UUID");
static_assert(offsetof(ChangeTrackingFileHeader, reserved1) == 0x3C, "reserved");
static_assert(offsetof(ChangeTrackingFileHeader, mapClass) == 0x5C, "map class");
static_assert(offsetof(ChangeTrackingFileHeader, reserved2) == 0x60, "reserved");
static_assert(sizeof(ChangeTrackingFileHeader) == 512, "the header is 512 bytes");

inline constexpr uint32_t CTK_MAGIC = 0xF61972A2;
inline constexpr uint32_t CTK_HEADER_SIZE = 512;
inline constexpr uint32_t CTK_FLAG_CLEAN = 0x1;
inline constexpr uint32_t CTK_FLAG_IN_USE = 0x2;  /* must be clear for a strict open */
inline constexpr uint64_t CTK_MIN_BLOCK_SIZE = 128;
inline constexpr uint32_t CTK_FLUSH_INTERVAL = 100000;
inline constexpr uint32_t CTK_MAP_CLASS_LARGE = 1;
inline constexpr uint32_t CTK_MAP_CLASS_UNSET = 2;  /* never written to the header */
inline constexpr size_t CTK_UUID_TEXT_SIZE = 48;    /* the spaced text with its NUL */

struct ChangeTrackerEpoch {
   uint64_t capacity;          /* at its start */
   uint64_t blockSize;         /* at its start */
   uint32_t count;             /* the bitmap's set-bit count */
   uint32_t number;
   HierBitmap *bitmap;         /* blocks written while it was the newest epoch */
   uint32_t foldedCount;       /* when taken out: the counts of the epochs folded into it */
   uint32_t takenAtEpoch;      /* when taken out: the next epoch number at that time */
   ChangeTrackerEpoch *older;
};

struct ChangeTracker {
   char *path;                 /* NULL for a tracker kept in memory only */
   FileIODescriptor fd;
   uint64_t capacity;          /* sectors */
   uint32_t numBlocks;
   uint64_t blockSize;         /* sectors */
   char changeUuid[CTK_UUID_TEXT_SIZE];
   uint32_t nextEpoch;
   uint32_t epochOnDisk;       /* the next epoch number at the last successful flush */
   uint32_t lastChangeEpoch;
   uint32_t flushCountdown;    /* ticks until the periodic flush; a test may lower it */
   uint8_t readOnly;
   uint8_t unclean;            /* queries are refused */
   ChangeTrackerEpoch *epochs; /* newest first */
   uint8_t header[CTK_HEADER_SIZE];
   uint32_t mapClass;
};

extern "C" {

/* Starts tracking: removes a leftover mirror, then a strict open; a missing file is created. */
uint32_t ChangeTracker_Resume(const char *ctkPath, const char *diskPath, uint32_t openFlags,
                              uint64_t capacity, ChangeTracker **out);
/*
 * Before a write that bypasses tracking: clears the clean mark of the file (written and
 * synced), so that the next open starts a new epoch. A missing file, or one that is not a
 * change-tracking file, is never trusted anyway and is left alone.
 */
uint32_t ChangeTracker_MarkUnclean(const char *ctkPath);
/* Marks the blocks of a written sector range. */
uint32_t ChangeTracker_SetChanged(ChangeTracker *tracker, uint64_t firstSector,
                                  uint64_t numSectors);
/* Counts toward the periodic flush, or flushes at once with force. */
uint32_t ChangeTracker_Tick(ChangeTracker *tracker, bool force);
/* Final flush, close and free; always CTK_OK (a failed flush leaves the file unclean). */
uint32_t ChangeTracker_Close(ChangeTracker *tracker);
/* Deletes the file (path, else the tracker's) and frees the tracker in every case. */
uint32_t ChangeTracker_Unlink(ChangeTracker *tracker, const char *path);
uint32_t ChangeTracker_Clone(ChangeTracker *tracker, const char *destDiskPath,
                             ChangeTracker **out);
uint32_t ChangeTracker_CloneFile(const char *srcCtkPath, uint64_t capacity, uint64_t blockSize,
                                 const char *destDiskPath, ChangeTracker **out);
/* Moves the file to the change-tracking name of the new disk path. */
uint32_t ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath);
uint32_t ChangeTracker_Resize(ChangeTracker *tracker, uint64_t newCapacity);
/* New string: the change-tracking file name of a disk ("/d/disk.img" -> "/d/disk-ctk.img"). */
char *ChangeTracker_FileName(const char *diskPath);

}
