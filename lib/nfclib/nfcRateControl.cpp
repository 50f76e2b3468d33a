/*
 * Send-rate limiter.
 */
#include "nfclib/nfcRateControl.h"

#include "base/hostinfoClock.h"
#include "base/utilSleep.h"
#include "nfclib/nfcSession.h"

namespace {

// Keeps recent sends in a ring with a running sum of their bytes and derives the rate from that
// sum and the time between the oldest and newest entries. nextSlot is the entry to overwrite,
// hence the oldest once the ring is full. While the rate is too high, the wait loop records empty
// sends, which push old bytes out and move time forward.
constexpr uint64_t kWaitStepUs = 50000;

uint64_t
NowUs()
{
   return Hostinfo_MonotonicNanos() / 1000;
}

} // namespace

extern "C" void
NfcRateControl_Enable(NfcSession *session, uint32_t limitMbps)
{
   session->rateControl.limit = limitMbps;
   session->rateControl.enabled = limitMbps != 0;
   session->rateControl.windowStarted = 0;
}

extern "C" void
NfcRateControl_SetSecondLimit(NfcSession *session, uint32_t limitMbps)
{
   session->rateControl.secondLimit = limitMbps;
   session->rateControl.secondLimitSet = 1;
}

extern "C" void
NfcRateControlStart(NfcRateControl *rc, uint64_t nowUs)
{
   for (NfcRateSlot &slot : rc->slots) {
      slot = NfcRateSlot{0, 0};
   }
   rc->slots[0] = NfcRateSlot{0, nowUs};
   rc->windowBytes = 0;
   rc->nextSlot = 1;
   rc->windowStarted = 1;
}

extern "C" uint32_t
NfcRateControlRate(const NfcRateControl *rc)
{
   // A zero time marks an unused slot, so until the ring has filled the oldest entry is slot 0,
   // which NfcRateControlStart seeded.
   const NfcRateSlot &oldest = rc->slots[rc->nextSlot].timeUs != 0 ? rc->slots[rc->nextSlot]
                                                                   : rc->slots[0];
   const NfcRateSlot &newest = rc->slots[(rc->nextSlot + NFC_RATE_SLOTS - 1) % NFC_RATE_SLOTS];
   if (rc->windowBytes == 0 || newest.timeUs == oldest.timeUs) {
      return 0;
   }
   // Whole megabits only: 1250000 bytes over 500000 us give 10 / 0.5 = 20, while less than 125000
   // bytes count as 0.
   uint64_t megabits = rc->windowBytes * 8 / 1000000;
   uint32_t spanUs = static_cast<uint32_t>(newest.timeUs - oldest.timeUs);
   return static_cast<uint32_t>(static_cast<float>(megabits) /
                                (static_cast<float>(spanUs) / 1000000.0f));
}

extern "C" uint32_t
NfcRateControlLimit(const NfcSession *session)
{
   const NfcRateControl &rc = session->rateControl;
   if (session->type == NFC_SESSION_SERVER && rc.secondLimitSet) {
      if (rc.limit == 0) {
         return rc.secondLimit;
      }
      return rc.secondLimit < rc.limit ? rc.secondLimit : rc.limit;
   }
   return rc.limit;
}

extern "C" void
NfcRateControlWait(NfcSession *session)
{
   NfcRateControl *rc = &session->rateControl;
   uint32_t limit = NfcRateControlLimit(session);
   if (limit == 0) {
      return;
   }
   // Sixteen empty entries, about 0.8 s, clear the window, so the loop ends for any non-zero
   // limit.
   while (NfcRateControlRate(rc) >= limit) {
      Util_SleepMicroseconds(kWaitStepUs);
      NfcRateControlAccount(rc, 0, NowUs());
   }
}

extern "C" void
NfcRateControlAccount(NfcRateControl *rc, uint32_t bytes, uint64_t nowUs)
{
   rc->windowBytes += bytes;
   rc->windowBytes -= rc->slots[rc->nextSlot].bytes;
   rc->slots[rc->nextSlot] = NfcRateSlot{bytes, nowUs};
   rc->nextSlot = (rc->nextSlot + 1) % NFC_RATE_SLOTS;
}
