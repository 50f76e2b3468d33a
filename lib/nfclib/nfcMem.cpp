/*
 * NFC memory quota.
 *
 * The caps are u32 byte counts; the counters are kept in 64 bits so that a burst of racing
 * reservations, each below the cap, cannot wrap a counter and let a later one through.
 */
#include "nfclib/nfcMem.h"

#include <atomic>
#include <cstdlib>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"

namespace {

// Keeps NFC memory within two process-wide caps, one for everything and one for the stream share
// inside it. A reservation adds to the global counter first and is taken back if it passes the
// cap; then the session's own count and peak are raised. Stream memory counts in both totals, so
// it is reserved and released in both. The allocation functions reserve before they call the heap,
// and each release must name the size and session of its reservation.
std::atomic<uint32_t> gMemMax{NFC_DEFAULT_MEM_MAX};
std::atomic<uint32_t> gStreamMemMax{NFC_DEFAULT_STREAM_MEM_MAX};
std::atomic<uint64_t> gInUse{0};
std::atomic<uint64_t> gStreamInUse{0};

constexpr const char *kReserveTag = "NfcCheckAndReserveMem";

/* The peak only grows: a racing reservation that saw a higher count keeps its value. */
void
Raise(std::atomic<uint64_t> &count, std::atomic<uint64_t> &peak, uint32_t size)
{
   // fetch_add returns the old count, so adding size gives the value this thread produced: 50 plus
   // 20 makes now 70, and a peak of 60 rises to 70. A failed exchange reloads seen, which ends the
   // loop once another thread has stored 70 or more.
   uint64_t now = count.fetch_add(size) + size;
   uint64_t seen = peak.load();
   while (now > seen && !peak.compare_exchange_weak(seen, now)) {
   }
}

/*
 * Adds size to counter unless that passes cap. Logs and answers false when it does; the
 * counter is then as before.
 */
bool
TakeFrom(std::atomic<uint64_t> &counter, uint32_t cap, uint32_t size)
{
   // A request that could never fit is refused without touching the counter.
   if (size > cap) {
      NfcLogError("%s: Cannot allocate memory of size %u because it will increase the memory "
                  "beyond the maximum allocated memory for NFC\n", kReserveTag, size);
      return false;
   }
   // Adding first and testing afterwards keeps two threads from both taking the last free bytes.
   // With a cap of 100 and 80 in use, 20 passes at exactly 100, while 30 reaches 110 and is
   // subtracted again.
   uint64_t old = counter.fetch_add(size);
   if (old + size > cap) {
      NfcLogError("%s: Cannot allocate any more memory as NFC is already using %u and allocating "
                  "%u will make it more than the maximum allocated: %u. Please close some "
                  "sessions and try again\n", kReserveTag, static_cast<uint32_t>(old), size, cap);
      counter.fetch_sub(size);
      return false;
   }
   return true;
}

} // namespace

extern "C" void
NfcMemSetLimits(uint32_t memMax, uint32_t streamMemMax)
{
   gMemMax = memMax;
   // Stream memory also counts against the overall cap, so a larger stream cap is lowered to it:
   // limits of 100 and 200 become 100 and 100. Memory already reserved is unaffected; later
   // reservations see the new caps.
   gStreamMemMax = streamMemMax < memMax ? streamMemMax : memMax;
}

extern "C" uint64_t
NfcMemGetInUse(void)
{
   return gInUse.load();
}

extern "C" uint64_t
NfcMemGetStreamInUse(void)
{
   return gStreamInUse.load();
}

extern "C" NfcErrorCode
NfcCheckAndReserveMem(NfcSession *session, uint32_t size)
{
   if (!TakeFrom(gInUse, gMemMax.load(), size)) {
      return NFC_NO_MEMORY;
   }
   if (session != nullptr) {
      Raise(session->reservedBytes, session->peakBytes, size);
   }
   return NFC_SUCCESS;
}

extern "C" void
NfcUnreserveMem(NfcSession *session, uint32_t size)
{
   // The counters are unsigned, so releasing more than was reserved would wrap them and make later
   // reservations fail.
   gInUse.fetch_sub(size);
   if (session != nullptr) {
      session->reservedBytes -= size;
   }
}

extern "C" NfcErrorCode
NfcReserveStreamMem(NfcSession *session, uint32_t size)
{
   if (NfcCheckAndReserveMem(session, size) != NFC_SUCCESS) {
      return NFC_NO_MEMORY;
   }
   if (!TakeFrom(gStreamInUse, gStreamMemMax.load(), size)) {
      // The overall reservation has already succeeded and must be undone, or its bytes would stay
      // counted with no owner.
      NfcUnreserveMem(session, size);
      return NFC_NO_MEMORY;
   }
   if (session != nullptr) {
      Raise(session->reservedStreamBytes, session->peakStreamBytes, size);
   }
   NfcLogVerbose("%s: Allocated stream memory of size %u\n", "NfcReserveStreamMem", size);
   return NFC_SUCCESS;
}

extern "C" void
NfcUnreserveStreamMem(NfcSession *session, uint32_t size)
{
   gStreamInUse.fetch_sub(size);
   if (session != nullptr) {
      session->reservedStreamBytes -= size;
   }
   NfcUnreserveMem(session, size);
   NfcLogVerbose("%s: Freed stream memory of size %u\n", "NfcUnreserveStreamMem", size);
}

extern "C" void *
NfcMallocMem(NfcSession *session, uint32_t size)
{
   if (NfcCheckAndReserveMem(session, size) != NFC_SUCCESS) {
      NfcLogError("Couldn't reserve memory for size %u\n", size);
      return nullptr;
   }
   // One byte is requested for size 0, so a null result means failure only; the quota still counts
   // 0.
   void *buffer = malloc(size == 0 ? 1 : size);
   if (buffer == nullptr) {
      NfcLogError("Couldn't allocate memory of size %u\n", size);
      NfcUnreserveMem(session, size);
   }
   return buffer;
}

extern "C" void *
NfcCallocMsgBuf(NfcSession *session, uint32_t count, uint32_t size, uint32_t *totalSize)
{
   // Widened before multiplying: 65536 times 65536 would be 0 in 32 bits, but here gives
   // 4294967296 and is refused.
   uint64_t total = uint64_t{count} * size;
   if (total > UINT32_MAX) {
      NfcLogError("%s: Couldn't allocate memory of size %I64u\n", "NfcCallocMsgBuf", total);
      return nullptr;
   }
   uint32_t bytes = static_cast<uint32_t>(total);
   if (NfcCheckAndReserveMem(session, bytes) != NFC_SUCCESS) {
      return nullptr;
   }
   void *buffer = calloc(bytes == 0 ? 1 : bytes, 1);
   if (buffer == nullptr) {
      NfcLogError("%s: Couldn't allocate memory of size %u\n", "NfcCallocMsgBuf", bytes);
      NfcUnreserveMem(session, bytes);
      return nullptr;
   }
   // This is the size to hand to NfcFreeMem later; it is written only on success.
   if (totalSize != nullptr) {
      *totalSize = bytes;
   }
   return buffer;
}

extern "C" void
NfcFreeMem(NfcSession *session, void *buffer, uint32_t size)
{
   // A null buffer returns no quota, which fits a failed allocation, since that has already given
   // its reservation back.
   if (buffer == nullptr) {
      return;
   }
   free(buffer);
   NfcUnreserveMem(session, size);
}

extern "C" int
NfcFreeAndClear(void **buffer)
{
   // Leaves the quota alone, so a buffer counted by NfcMallocMem or NfcCallocMsgBuf belongs in
   // NfcFreeMem instead.
   free(*buffer);
   *buffer = nullptr;
   return 0;
}
