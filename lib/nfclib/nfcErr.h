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

enum NfcErrorCode : uint32_t {
   NFC_SUCCESS = 0,
   NFC_HANDSHAKE_FAILED = 1,
   NFC_INVALID_REQUEST = 2,
   NFC_NETWORK_ERROR = 3,
   NFC_FILE_ERROR = 4,
   NFC_NO_MEMORY = 5,
   NFC_NOT_CONNECTED = 6,
   NFC_CANCELLED = 7,
   NFC_SESSION_ERROR = 8,
   NFC_TIMEOUT = 9,
   NFC_RUVEDOD_ERROR = 10,
   NFC_NO_PERMISSION = 11,
   NFC_TOOMANY_FILES = 12,
   NFC_FILE_LOCKED = 13,
   NFC_NO_DISKSPACE = 14,
   NFC_WOULD_OVERWRITE = 15,
   NFC_FILE_MISSING = 16,
   NFC_NOT_VDISK = 17,
   NFC_PATH_EXISTS = 18,
   NFC_INVALID_ARGUMENT = 19,
   NFC_NOT_SUPPORTED = 20,
   NFC_COMPRESSION_ERROR = 21,
   NFC_MUTEX_ERROR = 22,
   NFC_ASYNC = 23,
   NFC_THREAD_ERROR = 24,
   NFC_COND_ERROR = 25,
   NFC_CHECKSUM_ERROR = 26,
   NFC_OBJDESC_ERROR = 27,
   NFC_SOCKET_ERROR = 28,
   NFC_OBJECT_ERROR = 29,
   NFC_DDB_ERROR = 30,
   NFC_FILE_INFO_ERROR = 31,
   NFC_SYNC_ERROR = 32,
   NFC_DATASTORE_ERROR = 33,
   NFC_VALIDATION_ERROR = 34,
   NFC_SERVER_SHUTDOWN = 35,
   NFC_SERVER_SWITCHING_SESSION = 36,
   NFC_CALLBACK_NOT_SET = 37,
   NFC_SERVER_SWITCHING_FAILED = 38,
   NFC_CALLBACK_NO_TICKET = 39,
   NFC_SESSION_CLOSED_BY_CLIENT = 40,
   NFC_SESSION_CLOSING = 41,
   NFC_AIO_SCHEDULE_ERROR = 42,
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
