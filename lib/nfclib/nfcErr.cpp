/*
 * NFC error table: one row per code, in code order, so that a lookup is an index.
 */
#include "nfclib/nfcErr.h"

namespace {

struct NfcErrorRow {
   const char *name;
   const char *text;
};

constexpr NfcErrorRow kErrorTable[NFC_ERROR_CODE_COUNT] = {
   {"NFC_SUCCESS", "The operation completed successfully"},
   {"NFC_HANDSHAKE_FAILED", "The handshake failed"},
   {"NFC_INVALID_REQUEST", "The request is not valid"},
   {"NFC_NETWORK_ERROR", "The operation experienced a network error"},
   {"NFC_FILE_ERROR", "A file error was encountered"},
   {"NFC_NO_MEMORY", "No more memory is available"},
   {"NFC_NOT_CONNECTED", "The session is not connected to a server"},
   {"NFC_CANCELLED", "The operation was cancelled"},
   {"NFC_SESSION_ERROR", "The session encountered an error"},
   {"NFC_TIMEOUT", "The session experienced a timeout"},
   {"NFC_RUVEDOD_ERROR", "XXX RuveDod error should follow"},
   {"NFC_NO_PERMISSION", "The session does not have the required permissions"},
   {"NFC_TOOMANY_FILES", "Too many file pairs specified"},
   {"NFC_FILE_LOCKED", "The file is locked or in use"},
   {"NFC_NO_DISKSPACE", "There is no disk space available"},
   {"NFC_WOULD_OVERWRITE", "Request would overwrite an existing file"},
   {"NFC_FILE_MISSING", "No file exists for given path"},
   {"NFC_NOT_VDISK", "The path specified is not a virtual disk"},
   {"NFC_PATH_EXISTS", "The path specified already exists"},
   {"NFC_INVALID_ARGUMENT", "The request has invalid arguments"},
   {"NFC_NOT_SUPPORTED", "The request is not supported"},
   {"NFC_COMPRESSION_ERROR", "The compression of data encountered an error"},
   {"NFC_MUTEX_ERROR", "The session mutex failed to initialize"},
   {"NFC_ASYNC", "The request will complete asynchronously"},
   {"NFC_THREAD_ERROR", ""},
   {"NFC_COND_ERROR", ""},
   {"NFC_CHECKSUM_ERROR", "Error occurred while checksumming data"},
   {"NFC_OBJDESC_ERROR", "An object descriptor error was encountered"},
   {"NFC_SOCKET_ERROR", "An error occurred while setting socket options"},
   {"NFC_OBJECT_ERROR", "An object error was encountered"},
   {"NFC_DDB_ERROR", "An error occured while performing a disk database operation"},
   {"NFC_FILE_INFO_ERROR", "An error occured retrieving file info"},
   {"NFC_SYNC_ERROR", "An error occured during a sync operation"},
   {"NFC_DATASTORE_ERROR", "An invalid pointer (bad address) was encountered"},
   {"NFC_VALIDATION_ERROR", "Validation failed"},
   {"NFC_SERVER_SHUTDOWN", "Server shutdown"},
   {"NFC_SERVER_SWITCHING_SESSION", "Client is in the process of switching server"},
   {"NFC_CALLBACK_NOT_SET", "Client callback not set"},
   {"NFC_SERVER_SWITCHING_FAILED", "Switching server failed"},
   {"NFC_CALLBACK_NO_TICKET", "Client couldn't get NFC ticket"},
   {"NFC_SESSION_CLOSED_BY_CLIENT", "Session closed by client"},
   {"NFC_SESSION_CLOSING", "Session is closing"},
   {"NFC_AIO_SCHEDULE_ERROR", "Error occurred during AIO scheduling"},
};

constexpr const char *kUnknown = "UNKNOWN";

} // namespace

extern "C" const char *
Nfc_ErrCodeName(uint32_t code)
{
   return code < NFC_ERROR_CODE_COUNT ? kErrorTable[code].name : kUnknown;
}

extern "C" const char *
Nfc_ErrCodeText(uint32_t code)
{
   return code < NFC_ERROR_CODE_COUNT ? kErrorTable[code].text : kUnknown;
}

extern "C" uint64_t
Nfc_ErrToRuveDodErr(uint64_t detail)
{
   switch (detail & 0xFFu) {
   case NFC_RUVEDOD_ERROR:
   case NFC_FILE_ERROR:
      return static_cast<uint32_t>(detail >> 8);
   case NFC_OBJECT_ERROR:
      return (detail & ~uint64_t{0xFFFF}) | ((detail >> 8) & 0xFFu);
   default:
      return detail & 0xFFu;
   }
}
