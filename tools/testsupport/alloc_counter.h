/*
 * Counts the heap allocations that the calling thread makes between two points, for tests that
 * hold a path to making none. Other threads' allocations are never counted, so a test stays
 * deterministic while loggers or pools of other threads allocate.
 *
 * A program that uses this gets its malloc family (and so operator new) routed through a
 * counting pass-through; under AddressSanitizer or ThreadSanitizer, which own the allocator,
 * the sanitizer's allocation hook counts instead.
 */
#pragma once

#include <cstdint>

namespace GzaTest {

class AllocCounter {
public:
   /* Starts counting on this thread. */
   AllocCounter();
   /* Stops counting. */
   ~AllocCounter();
   AllocCounter(const AllocCounter &) = delete;
   AllocCounter &operator=(const AllocCounter &) = delete;

   /* Allocations this thread made since the counter was made. */
   uint64_t Count() const;

private:
   uint64_t mStart;
};

} // namespace GzaTest
