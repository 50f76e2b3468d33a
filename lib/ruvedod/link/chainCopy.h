/*
 * The chain copy (the chain table's CloneChain): the data engine of cloning.
 */
#pragma once

#include <cstdint>

#include "ruvedod/link/chain.h"

/*
 * Bits of the copy's wholeDisk byte. A destination that reads as zeros wherever nothing was
 * written to it (a new sparse disk, a new flat disk allocated on demand) needs no zero writes:
 * runs of the source that read as zeros are skipped and stay holes.
 */
#define DISKCHAIN_COPY_WHOLE_DISK 0x1u
#define DISKCHAIN_COPY_DEST_ZEROED 0x2u

extern "C" {
/*
 * Copies what src shows into dst: the whole chain with DISKCHAIN_COPY_WHOLE_DISK in wholeDisk,
 * else only the top link's own data. Usually ASYNC; doneFn(doneData, result) reports the end.
 * Both chains stay open until then.
 */
RuveDodError DiskChainCloneChain(DiskChain *src, DiskChain *dst,
                                 RuveDodChainProgressFn progressFn, void *progressData,
                                 RuveDodChainDoneFn doneFn, void *doneData, uint8_t wholeDisk);
}
