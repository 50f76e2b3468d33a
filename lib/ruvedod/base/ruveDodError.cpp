/*
 * The code table of the disk library and the converters from the other libraries' errors.
 */
#include "ruvedod/base/ruveDodError.h"

#include "aiomgr/aioMgrError.h"
#include "base/utilMem.h"
#include "file/fileIO.h"
#include "objlib/objLibError.h"
#include "platform/platformError.h"
#include "public/filtlib_error.h"

// Turns the errors of other libraries into the disk library's single 32-bit value, and builds the
// table that gives each code its name and message. RuveDod_MakeError picks a converter by code; a
// converter returns a specific disk-library code where one fits and otherwise keeps the foreign
// value as the detail. Converters call one another when one error wraps another: an object-library
// error can carry an I/O-manager error, which can carry a system error. The one outside state is
// the thread's last system error, which must be read before another call changes it.
extern "C" const RuveDodErrorRow RuveDodErrorTable[RUVEDOD_ERROR_COUNT] = {
#define RUVEDOD_ERROR_ROW(name, code, text) \
   {#name, "@&!*@*@(msg.ruvedod." #name ")" text},
#include "ruvedod/base/ruveDodErrorList.h"
#undef RUVEDOD_ERROR_ROW
};

namespace {

// Each row expands to +1 after the leading 0, so the sum is the number of rows: 81 for codes 0 to
// 80.
constexpr uint32_t kRowCount = 0
#define RUVEDOD_ERROR_ROW(name, code, text) +1
#include "ruvedod/base/ruveDodErrorList.h"
#undef RUVEDOD_ERROR_ROW
   ;
static_assert(kRowCount == RUVEDOD_ERROR_COUNT, "ruveDodErrorList.h has one row per code");

// Compares the code written in each row with the constant of the same name. The table index comes
// from a row's place in the list, so the list must also stay in code order.
#define RUVEDOD_ERROR_ROW(name, code, text) \
   static_assert(RUVEDOD_##name == (code), "the row of " #name " sits at its own code");
#include "ruvedod/base/ruveDodErrorList.h"
#undef RUVEDOD_ERROR_ROW

const uint32_t kErrorIoDevice = 1117;

// The shift is done in 64 bits and then cut to 32, so the low 24 bits of the detail survive. Code
// 72 with detail 1 gives 0x148. The code must fit in the low byte or it would mix with the detail.
RuveDodError WithDetail(uint32_t code, uint64_t detail) {
   return static_cast<RuveDodError>(detail << 8) | code;
}

} // namespace

extern "C" {

// The result's code can differ from the one passed in: RUVEDOD_SYSTEM with detail 2 returns
// RUVEDOD_FILENOTFOUND, and with detail 0 it returns RUVEDOD_SUCCESS.
RuveDodError RuveDod_MakeError(uint32_t code, uint64_t detail) {
   switch (code) {
   case RUVEDOD_IOMGR:
      return RuveDod_MakeErrorFromAIOMgr(detail);
   case RUVEDOD_FILEIO:
      return RuveDod_MakeErrorFromFileIO(static_cast<uint32_t>(detail));
   case RUVEDOD_SYSTEM:
      return RuveDod_MakeErrorFromSystem(static_cast<uint32_t>(detail));
   case RUVEDOD_OBJLIB:
      return RuveDod_MakeErrorFromObjLib(detail);
   case RUVEDOD_FILTLIB:
      return RuveDod_MakeErrorFromFiltLib(static_cast<uint32_t>(detail));
   default:
      return WithDetail(code, detail);
   }
}

// The type selects the case, and a wrapped system or FileIO error starts at bit 16, hence the
// shifts.
RuveDodError RuveDod_MakeErrorFromAIOMgr(uint64_t error) {
   switch (AIOMgr_ErrorType(error)) {
   case AIOMGR_ERROR_SUCCESS:
      return RUVEDOD_SUCCESS;
   case AIOMGR_ERROR_SYSTEM:
      return RuveDod_MakeErrorFromSystem(static_cast<uint32_t>(error >> 16));
   case AIOMGR_ERROR_FILEIO:
      return RuveDod_MakeErrorFromFileIO(static_cast<uint32_t>(error >> 16));
   case AIOMGR_ERROR_RDONLY:
      return RUVEDOD_RDONLY;
   default:
      return WithDetail(RUVEDOD_IOMGR, error);
   }
}

RuveDodError RuveDod_MakeErrorFromFileIO(uint32_t result) {
   switch (result) {
   case FILEIO_SUCCESS:
      return RUVEDOD_SUCCESS;
   case FILEIO_GENERIC:
      // FILEIO_GENERIC carries no cause of its own, so the cause is taken from the thread's last
      // error. Convert the result before making calls that could overwrite it.
      return RuveDodMakeErrorFromLastOsError();
   case FILEIO_EXISTS:
      return RUVEDOD_FILEEXISTS;
   case FILEIO_NOTFOUND:
      return RUVEDOD_FILENOTFOUND;
   case FILEIO_NOPERM:
      return RUVEDOD_FILENOPERMISSION;
   case FILEIO_NAMELONG:
      return RUVEDOD_NAMETOOLONG;
   case FILEIO_NOSPC:
   case FILEIO_DQUOT:
      return RUVEDOD_NOSPACE;
   default:
      // The text function reads this back as four bits, so a result has to stay below 16: 10
      // becomes 0xA008.
      return (result << 12) | RUVEDOD_FILEIO;
   }
}

RuveDodError RuveDod_MakeErrorFromSystem(uint32_t osError) {
   switch (osError) {
   case 0:
      return RUVEDOD_SUCCESS;
   case 2:
      return RUVEDOD_FILENOTFOUND;
   case 4:
      return RUVEDOD_TOOMANYOPENFILES;
   case 12:
      return RUVEDOD_FILENOPERMISSION;
   case 80:
      return RUVEDOD_FILEEXISTS;
   case 112:
      return RUVEDOD_NOSPACE;
   case 206:
      return RUVEDOD_NAMETOOLONG;
   default:
      // The low 16 bits of the system error survive: 5 becomes 0x50009.
      return (osError << 16) | RUVEDOD_SYSTEM;
   }
}

RuveDodError RuveDodMakeErrorFromLastOsError(void) {
   const uint32_t last = Platform_GetLastError();
   // With a last error of 0 the result is 0x45D0009, which is 1117 above code 9.
   return RuveDod_MakeErrorFromSystem(last == 0 ? kErrorIoDevice : last);
}

RuveDodError RuveDod_MakeErrorFromObjLib(uint64_t error) {
   switch (ObjLib_GetErrorCode(ObjLib_ErrorKind(error))) {
   case OBJLIB_SUCCESS:
      return RUVEDOD_SUCCESS;
   case OBJLIB_AIOMGR:
      // The shifted value stays 64 bits wide because the I/O-manager error may itself wrap
      // another: a system error nested this way starts at bit 32 of the original value.
      return RuveDod_MakeErrorFromAIOMgr(error >> 16);
   case OBJLIB_FILEIO:
      return RuveDod_MakeErrorFromFileIO(static_cast<uint32_t>(error >> 16));
   case OBJLIB_OS:
      return RuveDod_MakeErrorFromSystem(static_cast<uint32_t>(error >> 16));
   case OBJLIB_READONLY:
      return RUVEDOD_RDONLY;
   case OBJLIB_INVALID:
      return RUVEDOD_INVAL;
   case OBJLIB_UNSUPP:
      return RUVEDOD_UNSUPPORTEDFEATURE;
   case OBJLIB_CANCELLED:
      return RUVEDOD_CANCELLED;
   case OBJLIB_CALLBACK:
      return RUVEDOD_ASYNC;
   case OBJLIB_TOOMANYSNAPSHOTS:
      return WithDetail(RUVEDOD_SNAPSHOT, 1);
   case OBJLIB_INCOMPATIBLEOBJECT:
      return RUVEDOD_UNSUPPORTEDDEVICE;
   case OBJLIB_INVALIDPOLICY:
      return RUVEDOD_INVALID_POLICY;
   case OBJLIB_INVALIDDEVICE:
      return RUVEDOD_INVALIDDEVICE;
   case OBJLIB_NOPERMISSION:
      return RUVEDOD_FILENOPERMISSION;
   default:
      return WithDetail(RUVEDOD_OBJLIB, error);
   }
}

RuveDodError RuveDod_MakeErrorFromFiltLib(uint32_t filterCode) {
   switch (filterCode) {
   case IOFILTER_SUCCESS:
      return RUVEDOD_SUCCESS;
   case IOFILTER_BADPARAM:
      return RUVEDOD_INVAL;
   case IOFILTER_ASYNC:
      return RUVEDOD_ASYNC;
   case IOFILTER_NOIO:
      return RUVEDOD_NOIO;
   case IOFILTER_READONLY:
      return RUVEDOD_RDONLY;
   case IOFILTER_NOSPACE:
      return RUVEDOD_NOSPACE;
   case IOFILTER_OUTOFRANGE:
      return RUVEDOD_OUTOFRANGE;
   case IOFILTER_INVALIDDISK:
      return RUVEDOD_INVALIDDISK;
   case IOFILTER_NOTSUPPORTED:
      return RUVEDOD_UNSUPPORTEDFEATURE;
   case IOFILTER_CANCELLED:
      return RUVEDOD_CANCELLED;
   case IOFILTER_ALREADYEXISTS:
      return RUVEDOD_FILEEXISTS;
   case IOFILTER_BUSY:
      return RUVEDOD_BUSY;
   case IOFILTER_NOACCESS:
      return RUVEDOD_NOPERMISSION;
   default:
      // Codes with a case of their own have already returned, so this stops values beyond the
      // filter library's range from being packed as a detail.
      if (filterCode >= IOFILTER_ERROR_COUNT) {
         NOT_REACHED();
      }
      return WithDetail(RUVEDOD_FILTLIB, filterCode);
   }
}

RuveDodError RuveDod_MakeErrorFromChangeTracker(uint32_t error) {
   // Without the zero test, success would become 0x3C, a failure code with no detail.
   return error == 0 ? RUVEDOD_SUCCESS : WithDetail(RUVEDOD_CHANGETRACK, error);
}

RuveDodError RuveDod_MakeErrorFromPlugin(uint64_t error) {
   // Zero is tested on all 64 bits before masking, so 0x10000 is still a failure: 0x3E, with
   // detail 0.
   return error == 0 ? RUVEDOD_SUCCESS : WithDetail(RUVEDOD_PLUGIN, error & 0xFFFF);
}

} // extern "C"
