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
#include "ruvedod/base/ruveDod.h"
#include "ruvedod/base/ruveDodError.h"

struct RuveDodCryptoCreateParam;
struct DevCreatPartitionList;

/* Create types; 29 is the answer of a failed name lookup. */
enum RuveDodCreateType : uint32_t {
   RUVEDOD_CREATE_NONE = 0,
   RUVEDOD_CREATE_CUSTOM = 1,
   RUVEDOD_CREATE_SPARSE_SINGLE = 2,
   RUVEDOD_CREATE_FLAT_SINGLE = 3,
   RUVEDOD_CREATE_LEGACY_SPARSE = 4,
   RUVEDOD_CREATE_LEGACY_FLAT_SPLIT = 5,
   RUVEDOD_CREATE_LEGACY_FLAT_SINGLE = 6,
   RUVEDOD_CREATE_SPARSE_SPLIT = 7,
   RUVEDOD_CREATE_FLAT_SPLIT = 8,
   RUVEDOD_CREATE_DEVICE_WHOLE = 9,
   RUVEDOD_CREATE_DEVICE_PARTITIONS = 10,
   RUVEDOD_CREATE_NATIVE_FLAT = 11,
   RUVEDOD_CREATE_NATIVE_DELTA = 12,
   RUVEDOD_CREATE_NATIVE_LEGACY_FLAT = 13,
   RUVEDOD_CREATE_NATIVE_LEGACY_DELTA = 14,
   RUVEDOD_CREATE_NATIVE_DEVICE_MAP = 16,
   RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH = 17,
   RUVEDOD_CREATE_NATIVE_RAW_DEVICE = 19,
   RUVEDOD_CREATE_STREAM_PACKED = 22,
   RUVEDOD_CREATE_TRANSPORT_PLUGIN = 24,
   RUVEDOD_CREATE_NATIVE_SPACE_SPARSE = 26,
   RUVEDOD_CREATE_NATIVE_NEBB_SPARSE = 27,
   RUVEDOD_CREATE_TYPE_LAST = 28,
   RUVEDOD_CREATE_UNKNOWN = 29,
};

/* Adapter types of a create parameter block. */
enum {
   RUVEDOD_ADAPTER_IDE = 1,
   RUVEDOD_ADAPTER_BUSLOGIC = 2,
   RUVEDOD_ADAPTER_LSILOGIC = 3,
   RUVEDOD_ADAPTER_LEGACY = 4,
   RUVEDOD_ADAPTER_NONE = 5,      /* the disk names no adapter */
};

/* createFlags bits that the create code reads. */
enum {
   RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT = 0x2,
   RUVEDOD_CREATE_FLAG_SKIP_CHILD_POST = 0x4,
   RUVEDOD_CREATE_FLAG_NO_DIGEST = 0x8,
   RUVEDOD_CREATE_FLAG_FIRST_CLASS = 0x20,
   RUVEDOD_CREATE_FLAG_NATIVE_FILE_PARENT = 0x80,
   RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS = 0x100,
   RUVEDOD_CREATE_FLAG_FINALIZE_COPY = 0x200,
};

/* Extent access of ExtentCreateParam.perm. */
enum {
   RUVEDOD_EXTENT_PERM_RDONLY = 1,
   RUVEDOD_EXTENT_PERM_RW = 2,
   RUVEDOD_EXTENT_PERM_NOACCESS = 3,
};

/* Allocation of flat and kravo-family extents. */
enum {
   RUVEDOD_ALLOC_ON_DEMAND = 1,
   RUVEDOD_ALLOC_SCRUBBED = 3,
   RUVEDOD_ALLOC_ZEROED_SCRUBBED = 4,
   RUVEDOD_ALLOC_ZERO_PRE = 5,
};

/* Sparse layouts of ExtentCreateParam.sparseLegacyType. */
enum {
   RUVEDOD_SPARSE_NEW = 1,
   RUVEDOD_SPARSE_LEGACY = 2,
};

/* The backing-file name of the zero extent that stands for hidden partitions. */
#define RUVEDOD_ZERO_EXTENT_PLACEHOLDER "*!?\\/@#$"

struct RuveDodLegacyRootGeometry {
   uint32_t totalCylinders;
   uint32_t totalHeads;
   uint32_t totalSectors;
};

struct RuveDodLegacyParent {
   uint32_t parentGeneration;
   char parentFileName[1024];
};

/* Values of a legacy sparse header, one record per extent. */
struct RuveDodLegacyMagic {
   uint8_t isRoot;
   char *driveType;              /* "ide" or "scsi" */
   uint32_t virtualHWVersion;
   uint32_t toolsVersion;
   uint32_t generation;
   union {
      RuveDodLegacyRootGeometry root;  /* isRoot */
      RuveDodLegacyParent child;       /* !isRoot */
   };
   uint32_t diskNum;
   uint32_t numDisks;
   uint32_t totalCapacity;
   uint32_t singleCOWDiskSize;
};

/* One extent of a new link. */
struct ExtentCreateParam {
   char *backingFile;
   char *objectName;             /* filled by the create when the object library names it */
   char *basePath;               /* filled by the link create */
   const char *descriptorPath;   /* a native snapshot prepare: the child's descriptor; not owned */
   uint32_t perm;
   char *hintFile;
   uint64_t length;              /* sectors */
   uint8_t create;
   uint8_t swizzle;              /* a native snapshot exchanges the parent's and child's lines */
   uint32_t type;                /* ExtentType */
   ObjLibExtParams *objExtParams; /* owned */
   union {
      uint64_t grainSize;        /* sparse */
      uint64_t backingFileOffset; /* flat, sectors */
      uint64_t deltaGrain;       /* kravoSparse, seSparse: the cow grain */
   };
   union {
      uint64_t embeddedDescSize; /* sparse, sectors */
      uint32_t allocate;         /* flat and the kravo family */
   };
   uint8_t suppressSparse;
   union {
      uint32_t sparseLegacyType; /* sparse */
      uint32_t cowGran;          /* kravo, kravoRDM, kravoRaw, nebbSparse */
   };
   union {
      RuveDodLegacyMagic *legacyMagic; /* sparse; owned; NULL for new sparse files */
      char *devicePath;          /* kravoRDM, kravoRaw */
   };
   uint8_t dynamicAllocGT;
   uint8_t streamOptimized;
   uint32_t compressAlgorithm;   /* 0 none, 1 deflate */
};

struct RuveDodCreateCustom {
   int32_t numExtents;
   uint8_t encodingInHeader;
   uint32_t encoding;
   uint32_t descriptorCreateType;
   ExtentCreateParam *extents;
};

/* 2, 7, 22; compressAlgorithm for 2 and 7, the last two fields for 7. */
struct RuveDodCreateSparse {
   uint64_t capacity;
   uint64_t grainSize;
   uint32_t compressAlgorithm;
   uint8_t singleExtent;
   uint64_t maxExtentSize;
};

struct RuveDodCreateFlat {
   uint64_t capacity;
   uint32_t allocateType;        /* 1, 3 or 5; 0 becomes 3 */
};

struct RuveDodCreateLegacySparse {
   uint64_t capacity;
   uint8_t dynamicAllocGT;
};

struct RuveDodCreateSplitFlat {
   uint64_t capacity;
   uint8_t allocate;
   uint64_t maxExtentSize;
};

struct RuveDodCreateDevice {
   char *device;
};

struct RuveDodCreatePartitions {
   uint8_t zeroLeadingGap;
   DevCreatPartitionList *partitions;
};

/* 11-17, 19, 26, 27. */
struct RuveDodCreateNative {
   uint64_t capacity;
   uint32_t allocType;           /* 0 becomes 3 */
   uint32_t cowGran;
   char *devicePath;             /* 16, 17, 19 */
};

struct RuveDodCreateParam {
   uint32_t adapterType;
   uint32_t createType;
   uint32_t logicalSectorSize;   /* 0 means 512 */
   uint32_t physicalSectorSize;  /* 0 means 512 */
   uint32_t createFlags;
   ObjLibExtParams *objExtParams; /* NULL: choose */
   RuveDodCryptoCreateParam *cryptoParam;
   char *hintFile;
   DiskGeometry physicalGeometry; /* used when sectors is not 0, types other than 9 and 10 */
   char *spifSpecList;
   char *fileName;
   union {
      RuveDodCreateCustom custom;
      RuveDodCreateSparse sparse;
      RuveDodCreateFlat flat;
      RuveDodCreateLegacySparse legacySparse;
      RuveDodCreateSplitFlat splitFlat;
      RuveDodCreateDevice fullDevice;
      RuveDodCreatePartitions partitioned;
      RuveDodCreateNative native;
   } u;
};

/* The accessor's request. */
enum {
   RUVEDOD_PARAM_GET_CAPACITY = 0x1,
   RUVEDOD_PARAM_GET_FILENAME = 0x2,
   RUVEDOD_PARAM_GET_GRAIN = 0x4,
   RUVEDOD_PARAM_SET_CAPACITY = 0x8,
   RUVEDOD_PARAM_SET_FILENAME = 0x10,
   RUVEDOD_PARAM_SET_GRAIN = 0x20,
};

struct RuveDodCreateParamGetSet {
   uint32_t flags;               /* in: wanted; out: served */
   uint64_t capacity;
   char *fileName;               /* not a copy: the parameter block's own text */
   uint64_t grain;
};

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
/*
 * Reads or sets the capacity, file name and grain of a parameter block by its type; a set bit
 * wins over the matching get bit. INVAL for a null argument or a type the accessor does not
 * know (nothing served); SUCCESS otherwise, with the bits served in request->flags.
 */
RuveDodError RuveDodCreateParamGetOrSet(RuveDodCreateParam *param,
                                        RuveDodCreateParamGetSet *request);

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

/*
 * Makes a new disk: the parameter block is checked, its type's builder gives the custom form,
 * the chain creates the files and the new disk gets its identity. Values that nothing further
 * down could take are refused with INVAL before the create log line.
 */
RuveDodError RuveDod_Create(RuveDodCreateParam *param, RuveDodProgressFn progressFunc,
                            void *progressData);
/* forClone: flat extents are made without sparse files, since the clone fills them. */
RuveDodError RuveDodCreateInt(RuveDodCreateParam *param, uint8_t forClone,
                              uint8_t encodingInHeader, uint32_t encoding,
                              RuveDodProgressFn progressFunc, void *progressData);
/* Reopens the new disk and writes its content IDs, identity, geometry and DDB entries. */
RuveDodError RuveDodPostCreate(const char *fileName, uint32_t adapter, uint64_t capacity,
                               const DiskGeometry *physical, const DiskGeometry *bios,
                               uint32_t logical, uint32_t physicalSize, uint32_t createType,
                               uint8_t thin, void *keySafe);
/* Deletes a one-link disk with its files (RuveDodUnlinkInt, ruveDodDelete.h). */
RuveDodError RuveDod_Unlink(const char *path, void *openParams);

/* The back-end name of object parameters for log lines: "file", another's name, or "". */
const char *RuveDodObjBackendName(const ObjLibExtParams *objParams);
void RuveDodDumpCreateParam(RuveDodCreateParam *param, uint8_t isChild);
void RuveDodDumpExtentCreateParam(const ExtentCreateParam *extent);
}
