/*
 * Sleeping in microseconds. Tests replace the sleep with SetSleepFunction to cross long
 * waits at once (and to record them); the scheduler does not use it, its delays run on the
 * monotonic clock.
 */
#pragma once

#include <cstdint>

namespace Pendrix::System {

void UncheckedSleep(uint64_t usecs);

using SleepFunction = void (*)(uint64_t usecs);

/* Installs the function UncheckedSleep calls (null: the real sleep); returns the previous. */
SleepFunction SetSleepFunction(SleepFunction sleep);

} // namespace Pendrix::System
