/*
 * The chain module's functions; the chain record and its table are in chainInterface.h.
 */
#pragma once

#include "ruvedod/interface/chainInterface.h"

extern "C" {
/* The "chain" table. */
extern const DiskChainInterface DiskChainOps;
/* The table whose Open the handle layer calls: DiskChainOps unless a test set another. */
const DiskChainInterface *DiskChainGetInterface(void);
/* Tests only: the table to open chains with; NULL restores DiskChainOps. */
void DiskChainSetInterfaceForTest(const DiskChainInterface *ops);

RuveDodError DiskChainOpen(const char *fileName, uint32_t openFlags, uint32_t privSize,
                           void *openParams, DiskChain **out);
RuveDodError DiskChainRWv(DiskChain *chain, IOVector *iov, RuveDodIOCompletion *completion,
                          uint32_t rwFlags);
RuveDodError DiskChainParentRWv(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                                RuveDodIOCompletion *completion, uint32_t mode,
                                ChainIOHook *hook, uint32_t rwFlags);
/* The chain's own handling of a run (what ParentRWv does without hook), the hook passed on;
 * frees the run's vector. For hooks that leave a run to the ordinary path. */
RuveDodError DiskChainServeRun(DiskChain *chain, DiskLink *link, Extent *extent, IOVector *iov,
                               RuveDodIOCompletion *completion, uint32_t mode,
                               ChainIOHook *hook, uint32_t rwFlags);
RuveDodError DiskChainAttach(DiskChain *parent, DiskChain *child);
RuveDodError DiskChainUpdateContentID(DiskChain *chain, uint32_t newCID);
RuveDodError DiskChainReencryptDescriptor(DiskChain *chain, void *arg);
}
