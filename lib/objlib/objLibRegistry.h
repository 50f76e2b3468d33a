/*
 * The object library's registry: back-ends by object type id, the class-name table and the
 * table of open objects (an offset red-black tree on the heap, keyed by handle id).
 *
 * ObjLib_Init is counted; the first call of a series builds the registry, ObjLib_Exit's last
 * call frees it (handles still open then are not closed). While the library is initialised the
 * back-end entries do not change and the queries read them without a lock; the handle tree,
 * the last handle id and the records' counts change only under the registry lock, which is
 * never held across a back-end call.
 */
#pragma once

#include <cstdint>

#include "misc/container/dynarray.h"
#include "objlib/objLibTypes.h"

struct ObjLibRegistryEntry {
   const ObjLibBackendDesc *desc; /* NULL for an id without a back-end */
   void *unused;
   ElementArray capabilities;     /* const char *, sorted ignoring case */
   ElementArray classes;          /* const char *, sorted ignoring case; empty: every class */
   uint32_t errorKind;            /* the kind of the back-end's own errors, 0 for none */
};

extern "C" {
/*
 * Tests: a back-end to place in the entry of `type` when the next series of initialisations
 * starts (NULL takes it away again). Only for ids that have no back-end of their own.
 */
void ObjLib_SetTestBackend(ObjLibObjType type, const ObjLibBackendDesc *desc);
void ObjLib_Init(void);
void ObjLib_Exit(void);
bool ObjLib_IsInitialized(void);

bool ObjLib_IsValidObjType(ObjLibObjType type);
const ObjLibBackendOps *ObjLib_GetBackendOps(ObjLibObjType type);
/* The back-end's name; "dreen", "nebb", "vesk", "pmem" for the ids that only have names. */
const char *ObjLib_GetBackendName(ObjLibObjType type);
/* The lowest registered type whose back-end name equals `name` ignoring case, else -1. */
ObjLibObjType ObjLibTypeFromName(const char *name);
/* The first type from 2 up whose "name://" begins the path, else 1. */
ObjLibObjType ObjLibTypeFromPath(const char *path);
/* "Invalid" outside the table or when not initialised. */
const char *ObjLib_ClassName(uint32_t objClass);
/* The index of a name equal byte for byte, else 0. */
uint32_t ObjLib_ClassIndex(const char *name);
bool ObjLibIsClassSupported(uint32_t objClass, ObjLibObjType type);
bool ObjLib_IsCapabilitySupported(ObjLibObjType type, const char *capability);
/* "%s%s" of the name and "://"; a new text the caller frees. */
char *ObjLibBEMakeURI(const char *name);

/* The handle record of a live id with one more reference, or NULL. */
ObjLibHandleRecord *ObjLibGetHandleRef(uint32_t id);
void ObjLibReleaseHandleRef(ObjLibHandleRecord *record);

/*
 * Files `record` under a new handle id and returns it, or 0 when the library is not initialised
 * or memory is short. Ids run from 1 to 2^31 - 1 and then from 1 again, skipping live ids, so
 * the live ids always lie within 2^31 - 1 of each other and order consistently in the tree.
 */
uint32_t ObjLibAddHandle(ObjLibHandleRecord *record);
/* Takes the id out of the handle table; the record of the id, or NULL when it is not live. */
ObjLibHandleRecord *ObjLibRemoveHandle(uint32_t id);
/*
 * Takes one open from a live id. True when the id was live; *closing is then the record when
 * this was its last open (the id is out of the table and *handleId 0), else NULL.
 */
bool ObjLibReleaseOpen(uint32_t *handleId, ObjLibHandleRecord **closing);
/* Tests: the id the next ObjLibAddHandle counts on from. */
void ObjLibSetLastHandleId(uint32_t id);

/* For the error texts: the entry array and the kind limit (0 entries when not initialised). */
const ObjLibRegistryEntry *ObjLibRegistryEntryOf(ObjLibObjType type);
uint32_t ObjLibRegistryEntryCount(void);
uint32_t ObjLibRegistryErrorKindLimit(void);
}
