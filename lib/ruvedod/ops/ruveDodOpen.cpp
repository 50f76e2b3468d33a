/*
 * Opening and closing disks.
 */
#include "ruveDod.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "pendrix/mxuser.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/devCreatCheck.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodIOFilter.h"
#include "ruvedod/base/ruveDodIORecord.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Turns a path into an open disk handle and takes that handle down again. The public entry points
// filter special flags and choose between the repair path and the plain open, which normalises
// flags, resolves the path, opens the chain, lists the handle, reads the disk information and then
// attaches filters, sidecars, digest and tracking. An open that fails once the chain exists goes
// through the normal close, so the close has to cope with a half-built handle. Open handles share
// one global linked list, changed only under its recursive lock.
const char kFullPathScheme[] = "fullpath://";
const uint32_t kDigestHashSectors = 128;

/* The flags of a caller's request as the open uses them; INVAL for a refused combination. */
RuveDodError NormaliseFlags(uint32_t &flags) {
   // Has to run before OPEN_BUFFERED is stripped below; afterwards the conflicting pair could no
   // longer be seen.
   if ((flags & RUVEDOD_OPEN_DIRECT) != 0 && (flags & RUVEDOD_OPEN_BUFFERED) != 0) {
      Log("RUVEDOD-LIB   : OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.\n");
      return RUVEDOD_INVAL;
   }
   if ((flags & RUVEDOD_OPEN_WRONLY) != 0) {
      flags &= ~RUVEDOD_OPEN_WRONLY;
      Warning("RUVEDOD-LIB   : Removing obsolete flag OPEN_WRONLY.\n");
   }
   if ((flags & RUVEDOD_OPEN_BUFFERED) != 0) {
      flags &= ~RUVEDOD_OPEN_BUFFERED;
      Warning("RUVEDOD-LIB   : Removing obsolete flag OPEN_BUFFERED.\n");
   }
   // Expanded ahead of the OPEN_NOIO test, so an information-only open also loses OPEN_DIRECT and
   // needs no lock.
   if ((flags & RUVEDOD_OPEN_INFOONLY) != 0) {
      flags |= RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_NOPARTINFO;
   }
   // Satisfies the lock requirement below: OPEN_SESSION_LOCK with OPEN_DIRECT leaves here with
   // OPEN_LOCK added and OPEN_DIRECT kept.
   if ((flags & RUVEDOD_OPEN_SESSION_LOCK) != 0) {
      flags |= RUVEDOD_OPEN_LOCK;
   }
   if ((flags & RUVEDOD_OPEN_NOIO) != 0) {
      flags &= ~RUVEDOD_OPEN_DIRECT;
   } else if ((flags & RUVEDOD_OPEN_LOCK) == 0) {
      Log("RUVEDOD-LIB   : OPEN_LOCK required unless OPEN_NOIO!\n");
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/* The path the chain opens: absolute unless it names an object or a special path. */
char *ResolvePath(const char *path) {
   const char *scheme = strstr(path, "://");
   if (strncmp(path, kFullPathScheme, strlen(kFullPathScheme)) == 0) {
      return Mem_StrdupOrPanic(scheme + 3);
   }
   // Any other scheme, or a special path, is copied unchanged. Each branch returns a string the
   // caller releases with Mem_Free.
   if (scheme != nullptr || RuveDodIsSpecialPath(path)) {
      return Mem_StrdupOrPanic(path);
   }
   return File_FullPath(path);
}

// Puts the newest handle at the head. Both pointer writes happen under the lock, so another thread
// holding it sees the list either before or after the insertion.
void PushHandle(DiskHandle handle) {
   MXUser_AcquireRecLock(RuveDodHandleListLock);
   handle->next = RuveDodHandleList;
   RuveDodHandleList = handle;
   MXUser_ReleaseRecLock(RuveDodHandleListLock);
}

void UnlinkHandle(DiskHandle handle) {
   MXUser_AcquireRecLock(RuveDodHandleListLock);
   // link addresses the pointer that leads to the current record, so the head needs no special
   // case. Removing B from A, B, C stops with link at A's next field, which then receives C.
   DiskHandleRecord **link = &RuveDodHandleList;
   while (*link != nullptr && *link != handle) {
      link = &(*link)->next;
   }
   // The handle must be on the list; closing one that was never pushed, or was already unlinked,
   // ends here.
   if (*link == nullptr) {
      NOT_REACHED();
   }
   *link = handle->next;
   handle->next = nullptr;
   MXUser_ReleaseRecLock(RuveDodHandleListLock);
}

/* Steps of the open after the disk information: filters, sidecars, digest, tracking. */
RuveDodError AttachServices(DiskHandle handle, const char *path, const char *displayName,
                            uint8_t checkFlag, uint32_t flags, RuveDodInfo *info,
                            DiskChainInfo *chainInfo) {
   DiskChain *chain = handle->chain;
   RuveDodError err = RUVEDOD_SUCCESS;
   // Optional twice over: the caller asks for it with checkFlag, and the chain's operations may
   // leave PostOpen null.
   if (checkFlag && chain->ops->PostOpen != nullptr) {
      err = chain->ops->PostOpen(chain, chainInfo->linkInfo[0]->createType, info->createType,
                                 displayName);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   if ((flags & RUVEDOD_OPEN_NOIO) == 0) {
      err = DevCreatCheckPartitions(handle, chainInfo);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   const char *digestName = chainInfo->linkInfo[0]->digestFilename;
   // A digest that cannot be opened is logged and the disk still opens; err is not touched and
   // handle->digest is not assigned. The digest name is taken relative to the disk's own path.
   if (digestName != nullptr) {
      char *digestPath = RuveDodPathRelativeTo(path, digestName);
      DigestHandle *digest = nullptr;
      const DigestLibError digestErr =
         DigestLib_FileOpen(digestPath, handle, flags, chainInfo->linkInfo[0]->createType,
                            kDigestHashSectors, &digest);
      if (digestErr == DIGESTLIB_SUCCESS) {
         handle->digest = digest;
      } else {
         const RuveDodError folded = RuveDod_MakeError(RUVEDOD_DIGEST, 0);
         Log("RUVEDOD-LIB   : %s: could not open digest disk: %s (%d).\n", displayName,
             RuveDod_Err2String(folded), folded);
      }
      Mem_Free(digestPath);
   }
   // From here a failure returns at once without undoing the earlier steps. RuveDodOpenInt answers
   // it with RuveDod_Close, which shuts down everything attached so far.
   err = RuveDodVDFMInit(handle, chainInfo);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: RuveDodVDFMInit failed: %s (0x%x).\n", displayName,
          RuveDod_Err2String(err), err);
      return err;
   }
   err = RuveDodSidecarInit(handle, 0);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: Failed to create sidecar context: %s (%d).\n", displayName,
          RuveDod_Err2String(err), err);
      return err;
   }
   err = RuveDodFiltLibInit(handle, info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : %s: Failed to create filtLib context: %s (%d).\n", displayName,
          RuveDod_Err2String(err), err);
      return err;
   }
   return RuveDodBlockTrackResume(handle, path, flags, chainInfo);
}

} // namespace

extern "C" {

RuveDodError RuveDodOpenInt(const char *path, uint8_t checkFlag, uint8_t noObjParams,
                            uint32_t flags, void *openParams, DiskHandle *out,
                            RuveDodInfo **infoOut, DiskChainInfo **chainInfoOut) {
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : Opening \"%s\": flags \"0x%08x\"\n",
             path != nullptr ? path : "(null)", flags);
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (path == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodError err = NormaliseFlags(flags);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   char *fullPath = ResolvePath(path);
   if (fullPath == nullptr) {
      Log("RUVEDOD-LIB   : %s: Failed to get full path for '%s'.\n", "RuveDodOpenInt", path);
      return RUVEDOD_INVALIDDISK;
   }
   char *displayName = RuveDodSafeDisplayName(fullPath);
   DiskChain *chain = nullptr;
   DiskHandle handle = nullptr;
   RuveDodInfo *info = nullptr;
   DiskChainInfo *chainInfo = nullptr;

   // The size asks the chain for a private area that serves as the handle, so the handle is
   // neither allocated nor freed separately in this code.
   err = DiskChainGetInterface()->Open(fullPath, flags, sizeof(DiskHandleRecord), openParams,
                                       &chain);
   if (RuveDod_IsSuccess(err)) {
      handle = static_cast<DiskHandle>(chain->priv);
      handle->flags = flags;
      handle->trackerLock = MXUser_CreateExclLock("ruveDodTrackerLock", RANK_LEAF);
      /* A combine's destination keeps its own change tracking true through the handle. */
      chain->combineWatch = &RuveDodBlockTrackCombineWatch;
      chain->combineWatchContext = handle;
      // Comes before the first step that can fail, because the cleanup below calls RuveDod_Close,
      // which insists on finding the handle in the list.
      PushHandle(handle);
      BufferPool_Init(&handle->ioRecords, RuveDodIORecordSize());
      err = RuveDodGetInfoInt(handle, &info, 1, noObjParams, &chainInfo);
      if (RuveDod_IsSuccess(err)) {
         err = AttachServices(handle, fullPath, displayName, checkFlag, flags, info, chainInfo);
      }
      // The chain information is released through chain->ops, so this has to happen before the
      // close ends the chain.
      if (!RuveDod_IsSuccess(err)) {
         if (chainInfo != nullptr) {
            chain->ops->FreeInfo(chainInfo);
            chainInfo = nullptr;
         }
         RuveDod_FreeInfo(info);
         info = nullptr;
         (void)RuveDod_Close(handle);
         handle = nullptr;
      }
   }
   // Output pointers are written on success only. Information the caller did not ask for is freed
   // here; what is handed out becomes the caller's to free.
   if (RuveDod_IsSuccess(err)) {
      if ((flags & RUVEDOD_OPEN_NOIO) == 0) {
         const char *typeName = RuveDodCreateTypeName(info->createType);
         Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : Opened \"%s\" (flags %#x, type %s).\n",
                   displayName, flags, typeName != nullptr ? typeName : "unknown");
      }
      if (chainInfoOut != nullptr) {
         *chainInfoOut = chainInfo;
      } else {
         chain->ops->FreeInfo(chainInfo);
      }
      if (infoOut != nullptr) {
         *infoOut = info;
      } else {
         RuveDod_FreeInfo(info);
      }
      *out = handle;
   } else {
      Log("RUVEDOD-LIB   : Failed to open '%s' with flags %#x %s (%d).\n", displayName, flags,
          RuveDod_Err2String(err), err);
   }
   Mem_Free(displayName);
   Mem_Free(fullPath);
   return err;
}

// Drops OPEN_SPECIAL_FASTUPDATE with a log line instead of failing; bits of OPEN_SPECIAL_MASK that
// remain are refused by RuveDod_OpenWithInfo.
RuveDodError RuveDod_Open(const char *path, uint32_t flags, void *openParams, DiskHandle *out) {
   if ((flags & RUVEDOD_OPEN_SPECIAL_FASTUPDATE) != 0) {
      flags &= ~RUVEDOD_OPEN_SPECIAL_FASTUPDATE;
      char *name = RuveDodSafeDisplayName(path);
      Log("RUVEDOD-LIB   : Ignoring externally specified OPEN_SPECIAL_FASTUPDATE on \"%s\".\n",
          name != nullptr ? name : "(null)");
      Mem_Free(name);
   }
   return RuveDod_OpenWithInfo(path, flags, openParams, out, nullptr);
}

RuveDodError RuveDod_OpenWithInfo(const char *path, uint32_t flags, void *openParams,
                                  DiskHandle *out, RuveDodInfo **info) {
   if ((flags & RUVEDOD_OPEN_SPECIAL_MASK) != 0) {
      Log("RUVEDOD-LIB   : Special flags overlap (0x%x)?\n", flags & RUVEDOD_OPEN_SPECIAL_MASK);
      return RUVEDOD_INVAL;
   }
   if ((flags & (RUVEDOD_OPEN_CHECK_REPAIR | RUVEDOD_OPEN_FORCE_REPAIR)) != 0) {
      return RuveDodOpenCheckRepair(path, flags, openParams, out, info, nullptr);
   }
   // The second argument is checkFlag: PostOpen is requested unless the caller passed OPEN_NOIO.
   // No chain information is requested, so RuveDodOpenInt frees it.
   return RuveDodOpenInt(path, (flags & RUVEDOD_OPEN_NOIO) == 0, 0, flags, openParams, out,
                         info, nullptr);
}

// Tears down in a fixed order, with the chain last because the handle lives in the chain's private
// area. A failing step does not stop the later ones, so the handle is finished whatever is
// returned.
RuveDodError RuveDod_Close(DiskHandle handle) {
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : %s(%p)\n", "RuveDod_Close", handle);
   if (handle == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodError digestErr = RUVEDOD_SUCCESS;
   // The digest was opened against this handle, so it is closed while the handle is still
   // complete. Its error is only remembered, to let the rest of the close run.
   if (handle->digest != nullptr) {
      if (DigestLib_FileClose(static_cast<DigestHandle *>(handle->digest)) != DIGESTLIB_SUCCESS) {
         digestErr = RUVEDOD_DIGEST;
      }
      handle->digest = nullptr;
   }
   (void)RuveDodBlockTrackStop(handle, RUVEDOD_BLOCKTRACK_SUSPEND);
   Mem_Free(handle->untrackedCtkPath);
   handle->untrackedCtkPath = nullptr;
   (void)RuveDodFiltLibExit(handle);
   (void)RuveDodSidecarExit(handle);
   RuveDodVDFMShutdown(handle);
   BufferPool_Drain(&handle->ioRecords);
   UnlinkHandle(handle);
   if (handle->trackerLock != nullptr) {
      MXUser_DestroyExclLock(handle->trackerLock);
      handle->trackerLock = nullptr;
   }
   // Fetched before the close, after which the handle must not be dereferenced; the log lines
   // below print only its pointer value.
   DiskChain *chain = handle->chain;
   const RuveDodError chainErr = chain->ops->Close(chain);
   if (!RuveDod_IsSuccess(chainErr) || !RuveDod_IsSuccess(digestErr)) {
      Log("RUVEDOD-LIB   : Failed to close handle \"%p\".\n", handle);
      // A chain error takes precedence; the digest error is returned only when the chain closed
      // successfully.
      return !RuveDod_IsSuccess(chainErr) ? chainErr : digestErr;
   }
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LIB   : Closed %p\n", handle);
   return RUVEDOD_SUCCESS;
}

// Can be called repeatedly on the same variables: the handle is cleared even when the close fails,
// and a null handle returns success. The chain information goes first, since freeing it needs the
// handle's chain. format must accept fn, name, the error text and the error code, in that order.
RuveDodError RuveDodCloseDisk(DiskHandle *handle, DiskChainInfo **chainInfo, const char *format,
                              const char *fn, const char *name) {
   if (*handle == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (*chainInfo != nullptr) {
      (*handle)->chain->ops->FreeInfo(*chainInfo);
      *chainInfo = nullptr;
   }
   const RuveDodError err = RuveDod_Close(*handle);
   *handle = nullptr;
   if (!RuveDod_IsSuccess(err)) {
      Log(format, fn, name, RuveDod_Err2String(err), err);
   }
   return err;
}

// Compares with null alone and does not consult the handle list.
bool RuveDod_IsValidHandle(DiskHandle handle) {
   return handle != nullptr;
}

} // extern "C"
