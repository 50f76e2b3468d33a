/*
 * Sidecars of a disk: the small files that travel with it.
 *
 * A disk lists its sidecars in the DDB entry "sidecars": entries separated by ';', each the
 * sidecar's key (the owning filter's name), ',' and the file name without directory. The files
 * live in the directory of the disk's top descriptor. An open handle carries the matching
 * SidecarSet (NULL when none). Lines carry the prefix "RUVEDOD-LIB_SIDECAR : ".
 *
 * The descriptor refuses a disk database that holds "sidecars", so on a descriptor disk the
 * entry cannot be written: adding a sidecar ends in INVAL with its new file deleted.
 */
#pragma once

#include <cstdint>
#include <string>

#include "objlib/objLibError.h"
#include "ruveDod.h"

struct KeySafeUserRing;
struct SidecarInfo;
struct SidecarSet;

extern "C" {
RuveDodError RuveDodSidecarInit(DiskHandle handle, uint8_t force);
RuveDodError RuveDodSidecarExit(DiskHandle handle);
/* Destroys the handle's set of sidecars and builds it again. */
RuveDodError RuveDodSidecarReinit(DiskHandle handle, uint8_t force);
/* Fills a new set on the handle from its "sidecars" entry. */
RuveDodError RuveDodSidecarAddFromDDB(DiskHandle handle);
/*
 * Adds the entries of a "sidecars" value to the set, each at diskDir, "/" and the base of its
 * name; fn names the caller in the log lines. INVAL for a malformed entry, OBJLIB when the set
 * refuses one (a key repeated in another letter case).
 */
RuveDodError RuveDodSidecarParseEntries(const char *value, const char *diskDir, SidecarSet *set,
                                        const char *fn);

/*
 * The sidecar file name of a disk: the disk's directory, '/', its base name without extension
 * (',' and ';' made '_'), '-', 16 hex digits of the SHA-1 of that base and the seed, ".vmfd".
 * Allocated; NULL when the disk path cannot be made absolute.
 */
char *RuveDodSidecarMakeFileName(const char *diskPath, const char *seed);
/* The same with a random seed after the key; NULL when eleven names all exist already. */
char *RuveDodSidecarMakeFileNameRandom(const char *diskPath, const char *key);
/* The object-library open flags of a sidecar of a disk opened with the disk open flags. */
uint32_t RuveDodSidecarOpenFlagsFromDiskFlags(uint32_t diskOpenFlags);
/* The key ring of an encrypted disk's top link (*ring NULL for a plain disk). */
RuveDodError RuveDodSidecarGetUserRing(DiskHandle handle, KeySafeUserRing **ring);

/* Creates or opens (action as Sidecar_Open's) the disk's sidecar of key. */
RuveDodError RuveDodSidecarOpenInt(DiskHandle handle, const char *key, uint64_t size,
                                   uint32_t action, uint32_t *objHandle);
RuveDodError RuveDod_SidecarClose(DiskHandle handle, const char *key, uint32_t *objHandle);

/*
 * Copies size bytes between two open sidecars in 1 MiB pieces; with a progress function the
 * copy is the index-th (from 1) of count and reports after each piece, CANCELLED when told.
 */
RuveDodError RuveDodSidecarCopy(uint32_t source, uint32_t destination, uint64_t size,
                                RuveDodProgressFn progressFn, void *progressData, uint32_t index,
                                uint32_t count);
/*
 * Copies one sidecar to dstPath, made and opened in dstSet under the source's key; a failed
 * copy deletes dstPath again.
 */
RuveDodError RuveDodSidecarOpenAndCopyInt(SidecarInfo *source, KeySafeUserRing *sourceRing,
                                          const char *dstPath, KeySafeUserRing *dstRing,
                                          uint32_t dstDiskOpenFlags, SidecarSet *dstSet,
                                          RuveDodProgressFn progressFn, void *progressData,
                                          uint32_t index, uint32_t count);
/* Copies the source's sidecars to the destination. */
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent);
/* Copies the disk's sidecars to the names of a new disk path and forgets the old ones. */
RuveDodError RuveDodSidecarRename(DiskHandle handle, const char *newDiskPath,
                                  RuveDodProgressFn progressFunc, void *progressData);
/* Points every entry at the name the disk's current path gives it; files are not moved. */
RuveDodError RuveDod_SidecarUpdateDDB(DiskHandle handle);
/* Writes the "sidecars" entry from the set (removes it when the set is empty). */
RuveDodError RuveDodSidecarUpdateConfig(DiskHandle handle, SidecarSet *set);

/* The paths of the disk's sidecar files (free with RuveDodSidecarFreePaths). */
RuveDodError RuveDodSidecarGetPaths(DiskHandle handle, char ***paths, uint32_t *count);
void RuveDodSidecarFreePaths(char **paths, uint32_t count);
/* Deletes one sidecar file; a file that is already gone is no failure. */
RuveDodError RuveDodSidecarDeleteFile(const char *path);
}

/* Appends "key,name" (name: the path's base) to a "sidecars" value, ';' before all but the first. */
void RuveDodSidecarAppendEntry(std::string *text, const char *key, const char *path);
/* The absolute path of the top descriptor; fn names the caller in the failure line. */
RuveDodError RuveDodSidecarTopPath(DiskHandle handle, const char *fn, std::string *path);
/*
 * Sets "sidecars" without the full chain. A value the descriptor refuses is taken out of the
 * disk database again, so that the close does not write it either.
 */
RuveDodError RuveDodSidecarSetEntry(DiskHandle handle, const char *value);
/* A failure of the sidecar or object library as the disk library's OBJLIB. */
RuveDodError RuveDodSidecarObjLibError(ObjLibError error);
