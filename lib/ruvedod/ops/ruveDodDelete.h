/*
 * Deleting and renaming a closed one-link disk with every file that belongs to it.
 *
 * Both open the disk themselves and take its lock; the caller must not hold it open.
 *
 * A delete removes the descriptor first: a delete that stops halfway leaves either the whole
 * disk or no disk, never a descriptor that names files that are gone. An extent or a
 * descriptor that is already gone counts as deleted, so a delete that stopped can be run again.
 *
 * A rename moves the files by giving each a second name first (hard links): the disk opens
 * under its old name until the descriptor under the new name is complete, and under the new
 * one from then on. A rename that fails removes the names it gave and leaves the disk as it
 * was; one that is killed leaves at most extra names of the same files. On a file system
 * without hard links the files are renamed one by one after the descriptor is rewritten: a
 * failure renames them back and restores the descriptor's bytes, but a killed process can
 * leave the disk split between the names there, and a file that holds its own descriptor is
 * not renamed at all.
 */
#pragma once

#include <cstdint>

#include "ruveDod.h"

extern "C" {
/* unlinkFlags bit 0 is handed to the object library's delete of each extent. */
RuveDodError RuveDodUnlinkInt(const char *path, void *openParams, uint32_t unlinkFlags);
/* Deletes a descriptor file; a file that is already gone counts as deleted. */
RuveDodError RuveDodUnlinkDescriptor(const char *path);

RuveDodError RuveDod_Rename(const char *oldPath, const char *newPath, void *openParams);
RuveDodError RuveDodRenameInt(const char *oldPath, const char *newPath, void *openParams);
/*
 * The rename plan of an open disk (pairs of old and new names, the descriptor's own pair
 * last) with the descriptor's references rewritten to the new names: INVAL for a custom disk,
 * NOTSUPPORTED for the create types that have no plan, FILEEXISTS when a new name exists.
 * The caller gives the files their new names before it writes the descriptor.
 */
RuveDodError RuveDodRenamePrepare(DiskHandle handle, const char *oldPath, const char *newPath,
                                  void *openParams, uint32_t *count, char ***oldNames,
                                  char ***newNames);
void RuveDodRenamePlanFree(uint32_t count, char **oldNames, char **newNames);
/*
 * Renames from[i] to to[i] in order; at the first failure, with rollback, the pairs already
 * renamed are renamed back. The first failure's error.
 */
RuveDodError RuveDodRenameFileSet(char **fromNames, char **toNames, uint32_t count,
                                  uint8_t rollback);
/* FILEEXISTS when one of the names exists. */
RuveDodError RuveDodCheckFilesAbsent(uint32_t count, char **names);
/* Whether a rename has a plan for the create type: SUCCESS, INVAL or NOTSUPPORTED. */
RuveDodError RuveDodRenameTypeCheck(uint32_t createType);
}
