/*
 * I/O manager results and their texts.
 */
#include "aiomgr/aioMgrError.h"

#include "file/fileIO.h"
#include "misc/text/err.h"
#include "misc/text/httpUtil.h"
#include "platform/platformError.h"

#include <cstring>

namespace {

// Builds results from a type and a detail, and turns results back into text. Codes that mean
// success or end of file are folded into the plain types, so callers can test one value whichever
// layer failed. The message texts carry an id prefix, which the plain variant skips.
const uint32_t kErrorHandleEof = 38;
const uint32_t kErrorIoDevice = 1117;

/* The part of a localisable text after its "@&!*@*@(id)" prefix. */
const char *StripMessageId(const char *text) {
   // The marker is 8 characters long, so the search for the closing bracket starts inside the id.
   // The result points into the same string; an unclosed id leaves the text whole.
   if (text == nullptr || strncmp(text, "@&!*@*@(", 8) != 0) {
      return text;
   }
   const char *close = strchr(text + 8, ')');
   return close == nullptr ? text : close + 1;
}

AIOMgrError FromWin32(uint64_t code) {
   if (code == 0) {
      return AIOMGR_ERROR_SUCCESS;
   }
   if (code == kErrorHandleEof) {
      return AIOMGR_ERROR_EOF;
   }
   // Code 5, for example, becomes 0x50002.
   return (code << 16) | AIOMGR_ERROR_SYSTEM;
}

} // namespace

extern "C" {

AIOMgrError AIOMgr_MakeError(uint32_t type, uint64_t detail) {
   // Keeps a wide type from spilling into the detail bits.
   type &= 0xFF;
   if (type == AIOMGR_ERROR_SYSTEM) {
      return FromWin32(detail);
   }
   if (type == AIOMGR_ERROR_FILEIO) {
      if (detail == FILEIO_SUCCESS) {
         return AIOMGR_ERROR_SUCCESS;
      }
      if (detail == FILEIO_GENERIC) {
         // The last error belongs to the thread, so this must run before another call replaces it.
         // With none set, 1117 gives 0x45D0002 rather than success.
         const uint32_t last = Platform_GetLastError();
         return FromWin32(last == 0 ? kErrorIoDevice : last);
      }
      if (detail == FILEIO_EOF) {
         return AIOMGR_ERROR_EOF;
      }
   }
   // Detail 4 with type 3 gives 0x40003, the value AIOMgr_OpenWithRetry retries on.
   return (detail << 16) | type;
}

const char *AIOMgr_ErrorMessageWithId(AIOMgrError error) {
   const uint32_t detail = static_cast<uint32_t>(AIOMgr_ErrorDetail(error));
   switch (AIOMgr_ErrorType(error)) {
   case AIOMGR_ERROR_SUCCESS:
      return "@&!*@*@(msg.aiomgr.success)The command completed successfully";
   case AIOMGR_ERROR_ASYNC:
      return "@&!*@*@(msg.aiomgr.async)Command completes asynchronously";
   case AIOMGR_ERROR_SYSTEM:
      return Err_ErrorString(detail);
   case AIOMGR_ERROR_FILEIO:
      return FileIO_ErrorMessageWithId(static_cast<FileIOResult>(detail));
   case AIOMGR_ERROR_INVALID:
      return "@&!*@*@(msg.aiomgr.invalid)Invalid IO manager type";
   case AIOMGR_ERROR_SECTORCHECK:
      return "@&!*@*@(msg.aiomgr.sectorcheck)Disk sector size check failed";
   case AIOMGR_ERROR_EOF:
      return "@&!*@*@(msg.aiomgr.endoffile)Read beyond the end of file";
   case AIOMGR_ERROR_CORRUPT:
      return "@&!*@*@(msg.aiomgr.corrupt)Data corruption detected";
   case AIOMGR_ERROR_RDONLY:
      return "@&!*@*@(msg.aiomgr.rdonly)Cannot write read-only file";
   case AIOMGR_ERROR_AUTHD:
      return "@&!*@*@(msg.aiomgr.authd)Failed to open file using authd";
   case AIOMGR_ERROR_HTTP:
      return Http_Err2MsgString(static_cast<int>(detail));
   case AIOMGR_ERROR_UNSUPPORTED:
      return "@&!*@*@(msg.aiomgr.unsupported)Operation not supported";
   default:
      return "@&!*@*@(msg.aiomgr.unknown)Invalid IO Manager error";
   }
}

const char *AIOMgr_ErrorMessage(AIOMgrError error) {
   return StripMessageId(AIOMgr_ErrorMessageWithId(error));
}

} // extern "C"
