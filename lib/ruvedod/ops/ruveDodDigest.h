/*
 * The digest disk of a disk as the rest of the disk library sees it: whether one is open, its
 * disk handle, the object parameters of a new digest disk and the entries that name it in a
 * new disk's database.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibTypes.h"
#include "ruveDod.h"

struct RuveDodCreateParam;

#define RUVEDOD_DIGEST_LOG_PREFIX "RUVEDOD-LIB_DIGEST   : "

extern "C" {
/* The handle holds an open digest disk. */
bool RuveDod_HasOpenDigest(DiskHandle handle);
/* The digest disk's handle; NULL for an invalid handle or one without a digest. */
DiskHandle RuveDod_GetDigestDiskHandle(DiskHandle handle);
/*
 * The object parameters of a digest disk at path: an objType that is not a valid one is
 * determined for the path; type 2 stays 2, any other becomes 1; class 7 where the type has
 * it. flags are the create flags of the digest; nothing here reads them.
 */
RuveDodError RuveDod_CreateDigestObjExtParams(const char *path, uint32_t flags,
                                              ObjLibObjType objType, uint32_t createType,
                                              const char *policy, ObjLibExtParams **out);
/*
 * When handle has an open digest and param does not ask for none (createFlags 0x8): the new
 * disk's "digestFilename" (param's file name with the tag "digest") and "digestType" "file".
 */
RuveDodError RuveDodDigestSetDDBEntries(DiskHandle handle, DiskHandle newHandle,
                                        RuveDodCreateParam *param);
}
