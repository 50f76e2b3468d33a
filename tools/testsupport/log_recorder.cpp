/*
 * Captures formatted log lines in one vector that tests can search. Log_SetSink installs
 * RecordingSink, which formats each message it gets and appends it under linesLock; the search
 * functions take the same lock. LoggedLines hands out the vector itself, without the lock.
 */
#include "tools/testsupport/log_recorder.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "string/str.h"

#include <cstdarg>
#include <mutex>

namespace GzaTest {

namespace {

std::vector<std::string> lines;
std::mutex linesLock;

void RecordingSink(int, const char *fmt, va_list args) {
   // Formatting happens before the lock is taken, so other threads wait only for the append.
   char *line = Str_VAllocPrintf(nullptr, fmt, args);
   std::lock_guard<std::mutex> guard(linesLock);
   lines.push_back(line != nullptr ? line : "<unformatted>");
   Mem_Free(line);
}

} // namespace

void StartLogRecording() {
   {
      std::lock_guard<std::mutex> guard(linesLock);
      lines.clear();
   }
   Log_SetSink(RecordingSink);
}

void StopLogRecording() {
   Log_SetSink(nullptr);
}

std::vector<std::string> &LoggedLines() {
   return lines;
}

std::vector<std::string> LoggedLinesStartingWith(const std::string &prefix) {
   std::vector<std::string> found;
   std::lock_guard<std::mutex> guard(linesLock);
   for (const std::string &line : lines) {
      // rfind from position 0 can match only at the start, so the rest of the line is not
      // searched.
      if (line.rfind(prefix, 0) == 0) {
         found.push_back(line);
      }
   }
   return found;
}

bool AnyLoggedLineHolds(const std::string &text) {
   std::lock_guard<std::mutex> guard(linesLock);
   for (const std::string &line : lines) {
      if (line.find(text) != std::string::npos) {
         return true;
      }
   }
   return false;
}

} // namespace GzaTest
