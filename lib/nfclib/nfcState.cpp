/*
 * Session states.
 *
 * The transition table serves the server side: a session starts idle, becomes ready for one
 * kind of work (stream send, stream receive, file server, asynchronous session), moves between
 * that kind's busy states and its ready state, and may always fall back to idle (a session
 * clean-up sets idle from whatever state an aborted operation left).
 */
#include "nfclib/nfcState.h"

#include <array>

#include "nfclib/nfcLog.h"

namespace {

constexpr const char *kStateNames[] = {
   "NFC_IDLE", "NFC_STREAM_SEND_READY", "NFC_STREAM_SENDING", "NFC_STREAM_RECV_READY",
   "NFC_STREAM_RECEIVING", "NFC_STREAM_FILE_INFO", "NFC_FSSRVR_READY", "NFC_FSSRVR_SENDING",
   "NFC_FSSRVR_RECEIVING", "NFC_FSSRVR_DDB", "NFC_FSSRVR_ASM", "NFC_FSSRVR_CHM",
   "NFC_FSSRVR_UNMAPPING", "NFC_FSSRVR_CHECKSUMMING", "NFC_FSSRVR_SYNCING", "NFC_AIO_SESSION",
};
constexpr uint32_t kStateCount = sizeof kStateNames / sizeof kStateNames[0];

using Table = std::array<uint8_t, NFC_STATE_TABLE_SIZE * NFC_STATE_TABLE_SIZE>;

constexpr void
Allow(Table &t, uint32_t from, uint32_t to)
{
   t[from * NFC_STATE_TABLE_SIZE + to] = 1;
}

constexpr void
AllowBothWays(Table &t, uint32_t ready, uint32_t busy)
{
   Allow(t, ready, busy);
   Allow(t, busy, ready);
}

constexpr Table
MakeTable()
{
   Table t{};
   for (uint32_t s = 0; s < kStateCount; s++) {
      Allow(t, s, NFC_IDLE);
   }
   for (uint32_t ready : {NFC_STREAM_SEND_READY, NFC_STREAM_RECV_READY, NFC_FSSRVR_READY,
                          NFC_AIO_SESSION}) {
      Allow(t, NFC_IDLE, ready);
   }
   AllowBothWays(t, NFC_STREAM_SEND_READY, NFC_STREAM_SENDING);
   AllowBothWays(t, NFC_STREAM_SEND_READY, NFC_STREAM_FILE_INFO);
   AllowBothWays(t, NFC_STREAM_RECV_READY, NFC_STREAM_RECEIVING);
   AllowBothWays(t, NFC_STREAM_RECV_READY, NFC_STREAM_FILE_INFO);
   for (uint32_t busy = NFC_FSSRVR_SENDING; busy <= NFC_FSSRVR_SYNCING; busy++) {
      AllowBothWays(t, NFC_FSSRVR_READY, busy);
   }
   return t;
}

constexpr Table kTransitions = MakeTable();

} // namespace

extern "C" const char *
Nfc_SessionStateName(uint32_t state)
{
   return state < kStateCount ? kStateNames[state] : "Unrecognized NFC state";
}

extern "C" bool
NfcCheckIfLegalTransition(uint32_t source, uint32_t destination)
{
   if (source < NFC_STATE_TABLE_SIZE && destination < NFC_STATE_TABLE_SIZE &&
       kTransitions[source * NFC_STATE_TABLE_SIZE + destination] != 0) {
      return true;
   }
   NfcLogError("%s: Invalid NFC state transition requested: source state: %s, destination "
               "state: %s\n", "NfcCheckIfLegalTransition", Nfc_SessionStateName(source),
               Nfc_SessionStateName(destination));
   return false;
}

extern "C" bool
NfcSetState(uint32_t *state, uint32_t destination)
{
   if (!NfcCheckIfLegalTransition(*state, destination)) {
      return false;
   }
   *state = destination;
   return true;
}
