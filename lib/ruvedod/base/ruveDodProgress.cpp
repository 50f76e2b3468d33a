/*
 * Progress records and the adapters that feed them.
 */
#include "ruvedod/base/ruveDodProgress.h"

#include "base/log.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Turns finished work into calls of a progress callback. RuveDodProgressRecordUpdate advances a
// record in sectors and calls Report only when a step boundary or the end is reached; cancel and
// maxReported then silence later updates. The two adapters bypass that throttling and return the
// callback's answer directly.
const uint64_t kSectorSize = 512;

void Report(RuveDodProgressRecord *record) {
   if (record->progressFn != nullptr &&
       !record->progressFn(record->progressData, record->cur, record->max)) {
      record->cancel = 1;
   }
   // Set even without a callback, so the end is handled once.
   if (record->cur == record->max) {
      record->maxReported = 1;
   }
}

} // namespace

extern "C" {

void RuveDodProgressRecordUpdate(RuveDodProgressRecord *record, uint64_t numBytes) {
   if (record == nullptr) {
      return;
   }
   Log_Level(RUVEDOD_LOG_TRACE,
             "RUVEDOD-LIB   : %s: cancel %u maxReported %u numBytes 0x%I64x step 0x%I64x max "
             "0x%I64x cur 0x%I64x\n",
             "RuveDodProgressRecordUpdate", record->cancel, record->maxReported, numBytes,
             record->step, record->max, record->cur);
   if (record->cancel || record->maxReported) {
      return;
   }
   const uint64_t step = record->step != 0 ? record->step : 1;
   const uint64_t before = record->cur / step;
   // Part sectors are dropped: 1000 bytes count as 1.
   const uint64_t added = numBytes / kSectorSize;
   // Comparing the remainder avoids overflow and caps cur at max; it needs cur <= max on entry.
   record->cur = record->max - record->cur < added ? record->max : record->cur + added;
   // With step 10, going from 8 to 11 reports, from 11 to 14 does not.
   if (added >= step || record->cur / step > before || record->cur == record->max) {
      Report(record);
   }
}

bool RuveDodProgressBytesCB(RuveDodProgressBytes *adapter) {
   if (adapter == nullptr || adapter->record == nullptr) {
      return true;
   }
   RuveDodProgressRecord *record = adapter->record;
   record->cur = adapter->bytesDone / kSectorSize;
   record->max = adapter->bytesTotal / kSectorSize;
   return record->progressFn == nullptr ||
          record->progressFn(record->progressData, record->cur, record->max);
}

bool RuveDodTwoStepProgressCB(void *data, uint64_t pos, uint64_t total) {
   const RuveDodTwoStep *adapter = static_cast<const RuveDodTwoStep *>(data);
   if (adapter == nullptr || adapter->callback == nullptr) {
      return true;
   }
   // Exactly one flag set means the second half: pos 10 of 50 becomes 60 of 100.
   const bool second = (adapter->a != 0) != (adapter->b != 0);
   return adapter->callback(adapter->clientData, second ? pos + total : pos, 2 * total);
}

} // extern "C"
