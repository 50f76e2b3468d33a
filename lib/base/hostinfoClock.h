/*
 * The monotonic clocks, at the bottom of the tree since the sleep and every time-out use them.
 *
 * HostinfoGetInterruptTime is the clock that stamps entries with a lifetime (the thumbprint
 * store's 300-second mappings). Tests replace it with a clock of their own so that they can
 * cross such lifetimes without waiting.
 */
#pragma once

#include <cstdint>

extern "C" {
/*
 * Microseconds of a monotonic clock that keeps counting while the machine sleeps
 * (CLOCK_BOOTTIME), or of the test clock when one is set. The first call checks, within at
 * most 20 ms, that the clock advances in step with Hostinfo_MonotonicNanos; when it does not,
 * this and every later call answer the coarser CLOCK_MONOTONIC milliseconds times 1000.
 */
uint64_t HostinfoGetInterruptTime(void);

/* Nanoseconds of the monotonic clock (CLOCK_MONOTONIC); never replaced by the test clock. */
uint64_t Hostinfo_MonotonicNanos(void);

/*
 * Test hook: makes HostinfoGetInterruptTime answer with clock() from now on; NULL restores the
 * system clock. Safe to call while other threads read the clock.
 */
typedef uint64_t (*HostinfoInterruptTimeFn)(void);
void Hostinfo_SetInterruptTimeForTest(HostinfoInterruptTimeFn clock);

/*
 * The scale that turns ticks of a counter of the given frequency (ticks per second) into
 * nanoseconds: a 32-bit multiplier in the low half and a 32-bit shift in the high half, so
 * that both change together. A frequency whose scale cannot be represented stops the process
 * with "VERIFY".
 */
uint64_t HostinfoComputeScale(uint64_t frequency);
/* Ticks times the scale's multiplier, shifted right by its shift and rounded. */
uint64_t HostinfoScaleTicks(uint64_t ticks, uint64_t scale);

/* Test hook: forgets the clock scale and the verdict on the interrupt-time clock. */
void Hostinfo_ResetClocksForTest(void);
}
