/*
 * The lines of Log, Warning and Panic, formatted as the logger formats them ("%I64u"
 * included), for tests that check what a call logs.
 */
#pragma once

#include <string>
#include <vector>

namespace GzaTest {

/* Clears the recorded lines and installs the recording sink. */
void StartLogRecording();
/* Removes the sink; the lines stay. */
void StopLogRecording();
/* The lines so far; read or clear them only while no other thread logs. */
std::vector<std::string> &LoggedLines();
/* The lines so far that begin with `prefix`. */
std::vector<std::string> LoggedLinesStartingWith(const std::string &prefix);
/* Whether a line so far holds `text` anywhere. */
bool AnyLoggedLineHolds(const std::string &text);

} // namespace GzaTest
