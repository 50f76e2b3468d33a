/*
 * ruveDod.h: the C interface of libyoxRuveDod.so, the disk library.
 *
 * A caller initialises the library (RuveDod_Init, counted: one RuveDod_Exit per call), opens a
 * disk by name (a local descriptor path, or an "nbd://" connection string that names a host's
 * disk), reads and writes it in 512-byte sectors, and closes it. New disks come from a create
 * parameter block (RuveDod_Create), as a child of an open disk (RuveDod_CreateChild) or as a
 * copy of one (RuveDod_Clone). Every call answers a RuveDodError: its low byte is the code
 * (RuveDod_IsSuccess tests only that byte), the bits above it a detail; RuveDod_Err2String
 * gives its English text.
 *
 * The library logs warnings and errors only until RuveDod_SetLogLevel asks for more. Texts and
 * arrays it hands out (RuveDod_DBGet, RuveDod_DBEnum) are released with free(); records with
 * their own Free function.
 *
 * The same declarations serve the library's own C++ code, so each exists once.
 */
#ifndef RUVEDOD_H
#define RUVEDOD_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define RUVEDOD_API __attribute__((visibility("default")))
#else
#define RUVEDOD_API
#endif

/* C++ gives the enums a fixed unsigned type; C has none, so values above INT_MAX are macros. */
#ifdef __cplusplus
#define RUVEDOD_ENUM(name) enum name : uint32_t
#define RUVEDOD_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define RUVEDOD_ENUM(name) enum name
#define RUVEDOD_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Handles and opaque records ---- */

typedef struct DiskHandleRecord *DiskHandle;
/* The object parameters of an extent or disk; NULL lets the library choose. */
typedef struct ObjLibExtParams ObjLibExtParams;
typedef struct RuveDodCryptoCreateParam RuveDodCryptoCreateParam;
typedef struct DevCreatPartitionList DevCreatPartitionList;
/* The allocation map of RuveDod_GetAllocatedSectorChunksInRange: one bit a chunk. */
typedef struct BitVector BitVector;
/* The thumbprint store and a thumbprint (below). */
typedef struct SSLIdDb SSLIdDb;
typedef struct SSLId SSLId;

/* ---- Errors ---- */

typedef uint32_t RuveDodError;

RUVEDOD_ENUM(RuveDodErrorCode) {
   RUVEDOD_SUCCESS = 0,
   RUVEDOD_INVAL = 1,
   RUVEDOD_NOINIT = 2,
   RUVEDOD_ASYNC = 3,
   RUVEDOD_NOIO = 4,
   RUVEDOD_PARTIALCHAIN = 5,
   RUVEDOD_RDONLY = 6,
   RUVEDOD_IOMGR = 7,
   RUVEDOD_FILEIO = 8,
   RUVEDOD_SYSTEM = 9,
   RUVEDOD_CRYPTO = 10,
   RUVEDOD_KEYSAFE = 11,
   RUVEDOD_TOOBIGFORFS = 12,
   RUVEDOD_NOSPACE = 13,
   RUVEDOD_NEEDSREPAIR = 14,
   RUVEDOD_INVALIDDISK = 15,
   RUVEDOD_PERMISSIONS = 16,
   RUVEDOD_OUTOFRANGE = 17,
   RUVEDOD_CID_MISMATCH = 18,
   RUVEDOD_CANTSHRINK = 19,
   RUVEDOD_INVALIDDEVICE = 20,
   RUVEDOD_PARTMISMATCH = 21,
   RUVEDOD_UNSUPPORTEDDISKVERSION = 22,
   RUVEDOD_OPENPARENT = 23,
   RUVEDOD_NOTSUPPORTED = 24,
   RUVEDOD_FILENOTFOUND = 25,
   RUVEDOD_NEEDKEY = 26,
   RUVEDOD_NOKEYOVERRIDE = 27,
   RUVEDOD_NOTENCRYPTED = 28,
   RUVEDOD_NOKEY = 29,
   RUVEDOD_INVALIDPARTITIONTABLE = 30,
   RUVEDOD_NOTNORMAL = 31,
   RUVEDOD_NOTENCDESC = 32,
   RUVEDOD_CANCELLED = 33,
   RUVEDOD_NBD = 34,
   RUVEDOD_NOTKRAVO = 35,
   RUVEDOD_BLKLSTDEPRECATED = 36,
   RUVEDOD_RAWTOOBIG = 37,
   RUVEDOD_FILENOPERMISSION = 38,
   RUVEDOD_FILEEXISTS = 39,
   RUVEDOD_TOOMANYOPENFILES = 40,
   RUVEDOD_TOOMANYREDO = 41,
   RUVEDOD_RAWTOOSMALL = 42,
   RUVEDOD_INVALIDCHAIN = 43,
   RUVEDOD_THIRDPARTY = 44,
   RUVEDOD_NAMETOOLONG = 45,
   RUVEDOD_CMPRDONLY = 46,
   RUVEDOD_CANTCMP = 47,
   RUVEDOD_CMPUNSUP = 48,
   RUVEDOD_INVALIDMULTIWRITER = 49,
   RUVEDOD_GENFILE = 50,
   RUVEDOD_INVCHILDGEN = 51,
   RUVEDOD_INVGENATTACH = 52,
   RUVEDOD_INVGENCREATE = 53,
   RUVEDOD_INVGENCREATEOPENCHAIN = 54,
   RUVEDOD_UPDATEGEN = 55,
   RUVEDOD_ZLIB = 56,
   RUVEDOD_UNSUPPORTEDFEATURE = 57,
   RUVEDOD_NOPERMISSION = 58,
   RUVEDOD_MARKEDASNODELETE = 59,
   RUVEDOD_CHANGETRACK = 60,
   RUVEDOD_ENCODING = 61,
   RUVEDOD_PLUGIN = 62,
   RUVEDOD_NODEVICE = 63,
   RUVEDOD_UNSUPPORTEDDEVICE = 64,
   RUVEDOD_FALLBACK = 65,
   RUVEDOD_DIGEST = 66,
   RUVEDOD_CAPACITY_MISMATCH = 67,
   RUVEDOD_PARENT_NOTALLOWED = 68,
   RUVEDOD_ATTACH_ROOTLINK = 69,
   RUVEDOD_OPENRDONLY = 70,
   RUVEDOD_BUSY = 71,
   RUVEDOD_SNAPSHOT = 72,
   RUVEDOD_RAWDISKINUSE = 73,
   RUVEDOD_WRONLY = 74,
   RUVEDOD_OBJLIB = 75,
   RUVEDOD_OBJ_HOSTEDIO_REQUIRED = 76,
   RUVEDOD_INVALID_POLICY = 77,
   RUVEDOD_FILTLIB = 78,
   RUVEDOD_DIRTY = 79,
   RUVEDOD_X_FS = 80,
   RUVEDOD_ERROR_COUNT = 81,
};

/* The code byte of an error. */
static inline uint32_t RuveDod_ErrorCode(RuveDodError error) {
   return error & 0xFF;
}
/* A SUCCESS code with a detail is still a success. */
static inline bool RuveDod_IsSuccess(RuveDodError error) {
   return RuveDod_ErrorCode(error) == RUVEDOD_SUCCESS;
}

/* ---- Open flags ---- */

/* Bits 24 to 31 are the library's own and refused from callers. */
RUVEDOD_ENUM(RuveDodOpenFlag) {
   RUVEDOD_OPEN_NOIO = 0x1,               /* metadata only */
   RUVEDOD_OPEN_PARENT = 0x2,             /* open the parent links too */
   RUVEDOD_OPEN_RDONLY = 0x4,
   RUVEDOD_OPEN_LOCK = 0x8,               /* lock the disk's files; required unless NOIO */
   RUVEDOD_OPEN_BUFFERED = 0x10,          /* obsolete: removed with a warning */
   RUVEDOD_OPEN_OBJLIB_SHARED = 0x20,     /* the object library's open flag 4 */
   RUVEDOD_OPEN_MULTIWRITER = 0x40,
   RUVEDOD_OPEN_HOSTED_IO = 0x100,
   RUVEDOD_OPEN_NOCIDUPDATE = 0x200,
   RUVEDOD_OPEN_TOLERANT = 0x400,         /* short flat extents and missing extents accepted */
   RUVEDOD_OPEN_CHECK_REPAIR = 0x800,
   RUVEDOD_OPEN_FORCE_REPAIR = 0x1000,
   RUVEDOD_OPEN_LOCKFORNS = 0x2000,
   RUVEDOD_OPEN_NO_LOCK_RETRIES = 0x4000, /* object opens get no lock retries */
   RUVEDOD_OPEN_DIRECT = 0x8000,          /* unbuffered; exclusive with BUFFERED */
   RUVEDOD_OPEN_NOPARTINFO = 0x10000,
   RUVEDOD_OPEN_WRONLY = 0x20000,         /* obsolete: removed with a warning */
   RUVEDOD_OPEN_NOCHANGETRACK = 0x80000,
   RUVEDOD_OPEN_INFOONLY = 0x100000,      /* implies NOIO and NOPARTINFO */
   RUVEDOD_OPEN_SESSION_LOCK = 0x400000,  /* implies LOCK */
   RUVEDOD_OPEN_CHECKONLY = 0x1000000,    /* internal: the chain open keeps nothing */
   RUVEDOD_OPEN_SPECIAL_FASTUPDATE = 0x2000000, /* internal; ignored from callers */
};
#define RUVEDOD_OPEN_SPECIAL_MASK 0xFF000000u

/* ---- Completions and progress ---- */

/* Called with (clientData, result) when an asynchronous request ends. */
typedef void (*RuveDodCallback)(void *clientData, RuveDodError result);
/* Progress: (clientData, sectors done, sectors in all); false stops the operation. */
typedef bool (*RuveDodProgressFn)(void *clientData, uint64_t cur, uint64_t max);
/* Progress of the allocation query, in chunks; false stops it. */
typedef bool (*RuveDodAllocProgressFn)(void *clientData, uint64_t cur, uint64_t max);

/*
 * Progress of a long operation in sectors. step is the number of sectors between reports (at
 * least 1; creators use max / 1000, or 1 when that is 0), so a caller hears about a thousand
 * times, the last time at max, exactly once.
 */
typedef struct RuveDodProgressRecord RuveDodProgressRecord;
struct RuveDodProgressRecord {
   uint64_t max;
   uint64_t cur;
   uint64_t step;
   RuveDodProgressFn progressFn;
   void *progressData;
   uint8_t cancel;
   uint8_t maxReported;
};

/* ---- Create parameters ---- */

/* Cylinders, heads and sectors a track, as a guest sees them. */
typedef struct DiskGeometry DiskGeometry;
struct DiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
};

/* Create types; 29 is the answer of a failed name lookup. */
RUVEDOD_ENUM(RuveDodCreateType) {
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

typedef struct RuveDodLegacyRootGeometry RuveDodLegacyRootGeometry;
struct RuveDodLegacyRootGeometry {
   uint32_t totalCylinders;
   uint32_t totalHeads;
   uint32_t totalSectors;
};

typedef struct RuveDodLegacyParent RuveDodLegacyParent;
struct RuveDodLegacyParent {
   uint32_t parentGeneration;
   char parentFileName[1024];
};

/* Values of a legacy sparse header, one record per extent. */
typedef struct RuveDodLegacyMagic RuveDodLegacyMagic;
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
typedef struct ExtentCreateParam ExtentCreateParam;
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

/* No typedef: the library has a function of this name. */
struct RuveDodCreateCustom {
   int32_t numExtents;
   uint8_t encodingInHeader;
   uint32_t encoding;
   uint32_t descriptorCreateType;
   ExtentCreateParam *extents;
};

/* 2, 7, 22; compressAlgorithm for 2 and 7, the last two fields for 7. */
typedef struct RuveDodCreateSparse RuveDodCreateSparse;
struct RuveDodCreateSparse {
   uint64_t capacity;
   uint64_t grainSize;
   uint32_t compressAlgorithm;
   uint8_t singleExtent;
   uint64_t maxExtentSize;
};

typedef struct RuveDodCreateFlat RuveDodCreateFlat;
struct RuveDodCreateFlat {
   uint64_t capacity;
   uint32_t allocateType;        /* 1, 3 or 5; 0 becomes 3 */
};

typedef struct RuveDodCreateLegacySparse RuveDodCreateLegacySparse;
struct RuveDodCreateLegacySparse {
   uint64_t capacity;
   uint8_t dynamicAllocGT;
};

typedef struct RuveDodCreateSplitFlat RuveDodCreateSplitFlat;
struct RuveDodCreateSplitFlat {
   uint64_t capacity;
   uint8_t allocate;
   uint64_t maxExtentSize;
};

typedef struct RuveDodCreateDevice RuveDodCreateDevice;
struct RuveDodCreateDevice {
   char *device;
};

typedef struct RuveDodCreatePartitions RuveDodCreatePartitions;
struct RuveDodCreatePartitions {
   uint8_t zeroLeadingGap;
   DevCreatPartitionList *partitions;
};

/* 11-17, 19, 26, 27. */
typedef struct RuveDodCreateNative RuveDodCreateNative;
struct RuveDodCreateNative {
   uint64_t capacity;
   uint32_t allocType;           /* 0 becomes 3 */
   uint32_t cowGran;
   char *devicePath;             /* 16, 17, 19 */
};

/*
 * Filled by the caller; the create code reads it, fills defaults into it and puts back what
 * it changes for a while. Zero it first: every field left 0 takes its default.
 */
typedef struct RuveDodCreateParam RuveDodCreateParam;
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
      struct RuveDodCreateCustom custom;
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

typedef struct RuveDodCreateParamGetSet RuveDodCreateParamGetSet;
struct RuveDodCreateParamGetSet {
   uint32_t flags;               /* in: wanted; out: served */
   uint64_t capacity;
   char *fileName;               /* not a copy: the parameter block's own text */
   uint64_t grain;
};

/* ---- Information of an open disk ---- */

typedef struct RuveDodInfo RuveDodInfo;
struct RuveDodInfo {
   uint64_t capacity;            /* sectors, top link */
   uint32_t createType;          /* bottom link */
   ObjLibExtParams *objParams;   /* top link's first extent; NULL when none were asked for */
   uint8_t encodingInHeader;
   uint32_t encoding;
   char *parentFileNameHint;     /* bottom link's */
   char **linkNames;             /* numLinks descriptor names, top first */
   uint32_t contentID;
   uint32_t parentContentID;     /* bottom link's; 0xFFFFFFFF for a base disk */
   uint32_t keyID;
   uint32_t numLinks;
   uint8_t sameAsParent;
   void *partitions;             /* raw-device partition list (create type 10) */
   char *deviceName;
   char *spare;                  /* released by RuveDod_FreeInfo; nothing fills it */
   uint32_t openFlags;
   uint64_t cipher;              /* the top link's data-key cipher; 0 when not encrypted */
   /* The cluster-file-system record of the top link's first extent: no extent of this
    * system fills it, so they keep 0, 0, 0, 0 and 0xFFFFFFFF. */
   uint32_t clusterValue1;
   uint32_t clusterValue2;
   uint64_t clusterValue3;
   uint64_t clusterValue4;
   uint32_t clusterValue5;
   uint32_t numIOs;
   uint32_t numMergedIOs;
   uint32_t numSplitIOs;
   uint8_t descriptorEncrypted;
   uint8_t encrypted;            /* the top descriptor holds a key safe */
   uint32_t compressAlgorithm;   /* the top link's first extent: 0 none, 1 deflate */
   char *nativeParentHint;       /* bottom link's */
   char *digestFileName;         /* top link's "digestFilename" */
   char *digestType;
   char **ioFilters;             /* numIOFilters names of "iofilters" */
   uint32_t numIOFilters;
   uint32_t logicalSectorSize;   /* 512 when absent */
   uint32_t physicalSectorSize;
   uint64_t immutableLength;     /* bottom link's */
   uint8_t deletable;            /* top link's; true when absent */
   uint8_t isNativeLinkedClone;
   uint32_t digestValue;
   uint32_t nativeParentCID;     /* bottom link's */
   uint32_t topCreateType;
};

/* The layouts that callers of other languages rely on (LP64). */
RUVEDOD_STATIC_ASSERT(sizeof(RuveDodProgressRecord) == 48, "RuveDodProgressRecord is 48 bytes");
RUVEDOD_STATIC_ASSERT(sizeof(ExtentCreateParam) == 112, "ExtentCreateParam is 112 bytes");
RUVEDOD_STATIC_ASSERT(sizeof(RuveDodCreateParam) == 112, "RuveDodCreateParam is 112 bytes");
RUVEDOD_STATIC_ASSERT(sizeof(RuveDodInfo) == 232, "RuveDodInfo is 232 bytes");

/* ---- Library ---- */

/* Initialises the library; counted, each call needs its RuveDod_Exit. */
RUVEDOD_API RuveDodError RuveDod_Init(void);
RUVEDOD_API void RuveDod_Exit(void);
/*
 * The level of the library's log lines on the scale of GrixZylAccess_Init: 0 panics only,
 * 1 errors, 2 warnings, 3 notices, 4 information, 5 verbose, 6 and above everything. Until
 * the first call the library writes warnings and errors only. Any time, before RuveDod_Init too.
 */
RUVEDOD_API void RuveDod_SetLogLevel(uint32_t level);

/* ---- Opening, reading and writing ---- */

RUVEDOD_API RuveDodError RuveDod_Open(const char *path, uint32_t flags, void *openParams,
                                      DiskHandle *out);
RUVEDOD_API RuveDodError RuveDod_OpenWithInfo(const char *path, uint32_t flags,
                                              void *openParams, DiskHandle *out,
                                              RuveDodInfo **info);
RUVEDOD_API RuveDodError RuveDod_Close(DiskHandle handle);
/*
 * 512-byte sectors. With a callback the call may return ASYNC and the callback receives the
 * result later; a request that fails before it starts also goes to the callback.
 */
RUVEDOD_API RuveDodError RuveDod_Read(DiskHandle handle, uint64_t startSector,
                                      uint64_t numSectors, void *buffer,
                                      RuveDodCallback callback, void *clientData);
RUVEDOD_API RuveDodError RuveDod_Write(DiskHandle handle, uint64_t startSector,
                                       uint64_t numSectors, const void *buffer,
                                       RuveDodCallback callback, void *clientData);
/* Only the synchronous form exists: a callback gives INVAL. */
RUVEDOD_API RuveDodError RuveDod_Sync(DiskHandle handle, RuveDodCallback callback);
RUVEDOD_API bool RuveDod_IsValidHandle(DiskHandle handle);

/* ---- Making and removing disks ---- */

/*
 * Makes a new disk: the parameter block is checked, the files are created and the new disk
 * gets its identity. Values that nothing further down could take are refused with INVAL.
 */
RUVEDOD_API RuveDodError RuveDod_Create(RuveDodCreateParam *param,
                                        RuveDodProgressFn progressFunc, void *progressData);
/*
 * A child of parent as param describes it; the capacity is the parent's. param is restored
 * before return, except adapterType (the one the child got).
 */
RUVEDOD_API RuveDodError RuveDod_CreateChild(DiskHandle parent, RuveDodCreateParam *param,
                                             RuveDodProgressFn progressFn, void *progressData);
/* A whole, independent copy of src as p describes it; the source's descriptor encoding. */
RUVEDOD_API RuveDodError RuveDod_Clone(DiskHandle src, RuveDodCreateParam *p,
                                       RuveDodProgressFn progressFn, void *progressData);
/* Deletes a one-link disk with its files. */
RUVEDOD_API RuveDodError RuveDod_Unlink(const char *path, void *openParams);
/*
 * Reads or sets the capacity, file name and grain of a parameter block by its type; a set bit
 * wins over the matching get bit. INVAL for a null argument or a type the accessor does not
 * know (nothing served); SUCCESS otherwise, with the bits served in request->flags.
 */
RUVEDOD_API RuveDodError RuveDodCreateParamGetOrSet(RuveDodCreateParam *param,
                                                    RuveDodCreateParamGetSet *request);

/* ---- Information and metadata ---- */

RUVEDOD_API RuveDodError RuveDod_GetInfo(DiskHandle handle, RuveDodInfo **out);
/* Frees every string, both arrays and the record; NULL is allowed. */
RUVEDOD_API void RuveDod_FreeInfo(RuveDodInfo *info);

/*
 * The disk database of an open disk. A get answers SUCCESS and NULL for a missing key. A set
 * of a key or value that would not read back as written is refused with INVAL.
 */
RUVEDOD_API RuveDodError RuveDod_DBGet(DiskHandle handle, const char *key, char **value);
RUVEDOD_API RuveDodError RuveDod_DBSet(DiskHandle handle, const char *key, const char *value);
RUVEDOD_API RuveDodError RuveDod_DBRemove(DiskHandle handle, const char *key);
/* Every key of the chain, NULL-terminated; NULL when there are none to give. */
RUVEDOD_API char **RuveDod_DBEnum(DiskHandle handle);

/* ---- Allocation ---- */

/* The chunk size to ask the allocation query with: the smallest grain, else 128 sectors. */
RUVEDOD_API RuveDodError RuveDod_GetSectorChunkSize(DiskHandle handle, uint32_t linkOffset,
                                                    uint32_t numLinks, uint64_t *chunkSectors);
/*
 * A map of the chunks of chunkSectors sectors from startSector on that hold data in the links
 * asked for (numLinks 0: all); *nbBits is the most chunks wanted on entry and the chunks
 * answered on exit. Read the map with RuveDod_ChunkIsAllocated and release it with
 * RuveDod_FreeChunkBitmap.
 */
RUVEDOD_API RuveDodError RuveDod_GetAllocatedSectorChunksInRange(
   DiskHandle handle, uint32_t linkOffset, uint32_t numLinks, uint64_t chunkSectors,
   uint64_t startSector, uint32_t flags, RuveDodAllocProgressFn progressFn, void *progressData,
   uint64_t *nbBits, BitVector **bitVector);
/* Whether the map's chunk holds data; false beyond the map's end. */
RUVEDOD_API bool RuveDod_ChunkIsAllocated(const BitVector *map, uint64_t chunk);
/* NULL is allowed. */
RUVEDOD_API void RuveDod_FreeChunkBitmap(BitVector *map);

/* ---- Error texts ---- */

/*
 * The localisable message of an error (marker, message id, English text): a static string or
 * one owned by the library the text comes from; the caller frees nothing.
 */
RUVEDOD_API const char *RuveDod_Err2MsgString(RuveDodError error);
/* The English text alone: what log lines and callers show. */
RUVEDOD_API const char *RuveDod_Err2String(RuveDodError error);

/* ---- The thumbprint store of host connections ---- */

/*
 * A disk opened over NFC ("nbd://" names) trusts the host whose certificate's thumbprint this
 * process-wide store holds for the host name it dials. Thumbprints are lower-case or upper-case
 * hex byte pairs joined by ":"; digestType is the caller's key (1 for SHA-1 by convention).
 */
/* NULL when the text is no thumbprint; release with SSLId_Free. */
RUVEDOD_API SSLId *SSLId_FromString(uint32_t digestType, const char *text);
/* id must not be NULL. */
RUVEDOD_API void SSLId_Free(SSLId *id);
/* The in-memory store's handle; never NULL. */
RUVEDOD_API const SSLIdDb *SSLIdDb_GetMemoryDb(void);
/* Adds or renews the mapping of hostName to id's text; the id stays the caller's. */
RUVEDOD_API bool SSLIdDb_Add(const SSLIdDb *db, const char *hostName, const SSLId *id);
/* Drops one reference of the mapping; the last one removes it. A missing mapping is no error. */
RUVEDOD_API void SSLIdDb_Remove(const SSLIdDb *db, const char *hostName, uint32_t digestType);

/* ---- Fault injection ---- */

/* Whether the named fault is injected: never, no fault injection is built in. */
RUVEDOD_API bool YoxRuveDod_IsFaultEnabled_Func(const char *faultName);

#ifdef __cplusplus
}
#endif

#endif /* RUVEDOD_H */
