/*
 * NFC error codes: every name and text by table, the unknown codes, and the packed detail.
 */
#include "nfclib/nfcErr.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct ErrorRow {
   uint32_t code;
   const char *name;
   const char *text;
};

const ErrorRow kExpected[] = {
   {0, "NFC_SUCCESS", "The operation completed successfully"},
   {1, "NFC_HANDSHAKE_FAILED", "The handshake failed"},
   {2, "NFC_INVALID_REQUEST", "The request is not valid"},
   {3, "NFC_NETWORK_ERROR", "The operation experienced a network error"},
   {4, "NFC_FILE_ERROR", "A file error was encountered"},
   {5, "NFC_NO_MEMORY", "No more memory is available"},
   {6, "NFC_NOT_CONNECTED", "The session is not connected to a server"},
   {7, "NFC_CANCELLED", "The operation was cancelled"},
   {8, "NFC_SESSION_ERROR", "The session encountered an error"},
   {9, "NFC_TIMEOUT", "The session experienced a timeout"},
   {10, "NFC_RUVEDOD_ERROR", "XXX RuveDod error should follow"},
   {11, "NFC_NO_PERMISSION", "The session does not have the required permissions"},
   {12, "NFC_TOOMANY_FILES", "Too many file pairs specified"},
   {13, "NFC_FILE_LOCKED", "The file is locked or in use"},
   {14, "NFC_NO_DISKSPACE", "There is no disk space available"},
   {15, "NFC_WOULD_OVERWRITE", "Request would overwrite an existing file"},
   {16, "NFC_FILE_MISSING", "No file exists for given path"},
   {17, "NFC_NOT_VDISK", "The path specified is not a virtual disk"},
   {18, "NFC_PATH_EXISTS", "The path specified already exists"},
   {19, "NFC_INVALID_ARGUMENT", "The request has invalid arguments"},
   {20, "NFC_NOT_SUPPORTED", "The request is not supported"},
   {21, "NFC_COMPRESSION_ERROR", "The compression of data encountered an error"},
   {22, "NFC_MUTEX_ERROR", "The session mutex failed to initialize"},
   {23, "NFC_ASYNC", "The request will complete asynchronously"},
   {24, "NFC_THREAD_ERROR", ""},
   {25, "NFC_COND_ERROR", ""},
   {26, "NFC_CHECKSUM_ERROR", "Error occurred while checksumming data"},
   {27, "NFC_OBJDESC_ERROR", "An object descriptor error was encountered"},
   {28, "NFC_SOCKET_ERROR", "An error occurred while setting socket options"},
   {29, "NFC_OBJECT_ERROR", "An object error was encountered"},
   {30, "NFC_DDB_ERROR", "An error occured while performing a disk database operation"},
   {31, "NFC_FILE_INFO_ERROR", "An error occured retrieving file info"},
   {32, "NFC_SYNC_ERROR", "An error occured during a sync operation"},
   {33, "NFC_DATASTORE_ERROR", "An invalid pointer (bad address) was encountered"},
   {34, "NFC_VALIDATION_ERROR", "Validation failed"},
   {35, "NFC_SERVER_SHUTDOWN", "Server shutdown"},
   {36, "NFC_SERVER_SWITCHING_SESSION", "Client is in the process of switching server"},
   {37, "NFC_CALLBACK_NOT_SET", "Client callback not set"},
   {38, "NFC_SERVER_SWITCHING_FAILED", "Switching server failed"},
   {39, "NFC_CALLBACK_NO_TICKET", "Client couldn't get NFC ticket"},
   {40, "NFC_SESSION_CLOSED_BY_CLIENT", "Session closed by client"},
   {41, "NFC_SESSION_CLOSING", "Session is closing"},
   {42, "NFC_AIO_SCHEDULE_ERROR", "Error occurred during AIO scheduling"},
};

TEST(NfcErrTest, EveryCodeHasItsNameAndText) {
   ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], NFC_ERROR_CODE_COUNT);
   for (const ErrorRow &row : kExpected) {
      SCOPED_TRACE(row.code);
      EXPECT_STREQ(Nfc_ErrCodeName(row.code), row.name);
      EXPECT_STREQ(Nfc_ErrCodeText(row.code), row.text);
   }
   EXPECT_EQ(NFC_AIO_SCHEDULE_ERROR, 42u);
   EXPECT_EQ(NFC_COMPRESSION_ERROR, 21u);
}

TEST(NfcErrTest, CodesFrom43OnAreUnknown) {
   for (uint32_t code : {43u, 44u, 255u, 0xFFFFFFFFu}) {
      EXPECT_STREQ(Nfc_ErrCodeName(code), "UNKNOWN");
      EXPECT_STREQ(Nfc_ErrCodeText(code), "UNKNOWN");
   }
}

TEST(NfcErrTest, PackedDetailDecodesByItsLowByte) {
   struct {
      uint64_t detail;
      uint64_t expected;
   } cases[] = {
      {0x40ull << 8 | NFC_FILE_ERROR, 0x40},                 /* FileIO result above the code */
      {0x12345678ull << 8 | NFC_RUVEDOD_ERROR, 0x12345678},  /* disk-library error */
      {0xAB12345678ull << 8 | NFC_RUVEDOD_ERROR, 0x12345678}, /* cut to 32 bits */
      {0x10000ull | 0x2Aull << 8 | NFC_OBJECT_ERROR, 0x1002A}, /* byte 1 to byte 0, bit 16 kept */
      {0xFF00000000000000ull | 0x07ull << 8 | NFC_OBJECT_ERROR, 0xFF00000000000007ull},
      {0x7700ull | NFC_TIMEOUT, NFC_TIMEOUT},                /* other codes: the low byte */
      {0, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.detail);
      EXPECT_EQ(Nfc_ErrToRuveDodErr(c.detail), c.expected);
   }
}

} // namespace
