/*
 * The file back-end for text files (NFC_TEXT), copied line by line through stdio streams so
 * that line ends can be converted. A source sends every line with one LF, whether the file
 * ended it with LF, CR or CR LF; a destination writes each received line with "\r\n" when
 * NFC_CONV_WINDOWS_EOL is set, else "\n". Text files have no positioned I/O, snapshots or
 * allocation map, and their failures carry no library code: errDetail is never written.
 */
#pragma once

#include <cstdint>
#include <cstdio>

#include "nfclib/nfcFile.h"

/* Results of the last line read (NfcFileTxtHandle.lastStatus). */
enum : uint32_t {
   NFC_FILE_TXT_ERROR = 0,
   NFC_FILE_TXT_EOF = 1,
   NFC_FILE_TXT_LINE = 2,
};

/* The back-end handle; Open stores it at once, so a failed open still leaves one to Close. */
struct NfcFileTxtHandle {
   FILE *stream;        /* NULL when the open failed */
   char *name;          /* owned copy of the path */
   uint32_t lastStatus; /* NFC_FILE_TXT_* */
   uint8_t windowsEol;  /* NFC_CONV_WINDOWS_EOL was set */
   uint64_t moved;      /* bytes of line text read or written */
   uint64_t size;       /* measured at open for a source, sizeOnCreate otherwise */
};

extern "C" {
extern const NfcFileOps NfcFileTxtOps;
}
