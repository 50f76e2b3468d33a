/* Object types, object-library flags and allocation modes of disks. */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct ObjLibExtParams;

/* Object-library allocation modes that RuveDodAllocTypeToObjLib answers. */
enum RuveDodObjLibAllocMode : uint32_t {
   RUVEDOD_OBJLIB_ALLOC_1 = 1,
   RUVEDOD_OBJLIB_ALLOC_2 = 2,
   RUVEDOD_OBJLIB_ALLOC_3 = 3,
   RUVEDOD_OBJLIB_ALLOC_4 = 4,
};

extern "C" {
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
}
