/*
 * A scripted extent table for tests of the chain: its extents keep their sectors in memory,
 * and each says, sector by sector, whether it holds the data (a run in the extent itself) or
 * not (a run handed back with the mode the test chose). Installed in place of the SPARSE
 * table, so a descriptor line `RW <n> SPARSE "<name>"` opens the disk the test made under
 * that name.
 */
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ruvedod/interface/extent.h"

namespace RuveDodTest {

/* One write that reached a scripted extent's storage. */
struct ScriptedWrite {
   uint64_t startSector;
   std::vector<struct iovec> entries;
};

struct ScriptedDisk {
   std::vector<uint8_t> bytes;     /* 512 per sector */
   std::vector<uint8_t> held;      /* 1 for a sector the extent holds */
   uint32_t unheldMode = 1;        /* the mode of the runs it does not hold */
   uint32_t fragmented = 0;
   uint32_t total = 0;
   std::vector<ScriptedWrite> writes;
   /* Reads of the extent's own data complete this much later on a thread of their own. */
   uint32_t readLaterMs = 0;
   /* Reads of the extent's own data wait for ScriptedReleaseHeldReads. */
   uint8_t holdReads = 0;

   explicit ScriptedDisk(uint64_t sectors = 0) : bytes(sectors * 512), held(sectors) {}
   /* Marks [start, start + count) held and fills it with the byte. */
   void Hold(uint64_t start, uint64_t count, uint8_t fill);
};

/* The disks of the running test, by the name in their extent lines. */
std::map<std::string, ScriptedDisk> &ScriptedDisks();

/* The most delayed reads in flight at once since the last reset, over every disk. */
uint32_t ScriptedPeakReadsInFlight();
void ScriptedResetPeak();
/* Completes the held reads, and those their completions start, on this thread; the count. */
size_t ScriptedReleaseHeldReads();

/* Installs the table for SPARSE lines, and takes it out again. */
void InstallScriptedExtents();
void RemoveScriptedExtents();

} // namespace RuveDodTest
