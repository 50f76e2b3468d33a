/*
 * Peers of the I/O manager tests: a test manager "Probe" whose Open answers what the test sets
 * and which counts its calls.
 */
#pragma once

#include "aiomgr/aioMgr.h"

#include <atomic>

namespace aiomgrtest {

struct ProbeCounts {
   std::atomic<int> opens{0};
   std::atomic<int> closes{0};
   std::atomic<int> exits{0};
   std::atomic<AIOMgrError> openResult{0};
};
extern ProbeCounts probe;
/* "Probe": Open answers probe.openResult; Close and Exit count; no other slot. */
extern const AIOMgrOps probeOps;
/* "Broken": an Init that fails. */
extern const AIOMgrOps brokenOps;

} // namespace aiomgrtest
