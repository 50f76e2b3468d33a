#include "aiomgr/tests/support/aioMgrTestSupport.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "string/str.h"

#include <cstdarg>
#include <mutex>

namespace aiomgrtest {

namespace {

std::vector<std::string> lines;
std::mutex linesLock;

void RecordingSink(int, const char *fmt, va_list args) {
   char *line = Str_VAllocPrintf(nullptr, fmt, args);
   std::lock_guard<std::mutex> guard(linesLock);
   lines.push_back(line != nullptr ? line : "<unformatted>");
   Mem_Free(line);
}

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

Recorder::Recorder() {
   std::lock_guard<std::mutex> guard(linesLock);
   lines.clear();
   Log_SetSink(RecordingSink);
}

Recorder::~Recorder() {
   Log_SetSink(nullptr);
}

std::vector<std::string> Recorder::Lines() const {
   std::lock_guard<std::mutex> guard(linesLock);
   return lines;
}

std::vector<std::string> Recorder::LinesStartingWith(const std::string &prefix) const {
   std::vector<std::string> found;
   for (const std::string &line : Lines()) {
      if (line.rfind(prefix, 0) == 0) {
         found.push_back(line);
      }
   }
   return found;
}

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
