/*
 * The grain metadata of an open hosted sparse extent: its grain directory, the cache of its
 * grain tables, the dirty-table lists and their write policies.
 */
#pragma once

#include <cstdint>

#include "ruvedod/ruveDodError.h"

struct Extent;
struct SparseExtent;
struct GrainMetadata;

extern "C" {
/*
 * Sets up sparse->grainMD at open: loads the grain directory, makes the table cache and
 * turns redundancy on or off to match the redundantMetadata setting.
 */
RuveDodError SparseExtentInitGrainMD(SparseExtent *sparse);
/* Frees sparse->grainMD (NULL does nothing) and clears it. */
void SparseExtentFreeGrainMD(SparseExtent *sparse);
/* Writes the pending grain-table changes; with `wait`, waits until they are on disk. */
RuveDodError SparseExtentFlushTableChanges(SparseExtent *sparse, bool wait);

/* The WaitForIO, SetPerformanceHint and Poll slots. */
uint8_t SparseExtentWaitForIO(Extent *extent);
RuveDodError SparseExtentSetPerformanceHint(Extent *extent, uint32_t hint);
void SparseExtentPoll(Extent *extent);
}
