/*
 * The VHDX log applied in memory: at open the active sequence of a pending log is found and
 * turned into sorted, non-overlapping byte ranges with their final contents; every later
 * metadata read of the extent goes through VhdxLogRead, which lays those ranges over the
 * file. Nothing is ever written to the file.
 */
#pragma once

#include <cstdint>

#include "ruvedod/base/ruveDodError.h"
#include "ruvedod/formats/vhdx/vhdx.h"

struct VhdxReplayRange {
   uint64_t fileOffset;
   uint64_t length;
   uint32_t order;               /* position of its descriptor in sequence order */
   uint8_t *data;                /* NULL for zeros */
};

struct VhdxLogReplay {
   VhdxReplayRange *ranges;      /* sorted by fileOffset */
   uint32_t count;
   uint64_t replayFileSize;      /* the file's size when a log was replayed */
   uint64_t lastFileOffset;      /* the size the log says the file has */
};

extern "C" {
/*
 * Loads the log the header names into *replay (zeroed first). No log (a LogGuid of zeros)
 * leaves no ranges. NEEDSREPAIR when no active sequence is found or the file is shorter than
 * the log says; *message names what failed.
 */
RuveDodError VhdxLoadLog(uint32_t handle, const char *fileName, const VhdxHeader *header,
                         VhdxLogReplay *replay);
/* Reads bytes at a file offset with the replayed ranges laid over the file. */
RuveDodError VhdxLogRead(uint32_t handle, const VhdxLogReplay *replay, uint64_t offset,
                         uint64_t bytes, void *buffer);
void VhdxFreeLog(VhdxLogReplay *replay);
}
