/*
 * The combine of a chain (the chain table's Combine, CombineStep, CombineCancel and
 * FixDescriptorAfterCombine) and what Close and Poll of the chain ask of it.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/chain.h"

extern "C" {
/* args: a DiskChainCombineArgs. */
RuveDodError DiskChainCombine(DiskChain *chain, void *args);
RuveDodError DiskChainCombineStep(DiskChain *chain);
RuveDodError DiskChainCombineCancel(DiskChain *chain);
RuveDodError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                                uint32_t numLinks);
/* Close: a running combine is drained and ends with CANCELLED. */
void DiskChainCombineClose(DiskChain *chain);
/* Poll: the steps that arrived while the chain was draining. */
void DiskChainCombinePoll(DiskChain *chain);
/* Tests only: sectors of runs between resume checkpoints; 0 restores 0x200000. */
void DiskChainCombineSetCheckpointForTest(uint64_t sectors);
}
