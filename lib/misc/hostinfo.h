/*
 * Host information: the monotonic clocks of the libraries.
 *
 * HostinfoGetInterruptTime is the clock that stamps entries with a lifetime (the thumbprint
 * store's 300-second mappings). Tests replace it with a clock of their own so that they can
 * cross such lifetimes without waiting.
 */
#pragma once

#include <cstdint>

extern "C" {
/* Microseconds of the monotonic clock (CLOCK_MONOTONIC), or of the test clock when one is set. */
uint64_t HostinfoGetInterruptTime(void);

/* Nanoseconds of the monotonic clock (CLOCK_MONOTONIC); never replaced by the test clock. */
uint64_t Hostinfo_MonotonicNanos(void);

/*
 * Test hook: makes HostinfoGetInterruptTime answer with clock() from now on; NULL restores the
 * system clock. Safe to call while other threads read the clock.
 */
typedef uint64_t (*HostinfoInterruptTimeFn)(void);
void Hostinfo_SetInterruptTimeForTest(HostinfoInterruptTimeFn clock);
}
