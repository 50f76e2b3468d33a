/*
 * The Parallels 2.x sparse image as an extent: a 64-byte header and a table of block starts.
 *
 * Two forms share the layout. The classic one ("WithoutFreeSpace") counts its table entries in
 * sectors and holds blocks of one track; the extended one ("WithouFreSpacExt", which current
 * tools write) counts them in blocks, whose size the header gives (16 KiB to 1 MiB and more),
 * and holds the total sectors as a 64-bit number.
 */
#pragma once

#include <cstdint>

#include "ruvedod/interface/extent.h"

extern "C" {
/*
 * Opens the image fileName (relative to descriptorDir unless absolute) whose sector 0 of this
 * extent lies at fileOffset sectors into the image. INVALIDDISK for a header without a magic,
 * a block size of 0, or a block table that does not fit the file or the extent.
 */
RuveDodError ParallelsSparseExtentOpen(const ExtentOpenParams *params, const char *fileName,
                                       const char *descriptorDir, uint32_t extraSize,
                                       uint64_t fileOffset, Extent **out);
}

/* True only for a file of this kind (the descriptor layer's recognisers). */
extern "C" {
bool ParallelsSparseExtentIs3xBundle(const char *path);
/* The header has a Parallels magic and a block table that covers the disk; else false, and a
 * header with the magic is logged as split. */
bool ParallelsSparseExtentIs2xSparse(uint32_t object);
/* The file begins with either Parallels magic, whatever the rest of its header says. */
bool ParallelsSparseExtentHasMagic(uint32_t object);
bool ParallelsSparseExtentIsHddName(const char *path);
}
