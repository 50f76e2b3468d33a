/*
 * Random numbers.
 *
 * RandomBytesWin32 gives unpredictable bytes from the operating system, for keys, identifiers and
 * random UUIDs; any thread may call it. The TT800 generator gives cheap, seedable 32-bit values
 * where unpredictability does not matter (retry back-off, lock-file numbers, temporary names);
 * a state is not thread-safe, so a state shared between threads needs a lock of its own.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* A TT800 twisted generalized feedback shift register. */
struct RandomTt800State {
   uint32_t words[25];
   uint32_t i;  // index of the word read next, minus one
   uint32_t j;  // always 7 ahead of i, modulo 25
};

extern "C" {
/*
 * Fills buffer with count cryptographically random bytes. False (the buffer untouched) for a
 * count of 2^32 or more, which is logged; false when the operating system's source fails.
 */
bool RandomBytesWin32(size_t count, void *buffer);

/*
 * The read loop under RandomBytesWin32, for callers that report failures their own way: fills
 * buffer with count bytes of the operating system's source, completing short and interrupted
 * reads. Returns 0, or the Win32 error of the failed call (the buffer then partly written).
 * Checks no count.
 */
uint32_t Random_OsBytes(void *buffer, size_t count);

/* A new generator state for the seed; release it with Mem_Free. Exhaustion stops the process. */
RandomTt800State *Random_Tt800Seed(uint32_t seed);

/* The next 32-bit value of the state. */
uint32_t Random_Tt800Next(RandomTt800State *state);
}
