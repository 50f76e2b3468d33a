/*
 * The Parallels 2.x sparse image as an extent: a 64-byte header and a table of block starts.
 */
#pragma once

#include <cstdint>

#include "ruvedod/interface/extent.h"

extern "C" {
/*
 * Opens the image fileName (relative to descriptorDir unless absolute) whose sector 0 of this
 * extent lies at fileOffset sectors into the image. INVALIDDISK for a header without the magic,
 * a block size of 0, or a block table that does not fit the file or the extent.
 */
RuveDodError ParallelsSparseExtentOpen(const ExtentOpenParams *params, const char *fileName,
                                       const char *descriptorDir, uint32_t extraSize,
                                       uint64_t fileOffset, Extent **out);
}

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool ParallelsSparseExtentIs3xBundle(const char *path);
bool ParallelsSparseExtentIs2xSparse(uint32_t object);
bool ParallelsSparseExtentIsHddName(const char *path);
}
