/*
 * Create parameters, create types and the small services around them: the parameter
 * accessor, the type table and its name lookup, the rules that name extent files, the choice
 * of object parameters, file creation with the configured permissions, and the parameter dump
 * that every create writes to the log.
 *
 * A RuveDodCreateParam is filled by the caller; the create code reads it, fills defaults into
 * it and puts back what it changes for a while. Every builder turns it into the custom form
 * (create type 1): one ExtentCreateParam per extent file, which the link create takes.
 */
#pragma once

#include <cstdint>

#include "diskgeo/diskGeometry.h"
#include "objlib/objLibTypes.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

/* One row of the create-type table. */
struct RuveDodCreateTypeRow {
   const char *name;
   uint8_t legacy;
   uint8_t childAllowed;
   uint8_t hostedSparse;
   uint8_t separateExtentFiles;
   uint8_t monolithic;
   uint8_t hostedFlat;
   uint8_t native;
   uint8_t deviceBacked;
   uint8_t noContentID;
   uint8_t parentAllowed;
   uint8_t changeTrackingSupported;
   uint8_t nativeCombine;
   uint8_t filtersAllowed;
};

#define RUVEDOD_CREATE_TYPE_ROWS 29

/* Indexed by create type; row 0 stands for no type. */
extern const RuveDodCreateTypeRow RuveDodCreateTypeTable[RUVEDOD_CREATE_TYPE_ROWS];

/* A permission hook (createPermissionMode above 2): (create request, hint, 1) -> result. */
typedef RuveDodError (*RuveDodPermissionHook)(ObjLibCreateParams *request, const char *hint,
                                              uint32_t arg);

extern "C" {
RuveDodCreateType RuveDodCreateTypeFromName(const char *name);
/* A new copy of the row's name; NULL for a row without one and for types of 29 and up. */
char *RuveDodCreateTypeNameDup(uint32_t type);
/* The row's name for log lines; NULL for a row without one and for types of 29 and up. */
const char *RuveDodCreateTypeName(uint32_t type);

/* The flag columns; 0 for types of 29 and up. */
uint8_t RuveDodCreateTypeIsLegacy(uint32_t type);
uint8_t RuveDodCreateTypeIsChildAllowed(uint32_t type);
uint8_t RuveDodCreateTypeIsHostedSparse(uint32_t type);
uint8_t RuveDodCreateTypeHasSeparateExtentFiles(uint32_t type);
uint8_t RuveDodCreateTypeIsMonolithic(uint32_t type);
uint8_t RuveDodCreateTypeIsHostedFlat(uint32_t type);
uint8_t RuveDodCreateTypeIsNative(uint32_t type);
uint8_t RuveDodCreateTypeIsDeviceBacked(uint32_t type);
uint8_t RuveDodCreateTypeHasNoContentID(uint32_t type);
uint8_t RuveDodCreateTypeIsParentAllowed(uint32_t type);
uint8_t RuveDodCreateTypeIsChangeTrackingSupported(uint32_t type);
uint8_t RuveDodCreateTypeIsNativeCombine(uint32_t type);
uint8_t RuveDodCreateTypeIsFiltersAllowed(uint32_t type);

/* Index value of RuveDodMakeExtentFileName for a name without a number. */
#define RUVEDOD_EXTENT_NO_INDEX 0xFFFFFFFFu

/* "<name without extension>-<tag><index + 1, 3 digits><extension>"; NULL for a null name or tag. */
char *RuveDodMakeExtentFileName(const char *name, uint32_t index, const char *tag);
/* The extent name of a native type (11, 12, 16, 17, 26, 27); NULL for any other type. */
char *RuveDodMakeNativeExtentFileName(const char *name, uint32_t createType);
/* Index 0: the name; else "<name without extension>-<index + 1, 2 digits><extension>". */
char *RuveDodMakeLegacyExtentFileName(const char *name, uint32_t index);

/*
 * The object parameters of a new disk object of class "disk". An objType that is not a valid
 * object type is replaced by the one that suits the path and create type; a valid one that
 * the create type does not allow gives NOTSUPPORTED. backendParams are handed on to the
 * object library's back-end.
 */
RuveDodError RuveDod_CreateObjExtParams(const char *name, uint32_t createType,
                                        ObjLibObjType objType, const char *policy,
                                        const DDB *backendParams, ObjLibExtParams **out);
/* Creates (or truncates) the object at path with the permissions of createPermissionMode. */
RuveDodError RuveDodCreateObjectWithPermHint(const char *path, const char *hint);
/*
 * Creates the object of a request the caller prepared, with the permissions of
 * createPermissionMode: create-or-truncate with truncate, else create-new.
 */
RuveDodError RuveDodGetCreatePermissions(ObjLibCreateParams *request, const char *hint,
                                         uint8_t truncate);
/* The hook of createPermissionMode values above 2 (NULL: such a mode refuses creates). */
void RuveDodSetPermissionHook(RuveDodPermissionHook hook);

/* forClone: flat extents are made without sparse files, since the clone fills them. */
RuveDodError RuveDodCreateInt(RuveDodCreateParam *param, uint8_t forClone,
                              uint8_t encodingInHeader, uint32_t encoding,
                              RuveDodProgressFn progressFunc, void *progressData);
/* Reopens the new disk and writes its content IDs, identity, geometry and DDB entries. */
RuveDodError RuveDodPostCreate(const char *fileName, uint32_t adapter, uint64_t capacity,
                               const DiskGeometry *physical, const DiskGeometry *bios,
                               uint32_t logical, uint32_t physicalSize, uint32_t createType,
                               uint8_t thin, void *keySafe);

/* The back-end name of object parameters for log lines: "file", another's name, or "". */
const char *RuveDodObjBackendName(const ObjLibExtParams *objParams);
void RuveDodDumpCreateParam(RuveDodCreateParam *param, uint8_t isChild);
void RuveDodDumpExtentCreateParam(const ExtentCreateParam *extent);
}
