/*
 * A link: one level of a disk, one descriptor and the extents its extent lines name, laid end
 * to end. The chain holds its links from child to parent and reaches each through the "link"
 * operations table; a link reaches its extents through their extent tables.
 *
 * Slots marked static are called on the table without a link. A slot this system does not
 * fill is empty; callers test such a slot before they call it.
 */
#pragma once

#include <cstdint>

#include "misc/container/bufferPool.h"
#include "misc/container/iovector.h"
#include "ruvedod/base/ioCompletion.h"
#include "ruvedod/base/ruveDodError.h"

struct BitVector;
struct ChainIOHook;
struct CryptoKeyedData;
struct Descriptor;
struct DiskChain;
struct DiskLink;
struct DiskLinkInfo;
struct DiskLinkSpaceUsed;
struct Extent;
struct ExtentCheckResult;
struct ExtentCreateParam;
struct ExtentListNode;
struct ExtentOpaqueInfo;
struct ExtentSizeInfo;
struct KeySafe;
struct RuveDodCreateParam;
struct RuveDodFsUsage;
struct RuveDodKeyCache;
struct RuveDodProgressRecord;

/* How ParentRWv serves a run an extent hands back. */
enum {
   LINK_RUN_IN_EXTENT = 0,       /* the data lies in this extent */
   LINK_RUN_FROM_PARENT = 1,     /* read it from the parent link */
   LINK_RUN_ZEROS = 2,           /* it reads as zeros */
};

/* rwFlags bit of the first write through the chain: renew the content IDs. */
#define LINK_RW_UPDATE_CID 0x1u

/* Entry arrays of up to this many entries are copied into a pooled buffer. */
#define LINK_POOLED_ENTRIES 128u
#define LINK_ENTRY_POOL_BUFFER 2048u

/* A key-value pair of DBSetMulti (chain.h). */
struct DiskChainDBPair;

typedef void (*DiskLinkDoneFn)(void *doneData, RuveDodError error);
typedef bool (*DiskLinkProgressFn)(void *progressData, uint64_t cur, uint64_t max);

/* The chain's check results of one link: one entry per extent that left a result. */
struct DiskLinkCheckResult;

struct DiskLinkInterface {
   const char *typeName = nullptr;
   /* 1, static. openParams unlock key safes; keyCache is shared by the links of a chain. */
   RuveDodError (*Open)(const char *path, uint32_t openFlags, int32_t extraSize, void *openParams,
                        void *keyCache, DiskLink **out) = nullptr;
   RuveDodError (*Close)(DiskLink *link) = nullptr;
   RuveDodError (*ParentRWv)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                             uint32_t rwFlags) = nullptr;
   RuveDodError (*RWv)(DiskLink *link, DiskChain *chain, IOVector *iov,
                       RuveDodIOCompletion *completion, ChainIOHook *hook,
                       uint32_t rwFlags) = nullptr;
   RuveDodError (*ExtentDoRWv)(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t rwFlags) = nullptr;
   /* 6 to 8, static. */
   RuveDodError (*CheckExtentDescriptors)(RuveDodCreateParam *param) = nullptr;
   RuveDodError (*CheckExtents)(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                                uint8_t *allFit) = nullptr;
   RuveDodError (*Create)(RuveDodCreateParam *param, DiskLinkProgressFn progressFn,
                          void *progressData) = nullptr;
   RuveDodError (*Grow)(DiskLink *link, void *keyRing, ExtentCreateParam *extents, int32_t count,
                        uint32_t adapterType, uint8_t replaceLast, DiskLinkProgressFn progressFn,
                        void *progressData) = nullptr;
   void (*LogName)(DiskLink *link) = nullptr;
   RuveDodError (*IsAttachPossible)(DiskLink *parent, DiskLink *child) = nullptr;
   RuveDodError (*GetInfo)(DiskLink *link, DiskLinkInfo **out) = nullptr;
   RuveDodError (*SetInfo)(DiskLink *link, DiskLinkInfo *info) = nullptr;
   /* 14, static; NULL is allowed. */
   void (*FreeInfo)(DiskLinkInfo *info) = nullptr;
   RuveDodError (*DBGet)(DiskLink *link, const char *key, char **value) = nullptr;
   RuveDodError (*DBSet)(DiskLink *link, const char *key, const char *value,
                         uint8_t noWrite) = nullptr;
   RuveDodError (*DBRemove)(DiskLink *link, const char *key, uint8_t noWrite) = nullptr;
   RuveDodError (*GetFragmentation)(DiskLink *link, uint32_t *fragmented,
                                    uint32_t *total) = nullptr;
   RuveDodError (*Defragment)(DiskLink *link, RuveDodProgressRecord *progress,
                              DiskLinkDoneFn doneFn, void *doneData,
                              const char *tmpDir) = nullptr;
   RuveDodError (*Shrink)(DiskLink *link, DiskLinkProgressFn progressFn, void *progressData,
                          DiskLinkDoneFn doneFn, void *doneData, uint32_t mode,
                          const char *tmpDir) = nullptr;
   RuveDodError (*DeepRekey)(DiskLink *link, DiskChain *chain, RuveDodKeyCache *keys,
                             void *keyRing, uint8_t deep) = nullptr;
   RuveDodError (*ReencryptDescriptor)(DiskLink *link, void *keyRing) = nullptr;
   uint8_t (*GetReclaimableSectors)(uint32_t purpose, DiskLink *link, uint64_t startSector,
                                    uint64_t numSectors, uint64_t *reclaimable) = nullptr;
   char **(*DBEnum)(DiskLink *link) = nullptr;
   RuveDodError (*Check)(DiskLink *link, void *summary, DiskLinkCheckResult **out) = nullptr;
   RuveDodError (*Repair)(DiskLink *link, DiskLinkCheckResult *results) = nullptr;
   /* 27, static. */
   void (*FreeCheckResults)(DiskLinkCheckResult *results) = nullptr;
   uint8_t (*WaitForIO)(DiskLink *link) = nullptr;
   RuveDodError (*SetPerformanceHint)(DiskLink *link, uint32_t hint) = nullptr;
   void (*Poll)(DiskLink *link) = nullptr;
   RuveDodError (*InvalidateGrains)(DiskLink *link, uint64_t grainSectors,
                                    RuveDodProgressRecord *progress, BitVector *grains) = nullptr;
   RuveDodError (*GetAllocatedSectorChunks)(DiskLink *link, uint64_t chunkSectors,
                                            uint64_t startSector, uint64_t numSectors,
                                            uint32_t linkIndex, uint32_t flags, void *progress,
                                            BitVector *out) = nullptr;
   RuveDodError (*NativeKravoClone)(DiskLink *link, DiskLink *other, void *arg) = nullptr;
   RuveDodError (*SetChangeTrackFileName)(DiskLink *link, const char *name) = nullptr;
   RuveDodError (*RereadDescriptor)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*Sync)(DiskLink *link) = nullptr;
   RuveDodError (*UpdateConsolidateInfo)(DiskLink *link, const char *destFileName) = nullptr;
   uint64_t (*GetResumeConsolidateSector)(DiskLink *link, uint64_t *out) = nullptr;
   void (*SetResumeConsolidateSector)(DiskLink *link, uint64_t sector) = nullptr;
   RuveDodError (*GetSizeInfo)(DiskLink *link, ExtentSizeInfo *out) = nullptr;
   RuveDodError (*GetSpaceUsedInfo)(DiskLink *link, DiskLinkSpaceUsed **out) = nullptr;
   /* 42, static; NULL is allowed. */
   void (*FreeSpaceUsedInfo)(DiskLinkSpaceUsed *list) = nullptr;
   RuveDodError (*CloneFileCopy)(DiskLink *source, DiskLink *destination, void *arg) = nullptr;
   RuveDodError (*StartExtentOp)(DiskLink *link, DiskLinkDoneFn doneFn, void *doneData) = nullptr;
   RuveDodError (*Unmap)(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                         DiskLinkProgressFn progressFn, void *progressData,
                         DiskLinkDoneFn doneFn, void *doneData) = nullptr;
   RuveDodError (*NativeClone)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*NativeSnap)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*PrepareNativeSnap)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*Revert)(DiskLink *link, DiskLink *other, void *arg) = nullptr;
   RuveDodError (*CopyDiffs)(DiskLink *link, DiskLink *other, void *arg) = nullptr;
   /* The first extent's GetOpaqueInfo. */
   RuveDodError (*GetExtentOpaqueInfo)(DiskLink *link, ExtentOpaqueInfo *info) = nullptr;
   RuveDodError (*FinalizeCopiedChild)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*GetKeySafe)(DiskLink *link, KeySafe **out) = nullptr;
   RuveDodError (*SetKeySafe)(DiskLink *link, const char *keySafeText, uint32_t keyId) = nullptr;
   /* The first extent's PrivateOp; UNSUPPORTEDFEATURE when its table has none. */
   RuveDodError (*ExtentPrivateOp)(DiskLink *link, void *arg) = nullptr;
   RuveDodError (*DBSetMulti)(DiskLink *link, const DiskChainDBPair *pairs,
                              uint32_t count) = nullptr;
   RuveDodError (*DBRemoveMulti)(DiskLink *link, const char *const *keys,
                                 uint32_t count) = nullptr;
   RuveDodError (*SetCallback)(DiskLink *link, uint32_t arg1, uint64_t arg2) = nullptr;
   RuveDodError (*MoveDescriptor)(DiskLink *link, const char *newPath) = nullptr;
};

static_assert(sizeof(DiskLinkInterface) == 60 * sizeof(void *), "a name and 59 slots");

/* One open link; allocated by Open in one zero-filled block with the caller's spare bytes. */
struct DiskLink {
   const DiskLinkInterface *ops;
   void *node;                   /* the caller's spare bytes; first word points back here */
   ExtentListNode *extents;      /* in descriptor order */
   uint64_t capacity;            /* sectors */
   Descriptor *desc;
   char *changeTrackFileName;
   uint32_t openFlags;
   uint8_t contentIdUpdated;     /* the first write has renewed the content IDs */
   CryptoKeyedData *crypto;      /* one reference */
   void *nbdClient;              /* NBD descriptors: the remote disk database */
   void *pluginDisk;             /* plug-in descriptors: keys missing from the DDB */
   BufferPool entryPool;         /* copies of entry arrays of up to 128 entries */
   uint64_t resumeConsolidateSector;
};
