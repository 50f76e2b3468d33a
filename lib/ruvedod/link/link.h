/*
 * The link module's functions; the link record and its table are in linkInterface.h.
 */
#pragma once

#include "ruvedod/interface/linkInterface.h"

extern "C" {
/* The "link" table. */
extern const DiskLinkInterface DiskLinkOps;

/* The link's first extent in descriptor order; NULL for a link without extents. */
Extent *DiskLinkFirstExtent(const DiskLink *link);
/* True when the link was opened read-only. */
bool DiskLinkIsReadOnly(const DiskLink *link);
/* True when the link was opened without I/O or read-only: nothing may change its data. */
bool DiskLinkIsNoIOOrReadOnly(const DiskLink *link);

/*
 * Closes every extent of the list in order (each close frees its node); the result is the
 * last failure, SUCCESS when all closed. The head must not be NULL.
 */
RuveDodError DiskLinkCloseExtents(ExtentListNode *head);

/* The operations of this module that the table names; other modules call them directly. */
RuveDodError DiskLinkOpen(const char *path, uint32_t openFlags, int32_t extraSize,
                          void *openParams, void *keyCache, DiskLink **out);
RuveDodError DiskLinkClose(DiskLink *link);
RuveDodError DiskLinkRWv(DiskLink *link, DiskChain *chain, IOVector *iov,
                         RuveDodIOCompletion *completion, ChainIOHook *hook, uint32_t rwFlags);
RuveDodError DiskLinkParentRWv(DiskLink *link, DiskChain *chain, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t mode, ChainIOHook *hook,
                               uint32_t rwFlags);
RuveDodError DiskLinkExtentDoRWv(DiskLink *link, DiskChain *chain, Extent *extent,
                                 IOVector *iov, RuveDodIOCompletion *completion,
                                 uint32_t rwFlags);
RuveDodError DiskLinkSync(DiskLink *link);
uint8_t DiskLinkWaitForIO(DiskLink *link);
void DiskLinkPoll(DiskLink *link);
void DiskLinkLogName(DiskLink *link);

/* Information and disk database (linkInfo.cpp). */
RuveDodError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out);
RuveDodError DiskLinkSetInfo(DiskLink *link, DiskLinkInfo *info);
void DiskLinkFreeInfo(DiskLinkInfo *info);
RuveDodError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child);
RuveDodError DiskLinkDBGet(DiskLink *link, const char *key, char **value);
RuveDodError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, uint8_t noWrite);
RuveDodError DiskLinkDBSetMulti(DiskLink *link, const DiskChainDBPair *pairs, uint32_t count);
RuveDodError DiskLinkDBRemove(DiskLink *link, const char *key, uint8_t noWrite);
RuveDodError DiskLinkDBRemoveMulti(DiskLink *link, const char *const *keys, uint32_t count);
char **DiskLinkDBEnum(DiskLink *link);

/* Consolidation position, change tracking, re-read, sizes and key safes (linkState.cpp). */
RuveDodError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName);
uint64_t DiskLinkGetResumeConsolidateSector(DiskLink *link, uint64_t *out);
void DiskLinkSetResumeConsolidateSector(DiskLink *link, uint64_t sector);
RuveDodError DiskLinkSetChangeTrackFileName(DiskLink *link, const char *name);
RuveDodError DiskLinkRereadDescriptor(DiskLink *link, void *arg);
RuveDodError DiskLinkGetSizeInfo(DiskLink *link, ExtentSizeInfo *out);
RuveDodError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsed **out);
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsed *list);
RuveDodError DiskLinkGetKeySafe(DiskLink *link, KeySafe **out);
RuveDodError DiskLinkSetKeySafe(DiskLink *link, const char *keySafeText, uint32_t keyId);
/* A deep rekey is refused; a metadata rekey seals the link's key with those of keys into a
 * new key safe for keyRing. */
RuveDodError DiskLinkDeepRekey(DiskLink *link, DiskChain *chain, RuveDodKeyCache *keys,
                               void *keyRing, uint8_t deep);
/* With a user key ring the descriptor becomes a package under a new key sealed to it; with
 * NULL it becomes plain text again. */
RuveDodError DiskLinkReencryptDescriptor(DiskLink *link, void *keyRing);
/* Ends at NOTSUPPORTED: this system's descriptors are never moved. */
RuveDodError DiskLinkMoveDescriptor(DiskLink *link, const char *newPath);
RuveDodError DiskLinkGetFragmentation(DiskLink *link, uint32_t *fragmented, uint32_t *total);
/* The chunks of chunkSectors from startSector on that hold data, ORed into out. */
RuveDodError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunkSectors,
                                              uint64_t startSector, uint64_t numSectors,
                                              uint32_t arg, uint32_t flags, void *arg2,
                                              BitVector *out);

/* Consistency check and repair (linkCheck.cpp): one result node per extent, in order. */
RuveDodError DiskLinkCheck(DiskLink *link, void *summary, DiskLinkCheckResult **out);
RuveDodError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *results);
void DiskLinkFreeCheckResults(DiskLinkCheckResult *results);

/* Small maintenance operations (linkMaint.cpp). */
uint8_t DiskLinkGetReclaimableSectors(uint32_t purpose, DiskLink *link, uint64_t startSector,
                                      uint64_t numSectors, uint64_t *reclaimable);
RuveDodError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint);
RuveDodError DiskLinkInvalidateGrains(DiskLink *link, uint64_t grainSectors,
                                      RuveDodProgressRecord *progress, BitVector *grains);
RuveDodError DiskLinkGetExtentOpaqueInfo(DiskLink *link, ExtentOpaqueInfo *info);
RuveDodError DiskLinkExtentPrivateOp(DiskLink *link, void *arg);
RuveDodError DiskLinkSetCallback(DiskLink *link, uint32_t arg1, uint64_t arg2);
/* ASYNC with the outcome through doneFn, or an immediate refusal (doneFn not called). */
RuveDodError DiskLinkUnmap(DiskLink *link, uint64_t startSector, uint64_t numSectors,
                           DiskLinkProgressFn progressFn, void *progressData,
                           DiskLinkDoneFn doneFn, void *doneData);
/*
 * The record of a long operation (Shrink, Unmap): doneFn runs once, when the embedded
 * completion has been given every byte; the progress record (NULL without a progress function)
 * counts `work` (at least 1) in steps of a thousandth.
 */
struct DiskLinkAsyncOp {
   DiskLinkDoneFn doneFn;
   void *doneData;
   RuveDodProgressRecord *progress;
   RuveDodIOCompletion completion;
};
DiskLinkAsyncOp *DiskLinkAsyncOpNew(uint64_t bytes, uint64_t work, DiskLinkProgressFn progressFn,
                                    void *progressData, DiskLinkDoneFn doneFn, void *doneData);
/* The completion callback of a long operation: doneFn, then the record is freed. */
void DiskLinkAsyncOpDone(void *record, RuveDodError error);

/* The four values the chain's file copy hands each pair of extents (after TRUE). */
struct DiskLinkCloneFileCopyArgs {
   uint8_t flag;
   uint32_t value;
   uint64_t first;
   uint64_t second;
};

/* Long operations (linkLongOps.cpp). Defragment and Shrink report every refusal through
 * doneFn and answer ASYNC; StartExtentOp always answers ASYNC. */
RuveDodError DiskLinkDefragment(DiskLink *link, RuveDodProgressRecord *progress,
                                DiskLinkDoneFn doneFn, void *doneData, const char *tmpDir);
RuveDodError DiskLinkShrink(DiskLink *link, DiskLinkProgressFn progressFn, void *progressData,
                            DiskLinkDoneFn doneFn, void *doneData, uint32_t mode,
                            const char *tmpDir);
/* arg: a DiskLinkCloneFileCopyArgs, or NULL for zeros. */
RuveDodError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *destination, void *arg);
RuveDodError DiskLinkStartExtentOp(DiskLink *link, DiskLinkDoneFn doneFn, void *doneData);
}
