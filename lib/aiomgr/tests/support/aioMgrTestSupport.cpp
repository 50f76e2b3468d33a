/*
 * Stub operations that count their calls in one shared probe object and put in two manager tables.
 * Both tables use the same Open function, so an open that wrongly reached the failing manager
 * would show in the count.
 */
#include "aiomgr/tests/support/aioMgrTestSupport.h"


namespace aiomgrtest {

namespace {

AIOMgrError ProbeOpen(AIOMgrManager *, AIOMgrHandle *, const char *, uint32_t, int32_t) {
   probe.opens++;
   return probe.openResult;
}

AIOMgrError ProbeClose(AIOMgrHandle *) {
   probe.closes++;
   return 0;
}

void ProbeExit(AIOMgrManager *) {
   probe.exits++;
}

bool ProbeInit(void) {
   return true;
}

bool BrokenInit(void) {
   return false;
}

} // namespace

ProbeCounts probe;

const AIOMgrOps probeOps = {
   .name = "Probe",
   .Init = ProbeInit,
   .Exit = ProbeExit,
   .Open = ProbeOpen,
   .Close = ProbeClose,
};

const AIOMgrOps brokenOps = {
   .name = "Broken",
   .Init = BrokenInit,
   .Open = ProbeOpen,
};

} // namespace aiomgrtest
