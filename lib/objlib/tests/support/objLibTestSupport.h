/*
 * Peers of the object library's tests: a log sink that records the lines, and a back-end of
 * 4 KiB memory objects for the "dreen" entry whose requests with a callback complete on
 * threads of their own.
 */
#pragma once

#include "objlib/objLib.h"
#include "tools/testsupport/completion.h"

#include <atomic>
#include <string>
#include <vector>

namespace objlibtest {

/* The lines logged since the last StartRecording; StopRecording removes the sink. */
std::vector<std::string> &Logged();
void StartRecording();
void StopRecording();

/* A callback's record: (data, tag, bytes, result) of every call. */
using GzaTest::Completion;

extern const ObjLibBackendDesc memBackend;
/* Closes of memory objects so far. */
extern std::atomic<int> memCloses;
/* Joins every completion thread started so far. */
void JoinCompletions();

} // namespace objlibtest
