/*
 * The extent interface: one constant operations table per extent format, the record every
 * open extent begins with, and the lookup of a table by extent type.
 *
 * The link layer and the descriptor code never call a format directly: they call a slot of the
 * table in the extent's first word, or, before an extent exists, of the table that
 * ExtentTypeToOps gives for a type. A slot a format does not implement holds a default of
 * doNothing.h or is empty; callers that may meet an empty slot test it first. The native-storage
 * slots (NativeClone to CopyDiffs, NativeSnapOwnsDescriptor) and PrivateOp are empty in every
 * table of this system.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "misc/container/bitvector.h"
#include "misc/container/iovector.h"
#include "objlib/objLibTypes.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodError.h"

struct CryptoKeyedData;
struct DiskChain;
struct DiskLink;
struct ChainIOHook;
struct LegacyDiskInfo;
struct RuveDodProgressRecord;
struct RuveDodFsUsage;
struct ExtentInterface;
/* What a format's Check leaves for its Repair; only the format reads it. */
struct ExtentCheckResult;

/* The extent-line type words of descriptors, in this order. */
enum ExtentType : uint32_t {
   EXTENT_TYPE_SPARSE = 0,
   EXTENT_TYPE_FLAT = 1,
   EXTENT_TYPE_ZERO = 2,
   EXTENT_TYPE_KRAVO = 3,
   EXTENT_TYPE_VPCSPARSE = 4,
   EXTENT_TYPE_VHDX = 5,
   EXTENT_TYPE_NBD = 6,
   EXTENT_TYPE_VPCFLAT = 7,
   EXTENT_TYPE_LEGACYKRAVO = 8,
   EXTENT_TYPE_KRAVOSPARSE = 9,
   EXTENT_TYPE_EMPTY = 10,
   EXTENT_TYPE_KRAVORDM = 11,
   EXTENT_TYPE_KRAVORAW = 12,
   EXTENT_TYPE_KRAVOFLATDELTA = 13,
   EXTENT_TYPE_LEGACYKRAVOSPARSE = 14,
   EXTENT_TYPE_LEGACYKRAVORDM = 15,
   EXTENT_TYPE_PARALLELSSPARSE = 16,
   EXTENT_TYPE_THIRDPARTY = 17,
   EXTENT_TYPE_PLUGIN = 18,
   EXTENT_TYPE_SESPARSE = 19,
   EXTENT_TYPE_NEBBSPARSE = 20,
};

enum ExtentAccess : uint32_t {
   EXTENT_ACCESS_RDONLY = 1,
   EXTENT_ACCESS_RW = 2,
   EXTENT_ACCESS_NOACCESS = 3,
};

struct ExtentOpenParams {
   uint32_t openFlags;
   uint32_t access;              /* ExtentAccess */
   uint64_t startSector;         /* the extent's first sector within the link */
   uint64_t numSectors;
   uint32_t extentType;
};

struct Extent;

/* The node by which a link lists its extents; it lies in the extent's spare bytes. */
struct ExtentListNode {
   Extent *extent;
   ExtentListNode *next;
};

/* The head of every open extent; a format's record begins with it. */
struct Extent {
   const ExtentInterface *ops;
   ExtentListNode *node;
   ExtentOpenParams params;
};

/* Allocated zero-filled by GetInfo; freed with ExtentFreeInfo. */
struct ExtentInfo {
   char *fileName;
   uint64_t numSectors;
   uint32_t access;
   uint32_t extentType;          /* the format's own type */
   ObjLibExtParams *objParams;
   uint32_t grainSize;           /* sectors; 0 when the format has none */
   void *objectHandleInfo;       /* filled by no format of this system */
   uint32_t cid;                 /* written by the link before SetInfo */
   char *extraText1;             /* filled by no format of this system */
   char *extraText2;
   uint16_t compressAlgorithm;   /* sparse only */
   char *descriptorFileName;     /* set by the link before SetInfo when the descriptor moves */
};

struct ExtentSizeInfo {
   uint64_t bytes[4];
   uint32_t flags;
};

struct ExtentSpaceUsed {
   char *fileName;
   uint64_t bytesUsed;
};

/*
 * The 32-byte record of GetOpaqueInfo. The chain passes it up unread; no format of this system
 * fills it with anything but zeros.
 */
struct ExtentOpaqueInfo {
   uint8_t bytes[32];
};
static_assert(sizeof(ExtentOpaqueInfo) == 32, "32 bytes");

typedef void (*ExtentDoneFn)(void *doneData, RuveDodError error);

/* Every slot defaults to empty, so a table names only the slots it fills. */
struct ExtentInterface {
   const char *typeName = nullptr;
   RuveDodError (*Open)(ExtentOpenParams *params, const char *extentLineRest,
                        const char *descriptorDir, uint32_t extraSize, CryptoKeyedData *crypto,
                        Extent **out) = nullptr;
   RuveDodError (*Close)(Extent *extent) = nullptr;
   RuveDodError (*RWv)(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                       RuveDodIOCompletion *completion, ChainIOHook *hook,
                       uint32_t rwFlags) = nullptr;
   RuveDodError (*DoRWv)(Extent *extent, DiskChain *chain, IOVector *iov,
                         RuveDodIOCompletion *completion, uint32_t rwFlags) = nullptr;
   RuveDodError (*CheckCreateParams)(ExtentCreateParam *param) = nullptr;
   RuveDodError (*CheckFileSystemLimits)(ExtentCreateParam *param, RuveDodFsUsage **fsList,
                                         uint8_t *fits) = nullptr;
   RuveDodError (*Create)(ExtentCreateParam *param, CryptoKeyedData *crypto,
                          uint64_t startSector, RuveDodProgressRecord *progress,
                          uint32_t flags) = nullptr;
   RuveDodError (*ComposeExtentLine)(ExtentCreateParam *param, const char *descriptorDir,
                                     char **line) = nullptr;
   char *(*ComposeFileName)(Extent *extent) = nullptr;
   uint64_t (*EmbeddedDescriptorSector)(const ExtentCreateParam *param) = nullptr;
   RuveDodError (*GetInfo)(Extent *extent, ExtentInfo **info) = nullptr;
   RuveDodError (*SetInfo)(Extent *extent, const ExtentInfo *info) = nullptr;
   RuveDodError (*GetFragmentation)(Extent *extent, uint32_t *fragmented,
                                    uint32_t *total) = nullptr;
   RuveDodError (*Defragment)(Extent *extent, RuveDodIOCompletion *completion,
                              RuveDodProgressRecord *progress, const char *tmpDir) = nullptr;
   RuveDodError (*Shrink)(Extent *extent, RuveDodIOCompletion *completion,
                          RuveDodProgressRecord *progress, uint8_t hasParent, uint32_t mode,
                          const char *tmpDir) = nullptr;
   uint8_t (*GetReclaimableSectors)(uint32_t purpose, Extent *extent, uint64_t startSector,
                                    uint64_t numSectors, uint64_t *reclaimable) = nullptr;
   /* checkRecord: the caller's check-result record of the sparse checker. */
   RuveDodError (*Check)(Extent *extent, void *checkRecord, ExtentCheckResult **result) = nullptr;
   RuveDodError (*Repair)(Extent *extent, ExtentCheckResult *result) = nullptr;
   void (*FreeCheckResult)(ExtentCheckResult *result) = nullptr;
   RuveDodError (*GetLegacyInfo)(Extent *extent, LegacyDiskInfo *info) = nullptr;
   RuveDodError (*SetLegacyInfo)(Extent *extent, const LegacyDiskInfo *info) = nullptr;
   uint8_t (*WaitForIO)(Extent *extent) = nullptr;
   RuveDodError (*SetPerformanceHint)(Extent *extent, uint32_t hint) = nullptr;
   void (*Poll)(Extent *extent) = nullptr;
   RuveDodError (*InvalidateGrains)(Extent *extent, uint64_t grainSectors,
                                    RuveDodProgressRecord *progress, BitVector *grains) = nullptr;
   RuveDodError (*GetAllocatedSectorChunks)(Extent *extent, uint64_t chunkSectors,
                                            uint64_t startSector, uint64_t numSectors,
                                            uint32_t flags, void *arg, BitVector *chunks) = nullptr;
   RuveDodError (*GetAllocatedSectorChunksNative)(Extent *extent, Extent *nativeParent,
                                                  uint64_t chunkSectors, uint64_t startSector,
                                                  uint64_t numSectors, BitVector *chunks) = nullptr;
   RuveDodError (*Sync)(Extent *extent) = nullptr;
   RuveDodError (*GetSizeInfo)(Extent *extent, ExtentSizeInfo *sizeInfo) = nullptr;
   RuveDodError (*GetSpaceUsed)(Extent *extent, ExtentSpaceUsed **spaceUsed) = nullptr;
   RuveDodError (*CloneFileCopy)(Extent *source, Extent *destination, uint8_t arg1,
                                 uint8_t arg2, uint32_t arg3, uint64_t arg4,
                                 uint64_t arg5) = nullptr;
   RuveDodError (*StartOp)(Extent *extent, RuveDodIOCompletion *completion) = nullptr;
   RuveDodError (*Unmap)(Extent *extent, uint64_t startSector, uint64_t numSectors,
                         RuveDodProgressRecord *progress,
                         RuveDodIOCompletion *completion) = nullptr;
   RuveDodError (*NativeClone)(Extent *source, ExtentCreateParam *destination,
                               uint32_t createFlags, RuveDodProgressRecord *progress) = nullptr;
   RuveDodError (*NativeSnap)(Extent *parent, ExtentCreateParam *child, uint32_t flags,
                              RuveDodProgressRecord *progress, uint8_t prepareNeeded) = nullptr;
   RuveDodError (*PrepareNativeSnap)(Extent *parent, ExtentCreateParam *child, uint32_t flags,
                                     ExtentDoneFn doneFn, void *doneData,
                                     RuveDodProgressRecord *progress) = nullptr;
   RuveDodError (*Revert)(Extent *extent, Extent *target,
                          RuveDodProgressRecord *progress) = nullptr;
   RuveDodError (*CopyDiffs)(Extent *snapshot, Extent *nativeParent, Extent *destination,
                             RuveDodProgressRecord *progress) = nullptr;
   /* A record no format of this system gives meaning to: the default zero-fills it. */
   RuveDodError (*GetOpaqueInfo)(Extent *extent, ExtentOpaqueInfo *info) = nullptr;
   uint8_t (*NativeSnapOwnsDescriptor)(ExtentCreateParam *child) = nullptr;
   /* Nothing fills it: the link answers UNSUPPORTEDFEATURE for every format. */
   RuveDodError (*PrivateOp)(Extent *extent, void *arg) = nullptr;
   RuveDodError (*SetCallback)(Extent *extent, uint32_t arg1, uint64_t arg2) = nullptr;
};

static_assert(sizeof(ExtentInterface) == 43 * sizeof(void *), "a name and 42 slots");

/* The tables of this system, by format. */
extern const ExtentInterface SparseExtentInterface;
extern const ExtentInterface FlatExtentInterface;
extern const ExtentInterface ZeroExtentInterface;
extern const ExtentInterface VpcSparseExtentInterface;
extern const ExtentInterface VhdxExtentInterface;
extern const ExtentInterface NbdExtentInterface;
extern const ExtentInterface VpcFlatExtentInterface;
extern const ExtentInterface ParallelsSparseExtentInterface;
extern const ExtentInterface ThirdPartyExtentInterface;
extern const ExtentInterface PluginExtentInterface;
extern const ExtentInterface KravoExtentInterface;
extern const ExtentInterface KravoLegacyExtentInterface;
extern const ExtentInterface KravoSparseExtentInterface;
extern const ExtentInterface KravoRDMExtentInterface;
extern const ExtentInterface KravoRawExtentInterface;
extern const ExtentInterface KravoLegacySparseExtentInterface;
extern const ExtentInterface KravoLegacyRDMExtentInterface;
extern const ExtentInterface SeSparseExtentInterface;
extern const ExtentInterface NebbSparseExtentInterface;

extern "C" {
/*
 * The table of an extent type. Types without a table (10, 13, 18 and above 20) are never
 * produced by this library, so reaching them stops the process (NOT_REACHED); a caller
 * holding a type from outside checks it with ExtentTypeHasOps first.
 */
const ExtentInterface *ExtentTypeToOps(uint32_t type);
bool ExtentTypeHasOps(uint32_t type);
/* Tests only: the table of a type until it is set back to NULL. */
void ExtentSetTypeOpsForTest(uint32_t type, const ExtentInterface *ops);
/*
 * A zero-filled block for an open extent: a format record of recordSize bytes (beginning with
 * Extent, whose ops and params are set) and extraSize spare bytes for the link behind it,
 * which `node` points at and whose first word points back to the extent (node is NULL when
 * extraSize is 0). Released with Mem_Free.
 */
Extent *ExtentAllocate(size_t recordSize, uint32_t extraSize, const ExtentInterface *ops,
                       const ExtentOpenParams *params);
/* Frees an ExtentInfo with its texts and object parameters; NULL does nothing. */
void ExtentFreeInfo(ExtentInfo *info);
}
