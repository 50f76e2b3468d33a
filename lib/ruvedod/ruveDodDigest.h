/*
 * The digest disk of a disk as the rest of the disk library sees it: whether one is open, and
 * the entries that name it in a new disk's database.
 */
#pragma once

#include "objlib/objLibTypes.h"
#include "ruvedod/ruveDod.h"

struct RuveDodCreateParam;

/* The object class of digest disks, where the object type knows it. */
#define RUVEDOD_DIGEST_OBJ_CLASS 7u

extern "C" {
/* The handle holds an open digest disk. */
bool RuveDod_HasOpenDigest(DiskHandle handle);
/*
 * When handle has an open digest and param does not ask for none (createFlags 0x8): the new
 * disk's "digestFilename" (param's file name with the tag "digest") and "digestType" "file".
 */
RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param);
/*
 * The object parameters of a new digest disk at path: an objType that is not a valid type is
 * replaced by the one that suits the path; the digest is a dreen object on a dreen type and a
 * plain file otherwise, of the digest class where the type supports it.
 */
RuveDodError RuveDod_CreateDigestObjExtParams(const char *path, uint32_t createType,
                                              ObjLibObjType objType, const char *policy,
                                              ObjLibExtParams **out);
}
