/*
 * Space needs and their checks: how much room each file system must have before a create or
 * a grow, whether a file system can hold a file of a given size, how large the pieces of a
 * split disk must be, and how much space a disk's files take.
 */
#pragma once

#include <cstdint>

#include "misc/container/dynarray.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

struct RuveDodCreateParam;

/* One record of a space list: a name (or file-system id) and an amount. */
struct RuveDodSpaceRecord {
   char *name;                   /* owned */
   uint64_t amount;
};

/* Records with unique names, in the order they were added. */
struct RuveDodSpaceList {
   ElementArray records;         /* RuveDodSpaceRecord */
};

/* Amounts by file system, newest first. */
struct RuveDodFsUsage {
   char *fsId;                   /* owned */
   char *path;                   /* owned: the first path seen on that file system */
   uint64_t amount;
   RuveDodFsUsage *next;
};

/* The size record of a disk or a range of its links: four byte counts and a flag word. */
struct RuveDodSizeInfo {
   uint64_t bytes[4];
   uint32_t flags;
};

/* The largest disk, in sectors: the byte offset of every sector fits a signed 64-bit file
 * offset. Every extent, and the sum of a disk's extents, is checked against it at open. */
#define RUVEDOD_MAX_CAPACITY_SECTORS (0x7FFFFFFFFFFFFFFFull / 512)
/* The largest piece of a split disk, in sectors. */
#define RUVEDOD_MAX_EXTENT_SECTORS 0xFE000000ull
/* The smallest limit of a piece that the size computation gives, in sectors. */
#define RUVEDOD_MIN_EXTENT_LIMIT_SECTORS 0x7F0000ull

extern "C" {
/* A new empty space list, freed with RuveDodFreeSpaceList. */
RuveDodSpaceList *RuveDodNewSpaceList(void);
/* Frees the list and its names; NULL does nothing. */
void RuveDodFreeSpaceList(RuveDodSpaceList *list);
uint64_t RuveDodSpaceListCount(const RuveDodSpaceList *list);
const RuveDodSpaceRecord *RuveDodSpaceListRecord(const RuveDodSpaceList *list, uint64_t index);

/* Adds to the record of that name or appends one; INVAL for a null name or list, or when the
 * list cannot grow. */
RuveDodError RuveDodAddSpaceNeeded(const char *name, uint64_t amount, RuveDodSpaceList *list);
/* Adds every record of source into destination; false when the destination cannot grow. */
bool RuveDodMergeSpaceLists(const RuveDodSpaceList *source, RuveDodSpaceList *destination);

/* Accounts an amount to the file system of path; a path without one adds nothing. */
void RuveDodAddFileSystemID(RuveDodFsUsage **head, const char *path, uint64_t amount);
/* Frees a file-system usage list; NULL does nothing. */
void RuveDodFreeFileSystemList(RuveDodFsUsage *head);

/* The directory whose file system holds path's file: "/" or "." when it names none. A new
 * text. */
char *RuveDodFileDirectory(const char *path);
/*
 * Whether the file system can hold an object of sizeBytes: with pathIsFile, the one of the
 * path's directory ("/" or "." when it has none), else the one of path itself.
 */
bool RuveDodIsSizeSupported(const char *path, uint64_t sizeBytes, uint8_t pathIsFile);
/* The piece size of a split disk of capacitySectors on the file system of path. */
RuveDodError RuveDodGetMaxExtentSize(const char *path, uint64_t capacitySectors,
                                     uint64_t *extentSectors);

/*
 * Whether the file systems that a custom create parameter block's plain-file extents go to
 * can hold them and have room for them (less freeSpaceReserveSectors): NOSPACE, TOOBIGFORFS,
 * or the error of the system call that failed. Other object types succeed at once.
 */
RuveDodError RuveDodCheckFreeSpace(RuveDodCreateParam *createParam);
/* The space the files of links linkOffset .. linkOffset + numLinks - 1 take, by file system,
 * with the digest disk's links of the same indices unless noDigest. */
RuveDodError RuveDodGetSpaceUsedInt(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                    uint8_t noDigest, RuveDodSpaceList **out);
/* The bytes the opened link's files take; on several file systems, their sum. */
RuveDodError RuveDod_BottomLinkSpaceUsed(DiskHandle handle, uint8_t noDigest, uint64_t *bytes);
/* The size record of a range of links, the digest disk's added in. */
RuveDodError RuveDod_GetSizeInfo(DiskHandle handle, uint32_t linkOffset, uint32_t numLinks,
                                 RuveDodSizeInfo *out);
}
