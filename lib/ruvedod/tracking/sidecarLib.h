/*
 * The sidecar library: a set of sidecars (key -> path and, while open, object handle) and the
 * creation, opening, closing and deletion of their files through the object library.
 *
 * A sidecar belongs to a virtual disk and lives beside it under a key, the name of the I/O
 * filter that owns it; this library knows nothing of disks. Keys are compared without regard
 * to ASCII case, so a set never holds two keys that differ only in case.
 *
 * Results are object-library values: 0 success, 9 the library's own refusals, 11 unsupported,
 * and whatever the object library answers. Log lines have no module prefix and begin with the
 * function's name.
 */
#pragma once

#include <cstdint>

#include "objlib/objLibError.h"

struct HashTable;
struct KeySafeUserRing;

/* Open actions. */
enum SidecarOpenAction : uint32_t {
   SIDECAR_ACTION_CREATE = 0,      /* create (and size a plain file) */
   SIDECAR_ACTION_OPEN = 1,        /* open an existing sidecar */
   SIDECAR_ACTION_OPEN_CREATE = 2, /* open; create when missing or its descriptor is broken */
   SIDECAR_ACTION_CREATE_THIN = 3, /* create thin */
};

/* Owned by its set: the table key points into `key`. */
struct SidecarInfo {
   char *key;
   char *path;
   uint32_t objHandle; /* the object-library handle while open, 0 when closed */
};

struct SidecarSet {
   HashTable *table; /* key -> SidecarInfo, freed by SidecarFreeSidecarInfo */
};

extern "C" {
SidecarSet *Sidecar_CreateSet(void);
/* Closes the sidecars that are still open and frees the set; NULL does nothing. */
void Sidecar_DestroySet(SidecarSet *set);
/* An allocated array of the entries (release it with Mem_Free, not its elements). */
ObjLibError Sidecar_List(const SidecarSet *set, SidecarInfo ***infos, uint32_t *count);
bool Sidecar_HasAny(const SidecarSet *set);

/* Copies key and path into a new entry; 9 when the key is present already. */
ObjLibError SidecarAddInt(SidecarSet *set, const char *key, const char *path, uint32_t objHandle);
ObjLibError Sidecar_Add(SidecarSet *set, const char *key, const char *path);
/* The set's free function: closes an open handle and frees the record. */
void SidecarFreeSidecarInfo(void *info);

/*
 * Creates and/or opens the sidecar at path as the action says and hands out its handle; with
 * a set, the entry for key takes the handle (it is added when absent). A file this call
 * created is deleted again when a later step fails.
 */
ObjLibError Sidecar_Open(SidecarSet *set, const char *key, const char *path, uint64_t size,
                         uint32_t openFlags, uint32_t action, KeySafeUserRing *openContext,
                         uint32_t *objHandle);
/* Makes the sidecar's file (plain files with mode 0600). */
ObjLibError SidecarCreateInt(const char *path, uint64_t size, uint32_t action,
                             KeySafeUserRing *openContext);
/* Closes *objHandle; with a set, it must be the handle of key's entry, which becomes closed. */
ObjLibError Sidecar_Close(SidecarSet *set, const char *key, uint32_t *objHandle);

/* Deletes key's file and entry; *deleted is 1 once both are gone. */
ObjLibError Sidecar_Delete(SidecarSet *set, const char *key, uint8_t *deleted);
/* Deletes every entry's file and entry, stopping at the first failure. */
ObjLibError Sidecar_DeleteAll(SidecarSet *set, uint8_t *deleted);
/* Closes an open sidecar and deletes its file; the entry stays. */
ObjLibError Sidecar_DeleteByInfo(SidecarInfo *info);
/* Deletes a sidecar file or object descriptor; a missing one is no failure. */
ObjLibError Sidecar_DeleteFile(const char *path);

/* True when key is present; a new copy of its path (release with Mem_Free) and its handle. */
bool Sidecar_Exists(const SidecarSet *set, const char *key, char **path, uint32_t *objHandle);
ObjLibError Sidecar_UpdatePath(SidecarSet *set, const char *key, const char *newPath);
/* Copies the VM id of a disk object to an object-backed sidecar; failures are only logged. */
ObjLibError Sidecar_UpdateVmId(const char *sidecarPath, const char *diskObjId);
}
