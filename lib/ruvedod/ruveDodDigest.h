/*
 * The digest disk of a disk as the rest of the disk library sees it: whether one is open, and
 * the entries that name it in a new disk's database.
 */
#pragma once

#include "ruvedod/ruveDod.h"

struct RuveDodCreateParam;

extern "C" {
/* The handle holds an open digest disk. */
bool RuveDod_HasOpenDigest(DiskHandle handle);
/*
 * When handle has an open digest and param does not ask for none (createFlags 0x8): the new
 * disk's "digestFilename" (param's file name with the tag "digest") and "digestType" "file".
 */
RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param);
}
