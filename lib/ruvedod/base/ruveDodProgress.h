/* Progress records and the adapters that feed them. */
#pragma once

#include <cstdint>

#include "ruveDod.h"

extern "C" {
void RuveDodProgressRecordUpdate(RuveDodProgressRecord *record, uint64_t numBytes);
/* Adapter from byte counts to a progress record. */
struct RuveDodProgressBytes {
   RuveDodProgressRecord *record;
   void *unused;
   uint64_t bytesDone;
   uint64_t bytesTotal;
};
bool RuveDodProgressBytesCB(RuveDodProgressBytes *adapter);
/* Places one step of a two-step operation into one progress range. */
struct RuveDodTwoStep {
   RuveDodProgressFn callback;
   void *clientData;
   uint8_t a;
   uint8_t b;
};
bool RuveDodTwoStepProgressCB(void *adapter, uint64_t pos, uint64_t total);
}
