/*
 * The monotonic clocks, read through the platform's system-call table.
 *
 * Hostinfo_MonotonicNanos reads a tick counter and turns ticks into nanoseconds with a scale
 * (multiplier and shift) computed once from the counter's frequency, so that the hot path is
 * one multiplication and one shift, never a division. The counter here is CLOCK_MONOTONIC in
 * nanoseconds, frequency 10^9, whose scale is exact; the scale arithmetic is kept general
 * because its users rely on the rounding of any counter.
 *
 * HostinfoGetInterruptTime serves lifetimes that must keep running while the machine sleeps,
 * which CLOCK_BOOTTIME does and CLOCK_MONOTONIC does not. Its first use checks the clock: a
 * clock that stands still for 20 ms or jumps away from the monotonic clock is not trusted, and the process falls back to CLOCK_MONOTONIC milliseconds. The verdict is kept
 * for the process, so readings never jump between two clocks.
 *
 * A test may install its own interrupt-time clock; the pointer is atomic so that a reader on
 * another thread sees either the old or the new source, never a torn value.
 */
#include "base/hostinfoClock.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <ctime>

#include "base/log.h"
#include "base/utilMem.h"
#include "platform/platformSyscall.h"

namespace {

enum InterruptTimeState : int {
   INTERRUPT_TIME_UNTESTED = 0,
   INTERRUPT_TIME_USABLE = 1,
   INTERRUPT_TIME_NOT_USABLE = 2,
};

const uint64_t counterFrequency = 1000000000;

std::atomic<HostinfoInterruptTimeFn> testClock{nullptr};
std::atomic<uint64_t> cachedScale{0};  // 0: not computed (no valid scale has multiplier 0)
std::atomic<int> interruptTimeState{INTERRUPT_TIME_UNTESTED};

/* Nanoseconds of a clock; 0 when it cannot be read. */
uint64_t
ClockNanos(clockid_t clock)
{
   struct timespec ts;

   if (Platform_ClockGettime(clock, &ts) != 0) {
      return 0;
   }
   return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t
InterruptTimeMicros(void)
{
   return ClockNanos(CLOCK_BOOTTIME) / 1000;
}

/* The fallback: a millisecond tick count in microseconds. */
uint64_t
TickCountMicros(void)
{
   return ClockNanos(CLOCK_MONOTONIC) / 1000000 * 1000;
}

/* The warnings carry "%I64d", which the compiler's format checking does not know. */
void
ClockWarning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   WarningV(fmt, args);
   va_end(args);
}

/*
 * Decides once whether the interrupt-time clock can be trusted: it must advance, and in step
 * with the monotonic clock, over at most 20 ms. The clock is read again until it moves or the
 * 20 ms are over, so a sound clock answers after a microsecond instead of a 20 ms sleep (this
 * runs on the first thumbprint stored, on the way to a host's first byte); only a clock that
 * stands still costs the whole interval. A jump of more than 30 ms between the two clocks shows
 * in that first microsecond as well; a steady difference of rate would not, but both clocks
 * here count the same ticks while the machine is awake.
 */
int
TestInterruptTime(void)
{
   int64_t it1 = static_cast<int64_t>(InterruptTimeMicros());
   int64_t st1 = static_cast<int64_t>(Hostinfo_MonotonicNanos() / 1000);
   int64_t it2 = it1;
   int64_t st2 = st1;
   while (it2 <= it1 && st2 - st1 < 20000) {
      it2 = static_cast<int64_t>(InterruptTimeMicros());
      st2 = static_cast<int64_t>(Hostinfo_MonotonicNanos() / 1000);
   }

   if (it2 <= it1) {
      ClockWarning("HostinfoGetInterruptTime() doesn't advance: it1 %I64d, it2 %I64d\n", it1, it2);
      return INTERRUPT_TIME_NOT_USABLE;
   }
   int64_t drift = (it2 - it1) - (st2 - st1);
   if (drift > 30000 || drift < -30000) {
      ClockWarning("HostinfoGetInterruptTime() advances too fast: it1 %I64d, it2 %I64d, "
                   "st1 %I64d, st2 %I64d\n", it1, it2, st1, st2);
      return INTERRUPT_TIME_NOT_USABLE;
   }
   return INTERRUPT_TIME_USABLE;
}

} // namespace

extern "C" uint64_t
HostinfoComputeScale(uint64_t frequency)
{
   int exponent = 0;
   double mantissa = frexp(1e9 / static_cast<double>(frequency), &exponent);

   VERIFY(frequency != 0 && exponent >= -31 && exponent <= 32);

   uint64_t multiplier = static_cast<uint64_t>(llround(ldexp(mantissa, 32)));
   int shift = 32 - exponent;
   if (multiplier > UINT32_MAX) {
      /* A mantissa just below 1 rounds up to 2^32: the same value is 2^31 one shift less. */
      VERIFY(shift > 0);
      multiplier >>= 1;
      shift--;
   }
   return (static_cast<uint64_t>(shift) << 32) | multiplier;
}

extern "C" uint64_t
HostinfoScaleTicks(uint64_t ticks, uint64_t scale)
{
   uint32_t multiplier = static_cast<uint32_t>(scale);
   uint32_t shift = static_cast<uint32_t>(scale >> 32);
   unsigned __int128 product = static_cast<unsigned __int128>(ticks) * multiplier;

   if (shift == 0) {
      return static_cast<uint64_t>(product);
   }
   uint64_t result = static_cast<uint64_t>(product >> shift);
   if (((product >> (shift - 1)) & 1) != 0) {
      result++;
   }
   return result;
}

extern "C" uint64_t
Hostinfo_MonotonicNanos(void)
{
   uint64_t scale = cachedScale.load(std::memory_order_acquire);

   if (scale == 0) {
      /* Racing threads compute and store the same value. */
      scale = HostinfoComputeScale(counterFrequency);
      cachedScale.exchange(scale, std::memory_order_acq_rel);
   }
   return HostinfoScaleTicks(ClockNanos(CLOCK_MONOTONIC), scale);
}

extern "C" uint64_t
HostinfoGetInterruptTime(void)
{
   HostinfoInterruptTimeFn clock = testClock.load(std::memory_order_acquire);

   if (clock != nullptr) {
      return clock();
   }

   int state = interruptTimeState.load(std::memory_order_acquire);
   if (state == INTERRUPT_TIME_UNTESTED) {
      int verdict = TestInterruptTime();
      /* The first verdict stands; a racing thread's may differ only by chance of timing. */
      if (interruptTimeState.compare_exchange_strong(state, verdict, std::memory_order_acq_rel)) {
         state = verdict;
      }
   }
   return state == INTERRUPT_TIME_USABLE ? InterruptTimeMicros() : TickCountMicros();
}

extern "C" void
Hostinfo_SetInterruptTimeForTest(HostinfoInterruptTimeFn clock)
{
   testClock.store(clock, std::memory_order_release);
}

extern "C" void
Hostinfo_ResetClocksForTest(void)
{
   cachedScale.store(0, std::memory_order_release);
   interruptTimeState.store(INTERRUPT_TIME_UNTESTED, std::memory_order_release);
}
