/*
 * Codes of the I/O filter library and their texts. No filter library is loaded on this
 * platform; the disk library still carries these codes in its FILTLIB errors and shows their
 * texts.
 */
#pragma once

#include <cstdint>

enum IOFilterErrorCode : uint32_t {
   IOFILTER_SUCCESS = 0,
   IOFILTER_FAILURE = 1,
   IOFILTER_NOMEMORY = 2,
   IOFILTER_BADPARAM = 3,
   IOFILTER_ASYNC = 4,
   IOFILTER_NOIO = 5,
   IOFILTER_READONLY = 6,
   IOFILTER_NOSPACE = 7,
   IOFILTER_OUTOFRANGE = 8,
   IOFILTER_INVALIDDISK = 9,
   IOFILTER_NOTSUPPORTED = 10,
   IOFILTER_NOTFOUND = 11,
   IOFILTER_NORESOURCES = 12,
   IOFILTER_SIDECARLIMIT = 13,
   IOFILTER_CANCELLED = 14,
   IOFILTER_IOABORTED = 15,
   IOFILTER_ALREADYEXISTS = 16,
   IOFILTER_MISALIGNED = 17,
   IOFILTER_BUSY = 18,
   IOFILTER_NOCONNECTION = 19,
   IOFILTER_PERMDEVLOSS = 20,
   IOFILTER_LIMITEXCEEDED = 21,
   IOFILTER_IOERROR = 22,
   IOFILTER_RETRY = 23,
   IOFILTER_INVALIDADDRESS = 24,
   IOFILTER_NOACCESS = 25,
   IOFILTER_SCSIRESERVATIONCONFLICT = 26,
   IOFILTER_TIMEOUT = 27,
   IOFILTER_SYSTEMERROR = 28,
   IOFILTER_FILTERFAILURE = 29,
   IOFILTER_INVALIDFILTERNAME = 30,
   IOFILTER_UNSUPPORTEDPOLICY = 31,
   IOFILTER_PLUGINERROR = 32,
   IOFILTER_STUNERROR = 33,
   IOFILTER_ERROR_COUNT = 34,
};

extern "C" {
/*
 * "@&!*@*@(msg.iofilter.<name>)<text>" of a code. A code of 34 or more is a programming error:
 * the process stops.
 */
const char *IOFilter_ErrorMessageWithId(uint32_t code);
}
