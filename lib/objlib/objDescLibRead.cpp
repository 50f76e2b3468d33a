/*
 * Reading descriptors, rewriting them, and opening the objects they name.
 *
 * A rewrite composes the whole new text first, so a text that cannot be written leaves the
 * old file untouched; the text then goes into the "~" temporary beside the descriptor, which
 * is flushed before it is renamed over the descriptor. A temporary left by a rewrite that died
 * is removed by the next one.
 */
#include "objlib/objDescLibInt.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/text/fileStdio.h"
#include "objlib/objLib.h"

namespace {

/* Read and write, denying other writers while the rewrite runs. */
const uint32_t kUpdateAccess =
   FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE | FILEIO_OPEN_EXCLUSIVE_WRITE;

/* The thread's Win32 last error as a result (a failure without one is a device error). */
ObjLibError LastErrorResult(void) {
   return ObjLib_FileIOResultToError(FILEIO_GENERIC);
}

/* An upgraded object id replaces a legacy one, and the descriptor is rewritten with it. */
void UpgradeLegacyId(const char *path, ObjDescLibContents *contents) {
   // Nothing here fails the read: when no new id comes back the old one stays in the contents, and
   // the caller still gets a usable result.
   Log("OBJDESC-LIB :  Legacy object uri found %s.\n", contents->objID);
   char *newID = nullptr;
   const ObjLibError upgraded = ObjLib_UpgradeLegacyURI(path, contents->objID, &newID);
   if (ObjLib_ErrorKind(upgraded) != OBJLIB_SUCCESS || newID == nullptr) {
      // A call that failed may still have handed out a text, so it is released here before the old
      // id is kept.
      Mem_Free(newID);
      return;
   }
   // The new id takes over before the rewrite is tried. If the rewrite then fails, the caller
   // works with the new id while the file keeps the old one, and the next read goes through the
   // upgrade again.
   Mem_Free(contents->objID);
   contents->objID = newID;
   Log("OBJDESC-LIB :  Update descriptor with new object uri %s.\n", newID);
   // The class name must be set by now; the reader fills it in before calling here. The text is
   // composed afresh from the parsed contents, so comment lines of the old file are not carried
   // over.
   const ObjLibError rewritten = ObjDescLibUpdateDescriptor(
      path, newID, ObjLib_ClassIndex(contents->className), contents->params);
   if (ObjLib_ErrorKind(rewritten) != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Failed to upgrade legacy uri for %s:%s.\n", path, newID);
   }
}

} // namespace

extern "C" {

ObjLibError ObjDescLibReadDescriptor(const char *path, char **objID, char **className,
                                     DDB **params) {
   // The outputs are cleared before the first return, so a caller may free them whatever the
   // result.
   if (objID != nullptr) {
      *objID = nullptr;
   }
   if (className != nullptr) {
      *className = nullptr;
   }
   if (params != nullptr) {
      *params = nullptr;
   }
   if (path == nullptr) {
      return OBJLIB_INVALID;
   }
   FILE *stream = File_OpenStdio(path, "r");
   if (stream == nullptr) {
      return LastErrorResult();
   }
   ObjDescLibContents contents;
   // From here on the contents are filled even on failure, so every path runs through the release
   // at the end.
   ObjLibError result = ObjDescLibParseStream(stream, &contents);
   fclose(stream);

   if (result == OBJLIB_SUCCESS) {
      // A descriptor without an object.class line takes its class from the path: "a.vswp" gives
      // the name of OBJLIB_CLASS_SWAP.
      if (contents.className == nullptr) {
         contents.className =
            Mem_StrdupOrPanic(ObjLib_ClassName(ObjDescLib_GetPathClass(path)));
      }
      bool legacy = false;
      // A failure of this check becomes the result of the read, unlike a failure of the upgrade
      // itself.
      result = ObjLib_IsLegacyURI(contents.objID, &legacy);
      if (result == OBJLIB_SUCCESS && legacy) {
         UpgradeLegacyId(path, &contents);
      }
   }

   if (result == OBJLIB_SUCCESS && className != nullptr) {
      *className = contents.className;
      // The text now belongs to the caller; clearing the field keeps the release below from
      // freeing it. The parameters and the object id are handed over the same way.
      contents.className = nullptr;
   }
   // A descriptor with only the version, id and class lines has pairs 0: *params stays NULL and
   // the empty set is released below.
   if (result == OBJLIB_SUCCESS && contents.pairs > 0 && params != nullptr) {
      *params = contents.params;
      contents.params = nullptr;
   }
   // The result is not tested: an objectID line followed by an invalid line gives 9 and still
   // hands out the id, which the caller must free.
   if (objID != nullptr) {
      *objID = contents.objID;
      contents.objID = nullptr;
   }
   ObjDescLibFreeContents(&contents);
   return result;
}

ObjLibError ObjDescLib_ReadDescriptor(const char *path, char **objID) {
   if (path == nullptr || objID == nullptr) {
      return OBJLIB_INVALID;
   }
   // This entry is stricter than the internal reader: an id handed out with a failure is dropped,
   // so *objID is set only on success.
   const ObjLibError result = ObjDescLibReadDescriptor(path, objID, nullptr, nullptr);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Unable to the read the descriptor file '%s' (%s)", path,
          ObjLib_ErrorMessage(result));
      Mem_Free(*objID);
      *objID = nullptr;
   }
   return result;
}

ObjLibError ObjDescLibUpdateDescriptor(const char *path, const char *objID, uint32_t objClass,
                                       const DDB *params) {
   static const char kFn[] = "ObjDescLibUpdateDescriptor";
   char *text = nullptr;
   size_t length = 0;
   ObjLibError result = ObjDescLibComposeDescriptor(objID, objClass, params, &text, &length);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB : %s: Error composing updated descriptor '%s': %s (%I64u).\n", kFn, path,
          ObjLib_ErrorMessage(result), result);
      return result;
   }

   FileIODescriptor descriptor;
   // The descriptor must exist already; an update does not create one.
   FileIOResult io = FileIO_Open(&descriptor, path, kUpdateAccess, FILEIO_ACTION_OPEN);
   if (io != FILEIO_SUCCESS) {
      result = ObjLib_FileIOResultToError(io);
      Log("OBJDESC-LIB :  %s: Failed to open descriptor '%s': %s (%d).\n", kFn, path,
          FileIO_MsgError(io), static_cast<int>(io));
      Mem_Free(text);
      return result;
   }

   FileIODescriptor temp;
   // Each step of this chain runs only when the one before it succeeded, so the first failure sets
   // the result and all outcomes share the cleanup below.
   io = FileIO_AtomicTempFile(&descriptor, &temp);
   if (io != FILEIO_SUCCESS) {
      result = ObjLib_FileIOResultToError(io);
      Log("OBJDESC-LIB :  %s: Failed to open temporary descriptor file: %s (%d).\n", kFn,
          FileIO_MsgError(io), static_cast<int>(io));
   } else if ((io = FileIO_Write(&temp, text, length, nullptr)) != FILEIO_SUCCESS) {
      result = ObjLib_FileIOResultToError(io);
      Log("OBJDESC-LIB :  %s: Failed to write to descriptor '%s': %s (%d).\n", kFn, path,
          FileIO_MsgError(io), static_cast<int>(io));
   } else if (FileIO_Sync(&temp) != FILEIO_SUCCESS) {
      result = LastErrorResult();
      Log("OBJDESC-LIB :  %s: Failed to commit descriptor after update: %s (%I64u).\n", kFn,
          ObjLib_ErrorMessage(result), result);
   } else if (!FileIO_AtomicUpdate(&temp, &descriptor)) {
      // The swap answers only true or false, so there is no FileIOResult to convert.
      result = LastErrorResult();
      Log("OBJDESC-LIB :  %s: Error while updating descriptor file '%s': %s (%I64u).\n", kFn,
          path, ObjLib_ErrorMessage(result), result);
   }
   Mem_Free(text);

   // A temporary still open here is closed and removed. Failing at that is only logged, as the
   // result tells whether the text was replaced.
   if (FileIO_IsValid(&temp)) {
      io = FileIO_CloseAndRemove(&temp);
      if (io != FILEIO_SUCCESS) {
         Log("OBJDESC-LIB :  %s: Failed to close and unlink temporary descriptor: %s (%d).\n",
             kFn, FileIO_MsgError(io), static_cast<int>(io));
      }
   }
   io = FileIO_Close(&descriptor);
   if (io != FILEIO_SUCCESS) {
      Log("OBJDESC-LIB :  %s: Failed to close '%s': %s (%d).\n", kFn, path,
          FileIO_MsgError(io), static_cast<int>(io));
   }
   return result;
}

ObjLibError ObjDescLib_OpenWithKey(const char *path, uint32_t flags, KeySafeUserRing *userRing,
                                   uint32_t *handleId) {
   if (path == nullptr || handleId == nullptr) {
      return OBJLIB_INVALID;
   }
   char *objID = nullptr;
   char *className = nullptr;
   // This read can also rewrite the file when it names a legacy id.
   ObjLibError result = ObjDescLibReadDescriptor(path, &objID, &className, nullptr);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Unable to read descriptor '%s' : %s.\n", path,
          ObjLib_ErrorMessage(result));
      // Only the id can be set after a failed read; the class name is handed out on success alone.
      Mem_Free(objID);
      return result;
   }
   char *baseDir = ObjDescLibBaseDir(path);
   ObjLibOpenParams open = {};
   // The id and the base directory stay owned by this function and are freed once the open
   // returns.
   open.path = objID;
   open.flags = flags;
   open.action = FILEIO_ACTION_OPEN;
   open.baseDir = baseDir;
   open.userRing = userRing;
   // The class name is never NULL after a successful read, even if the file has no class line.
   open.objClass = ObjLib_ClassIndex(className);
   result = ObjLib_Open(&open, handleId);
   if (result != OBJLIB_SUCCESS) {
      Log("OBJDESC-LIB :  Unable to open object '%s' : %s.\n", objID,
          ObjLib_ErrorMessage(result));
   }
   Mem_Free(baseDir);
   Mem_Free(className);
   Mem_Free(objID);
   return result;
}

ObjLibError ObjDescLib_Open(const char *path, uint32_t flags, uint32_t *handleId) {
   return ObjDescLib_OpenWithKey(path, flags, nullptr, handleId);
}

// The object counts as present when its descriptor reads and the object answers a size query; the
// sizes themselves are discarded. A NULL path is refused by the reader.
ObjLibError ObjDescLib_CheckObject(const char *path) {
   char *objID = nullptr;
   ObjLibError result = ObjDescLibReadDescriptor(path, &objID, nullptr, nullptr);
   if (result == OBJLIB_SUCCESS) {
      ObjLibSizeInfo scratch = {};
      result = ObjLib_GetAllocSizeByPath(objID, 0, &scratch);
   }
   Mem_Free(objID);
   return result;
}

} // extern "C"
