/*
 * The chain of links of an open disk and its operations table, the "chain" table.
 *
 * The top link is the disk that was named; each further link is the parent of the one above
 * it, down to a base link without a parent. The disk handle is the chain's private area,
 * allocated behind the chain record; its first word points back at the chain and the chain
 * reads its open flags, the field after it. Callers test a slot for emptiness where a table
 * may leave it empty.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"

struct BitVector;
struct DiskChain;
struct DiskLink;
struct DiskLinkInfo;
struct DiskLinkNode;
struct Extent;
struct ExtentCreateParam;
struct ExtentOpaqueInfo;
struct IOVector;
struct KeySafe;
struct RuveDodIOCompletion;
struct RuveDodKeyCache;
struct RuveDodProgressRecord;
struct RuveDodCreateParam;
struct RuveDodFsUsage;
struct RuveDodSizeInfo;
struct DiskLinkSpaceUsed;
struct ChainIOHook;

/* The chain's answer of GetInfo: one record per link, index 0 the top link. */
struct DiskChainInfo {
   uint32_t numLinks;
   uint8_t fullChain;
   DiskLinkInfo **linkInfo;
};

/* The results of a chain Check. */
struct RuveDodCheckSummary {
   uint8_t errorsFound;
   uint8_t unrepairable;
   uint8_t repairLosesData;
   uint8_t stopChecking;
   uint64_t sectorsLost;
   uint64_t sectorsMaybeLost;
};
struct RuveDodCheckResults;

/* The answer of GetSpaceUsedInfo: one list per link, top first. */
struct DiskChainSpaceUsed {
   uint32_t count;
   DiskLinkSpaceUsed **links;
};

typedef bool (*RuveDodChainProgressFn)(void *clientData, uint64_t cur, uint64_t max);
typedef void (*RuveDodChainDoneFn)(void *doneData, RuveDodError error);

/* A run handler with the arguments of ParentRWv. */
typedef RuveDodError (*ChainIOHookFn)(DiskChain *chain, DiskLink *link, Extent *extent,
                                      IOVector *iov, RuveDodIOCompletion *completion,
                                      uint32_t mode, ChainIOHook *hook, uint32_t rwFlags);

/*
 * What a caller of the link RWv may send along with a request: every run the extents hand
 * back goes to the handler instead of the chain's own handling, and the handler then owns the
 * run's vector.
 */
struct ChainIOHook {
   void *context;
   ChainIOHookFn handler;
};

/*
 * What the owner of a chain learns of a combine's writes into the destination link, so that
 * the destination's change tracking stays true. Begin runs before the first write and may
 * hand back a session (its failure refuses the combine); Written names each run before it is
 * written; End runs once the combine is over and the destination's data was flushed (synced
 * false when that flush failed), before the combine reports its result.
 */
struct ChainCombineWatch {
   RuveDodError (*Begin)(void *context, const DiskLinkInfo *dest, uint32_t destOpenFlags,
                         void **session);
   void (*Written)(void *session, uint64_t startSector, uint64_t numSectors);
   void (*End)(void *session, bool synced);
};

/* A link's place in the chain; it is the spare area the chain asks the link open for. */
struct DiskLinkNode {
   DiskLink *link;
   DiskLinkNode *next;           /* the parent's node; NULL at the base */
   DiskLinkNode *prev;           /* the child's node; NULL at the top */
};

/* A key-value pair of DBSetMulti. */
struct DiskChainDBPair {
   const char *key;
   const char *value;
};

/* The arguments of the chain's Combine. */
struct DiskChainCombineArgs {
   uint32_t linkOffset;          /* the range top, counted from the top link (0) */
   uint32_t numLinks;            /* the range, the destination its lowest link; at least 2 */
   void *reserved;
   RuveDodChainProgressFn progressFn;
   void *progressData;
   RuveDodChainDoneFn doneFn;
   void *doneData;
   RuveDodChainDoneFn chunkDoneFn;   /* after a chunk that completed once CombineStep returned */
   void *chunkDoneData;
   uint8_t useChunkSize;         /* chunks of combineChunkSectors, else the whole disk */
};

struct DiskChainInterface {
   const char *typeName = nullptr;
   /* 1, static. */
   RuveDodError (*Open)(const char *fileName, uint32_t openFlags, uint32_t privSize,
                        void *openParams, DiskChain **out) = nullptr;
   RuveDodError (*Close)(DiskChain *chain) = nullptr;
   RuveDodError (*RWv)(DiskChain *chain, IOVector *iov, RuveDodIOCompletion *completion,
                       uint32_t rwFlags) = nullptr;
   RuveDodError (*ParentRWv)(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                             RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                             uint32_t rwFlags) = nullptr;
   /* 5 to 7, static. */
   RuveDodError (*CheckExtentDescriptors)(RuveDodCreateParam *param) = nullptr;
   /* The file systems a custom create parameter block's extents need (sectors per file
    * system into fsList) and whether each file system can hold its files. */
   RuveDodError (*CheckExtents)(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                                uint8_t *allFit) = nullptr;
   RuveDodError (*Create)(RuveDodCreateParam *param, RuveDodChainProgressFn progressFn,
                          void *progressData) = nullptr;
   RuveDodError (*Grow)(DiskChain *chain, void *keyRing, ExtentCreateParam *extents,
                        int32_t count, uint32_t adapterType, uint8_t replaceLast,
                        RuveDodChainProgressFn progressFn, void *progressData) = nullptr;
   RuveDodError (*IsAttachPossible)(DiskChain *parent, DiskChain *child) = nullptr;
   RuveDodError (*Attach)(DiskChain *parent, DiskChain *child) = nullptr;
   RuveDodError (*Combine)(DiskChain *chain, void *args) = nullptr;
   RuveDodError (*CombineStep)(DiskChain *chain) = nullptr;
   RuveDodError (*CombineCancel)(DiskChain *chain) = nullptr;
   RuveDodError (*CloneChain)(DiskChain *src, DiskChain *dst, RuveDodChainProgressFn progressFn,
                              void *progressData, RuveDodChainDoneFn doneFn, void *doneData,
                              uint8_t wholeDisk) = nullptr;
   RuveDodError (*NativeKravoClone)(DiskChain *chain, DiskChain *other, void *arg) = nullptr;
   RuveDodError (*GetInfo)(DiskChain *chain, DiskChainInfo **out) = nullptr;
   RuveDodError (*SetInfo)(DiskChain *chain, DiskChainInfo *info) = nullptr;
   /* 18, static; NULL is allowed. */
   void (*FreeInfo)(DiskChainInfo *info) = nullptr;
   RuveDodError (*DBGet)(DiskChain *chain, const char *key, uint8_t requireFullChain,
                         char **value) = nullptr;
   RuveDodError (*DBSet)(DiskChain *chain, const char *key, const char *value,
                         uint8_t requireFullChain, uint8_t delayWrite) = nullptr;
   RuveDodError (*DBRemove)(DiskChain *chain, const char *key, uint8_t delayWrite) = nullptr;
   RuveDodError (*GetFragmentation)(DiskChain *chain, uint32_t *percent) = nullptr;
   RuveDodError (*Defragment)(DiskChain *chain, RuveDodChainProgressFn progressFn,
                              void *progressData, RuveDodChainDoneFn doneFn, void *doneData,
                              const char *path) = nullptr;
   RuveDodError (*Shrink)(DiskChain *chain, RuveDodChainProgressFn progressFn, void *progressData,
                          RuveDodChainDoneFn doneFn, void *doneData, uint32_t mode,
                          const char *tmpDir) = nullptr;
   RuveDodError (*DeepRekey)(DiskChain *chain, RuveDodKeyCache *keys, void *keyRing,
                             uint8_t deep, void *unused) = nullptr;
   RuveDodError (*ReencryptDescriptor)(DiskChain *chain, void *arg) = nullptr;
   /* NULL-terminated, or NULL when no link has a key. */
   char **(*DBEnum)(DiskChain *chain) = nullptr;
   RuveDodError (*Check)(DiskChain *chain, RuveDodCheckSummary *summary,
                         RuveDodCheckResults **out) = nullptr;
   RuveDodError (*Repair)(DiskChain *chain, RuveDodCheckResults *results) = nullptr;
   /* 30, static. */
   void (*FreeCheckResults)(RuveDodCheckResults *results) = nullptr;
   void (*WaitForIO)(DiskChain *chain) = nullptr;
   RuveDodError (*SetPerformanceHint)(DiskChain *chain, uint32_t hint) = nullptr;
   void (*Poll)(DiskChain *chain) = nullptr;
   RuveDodError (*UpdateContentID)(DiskChain *chain, uint32_t newCID) = nullptr;
   RuveDodError (*InvalidateGrains)(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                                    uint64_t grainSectors, RuveDodChainProgressFn progressFn,
                                    void *progressData, BitVector *grains) = nullptr;
   RuveDodError (*GetAllocatedSectorChunks)(DiskChain *chain, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t chunkSectors,
                                            uint64_t startSector, uint64_t numSectors,
                                            uint32_t flags, RuveDodChainProgressFn progressFn,
                                            void *progressData, void *bitVector) = nullptr;
   RuveDodError (*SetChangeTrackFileName)(DiskChain *chain, uint32_t linkIndex,
                                          const char *name) = nullptr;
   RuveDodError (*RereadDescriptor)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*GetSizeInfo)(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                               RuveDodSizeInfo *out) = nullptr;
   RuveDodError (*Sync)(DiskChain *chain) = nullptr;
   RuveDodError (*GetSpaceUsedInfo)(DiskChain *chain, DiskChainSpaceUsed **out) = nullptr;
   /* 42, static; NULL is allowed. */
   void (*FreeSpaceUsedInfo)(DiskChainSpaceUsed *list) = nullptr;
   RuveDodError (*CloneFileCopy)(DiskChain *chain, DiskChain *other, void *arg) = nullptr;
   RuveDodError (*StartExtentOp)(DiskChain *chain, RuveDodChainDoneFn doneFn,
                                 void *doneData) = nullptr;
   RuveDodError (*Unmap)(DiskChain *chain, uint64_t startSector, uint64_t numSectors,
                         RuveDodChainProgressFn progressFn, void *progressData,
                         RuveDodChainDoneFn doneFn, void *doneData) = nullptr;
   RuveDodError (*NativeClone)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*NativeSnap)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*PrepareNativeSnap)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*Revert)(DiskChain *chain, DiskChain *other, void *arg) = nullptr;
   RuveDodError (*CopyDiffs)(DiskChain *chain, DiskChain *other, void *arg) = nullptr;
   /* The top link's GetExtentOpaqueInfo. */
   RuveDodError (*GetExtentOpaqueInfo)(DiskChain *chain, ExtentOpaqueInfo *info) = nullptr;
   RuveDodError (*NativeCombine)(DiskChain *chain, uint32_t linkOffset,
                                 uint32_t numLinks) = nullptr;
   RuveDodError (*FixDescriptorAfterCombine)(DiskChain *chain, uint32_t linkOffset,
                                             uint32_t numLinks) = nullptr;
   RuveDodError (*FinalizeCopiedChild)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*GetKeySafe)(DiskChain *chain, KeySafe **out) = nullptr;
   RuveDodError (*SetKeySafe)(DiskChain *chain, const char *keySafeText, uint32_t keyId) = nullptr;
   /* The top link's ExtentPrivateOp. */
   RuveDodError (*ExtentPrivateOp)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*DBSetMulti)(DiskChain *chain, const DiskChainDBPair *pairs, uint32_t count,
                              uint8_t requireFullChain) = nullptr;
   RuveDodError (*DBRemoveMulti)(DiskChain *chain, const char *const *keys,
                                 uint32_t count) = nullptr;
   RuveDodError (*SetCallback)(DiskChain *chain, uint32_t arg1, uint64_t arg2) = nullptr;
   RuveDodError (*PostOpen)(DiskChain *chain, uint32_t a, uint32_t b, const char *name) = nullptr;
};

static_assert(sizeof(DiskChainInterface) == 62 * sizeof(void *), "a name and 61 slots");

struct DiskChain {
   const DiskChainInterface *ops;
   void *priv;
   DiskLinkNode *links;          /* the top link's node */
   uint64_t capacity;            /* sectors, of the top link */
   uint8_t fullChain;            /* the bottom link has no parent */
   void *combine;
   uint8_t waiting;              /* WaitForIO or CombineCancel is draining the links */
   const ChainCombineWatch *combineWatch = nullptr;   /* NULL: nobody watches */
   void *combineWatchContext = nullptr;   /* Begin's context, the owner's (the disk handle) */
};
