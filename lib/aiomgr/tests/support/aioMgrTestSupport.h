/*
 * Peers of the I/O manager tests: a log sink that records the formatted lines, and a test
 * manager "Probe" whose Open answers what the test sets and which counts its calls.
 */
#pragma once

#include "aiomgr/aioMgr.h"

#include <atomic>
#include <string>
#include <vector>

namespace aiomgrtest {

/* The lines logged since Recorder was made; the sink goes with it. */
class Recorder {
public:
   Recorder();
   ~Recorder();
   std::vector<std::string> Lines() const;
   /* The lines that begin with `prefix`. */
   std::vector<std::string> LinesStartingWith(const std::string &prefix) const;
};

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
