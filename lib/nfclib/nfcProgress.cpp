/*
 * Progress adapters.
 */
#include "nfclib/nfcProgress.h"

#include "nfclib/nfcLog.h"

namespace {

/* done * 100 / total without overflow, whatever the sizes. */
int
Percent(uint64_t done, uint64_t total)
{
   // A zero total must be ruled out first, as both wrappers do. The quotient is cut, not rounded:
   // 2 of 3 gives 66, and 100 appears once done reaches total.
   return static_cast<int>(static_cast<unsigned __int128>(done) * 100 / total);
}

bool
Report(const NfcProgressPair *pair, uint64_t done, uint64_t total)
{
   if (pair == nullptr || pair->callback == nullptr) {
      return true;
   }
   return pair->callback(pair->clientData, Percent(done, total));
}

} // namespace

extern "C" bool
NfcProgressCbWrapper(void *pair, uint64_t done, uint64_t total)
{
   if (total == 0) {
      NfcLogTrivia("%s: max is 0!", "NfcProgressCbWrapper");
      return false;
   }
   return Report(static_cast<const NfcProgressPair *>(pair), done, total);
}

extern "C" bool
NfcObjProgressCbWrapper(void *record)
{
   const NfcObjProgressRecord *r = static_cast<const NfcObjProgressRecord *>(record);
   if (r->total == 0) {
      NfcLogError("%s: Total bytes is 0!\n", "NfcObjProgressCbWrapper");
      return false;
   }
   // The record's done has 32 bits and widens here to the 64 bits that Report takes, matching
   // total.
   return Report(r->pair, r->done, r->total);
}
