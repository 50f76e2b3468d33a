/*
 * Sleeping for a duration measured on the monotonic clock.
 */
#pragma once

#include <cstdint>

extern "C" {
/* Sleeps at least that many microseconds, in whole milliseconds rounded up. */
void Util_SleepMicroseconds(uint64_t microseconds);
}
