/*
 * Smaller services of the disk library: parents' paths, object types and flags, keys,
 * allocation queries, hints and disk UUIDs.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDod.h"

struct CryptoCipher;
struct CryptoKey;
struct KeySafeUserRing;
struct ObjLibExtParams;

/* Object-library allocation modes that RuveDodAllocTypeToObjLib answers. */
enum RuveDodObjLibAllocMode : uint32_t {
   RUVEDOD_OBJLIB_ALLOC_1 = 1,
   RUVEDOD_OBJLIB_ALLOC_2 = 2,
   RUVEDOD_OBJLIB_ALLOC_3 = 3,
   RUVEDOD_OBJLIB_ALLOC_4 = 4,
};

extern "C" {
/* The bare file name of path when it lies in basePath's directory, else path itself. */
RuveDodError RuveDodRelativeFileName(const char *basePath, const char *path, char **out);

/* The object type a new disk of createType gets at path, checked against the pair's rule. */
RuveDodError RuveDodGetDefaultObjectType(const char *path, uint32_t createType,
                                         int32_t *objType);
bool RuveDodIsObjectTypeAllowed(uint32_t createType, int32_t objType);
/* The object-library open flags of disk open flags. */
uint32_t RuveDodOpenFlagsToObjLibFlags(uint32_t openFlags);
/*
 * Allocation type (0, 1, 3, 4, 5) to object-library mode, and clone provisioning (-1 to 3) to
 * allocation type. Any other value is refused with INVAL.
 */
RuveDodError RuveDodAllocTypeToObjLib(int32_t allocType, uint32_t *mode);
RuveDodError RuveDodCloneAllocType(int32_t provisioning, int32_t *allocType);
/* Frees the record and clears the pointer; NULL and an empty pointer are allowed. */
void RuveDod_FreeObjExtParams(ObjLibExtParams **params);

/* The key safe of an open disk as text (NULL when it has none) and its key id. */
RuveDodError RuveDod_GetEncryptionKey(DiskHandle handle, char **keySafeText, uint32_t *keyId);
RuveDodError RuveDod_SetEncryptionKey(DiskHandle handle, const char *keySafeText,
                                      uint32_t keyId);
/* A new user key ring holding the key. */
RuveDodError RuveDodCreateUserRingFromCipherCtx(CryptoKey *key, KeySafeUserRing **ring);
RuveDodError RuveDodGetRingCipher(const KeySafeUserRing *ring, const CryptoCipher **cipher);

RuveDodError RuveDod_SetPerformanceHint(DiskHandle handle, uint32_t hint);
/* Live-migration hints act only on the hypervisor host: here both succeed at once. */
RuveDodError RuveDod_ZindleHintBegin(const char *path, uint32_t a, uint32_t b);
RuveDodError RuveDod_ZindleHintComplete(const char *path);
RuveDodError RuveDod_ReencryptDescriptor(DiskHandle handle, void *arg);
RuveDodError RuveDodPostCreateHook(DiskHandle handle, void *createParam);
/* An allocated UUID text that begins "60 05 D1 7", or NULL without randomness. */
char *RuveDodGenerateDiskUuid(void);

/*
 * The parent's path from the child's path and the parent file name hint: a hint that a NAS
 * plug-in claims unchanged, an absolute hint as it is (made absolute again with makeFull),
 * else beside the child, whose path must then be absolute. INVAL for NULL arguments.
 */
RuveDodError RuveDodGetParentFullPathInt(const char *childPath, const char *parentFileNameHint,
                                         uint8_t makeFull, char **out);
RuveDodError RuveDod_GetParentFullPath(const char *childPath, const char *parentFileNameHint,
                                       char **out);
}
