/*
 * NFC error codes, their names and texts, and the decoding of the packed error detail that the
 * server-side file back-ends produce.
 *
 * Every NFC operation answers an NfcErrorCode; the same numbers travel in NFC_ERROR messages of
 * class 1 and in NFC_SESSION_COMPLETE. Name and text lookups never fail: a code of 43 or above
 * answers "UNKNOWN".
 */
#pragma once

#include <cstdint>

/* Made from the rows of nfcErrList.h. */
enum NfcErrorCode : uint32_t {
#define NFC_ERROR_ROW(name, code, text) name = code,
#include "nfclib/nfcErrList.h"
#undef NFC_ERROR_ROW
};

/* Number of defined codes; every code at or above it is unknown. */
#define NFC_ERROR_CODE_COUNT 43u

/* Classes of an NFC_ERROR message: what its code field holds. */
enum NfcErrorClass : uint32_t {
   NFC_ERROR_CLASS_RUVEDOD = 0, /* a RuveDodError */
   NFC_ERROR_CLASS_NFC = 1,     /* an NfcErrorCode */
   NFC_ERROR_CLASS_FILEIO = 2,  /* a FileIO result */
};

extern "C" {
/* "NFC_SUCCESS" ... "NFC_AIO_SCHEDULE_ERROR", or "UNKNOWN". */
const char *Nfc_ErrCodeName(uint32_t code);
/* The code's English text (empty for 24 and 25), or "UNKNOWN". */
const char *Nfc_ErrCodeText(uint32_t code);
/*
 * The library error carried by a packed detail: the detail above its low byte for
 * NFC_RUVEDOD_ERROR and NFC_FILE_ERROR (as 32 bits), byte 1 moved to byte 0 with bits 16-63
 * kept for NFC_OBJECT_ERROR, the low byte alone for every other code.
 */
uint64_t Nfc_ErrToRuveDodErr(uint64_t detail);
}
