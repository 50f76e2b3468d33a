/*
 * The process-wide state of the NAS plug-ins, shared by their loading and their statistics;
 * guarded by "nasPluginLock".
 */
#pragma once

#include <cstdint>
#include <vector>

#include "ruvedod/plugins/nasPlugin.h"

struct MXUserExclLock;

struct NasPluginStats {
   const RuveDodPluginDescriptor *descriptor;
   uint32_t counters[NAS_STAT_COUNT];
};

struct NasPluginState {
   bool loaded = false;
   /* One entry per NAS plug-in, in list order; filled when loading succeeds. */
   std::vector<NasPluginStats> stats;
   int64_t statsTime = 0;
};

/* "nasPluginLock", made on first use. */
MXUserExclLock *NasPluginStateLock(void);
NasPluginState *NasPluginStateGet(void);
