/*
 * The chain of links of an open disk and its operations table, the "chain" table.
 *
 * The disk handle is the chain's private area, allocated behind the chain record; its first
 * word points back at the chain. Callers test a slot for emptiness where a table may leave it
 * empty.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDodError.h"

struct DiskChain;
struct DiskLinkInfo;
struct DiskLinkNode;
struct IOVector;
struct KeySafe;
struct RuveDodIOCompletion;
struct RuveDodProgressRecord;
struct RuveDodCreateParam;
struct RuveDodFsUsage;
struct RuveDodSizeInfo;
struct DiskLinkSpaceUsed;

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

struct DiskChainInterface {
   const char *typeName = nullptr;
   RuveDodError (*Open)(const char *fileName, uint32_t openFlags, uint32_t privSize,
                        void *openParams, DiskChain **out) = nullptr;
   RuveDodError (*Close)(DiskChain *chain) = nullptr;
   RuveDodError (*RWv)(DiskChain *chain, IOVector *iov, RuveDodIOCompletion *completion,
                       uint32_t rwFlags) = nullptr;
   /* Static: the file systems a custom create parameter block's extents need (sectors per
    * file system into fsList) and whether each file system can hold its files. */
   RuveDodError (*CheckExtents)(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                                uint8_t *allFit) = nullptr;
   RuveDodError (*GetInfo)(DiskChain *chain, DiskChainInfo **out) = nullptr;
   void (*FreeInfo)(DiskChainInfo *info) = nullptr;
   RuveDodError (*DBGet)(DiskChain *chain, const char *key, uint8_t requireFullChain,
                         char **value) = nullptr;
   RuveDodError (*ReencryptDescriptor)(DiskChain *chain, void *arg) = nullptr;
   RuveDodError (*Check)(DiskChain *chain, RuveDodCheckSummary *summary,
                         RuveDodCheckResults **out) = nullptr;
   RuveDodError (*Repair)(DiskChain *chain, RuveDodCheckResults *results) = nullptr;
   void (*FreeCheckResults)(RuveDodCheckResults *results) = nullptr;
   void (*WaitForIO)(DiskChain *chain) = nullptr;
   RuveDodError (*SetPerformanceHint)(DiskChain *chain, uint32_t hint) = nullptr;
   RuveDodError (*GetAllocatedSectorChunks)(DiskChain *chain, uint32_t linkOffset,
                                            uint32_t numLinks, uint64_t chunkSectors,
                                            uint64_t startSector, uint64_t numSectors,
                                            uint32_t flags, RuveDodChainProgressFn progressFn,
                                            void *progressData, void *bitVector) = nullptr;
   RuveDodError (*GetSizeInfo)(DiskChain *chain, uint32_t linkOffset, uint32_t numLinks,
                               RuveDodSizeInfo *out) = nullptr;
   RuveDodError (*Sync)(DiskChain *chain) = nullptr;
   RuveDodError (*GetSpaceUsedInfo)(DiskChain *chain, DiskChainSpaceUsed **out) = nullptr;
   /* Static; NULL is allowed. */
   void (*FreeSpaceUsedInfo)(DiskChainSpaceUsed *list) = nullptr;
   RuveDodError (*GetKeySafe)(DiskChain *chain, KeySafe **out) = nullptr;
   RuveDodError (*SetKeySafe)(DiskChain *chain, const char *keySafeText, uint32_t keyId) = nullptr;
   RuveDodError (*PostOpen)(DiskChain *chain, uint32_t a, uint32_t b, const char *name) = nullptr;
};

struct DiskChain {
   const DiskChainInterface *ops;
   void *priv;
   DiskLinkNode *links;
   uint64_t capacity;
   uint8_t fullChain;
   void *combine;
   uint8_t waiting;
};

extern "C" {
/* The "chain" table. The chain layer is not built yet: its Open answers NOTSUPPORTED. */
extern const DiskChainInterface DiskChainOps;
/* The table whose Open the handle layer calls: DiskChainOps unless a test set another. */
const DiskChainInterface *DiskChainGetInterface(void);
/* Tests only: the table to open chains with; NULL restores DiskChainOps. */
void DiskChainSetInterfaceForTest(const DiskChainInterface *ops);
}
