/*
 * Peers of the object library's tests: a log sink that records the lines, and a back-end of
 * 4 KiB memory objects for the "dreen" entry whose requests with a callback complete on
 * threads of their own.
 */
#pragma once

#include "objlib/objLib.h"

#include <atomic>
#include <string>
#include <vector>

namespace objlibtest {

/* The lines logged since the last StartRecording; StopRecording removes the sink. */
std::vector<std::string> &Logged();
void StartRecording();
void StopRecording();

extern const ObjLibBackendDesc memBackend;
/* Closes of memory objects so far. */
extern std::atomic<int> memCloses;
/* Joins every completion thread started so far. */
void JoinCompletions();

} // namespace objlibtest
