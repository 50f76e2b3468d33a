/*
 * The texts of disk-library errors, and the name of the file whose open failed last.
 */
#include "ruvedod/base/ruveDodError.h"

#include <atomic>

#include "aiomgr/aioMgrError.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "file/fileIO.h"
#include "keyLocator/keySafe.h"
#include "misc/text/err.h"
#include "misc/text/msgfmtId.h"
#include "nbdclient/nbdClientFS.h"
#include "objlib/objLibError.h"
#include "public/filtlib_error.h"
#include "ruvedod/base/changeTrackerError.h"
#include "ruvedod/base/thirdPartyError.h"
#include "ruvedod/base/yoxError.h"

namespace {

// Finds the message for a disk-library error and keeps the name of the last file that failed to
// open. The low byte of the error selects either the table or the library whose code sits in the
// upper bits, and that code is unpacked the way the converters packed it. The file name is
// separate shared state, held in one atomic pointer that owns its string.
const char *const kSnapshotMessages[] = {
   "@&!*@*@(msg.ruvedodSnapshot.TOOMANY_LEVELS)The number of snapshot levels has exceeded "
   "supported limits",
   "@&!*@*@(msg.ruvedodSnapshot.TOOMANY_SNAPSHOTS)The number of snapshots for this file has "
   "exceeded supported limits",
   "@&!*@*@(msg.ruvedodSnapshot.LAST)Invalid snapshot error",
};
// Index of the fallback message, and also the number of valid details before it.
const uint32_t kSnapshotLast = 2;

std::atomic<char *> gErrorFileName{nullptr};

} // namespace

extern "C" {

const char *RuveDod_Err2MsgString(RuveDodError error) {
   const uint32_t code = RuveDod_ErrorCode(error);
   // The error is unsigned, so the shift brings in zeros and leaves a 24-bit detail.
   const uint32_t detail = error >> 8;
   switch (code) {
   case RUVEDOD_OBJLIB:
      return ObjLib_ErrorMessageWithId(detail);
   case RUVEDOD_FILTLIB:
      return IOFilter_ErrorMessageWithId(detail);
   case RUVEDOD_IOMGR:
      return AIOMgr_ErrorMessageWithId(detail);
   case RUVEDOD_FILEIO:
      // FileIO results are packed from bit 12 rather than bit 8, so the common detail can't be
      // used here.
      return FileIO_ErrorMessageWithId(static_cast<FileIOResult>((error >> 12) & 0xF));
   case RUVEDOD_SYSTEM:
      return Err_ErrorString(error >> 16);
   case RUVEDOD_CRYPTO:
      return Crypto_ErrorMessageWithId(static_cast<CryptoError>(detail));
   case RUVEDOD_KEYSAFE:
      return KeySafe_ErrorMessageWithId(static_cast<KeySafeError>(detail));
   case RUVEDOD_NBD:
      return NBD_Err2String(detail);
   case RUVEDOD_THIRDPARTY:
      return V2I_ErrorMessageWithId(detail);
   case RUVEDOD_CHANGETRACK:
      return ChangeTracker_ErrorMessage(detail);
   case RUVEDOD_PLUGIN:
      return Yox_GetErrorMsgId(static_cast<uint16_t>(detail));
   case RUVEDOD_SNAPSHOT:
      // Details from 2 upwards share the last message, which keeps the index inside the array:
      // detail 5 reads entry 2.
      return kSnapshotMessages[detail < kSnapshotLast ? detail : kSnapshotLast];
   default:
      // The code byte can hold values up to 255 while the table ends at 80, so this test must come
      // before the lookup.
      if (code >= RUVEDOD_ERROR_COUNT) {
         Log("RUVEDOD-LIB_ERROR   : Err2MsgString: invalid RuveDodError: 0x%x\n", error);
         return "@&!*@*@(msg.ruvedod.invalid)Invalid Ruvedod error";
      }
      return RuveDodErrorTable[code].msg;
   }
}

const char *RuveDod_Err2String(RuveDodError error) {
   return MsgId_DefaultText(RuveDod_Err2MsgString(error));
}

void RuveDod_SetErrorFileName(const char *name) {
   char *copy = name != nullptr ? Mem_StrdupOrPanic(name) : nullptr;
   // The exchange gives this call sole ownership of the old string before freeing it. Release
   // ordering publishes the copied characters, and acquire ordering makes the old ones visible
   // here.
   Mem_Free(gErrorFileName.exchange(copy, std::memory_order_acq_rel));
}

char *RuveDod_TakeErrorFileName(void) {
   // Of two threads taking at once, one gets the name and the other NULL, so the string has one
   // owner.
   return gErrorFileName.exchange(nullptr, std::memory_order_acq_rel);
}

} // extern "C"
