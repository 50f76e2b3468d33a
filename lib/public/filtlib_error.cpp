/*
 * The texts of the I/O filter library's codes, indexed by code.
 */
#include "public/filtlib_error.h"

#include "base/utilMem.h"

namespace {

// Adjacent string literals are joined at compile time, so both arguments must be literals:
// ("busy", "Busy") gives "@&!*@*@(msg.iofilter.busy)Busy".
#define IOFILTER_MSG(name, text) "@&!*@*@(msg.iofilter." name ")" text

// Rows are matched to codes by position alone: "busy" is row 18 because IOFILTER_BUSY is 18. A new
// code needs its row at the same place and a higher IOFILTER_ERROR_COUNT. One row too many fails
// to compile, but a missing one leaves a null pointer at the end and shifts the texts after the
// gap.
const char *const kMessages[IOFILTER_ERROR_COUNT] = {
   IOFILTER_MSG("success", "Operation successful"),
   IOFILTER_MSG("failure", "Operation failed"),
   IOFILTER_MSG("noMemory", "Memory allocation failed"),
   IOFILTER_MSG("badParam", "Bad parameter"),
   IOFILTER_MSG("async", "IO deferred"),
   IOFILTER_MSG("noIO", "Disk opened NO_IO"),
   IOFILTER_MSG("readOnly", "Disk read-only"),
   IOFILTER_MSG("noSpace", "Not enough space"),
   IOFILTER_MSG("outOfRange", "Access out of range"),
   IOFILTER_MSG("invalidDisk", "Invalid disk handle"),
   IOFILTER_MSG("notSupported", "Operation not supported"),
   IOFILTER_MSG("notFound", "Object not found"),
   IOFILTER_MSG("noResources", "Not enough resources"),
   IOFILTER_MSG("sidecarLimit", "Sidecar limit reached"),
   IOFILTER_MSG("cancelled", "Operation cancelled"),
   IOFILTER_MSG("ioAborted", "IO was aborted"),
   IOFILTER_MSG("alreadyExists", "File already exists"),
   IOFILTER_MSG("misaligned", "Parameters misaligned"),
   IOFILTER_MSG("busy", "Busy"),
   IOFILTER_MSG("noConnection", "No connection"),
   IOFILTER_MSG("permDevLoss", "Device is permanently unavailable"),
   IOFILTER_MSG("limitExceeded", "Limit exceeded"),
   IOFILTER_MSG("ioError", "IO error"),
   IOFILTER_MSG("retry", "Retry operation"),
   IOFILTER_MSG("invalidAddress", "Invalid address"),
   IOFILTER_MSG("noAccess", "Permission denied"),
   IOFILTER_MSG("scsiReservationConflict", "SCSI reservation conflict"),
   IOFILTER_MSG("timeout", "Timeout"),
   IOFILTER_MSG("systemError", "System error"),
   IOFILTER_MSG("filterFailure", "Filter failure"),
   IOFILTER_MSG("invalidFilterName", "Invalid filter name"),
   IOFILTER_MSG("unsupportedPolicy", "Unsupported policy"),
   IOFILTER_MSG("pluginError", "Plugin loading error"),
   IOFILTER_MSG("stunError", "Stun required"),
};

#undef IOFILTER_MSG

} // namespace

// The result points at a string literal, so it stays valid for the life of the process and must
// not be freed. It still carries the id prefix.
extern "C" const char *IOFilter_ErrorMessageWithId(uint32_t code) {
   // The code is unsigned, so this one comparison bounds the index: 33 gives "Stun required", 34
   // stops.
   if (code >= IOFILTER_ERROR_COUNT) {
      NOT_REACHED();
   }
   return kMessages[code];
}
