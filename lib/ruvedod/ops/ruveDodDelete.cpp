/*
 * Deleting a disk: its descriptor, then its extent files, sidecars, change-tracking file,
 * partition descriptor and digest, under the disk's lock. Devices, zero extents and files of
 * other disks are never touched.
 */
#include "ruvedod/ops/ruveDodDelete.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileLock.h"
#include "objlib/objLib.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/base/ruveDodState.h"

// Removes a disk in stages driven by RuveDodUnlinkInt. The disk is opened for information,
// CheckAndLock decides whether it may go and takes the lock, and TakeNames copies the file names
// out of the open disk. After the close the descriptor is unlinked, and DeleteMembers and
// DeleteAttached then work from those copies. DeleteState carries the data between the stages, and
// a stage runs when the ones before it succeeded. A lock that was taken is held until the removals
// are over.
#define LIB_LOG_PREFIX "RUVEDOD-LIB   : "

namespace {

const char kUnlinkFn[] = "RuveDodUnlinkInt";
const uint32_t kLockWaitMsec = 3500;
/* Object-library delete mode of the objects that hang off a disk. */
const uint32_t kObjectDeleteMode = 4;

/* What the delete learns of the disk while it is open, kept for after the close. */
struct DeleteState {
   // handle and chainInfo serve up to the close, so what is needed later is copied into the
   // strings and lists below. lock stays null when a plugin handles the path or when there was no
   // space for the lock file.
   DiskHandle handle = nullptr;
   RuveDodInfo *info = nullptr;
   DiskChainInfo *chainInfo = nullptr;
   FileLockToken *lock = nullptr;
   std::string display;
   std::string descPath;
   std::string abandonedParentUri;
   std::string parentUri;
   std::string objectParentUri;
   std::string copyPrepareId;
   std::string ctkPath;
   std::string digestName;
   std::vector<std::string> sidecars;
   std::vector<std::string> extents;   /* backed by an object, in descriptor order */
   uint32_t createType = 0;
};

std::string TextOrEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

/* A DDB entry of the top link into out ("" when absent); a failure is logged with format. */
RuveDodError ReadEntry(DeleteState *state, const char *key, const char *format, std::string *out)
{
   char *value = nullptr;
   // format has to take three texts in this order: function name, display name, error text. On
   // failure out keeps what it held, and value is freed on both paths.
   const RuveDodError err = RuveDodDBGet(state->handle, key, 0, &value);
   if (!RuveDod_IsSuccess(err)) {
      Log(format, kUnlinkFn, state->display.c_str(), RuveDod_Err2String(err));
   } else {
      *out = TextOrEmpty(value);
   }
   Mem_Free(value);
   return err;
}

/* A file of the disk's own: not a device, not the zero extent, not the descriptor. */
bool IsOwnFile(const char *name, const std::string &descPath)
{
   // The null test comes first because strcmp needs a real text. An extent with the descriptor's
   // own name lies in the same file and goes when the descriptor does.
   return name != nullptr && strcmp(name, RUVEDOD_ZERO_EXTENT_PLACEHOLDER) != 0 &&
          !HostDisk_IsPhysicalDrivePath(name) && descPath != name;
}

/* The native running point's abandoned parent, when the first extent's store has one. */
RuveDodError ReadNativeParent(DeleteState *state, void *openParams)
{
   const DiskLinkInfo *top = state->chainInfo->linkInfo[0];
   if (top->numExtents <= 0 || top->extentInfo[0]->objParams == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   const ExtentInfo *first = top->extentInfo[0];
   /* The object is named by its parameters alone: the query refuses a name beside them. */
   bool constUri = false;
   const ObjLibError asked = ObjLib_IsCapabilitySupportedByObjID(nullptr, first->objParams,
                                                                 "nativeRpUriConst", &constUri);
   // A failed query is a warning and no more: the delete goes on with both URIs empty, and
   // DeleteMembers then uses the extent names as they are.
   if (asked != OBJLIB_SUCCESS) {
      Warning(LIB_LOG_PREFIX "%s: Failed to obtain native running point constant URI capability "
                             "for disk '%s': %s\n",
              kUnlinkFn, state->display.c_str(), ObjLib_ErrorMessage(asked));
      return RUVEDOD_SUCCESS;
   }
   if (!constUri) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodError err =
      ReadEntry(state, "abandonedNativeParentUri",
                LIB_LOG_PREFIX "%s : Failed to get abandoned native parent URI for %s : %s\n",
                &state->abandonedParentUri);
   // The parent's URI is looked up when there is an abandoned URI to put in its place and a hint
   // to find the parent by. While parentUri is empty, no extent name is swapped.
   if (RuveDod_IsSuccess(err) && !state->abandonedParentUri.empty() &&
       state->info->nativeParentHint != nullptr) {
      char *uri = nullptr;
      err = RuveDodGetParentObjectUri(state->descPath.c_str(), state->info->nativeParentHint,
                                      openParams, &uri);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "%s : Failed to get parent's URI for %s : %s\n", kUnlinkFn,
             state->display.c_str(), RuveDod_Err2String(err));
      }
      state->parentUri = TextOrEmpty(uri);
      Mem_Free(uri);
   }
   return err;
}

/* Steps while the disk is open: what it hangs off, whether it may go, its lock. */
RuveDodError CheckAndLock(DeleteState *state, void *openParams)
{
   // The checks are chained through err: after the first failure the remaining ones are passed
   // over and the function returns before it takes the lock.
   RuveDodError err = ReadNativeParent(state, openParams);
   if (RuveDod_IsSuccess(err)) {
      err = ReadEntry(state, "objectParentUri",
                      LIB_LOG_PREFIX "%s : Failed to get DDB entry for objectParentUri '%s' : %s\n",
                      &state->objectParentUri);
   }
   if (RuveDod_IsSuccess(err)) {
      err = ReadEntry(state, "nativeCopyPrepareID",
                      LIB_LOG_PREFIX "%s : Failed to get DDB entry for finalizeID '%s' : %s\n",
                      &state->copyPrepareId);
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodBlockTrackResume(state->handle, nullptr, RUVEDOD_OPEN_RDONLY,
                                    state->chainInfo);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "Could not resume change tracking: %s.\n", RuveDod_Err2String(err));
      }
   }
   // A failed read of the flag and a flag of 0 both stop the delete, but the first keeps its own
   // error and the second gives RUVEDOD_MARKEDASNODELETE.
   uint8_t deletable = 1;
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodIsDeletable(state->handle, 0, &deletable);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "Unlink() : Failed to DBGet deletable flag : %s\n",
             RuveDod_Err2String(err));
      } else if (!deletable) {
         err = RUVEDOD_MARKEDASNODELETE;
      }
   }
   // A disk that opened as a chain of two or more links is refused, still before the lock is
   // taken.
   if (RuveDod_IsSuccess(err) && state->chainInfo->numLinks > 1) {
      err = RUVEDOD_INVAL;
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   /* The lock comes before anything is changed: a disk held elsewhere keeps its tracking. */
   RuveDodPluginHandle *plugin = RuveDodPluginFind(state->descPath.c_str());
   // The lookup just answers whether a plugin handles this path, so its handle is released at
   // once. Such a path gets no file lock, and RuveDodUnlinkInt skips its descriptor unlink by the
   // same test.
   if (plugin != nullptr) {
      RuveDodPluginRelease(plugin);
   } else {
      int lockErr = 0;
      // Waits up to 3.5 seconds. The token stays in state, and RuveDodUnlinkInt releases it
      // whether the later stages succeed or fail.
      state->lock = FileLock_Lock(state->descPath.c_str(), false, kLockWaitMsec, &lockErr, nullptr);
      /* Without space for the lock file a delete, which frees space, still goes on. */
      if (state->lock == nullptr && lockErr != ENOSPC) {
         return RuveDod_MakeErrorFromFileIO(FILEIO_LOCK);
      }
   }
   err = RuveDodFilterAndSidecarReinit(state->handle, state->info, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log(LIB_LOG_PREFIX "%s: Failed to initialize filters and their sidecars, failingdelete "
                         "operation for '%s': %s.\n",
          kUnlinkFn, state->display.c_str(), RuveDod_Err2String(err));
   }
   return err;
}

/* Everything the deletion needs after the close. */
RuveDodError TakeNames(DeleteState *state)
{
   char **paths = nullptr;
   uint32_t count = 0;
   // This is the one step here whose failure is returned, so it comes first, while change tracking
   // has not been stopped.
   const RuveDodError err = RuveDodSidecarGetPaths(state->handle, &paths, &count);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   state->sidecars.assign(paths, paths + count);
   RuveDodSidecarFreePaths(paths, count);
   // The name is asked for before tracking is stopped. A missing name becomes an empty text, which
   // DeleteMembers skips.
   char *ctk = RuveDod_BlockTrackFileName(state->handle);
   state->ctkPath = TextOrEmpty(ctk);
   Mem_Free(ctk);
   (void)RuveDodBlockTrackStop(state->handle, RUVEDOD_BLOCKTRACK_SUSPEND);
   const DiskLinkInfo *top = state->chainInfo->linkInfo[0];
   state->createType = top->createType;
   for (int32_t i = 0; i < top->numExtents; i++) {
      const ExtentInfo *extent = top->extentInfo[i];
      // The filter is applied here, so DeleteMembers can unlink the names in the list without
      // testing them again.
      if (extent->objParams != nullptr && IsOwnFile(extent->fileName, state->descPath)) {
         state->extents.push_back(extent->fileName);
      }
   }
   state->digestName = TextOrEmpty(state->info->digestFileName);
   return RUVEDOD_SUCCESS;
}

RuveDodError CloseHandle(DeleteState *state)
{
   // RuveDodUnlinkInt calls this after TakeNames and again at its end; the second call is what
   // closes the disk when an earlier stage failed.
   return RuveDodCloseDisk(&state->handle, &state->chainInfo,
                           LIB_LOG_PREFIX "%s: failed to close '%s': %s (%d)\n", kUnlinkFn,
                           state->display.c_str());
}

// For a delete, a file that is not there counts as done, so one missing member does not stop the
// rest.
bool Gone(RuveDodError err)
{
   return RuveDod_IsSuccess(err) || RuveDod_ErrorCode(err) == RUVEDOD_FILENOTFOUND;
}

/* The files that go with the disk once its descriptor is gone. */
RuveDodError DeleteMembers(const DeleteState &state, uint32_t unlinkFlags)
{
   // Other create types skip the extent list. The first real failure in this function ends it, and
   // the files further down the order stay in place.
   if (RuveDodCreateTypeHasSeparateExtentFiles(state.createType) ||
       state.createType == RUVEDOD_CREATE_LEGACY_SPARSE) {
      char *dir = nullptr;
      File_SplitDirAndName(state.descPath.c_str(), &dir, nullptr);
      if (dir == nullptr) {
         Log(LIB_LOG_PREFIX "Failed to get the base path for `%s'.\n", state.display.c_str());
         return RUVEDOD_INVAL;
      }
      RuveDodError err = RUVEDOD_SUCCESS;
      for (const std::string &extent : state.extents) {
         // An extent that names the parent's object is swapped for the abandoned one, so the
         // parent stays. With extents A and B, parentUri B and abandonedParentUri C, the loop
         // unlinks A and C.
         const std::string &name = !state.parentUri.empty() && extent == state.parentUri
                                      ? state.abandonedParentUri
                                      : extent;
         // Bit 0 alone of unlinkFlags reaches the object library: flags of 3 pass 1. dir goes
         // along as the base path for the extent names.
         err = RuveDod_MakeErrorFromObjLib(ObjLib_Unlink(name.c_str(), unlinkFlags & 1, dir));
         if (!Gone(err)) {
            Log(LIB_LOG_PREFIX "Cannot remove extent `%s': %s\n", name.c_str(),
                RuveDod_Err2String(err));
            break;
         }
         // Turns "not found" into success; without it a missing last extent would fail the test
         // after the loop.
         err = RUVEDOD_SUCCESS;
      }
      Mem_Free(dir);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   for (const std::string &sidecar : state.sidecars) {
      const RuveDodError err = RuveDodSidecarDeleteFile(sidecar.c_str());
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   if (!state.ctkPath.empty() && File_RemoveIfPresent(state.ctkPath.c_str()) != 0) {
      // Read before the log call, which could change the last system error.
      const RuveDodError err = RuveDodMakeErrorFromLastOsError();
      Log(LIB_LOG_PREFIX "Cannot remove change tracking file `%s': %s\n", state.ctkPath.c_str(),
          RuveDod_Err2String(err));
      return err;
   }
   if (state.createType == RUVEDOD_CREATE_DEVICE_PARTITIONS) {
      // The name comes from the same call and suffix as in RuveDodBuildPartitionedDevice, which
      // creates this file. If one of them changed alone, the table file would be left behind.
      char *pt = RuveDodMakeExtentFileName(state.descPath.c_str(), RUVEDOD_EXTENT_NO_INDEX, "pt");
      const RuveDodError err = RuveDod_MakeErrorFromObjLib(ObjLib_Unlink(pt, 0, nullptr));
      if (!Gone(err)) {
         Log(LIB_LOG_PREFIX "Cannot remove partition descriptor `%s': %s\n", pt,
             RuveDod_Err2String(err));
      }
      Mem_Free(pt);
      if (!Gone(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

/* The digest and the objects the disk hung off; their failures come after the disk is gone. */
RuveDodError DeleteAttached(const DeleteState &state)
{
   // The stored digest name is resolved against the descriptor's path. A digest that cannot be
   // removed is logged and does not change the result.
   if (!state.digestName.empty()) {
      char *digest = RuveDodPathRelativeTo(state.descPath.c_str(), state.digestName.c_str());
      if (DigestLib_FileUnlink(digest) != DIGESTLIB_SUCCESS) {
         Log(LIB_LOG_PREFIX "%s: failed to unlink digest disk '%s'.\n", kUnlinkFn, digest);
      }
      Mem_Free(digest);
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // The parent object is unlinked when its store reports that this is needed. A failed query is
   // an error, but the temporary snapshot below is still tried.
   if (!state.objectParentUri.empty()) {
      const char *uri = state.objectParentUri.c_str();
      bool needed = false;
      const ObjLibError asked =
         ObjLib_IsCapabilitySupportedByObjID(uri, nullptr, "needParentObjectUnlink", &needed);
      if (asked != OBJLIB_SUCCESS) {
         err = RuveDod_MakeErrorFromObjLib(asked);
         Log(LIB_LOG_PREFIX "%s: Failed to determine OBJ_CAP_NEED_PARENT_OBJECT_UNLINK "
                            "capability for objectParentUri '%s' : %s\n",
             kUnlinkFn, uri, RuveDod_Err2String(err));
      } else if (needed) {
         const ObjLibError removed = ObjLib_Unlink(uri, kObjectDeleteMode, nullptr);
         // OBJLIB_MANAGED does not count as a failure: it is neither logged nor returned.
         if (removed != OBJLIB_SUCCESS &&
             ObjLib_GetErrorCode(ObjLib_ErrorKind(removed)) != OBJLIB_MANAGED) {
            err = RuveDod_MakeErrorFromObjLib(removed);
            Log(LIB_LOG_PREFIX "%s: Failed to delete objectParentUri '%s' : %s\n", kUnlinkFn,
                uri, RuveDod_Err2String(err));
         }
      }
   }
   if (!state.copyPrepareId.empty()) {
      const ObjLibError removed =
         ObjLib_Unlink(state.copyPrepareId.c_str(), kObjectDeleteMode, nullptr);
      // An error here replaces one from the parent object; the log has both.
      if (removed != OBJLIB_SUCCESS) {
         err = RuveDod_MakeErrorFromObjLib(removed);
         Log(LIB_LOG_PREFIX "%s: Failed to delete temporary snapshot '%s' : %s\n", kUnlinkFn,
             state.copyPrepareId.c_str(), RuveDod_Err2String(err));
      }
   }
   return err;
}

} // namespace

extern "C" {

// A descriptor that is already gone counts as removed, which lets the caller go on to the other
// files. A null path gives RUVEDOD_INVAL.
RuveDodError RuveDodUnlinkDescriptor(const char *path)
{
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   const RuveDodError err = RuveDod_MakeErrorFromObjLib(ObjLib_Unlink(path, 0, nullptr));
   if (Gone(err)) {
      return RUVEDOD_SUCCESS;
   }
   Log(LIB_LOG_PREFIX ":%s: Cannot remove disk descriptor `%s': %s\n", "RuveDodUnlinkDescriptor",
       path, RuveDod_Err2String(err));
   return err;
}

RuveDodError RuveDod_Unlink(const char *path, void *openParams)
{
   return RuveDodUnlinkInt(path, openParams, 0);
}

// Failures up to and including the open return at once. Later ones run on to the common end, where
// the info, the disk and the lock are released and the outcome is logged.
RuveDodError RuveDodUnlinkInt(const char *path, void *openParams, uint32_t unlinkFlags)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint32_t kind = 0;
   const ObjLibError asked = ObjLib_GetPathStorageKind(path, &kind);
   if (asked != OBJLIB_SUCCESS) {
      return RuveDod_MakeErrorFromObjLib(asked);
   }
   DeleteState state;
   char *display = RuveDodSafeDisplayName(path);
   state.display = TextOrEmpty(display);
   Mem_Free(display);
   RuveDodError err =
      RuveDodOpenInt(path, 0, 0, RUVEDOD_OPEN_INFOONLY | RUVEDOD_OPEN_NOPARTINFO, openParams,
                     &state.handle, &state.info, &state.chainInfo);
   if (!RuveDod_IsSuccess(err)) {
      Log(LIB_LOG_PREFIX "Unlink() : Failed to open '%s' : %s\n", state.display.c_str(),
          RuveDod_Err2String(err));
      return err;
   }
   // Taken from the top link, not from path: the lock, the plugin lookups, the descriptor unlink
   // and the relative names work from this one name.
   state.descPath = TextOrEmpty(state.chainInfo->linkInfo[0]->descFileName);
   err = CheckAndLock(&state, openParams);
   if (RuveDod_IsSuccess(err)) {
      err = TakeNames(&state);
   }
   // TakeNames has to be complete by now, because the close comes first in this block. The result
   // of this early close is dropped.
   if (RuveDod_IsSuccess(err)) {
      (void)CloseHandle(&state);
      /* The descriptor goes first: from here on the disk no longer opens. */
      RuveDodPluginHandle *plugin = RuveDodPluginFind(state.descPath.c_str());
      // With a plugin the descriptor is not unlinked here, yet the two stages below still run.
      if (plugin != nullptr) {
         RuveDodPluginRelease(plugin);
      } else {
         err = RuveDodUnlinkDescriptor(state.descPath.c_str());
         if (!RuveDod_IsSuccess(err)) {
            Log(LIB_LOG_PREFIX "%s: RuveDodUnlinkDescriptor for '%s' failed: %s.\n", kUnlinkFn,
                state.display.c_str(), RuveDod_Err2String(err));
         }
      }
   }
   // If the descriptor could not be removed, the extents stay as well, so a disk that may still
   // open keeps its data.
   if (RuveDod_IsSuccess(err)) {
      err = DeleteMembers(state, unlinkFlags);
   }
   if (RuveDod_IsSuccess(err)) {
      err = DeleteAttached(state);
   }
   RuveDod_FreeInfo(state.info);
   const RuveDodError closed = CloseHandle(&state);
   // The result of the close counts when the delete itself went well, so it cannot hide an earlier
   // error.
   if (RuveDod_IsSuccess(err)) {
      err = closed;
   }
   // Released after the last removal and the final close, so that others cannot take the name's
   // lock halfway through.
   if (state.lock != nullptr) {
      (void)FileLock_Unlock(state.lock, nullptr, nullptr);
   }
   if (RuveDod_IsSuccess(err)) {
      Log(LIB_LOG_PREFIX "%s: Disk delete successfully completed { result:%d, Msg: '%s', "
                         "fileName:'%s'} ",
          kUnlinkFn, err, RuveDod_Err2String(err), state.display.c_str());
   } else {
      Warning(LIB_LOG_PREFIX "%s: Disk delete failed to complete { result:%d, errMsg:'%s', "
                             "fileName:'%s'} ",
              kUnlinkFn, err, RuveDod_Err2String(err), state.display.c_str());
   }
   return err;
}

} // extern "C"
