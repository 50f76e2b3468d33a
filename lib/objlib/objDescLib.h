/*
 * Object descriptors: on storage whose objects are not plain files, a small text file stands
 * for an object under a file-system name. It names the object id, the object's class and a
 * list of key/value parameters:
 *
 *    # Object DescriptorFile
 *    version = "1"
 *
 *    objectID = "<id>"
 *    object.class = "<class name>"
 *
 *    <key> = "<value>"          one line per parameter, in key order
 *
 * This library creates, reads, rewrites, opens, clones and deletes descriptors together with
 * their objects. Descriptors of the swap-like classes (4 and 9) keep an empty lock file beside
 * them, "<descriptor>.lck", held while the descriptor is being created or removed; their
 * parameters name it under "swapObj.lock". Rewrites replace the file through a temporary and a
 * rename, so a reader sees the old or the new text, never a mix.
 *
 * Whether a path is a descriptor depends on the storage that holds it; on this platform that
 * is always an ordinary file system, so ObjDescLib_IsObjectDescriptor answers false and
 * ObjDescLib_CreateEx refuses with 11.
 *
 * Results are ObjLibError values; every failure is logged once under "OBJDESC-LIB".
 */
#pragma once

#include <cstdint>

#include "misc/container/ddb.h"
#include "objlib/objLibError.h"

struct KeySafeUserRing;

/* The parameter that names the lock file of a swap-like descriptor. */
#define OBJDESC_LOCK_PARAM "swapObj.lock"

/* The size of the back-end argument block of ObjDescLib_Clone. */
#define OBJDESC_CLONE_ARGS_SIZE 40

extern "C" {
/* Makes the descriptor and a new object of `size` bytes for it; the ring may be NULL. */
ObjLibError ObjDescLib_CreateEx(const char *path, const char *policy, uint32_t objClass,
                                uint32_t allocType, uint64_t size, KeySafeUserRing *userRing);
ObjLibError ObjDescLib_Create(const char *path, const char *policy, uint32_t objClass,
                              uint32_t allocType, uint64_t size);
/*
 * Clones the object of `source` and writes the descriptor `target` for the clone. `args` is
 * NULL or OBJDESC_CLONE_ARGS_SIZE bytes handed to the back-end unchanged.
 */
ObjLibError ObjDescLib_Clone(const char *source, const char *target, const char *policy,
                             uint32_t cloneFlags, const void *args);
/* Reads the descriptor and opens its object with the open flags. */
ObjLibError ObjDescLib_Open(const char *path, uint32_t flags, uint32_t *handleId);
ObjLibError ObjDescLib_OpenWithKey(const char *path, uint32_t flags, KeySafeUserRing *userRing,
                                   uint32_t *handleId);
/* The descriptor's object id (a new text), NULL after a failure. */
ObjLibError ObjDescLib_ReadDescriptor(const char *path, char **objID);
bool ObjDescLib_IsObjectDescriptor(const char *path);
/* The object type of a new object of the class: 4 for class 9, else 3. */
uint32_t ObjDescLib_ObjTypeForClass(uint32_t objClass);
/* 0 when the descriptor reads and its object answers a size query; else that failure. */
ObjLibError ObjDescLib_CheckObject(const char *path);
/*
 * Deletes the object and then the descriptor (and a swap-like descriptor's lock file). Forced,
 * the descriptor goes even when the object cannot be deleted. `params`, when given, receives
 * the descriptor's parameters (NULL when it had none).
 */
ObjLibError ObjDescLib_Unlink(const char *path, uint8_t force, DDB **params);
/* The same, a missing descriptor counting as success. */
ObjLibError ObjDescLib_UnlinkIgnoreMissing(const char *path, uint8_t force, DDB **params);
/* The class of a path by its ending: 4 ".vswp" (also ".vswp.<digits>"), 6, 8, 9, else 5. */
uint32_t ObjDescLib_GetPathClass(const char *path);
}
