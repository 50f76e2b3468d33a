/*
 * Walking a disk's extents, its object id and the object URI of a parent.
 */
#include "ruvedod/ops/ruveDodMisc.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// The open in RuveDodEnumExtents wants the chain information and no data, so it asks for a
// read-only, information-only open.
const uint32_t kEnumFlags =
   RUVEDOD_OPEN_INFOONLY | RUVEDOD_OPEN_NOPARTINFO | RUVEDOD_OPEN_RDONLY;

// A link without object parameters counts as a plain file, so the file-only filter keeps it and
// the parent check below treats it as not capable.
int32_t LinkObjectType(const DiskLinkInfo *link) {
   return link->objParams != nullptr ? static_cast<int32_t>(link->objParams->type)
                                     : OBJLIB_TYPE_FILE;
}

} // namespace

extern "C" {

RuveDodError RuveDodEnumExtentsFromInfo(const DiskChainInfo *chainInfo, uint8_t onlyFileBacked,
                                        RuveDodEnumExtentsFn callback, void *clientData) {
   // Exactly one link is required; a null chainInfo takes the same exit and is logged as 0 links.
   if (chainInfo == nullptr || chainInfo->numLinks != 1) {
      Log("RUVEDOD-LIB_MISC   : %s: expecting 1 link; got %d\n", "RuveDodEnumExtentsFromInfo",
          chainInfo != nullptr ? chainInfo->numLinks : 0);
      return RUVEDOD_INVAL;
   }
   const DiskLinkInfo *link = chainInfo->linkInfo[0];
   // A filtered link is not an error: the callback is not called and the result is SUCCESS, the
   // same as for a link with no extents.
   if (onlyFileBacked && LinkObjectType(link) != OBJLIB_TYPE_FILE) {
      return RUVEDOD_SUCCESS;
   }
   // Each call gets the total and the index, so three extents arrive as (3, 0), (3, 1) and (3, 2).
   // The name belongs to chainInfo, which RuveDodEnumExtents frees after the walk, so a callback
   // must copy a name it wants to keep.
   for (int32_t i = 0; i < link->numExtents; i++) {
      callback(clientData, link->extentInfo[i]->fileName, link->numExtents, i);
   }
   return RUVEDOD_SUCCESS;
}

// Opens the disk, lets the open fill chainInfo, closes the disk again and only then walks the
// extents. The callbacks thus run after this call has given up its handle, and they do not run at
// all when the open or the close fails.
RuveDodError RuveDodEnumExtents(const char *path, void *openParams, uint8_t onlyFileBacked,
                                RuveDodEnumExtentsFn callback, void *clientData) {
   static const char fn[] = "RuveDodEnumExtents";
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (path == nullptr || callback == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskHandle handle = nullptr;
   DiskChainInfo *chainInfo = nullptr;
   RuveDodError err =
      RuveDodOpenInt(path, 0, 1, kEnumFlags, openParams, &handle, nullptr, &chainInfo);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: failed to open '%s': %s (%d).\n", fn, path,
          RuveDod_Err2String(err), err);
      return err;
   }
   // Taken before the close, because the handle and its chain must not be used afterwards, while
   // chainInfo outlives them and still needs this table's FreeInfo.
   const DiskChainInterface *ops = handle->chain->ops;
   err = RuveDod_Close(handle);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: failed to close '%s': %s (%d).\n", fn, path,
          RuveDod_Err2String(err), err);
   } else {
      err = RuveDodEnumExtentsFromInfo(chainInfo, onlyFileBacked, callback, clientData);
   }
   // Reached whether the close succeeded or not, so the information is released on both paths.
   ops->FreeInfo(chainInfo);
   return err;
}

RuveDodError RuveDod_EnumExtents(const char *path, void *openParams,
                                 RuveDodEnumExtentsFn callback, void *clientData) {
   // The 0 turns the file-only filter off, so extents of any object type are reported.
   return RuveDodEnumExtents(path, openParams, 0, callback, clientData);
}

// The id is the file name of the disk's single extent, returned as a copy that the caller must
// free. On failure *id is not written, so the caller should set it beforehand if it will look at
// it.
RuveDodError RuveDod_GetObjectId(DiskHandle handle, char **id) {
   static const char fn[] = "RuveDod_GetObjectId";
   if (handle == nullptr || id == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB_MISC   : %s: error getting ChainInfo: %s (%d)\n", fn,
          RuveDod_Err2String(err), err);
      return err;
   }
   // With several links or extents there would be no single name to return, so both counts must be
   // 1 before index 0 is used.
   if (info->numLinks != 1) {
      Log("RUVEDOD-LIB_MISC   : %s: expecting 1 link; got %d\n", fn, info->numLinks);
      err = RUVEDOD_INVAL;
   } else if (info->linkInfo[0]->numExtents != 1) {
      Log("RUVEDOD-LIB_MISC   : %s: expecting 1 extent; got %d\n", fn,
          info->linkInfo[0]->numExtents);
      err = RUVEDOD_INVAL;
   } else {
      *id = Mem_StrdupOrPanic(info->linkInfo[0]->extentInfo[0]->fileName);
   }
   // The name was duplicated above because this releases the strings held in info.
   chain->ops->FreeInfo(info);
   return err;
}

// Resolves the hint to a full path, opens that parent, checks that the object behind its first
// link can do native snapshots, and returns the parent's object id as the URI. The caller frees
// *uri; on failure it stays null.
RuveDodError RuveDodGetParentObjectUri(const char *childPath, const char *parentFileNameHint,
                                       void *openParams, char **uri) {
   static const char fn[] = "RuveDodGetParentObjectUri";
   if (uri == nullptr) {
      return RUVEDOD_INVAL;
   }
   *uri = nullptr;
   // A missing or empty hint means there is no parent to look up: SUCCESS with a null *uri, which
   // callers must tell apart from a found one.
   if (parentFileNameHint == nullptr || parentFileNameHint[0] == '\0') {
      return RUVEDOD_SUCCESS;
   }
   char *parentPath = nullptr;
   RuveDodError err = RuveDod_GetParentFullPath(childPath, parentFileNameHint, &parentPath);
   if (!RuveDod_IsSuccess(err)) {
      Warning("RUVEDOD-LIB_MISC   : %s: error getting parent full path for %s: %s (%d)", fn,
              childPath, RuveDod_Err2String(err), err);
   } else {
      DiskHandle parent = nullptr;
      // NOIO is enough here, since only the chain information of the parent is read.
      err = RuveDodOpenInt(parentPath, 0, 0, RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY,
                           openParams, &parent, nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Warning("RUVEDOD-LIB_MISC   : %s: failed to open '%s': %s (%d)",
                 "RuveDod_GetObjectIdByFilename", parentPath, RuveDod_Err2String(err), err);
      } else {
         DiskChainInfo *info = nullptr;
         err = parent->chain->ops->GetInfo(parent->chain, &info);
         if (RuveDod_IsSuccess(err)) {
            const DiskLinkInfo *top = info->linkInfo[0];
            const int32_t type = LinkObjectType(top);
            // DREEN and VESK qualify by type alone and NEBB has to be asked per object below; any
            // other type ends as INVALIDDISK.
            bool capable = type == OBJLIB_TYPE_DREEN || type == OBJLIB_TYPE_VESK;
            if (type == OBJLIB_TYPE_NEBB) {
               bool native = false;
               // objParams cannot be null here, because LinkObjectType reports NEBB only from the
               // parameters themselves.
               const ObjLibError objErr = ObjLib_IsCapabilitySupportedByObjID(
                  nullptr, top->objParams, "nativePossible", &native);
               if (objErr != 0) {
                  Log("RUVEDOD-LIB_MISC   : %s: Failed to get native snapshot capability for "
                      "'%s': %s (0x%x).\n",
                      fn, parentPath, ObjLib_ErrorMessage(objErr),
                      static_cast<uint32_t>(objErr));
                  // Storing the query's error skips the capability test below, so the caller sees
                  // why the query failed instead of INVALIDDISK.
                  err = RuveDod_MakeErrorFromObjLib(objErr);
               }
               capable = native;
            }
            // Must follow the capability query, as top points into info.
            parent->chain->ops->FreeInfo(info);
            if (RuveDod_IsSuccess(err) && !capable) {
               Warning("RUVEDOD-LIB_MISC   : %s: disk '%s' is not native snapshot capable\n",
                       fn, parentPath);
               err = RUVEDOD_INVALIDDISK;
            }
         }
         if (RuveDod_IsSuccess(err)) {
            // This fetches the chain information anew and adds its own condition: a parent with
            // more than one link or extent fails with INVAL.
            err = RuveDod_GetObjectId(parent, uri);
         }
         // The parent is closed whatever happened above. A close error replaces any earlier result
         // and discards a URI already obtained, so a non-null *uri goes only with SUCCESS.
         const RuveDodError closeErr = RuveDod_Close(parent);
         if (!RuveDod_IsSuccess(closeErr)) {
            Warning("RUVEDOD-LIB_MISC   : %s: failed to close '%s': %s (%d)", fn, parentPath,
                    RuveDod_Err2String(closeErr), closeErr);
            Mem_Free(*uri);
            *uri = nullptr;
            err = closeErr;
         }
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      Warning("RUVEDOD-LIB_MISC   : %s: error getting parent object URI for %s: %s (%d)", fn,
              childPath, RuveDod_Err2String(err), err);
   }
   Mem_Free(parentPath);
   return err;
}

} // extern "C"
