/*
 * Object library results: converters from the layers below and the texts.
 */
#include "objlib/objLibError.h"

#include "file/fileIO.h"
#include "misc/text/err.h"
#include "objlib/objLibRegistry.h"
#include "platform/platformError.h"

#include <cstring>

namespace {

// Packs results of the I/O manager, FileIO and Win32 into one 64-bit value and turns such values
// back into text. The converters share FromWin32, so end of file and success come out the same
// whichever layer reported them. For texts, the kind in the low byte picks the layer that explains
// the detail; other kinds are looked up in the fixed rows first and then among the registered
// back-ends. ObjLib_ErrorMessage builds on that lookup and cuts off the message id.
const uint64_t kErrorHandleEof = 38;
const uint64_t kErrorIoDevice = 1117;
const char kInvalidError[] = "@&!*@*@(msg.objlib.unknown)Invalid object library error";

// Success and end of file lose their Win32 code so that callers can compare them directly. Other
// codes keep it: 5 becomes (5 << 16) | 4, which is 0x50004.
ObjLibError FromWin32(uint64_t code) {
   if (code == 0) {
      return OBJLIB_SUCCESS;
   }
   if (code == kErrorHandleEof) {
      return OBJLIB_READEOF;
   }
   return (code << 16) | OBJLIB_OS;
}

/* The text of a kind with its own row, or NULL. */
const char *RowText(uint8_t kind) {
   switch (kind) {
   case OBJLIB_SUCCESS:
      return "@&!*@*@(msg.objlib.success)Success";
   case OBJLIB_READEOF:
      return "@&!*@*@(msg.objlib.readeof)Read beyond end of object";
   case OBJLIB_WRITEEOF:
      return "@&!*@*@(msg.objlib.writeeof)Write beyond end of object";
   case OBJLIB_READONLY:
      return "@&!*@*@(msg.objlib.readonly)Read only object";
   case OBJLIB_INVALOBJID:
      return "@&!*@*@(msg.objlib.invalObjID)Invalid object ID";
   case OBJLIB_INVALID:
      return "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid";
   case OBJLIB_INVALIDBE:
      return "@&!*@*@(msg.objlib.invalidBE)Invalid object backend";
   case OBJLIB_UNSUPP:
      return "@&!*@*@(msg.objlib.unsupp)Operation not supported";
   case OBJLIB_UNSUPPORTEDVERSION:
      return "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different "
             "than the version supported by this program";
   case OBJLIB_UNINIT:
      return "@&!*@*@(msg.objlib.uninit)Object library has not been initialized";
   case OBJLIB_CANCELLED:
      return "@&!*@*@(msg.objlib.cancelled)Cancelled";
   case OBJLIB_TOOMANYSNAPSHOTS:
      return "@&!*@*@(msg.objlib.toomanySnapshots)The number of snapshots for this object has "
             "exceeded supported limits";
   case OBJLIB_INCOMPATIBLEOBJECT:
      return "@&!*@*@(msg.objlib.incompatibleObject)The operation is not supported on this "
             "type of object";
   case OBJLIB_INVALIDPOLICY:
      return "@&!*@*@(msg.objlib.invalidPolicy)Invalid policy specified for the given object";
   case OBJLIB_MANAGED:
      return "@&!*@*@(msg.objlib.managed)Trying to delete an unmanaged object when the object "
             "is managed";
   case OBJLIB_UNKNOWNERR:
      return "@&!*@*@(msg.objlib.unknownerr)Unknown object error";
   case OBJLIB_INVALIDDEVICE:
      return "@&!*@*@(msg.objlib.invalidDevice)Invalid disk device";
   case OBJLIB_NOPERMISSION:
      return "@&!*@*@(msg.objlib.noPermission)Insufficient permission";
   default:
      return nullptr;
   }
}

/* The text of a back-end's own kind: the lowest type whose entry carries it and has a text. */
const char *BackendText(uint8_t kind, uint64_t detail) {
   // Kind 0 is refused before the search, so an entry whose errorKind is 0 cannot match.
   if (kind == 0 || kind >= ObjLibRegistryErrorKindLimit()) {
      return nullptr;
   }
   const uint32_t count = ObjLibRegistryEntryCount();
   // Object types count from 1, so the last one equals the entry count.
   for (uint32_t type = 1; type <= count; type++) {
      const ObjLibRegistryEntry *entry = ObjLibRegistryEntryOf(static_cast<ObjLibObjType>(type));
      if (entry->errorKind != kind || entry->desc == nullptr) {
         continue;
      }
      // The first matching entry with a descriptor decides, even when it has no text function; the
      // caller then falls back to the invalid error text.
      if (entry->desc->ops->ErrorMessage == nullptr) {
         return nullptr;
      }
      return entry->desc->ops->ErrorMessage(static_cast<uint32_t>(detail));
   }
   return nullptr;
}

} // namespace

extern "C" {

ObjLibError ObjLib_FileIOResultToError(uint32_t fileIOResult) {
   switch (fileIOResult) {
   case FILEIO_SUCCESS:
      return OBJLIB_SUCCESS;
   case FILEIO_GENERIC: {
      // The last error belongs to the thread and later calls can change it, so the conversion has
      // to follow the failed operation on the same thread without other system calls between.
      const uint32_t last = Platform_GetLastError();
      // A last error of 0 would make FromWin32 report success for a failed operation. With the
      // substitute 1117 the result is 0x45D0004.
      return FromWin32(last == 0 ? kErrorIoDevice : last);
   }
   case FILEIO_EOF:
      return OBJLIB_READEOF;
   default:
      return (static_cast<uint64_t>(fileIOResult) << 16) | OBJLIB_FILEIO;
   }
}

ObjLibError ObjLib_ErrorFromAIOMgr(AIOMgrError error) {
   const uint64_t detail = AIOMgr_ErrorDetail(error);
   switch (AIOMgr_ErrorType(error)) {
   case AIOMGR_ERROR_SUCCESS:
      return OBJLIB_SUCCESS;
   case AIOMGR_ERROR_SYSTEM:
      return FromWin32(detail);
   case AIOMGR_ERROR_FILEIO:
      // A generic FileIO detail makes this read the last error of the thread doing the conversion.
      return ObjLib_FileIOResultToError(static_cast<uint32_t>(detail));
   case AIOMGR_ERROR_EOF:
      return OBJLIB_READEOF;
   case AIOMGR_ERROR_UNSUPPORTED:
      return OBJLIB_UNSUPP;
   default:
      // The whole manager error is kept, type included, so that its text can be found again later.
      // A manager error of 1 gives 0x10001, which is OBJLIB_QUEUED.
      return (error << 16) | OBJLIB_AIOMGR;
   }
}

// The kind of the result can differ from the one asked for: OBJLIB_OS with detail 38 gives
// OBJLIB_READEOF, and with detail 0 gives OBJLIB_SUCCESS. Read the kind from the result, not from
// the argument.
ObjLibError ObjLib_MakeError(uint32_t kind, uint64_t detail) {
   switch (kind) {
   case OBJLIB_AIOMGR:
      return ObjLib_ErrorFromAIOMgr(detail);
   case OBJLIB_FILEIO:
      return ObjLib_FileIOResultToError(static_cast<uint32_t>(detail));
   case OBJLIB_OS:
      return FromWin32(detail);
   default:
      return (detail << 16) | kind;
   }
}

// Does not return null, which ObjLib_ErrorMessage relies on when it compares the text.
const char *ObjLib_ErrorMessageWithId(ObjLibError error) {
   const uint8_t kind = ObjLib_ErrorKind(error);
   const uint64_t detail = ObjLib_ErrorDetail(error);
   const char *text = nullptr;
   switch (kind) {
   case OBJLIB_AIOMGR:
      text = AIOMgr_ErrorMessageWithId(detail);
      break;
   case OBJLIB_FILEIO:
      text = FileIO_ErrorMessageWithId(static_cast<FileIOResult>(detail));
      break;
   case OBJLIB_OS:
      text = Err_ErrorString(static_cast<uint32_t>(detail));
      break;
   default:
      text = RowText(kind);
      if (text == nullptr) {
         text = BackendText(kind, detail);
      }
      break;
   }
   /* Kinds without a text (15, 26) read as the invalid error rather than as no text. */
   return text != nullptr ? text : kInvalidError;
}

const char *ObjLib_ErrorMessage(ObjLibError error) {
   const char *text = ObjLib_ErrorMessageWithId(error);
   if (strncmp(text, "@&!*@*@(", 8) != 0) {
      return text;
   }
   // The result points into the same string, so "@&!*@*@(msg.objlib.success)Success" yields its
   // tail "Success". A text without the prefix or without a closing bracket is returned whole.
   const char *close = strchr(text + 8, ')');
   return close == nullptr ? text : close + 1;
}

uint8_t ObjLib_GetErrorCode(uint8_t kind) {
   // The limit comes from the registry, hence the check for initialization first. With a limit of
   // 32, kinds 30 and 31 become OBJLIB_BACKEND while 32 is returned as it is.
   if (ObjLib_IsInitialized() && kind >= 30 && kind < ObjLibRegistryErrorKindLimit()) {
      return OBJLIB_BACKEND;
   }
   return kind;
}

} // extern "C"
