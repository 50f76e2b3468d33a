/*
 * Session states and the check of a state change against the legal-transition table.
 */
#pragma once

#include <cstdint>

enum NfcSessionState : uint32_t {
   NFC_IDLE = 0,
   NFC_STREAM_SEND_READY = 1,
   NFC_STREAM_SENDING = 2,
   NFC_STREAM_RECV_READY = 3,
   NFC_STREAM_RECEIVING = 4,
   NFC_STREAM_FILE_INFO = 5,
   NFC_FSSRVR_READY = 6,
   NFC_FSSRVR_SENDING = 7,
   NFC_FSSRVR_RECEIVING = 8,
   NFC_FSSRVR_DDB = 9,
   NFC_FSSRVR_ASM = 10,
   NFC_FSSRVR_CHM = 11,
   NFC_FSSRVR_UNMAPPING = 12,
   NFC_FSSRVR_CHECKSUMMING = 13,
   NFC_FSSRVR_SYNCING = 14,
   NFC_AIO_SESSION = 15,
};

/* Rows and columns of the transition table; states 16-19 have no name and no transition. */
#define NFC_STATE_TABLE_SIZE 20u

extern "C" {
/* "NFC_IDLE" ... "NFC_AIO_SESSION", or "Unrecognized NFC state". */
const char *Nfc_SessionStateName(uint32_t state);
/* True when the table allows source -> destination; otherwise logs an error and answers false. */
bool NfcCheckIfLegalTransition(uint32_t source, uint32_t destination);
/* Stores destination in *state when the change from *state is legal. */
bool NfcSetState(uint32_t *state, uint32_t destination);
}
