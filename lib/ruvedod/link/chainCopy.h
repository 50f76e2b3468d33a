/*
 * The chain copy (the chain table's CloneChain): the data engine of cloning.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/chain.h"

extern "C" {
/*
 * Copies what src shows into dst: the whole chain with wholeDisk, else only the top link's
 * own data. Usually ASYNC; doneFn(doneData, result) reports the end. Both chains stay open
 * until then.
 */
RuveDodError DiskChainCloneChain(DiskChain *src, DiskChain *dst,
                                 RuveDodChainProgressFn progressFn, void *progressData,
                                 RuveDodChainDoneFn doneFn, void *doneData, uint8_t wholeDisk);
}
