/*
 * Copying a disk's sidecars: to a clone or child under new random names, and to the names of a
 * renamed disk. Every operation deletes the files it made when it fails.
 */
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodError.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/tracking/sidecarLib.h"

// Moves sidecar contents in bounded pieces and then switches the disk's recorded paths to the new
// files. A clone takes the sets and user rings of both disks, copies through
// RuveDodSidecarOpenAndCopyInt while changing the destination's set, and then writes that set to
// the destination's configuration. A rename leaves the set alone while copying, collects the new
// DDB entry as text, and rebuilds the set at the end. Both move the bytes with RuveDodSidecarCopy,
// which also reports progress. Old files go only after the new paths are recorded; until then a
// list of made files drives the cleanup.
#define SIDECAR_LOG_PREFIX "RUVEDOD-LIB_SIDECAR : "

namespace {

// Upper bound of one read and write, and the size of the buffer that RuveDodSidecarCopy allocates
// even for a smaller sidecar.
constexpr uint64_t kPiece = 1024 * 1024;
// The two names stand in log messages only; the independent flag picks which one is printed.
constexpr char kCopyFn[] = "RuvedodSidecarOpenAndCopy";
constexpr char kIndependentFn[] = "RuvedodSidecarIndependentOpenAndCopy";
/* Keys of sidecars that belong to the disk they were made for. */
constexpr char kDiskOwnedPrefix[] = "fcdmdsidecar";

bool IsDiskOwned(const char *key)
{
   // The - 1 drops the terminating NUL, so 12 characters are compared and any key that starts with
   // the prefix matches, such as fcdmdsidecar7. With the NUL included only the exact key would
   // match.
   return strncmp(key, kDiskOwnedPrefix, sizeof kDiskOwnedPrefix - 1) == 0;
}

/* Deletes the files made so far, logging each failure. */
void DeleteMade(const std::vector<std::string> &made, const char *fn)
{
   // A failed delete does not stop the loop or reach the caller, who is already returning the
   // error that led to the cleanup.
   for (const std::string &path : made) {
      const ObjLibError err = Sidecar_DeleteFile(path.c_str());
      if (ObjLib_ErrorKind(err) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to delete path for '%s', %s(%I64x).\n", fn,
             path.c_str(), ObjLib_ErrorMessage(err), err);
      }
   }
}

/* A handle's set, or one made from its DDB for the length of an operation. */
struct BorrowedSet {
   DiskHandle handle = nullptr;
   // True only when Take built the set itself; it decides whether the destructor removes the set.
   // Do not copy a BorrowedSet: each copy's destructor would exit the same handle's set, which is
   // why ForgetMade takes a pointer.
   bool made = false;

   RuveDodError Take(DiskHandle h, const char *fn)
   {
      // Stored before anything can fail, since Set and ForgetMade reach the set through the
      // handle.
      handle = h;
      // A set the handle already has is used as it is and outlives this value.
      if (h->sidecars != nullptr) {
         return RUVEDOD_SUCCESS;
      }
      const RuveDodError err = RuveDodSidecarAddFromDDB(h);
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to create sidecar context: %s (%d).\n", fn,
             RuveDod_Err2String(err), err);
         return err;
      }
      // Set only after success, so a failed Take leaves the destructor nothing to undo.
      made = true;
      return RUVEDOD_SUCCESS;
   }
   // Reads the handle each time instead of keeping a pointer, so it also finds a set that Take has
   // just added. Call it only after Take has succeeded.
   SidecarSet *Set() const { return static_cast<SidecarSet *>(handle->sidecars); }
   ~BorrowedSet()
   {
      if (made) {
         (void)RuveDodSidecarExit(handle);
      }
   }
};

/* After a failed copy a set of the handle's own goes back to what its DDB says. */
void ForgetMade(const BorrowedSet *dst)
{
   // CopyAll may already have pointed entries at files that are now deleted, so a set that stays
   // with the handle must be reloaded. A borrowed set needs no reload because its destructor drops
   // it.
   if (!dst->made) {
      (void)RuveDodSidecarReinit(dst->handle, 1);
   }
}

/* The user rings of both disks, destroyed with the value. */
struct Rings {
   // Both start as null so that the destructor can run after an early return, when only one ring
   // or neither has been fetched.
   KeySafeUserRing *source = nullptr;
   KeySafeUserRing *destination = nullptr;
   ~Rings()
   {
      KeySafeUserRing_Destroy(source);
      KeySafeUserRing_Destroy(destination);
   }
};

/*
 * Copies every source sidecar to a new random name beside the destination; with independent,
 * the disk-owned sidecars stay behind. The names made go to *made.
 */
RuveDodError CopyAll(SidecarSet *srcSet, const Rings &rings, DiskHandle dst,
                     const std::string &dstTop, const std::string &srcTop,
                     RuveDodProgressFn progressFn, void *progressData, uint8_t independent,
                     std::vector<std::string> *made)
{
   // The flag also changes how much is logged: an independent copy logs each sidecar it skips,
   // copies or fails to copy.
   const char *fn = independent ? kIndependentFn : kCopyFn;
   SidecarSet *dstSet = static_cast<SidecarSet *>(dst->sidecars);
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   (void)Sidecar_List(srcSet, &infos, &count);
   RuveDodError err = RUVEDOD_SUCCESS;
   // Stops at the first error. Files copied before it stay on disk and are listed in *made, and
   // the caller deletes them.
   for (uint32_t k = 0; k < count && RuveDod_IsSuccess(err); k++) {
      SidecarInfo *src = infos[k];
      if (independent && IsDiskOwned(src->key)) {
         Log_Level(5, SIDECAR_LOG_PREFIX "%s: Skip copying sidecar. { key=%s, srcPath=%s }\n",
                   fn, src->key, src->path);
         // A skipped sidecar still counts in k and count, so progress jumps over its share. With
         // three sidecars and the first one skipped, the second starts at 512 of 1536.
         continue;
      }
      char *dstPath = RuveDodSidecarMakeFileNameRandom(dstTop.c_str(), src->key);
      if (dstPath == nullptr) {
         // The name generator gives no reason for a null result, so this fixed error is reported
         // for it.
         err = RUVEDOD_FILEEXISTS;
         if (independent) {
            Log_Level(2,
                      SIDECAR_LOG_PREFIX "%s: Failed to copy sidecar. { key='%s', srcPath='%s', "
                                         "srcDiskPath='%s', errMsg='%s', errCode=%d }\n",
                      fn, src->key, src->path, srcTop.c_str(),
                      "Failed to generate destination file name", err);
         } else {
            Log(SIDECAR_LOG_PREFIX "%s: Failed to generate sidecar file name for %s : %s\n", fn,
                src->key, RuveDod_Err2String(err));
         }
         break;
      }
      // The index passed on is one-based, because RuveDodSidecarCopy takes an index of 0 to mean
      // that no progress is wanted.
      err = RuveDodSidecarOpenAndCopyInt(src, rings.source, dstPath, rings.destination,
                                         dst->flags, dstSet, progressFn, progressData, k + 1,
                                         count);
      if (RuveDod_IsSuccess(err)) {
         // Recorded before the set is updated, so that the file is still deleted if the update
         // below fails. A failed copy is not recorded, as RuveDodSidecarOpenAndCopyInt has already
         // deleted its own partial file.
         made->push_back(dstPath);
         if (independent) {
            Log_Level(5,
                      SIDECAR_LOG_PREFIX "%s: Copied sidecar. { key=%s, srcPath=%s, dstPath=%s "
                                         "}\n",
                      fn, src->key, src->path, dstPath);
         }
      } else if (independent) {
         Log_Level(2,
                   SIDECAR_LOG_PREFIX "%s: Failed to copy sidecar. { key='%s', srcPath='%s', "
                                      "dstPath='%s', errMsg='%s', errCode=%d }\n",
                   fn, src->key, src->path, dstPath, RuveDod_Err2String(err), err);
      }
      if (RuveDod_IsSuccess(err)) {
         // Points the destination's entry for this key at the new file. If that fails for a
         // disk-owned key, the entry is added instead; for other keys the failure ends the copy.
         ObjLibError objErr = Sidecar_UpdatePath(dstSet, src->key, dstPath);
         if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS && IsDiskOwned(src->key)) {
            objErr = Sidecar_Add(dstSet, src->key, dstPath);
            if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
               Log(SIDECAR_LOG_PREFIX "%s: Failed to add sidecar: { sidecarKey='%s', "
                                      "objErr='%s', objErrCode=0x%I64x }.\n",
                   fn, src->key, ObjLib_ErrorMessage(objErr), objErr);
            }
         } else if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
            Log(SIDECAR_LOG_PREFIX "%s: Failed to update path: { sidecarKey='%s', objErr='%s', "
                                   "objErrCode=0x%I64x }.\n",
                fn, src->key, ObjLib_ErrorMessage(objErr), objErr);
         }
         // Tests the outcome of whichever call ran last, so a successful add clears the failed
         // path update before it.
         if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
            err = RuveDodSidecarObjLibError(objErr);
         }
      }
      Mem_Free(dstPath);
   }
   // Frees only the array; the entries it pointed to are still in use by the set.
   Mem_Free(infos);
   return err;
}

/* The paths of a set's entries. */
std::vector<std::string> PathsOf(SidecarSet *set)
{
   std::vector<std::string> paths;
   SidecarInfo **infos = nullptr;
   uint32_t count = 0;
   if (set != nullptr) {
      (void)Sidecar_List(set, &infos, &count);
   }
   for (uint32_t i = 0; i < count; i++) {
      // Each path is copied into a string, so the list keeps the old names when CopyAll later
      // changes the entries.
      paths.push_back(infos[i]->path);
   }
   Mem_Free(infos);
   return paths;
}

/* Copies one sidecar of a renamed disk to its new name; the new name goes to *made. */
RuveDodError RenameOne(DiskHandle handle, const SidecarInfo *info, KeySafeUserRing *ring,
                       const char *newDiskPath, RuveDodProgressFn progressFn,
                       void *progressData, uint32_t k, uint32_t n, std::string *made)
{
   static const char fn[] = "RuveDodSidecarRename";
   const std::string key(info->key);
   uint32_t srcHandle = 0;
   // Opened through the handle, so every way out below must close it through the handle with the
   // same key.
   RuveDodError err = RuveDodSidecarOpenInt(handle, key.c_str(), 0, SIDECAR_ACTION_OPEN,
                                            &srcHandle);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to open source disk's sidecar '%s': %s (%d).\n", fn,
          key.c_str(), RuveDod_Err2String(err), err);
      return err;
   }
   uint64_t size = 0;
   ObjLibError objErr = ObjLib_GetSize(srcHandle, &size);
   if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get size of source sidecar file: %s (%I64x).\n", fn,
          ObjLib_ErrorMessage(objErr), objErr);
      (void)RuveDod_SidecarClose(handle, key.c_str(), &srcHandle);
      return RuveDodSidecarObjLibError(objErr);
   }
   char *dstPath = RuveDodSidecarMakeFileName(newDiskPath, key.c_str());
   uint32_t dstHandle = 0;
   // No set is passed for the new file, because the handle's set must go on naming the old files
   // until the rename is recorded. A missing file name becomes OBJLIB_INVALID and takes the same
   // error path as a failed create.
   objErr = dstPath != nullptr ? Sidecar_Open(nullptr, key.c_str(), dstPath, size, 0x3,
                                              SIDECAR_ACTION_CREATE, ring, &dstHandle)
                               : static_cast<ObjLibError>(OBJLIB_INVALID);
   if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to create and open destination disk's sidecar '%s': "
                             "%s.\n",
          fn, key.c_str(), ObjLib_ErrorMessage(objErr));
      err = RuveDodSidecarObjLibError(objErr);
   } else {
      *made = dstPath;
      // *made is filled in before this copy starts, so a partly written file is also known to the
      // caller and gets deleted. k counts from zero, hence the + 1.
      err = RuveDodSidecarCopy(srcHandle, dstHandle, size, progressFn, progressData, k + 1, n);
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to copy source disk's sidecar '%s': %s (%d).\n", fn,
             key.c_str(), RuveDod_Err2String(err), err);
      }
      (void)Sidecar_Close(nullptr, key.c_str(), &dstHandle);
   }
   Mem_Free(dstPath);
   (void)RuveDod_SidecarClose(handle, key.c_str(), &srcHandle);
   return err;
}

} // namespace

extern "C" {

// Copies size bytes between two open handles, reading and writing at the same offset. The caller
// keeps both handles and deletes a partial destination after an error. Index is the one-based
// place of this sidecar among count sidecars and serves progress alone.
RuveDodError RuveDodSidecarCopy(uint32_t source, uint32_t destination, uint64_t size,
                                RuveDodProgressFn progressFn, void *progressData, uint32_t index,
                                uint32_t count)
{
   static const char fn[] = "RuveDodSidecarCopy";
   // An empty sidecar needs no buffer and makes no progress call.
   if (size == 0) {
      return RUVEDOD_SUCCESS;
   }
   uint8_t *buffer = static_cast<uint8_t *>(Mem_AlignedMallocOrPanic(kPiece));
   RuveDodError err = RUVEDOD_SUCCESS;
   for (uint64_t done = 0; done < size && RuveDod_IsSuccess(err);) {
      // The last piece is cut to what remains. A size of 2621440 bytes is copied as 1048576,
      // 1048576 and 524288.
      const uint64_t piece = size - done < kPiece ? size - done : kPiece;
      ObjLibError objErr = ObjLib_Read(source, buffer, piece, done);
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to read source sidecar @%I64u, %I64u bytes: %s "
                                "(%I64x)\n",
             fn, done, piece, ObjLib_ErrorMessage(objErr), objErr);
         err = RuveDodSidecarObjLibError(objErr);
         break;
      }
      objErr = ObjLib_Write(destination, buffer, piece, done);
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to write to destination sidecar @%I64u, %I64u "
                                "bytes: %s (%I64x)\n",
             fn, done, piece, ObjLib_ErrorMessage(objErr), objErr);
         err = RuveDodSidecarObjLibError(objErr);
         break;
      }
      done += piece;
      // Besides a missing callback, this keeps out a count of 0, which would make max 0 and the
      // percentage a division by zero, and an index of 0, which would wrap around in index - 1.
      if (progressFn == nullptr || count == 0 || index == 0) {
         continue;
      }
      // Every sidecar is worth 512 units whatever its size. For the second of three, 2 MiB long,
      // the first piece gives 512 + 256 = 768 of 1536, which is 50 percent.
      const uint64_t current = (index - 1) * 512ull + done * 512 / size;
      const uint64_t max = count * 512ull;
      Log_Level(1545, SIDECAR_LOG_PREFIX "%s: Current %I64u Max %I64u Percent %I64u \n",
                "RuveDodSidecarCloneProgress", current, max, current * 100 / max);
      // A false return cancels. This holds after the last piece too, so a fully copied sidecar can
      // still end in RUVEDOD_CANCELLED and be deleted by the caller.
      if (!progressFn(progressData, current, max)) {
         Log(SIDECAR_LOG_PREFIX "%s: Sidecar clone operation cancelled.\n", fn);
         err = RUVEDOD_CANCELLED;
      }
   }
   Aligned_Free(buffer);
   return err;
}

// Copies one sidecar into a newly created file at dstPath, opened with the destination's ring and
// with flags derived from the destination disk's. It deletes the file again if the copy fails.
// Changing the path in the destination's set is left to the caller.
RuveDodError RuveDodSidecarOpenAndCopyInt(SidecarInfo *source, KeySafeUserRing *sourceRing,
                                          const char *dstPath, KeySafeUserRing *dstRing,
                                          uint32_t dstDiskOpenFlags, SidecarSet *dstSet,
                                          RuveDodProgressFn progressFn, void *progressData,
                                          uint32_t index, uint32_t count)
{
   static const char fn[] = "RuveDodSidecarOpenAndCopyInt";
   if (source == nullptr || dstPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint32_t srcHandle = source->objHandle;
   // A handle of 0 means the source is not open yet. A handle that was already open is borrowed
   // and must stay open afterwards, so only one opened here is closed at the end.
   const bool opened = srcHandle == 0;
   ObjLibError objErr = OBJLIB_SUCCESS;
   if (opened) {
      objErr = Sidecar_Open(nullptr, source->key, source->path, 0,
                            RuveDodSidecarOpenFlagsFromDiskFlags(RUVEDOD_OPEN_RDONLY),
                            SIDECAR_ACTION_OPEN, sourceRing, &srcHandle);
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to open source disk's sidecar '%s': %s (%I64x).\n",
             fn, source->key, ObjLib_ErrorMessage(objErr), objErr);
         return RuveDodSidecarObjLibError(objErr);
      }
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   uint64_t size = 0;
   // From here on errors are kept in err instead of returned at once, so that a source opened here
   // still gets closed.
   objErr = ObjLib_GetSize(srcHandle, &size);
   if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get size of source sidecar file '%s' : %s "
                             "(%I64x).\n",
          fn, source->path, ObjLib_ErrorMessage(objErr), objErr);
      err = RuveDodSidecarObjLibError(objErr);
   }
   uint32_t dstHandle = 0;
   if (RuveDod_IsSuccess(err)) {
      // The destination is created with the source's size, so the size has to be known first.
      objErr = Sidecar_Open(dstSet, source->key, dstPath, size,
                            RuveDodSidecarOpenFlagsFromDiskFlags(dstDiskOpenFlags),
                            SIDECAR_ACTION_CREATE, dstRing, &dstHandle);
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to open new temp destination sidecar '%s': %s "
                                "(%I64x).\n",
             fn, dstPath, ObjLib_ErrorMessage(objErr), objErr);
         err = RuveDodSidecarObjLibError(objErr);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodSidecarCopy(srcHandle, dstHandle, size, progressFn, progressData, index,
                               count);
      (void)Sidecar_Close(dstSet, source->key, &dstHandle);
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to copy source disk's sidecar '%s': %s (%d).\n", fn,
             source->key, RuveDod_Err2String(err), err);
         // Runs after the destination has been closed, so the delete does not meet our own open
         // handle.
         DeleteMade({dstPath}, fn);
      }
   }
   if (opened) {
      (void)ObjLib_Close(&srcHandle);
   }
   return err;
}

// Copies the source's sidecars to the destination and records them there. Without independent, the
// files the destination listed before are deleted at the end; with it, disk-owned sidecars are not
// copied and no earlier files are deleted.
RuveDodError RuveDodSidecarClone(DiskHandle source, DiskHandle destination,
                                 RuveDodProgressFn progressFn, void *progressData,
                                 uint8_t independent)
{
   static const char fn[] = "RuveDodSidecarClone";
   if (source == nullptr || destination == nullptr) {
      return RUVEDOD_INVAL;
   }
   // Declared before the rings, so the rings are destroyed first and sets made here are dropped
   // last, on every return below.
   BorrowedSet src;
   BorrowedSet dst;
   RuveDodError err = src.Take(source, fn);
   if (RuveDod_IsSuccess(err)) {
      err = dst.Take(destination, fn);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   if (!Sidecar_HasAny(src.Set())) {
      Log_Level(1544, SIDECAR_LOG_PREFIX "%s: There is no sidecar configured on the source.\n",
                fn);
      if (independent) {
         Log_Level(5, SIDECAR_LOG_PREFIX "%s: Source disk has no sidecars.\n", kIndependentFn);
      }
      // With nothing to copy, the destination's configuration and files are left untouched.
      return RUVEDOD_SUCCESS;
   }
   const char *copyFn = independent ? kIndependentFn : kCopyFn;
   Rings rings;
   err = RuveDodSidecarGetUserRing(source, &rings.source);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get source user ring for sidecar, %s.\n", copyFn,
          RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodSidecarGetUserRing(destination, &rings.destination);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get destination user ring for sidecar, %s.\n",
          copyFn, RuveDod_Err2String(err));
      return err;
   }
   std::string srcTop;
   std::string dstTop;
   err = RuveDodSidecarTopPath(source, fn, &srcTop);
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodSidecarTopPath(destination, fn, &dstTop);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // Must be taken before CopyAll, which overwrites the paths in the destination's set.
   const std::vector<std::string> earlier =
      independent ? std::vector<std::string>() : PathsOf(dst.Set());
   std::vector<std::string> made;
   err = CopyAll(src.Set(), rings, destination, dstTop, srcTop, progressFn, progressData,
                 independent, &made);
   if (!RuveDod_IsSuccess(err)) {
      // The files go first, and then the set is brought back in line with the unchanged DDB.
      DeleteMade(made, fn);
      Log(SIDECAR_LOG_PREFIX "%s: Failed to open and copy sidecars, %s.\n", fn,
          RuveDod_Err2String(err));
      ForgetMade(&dst);
      return err;
   }
   // The turning point: before it a failure removes the new files, after it the new files stay and
   // the earlier ones may go. Deleting the earlier files sooner would leave the old configuration
   // naming missing files if this call failed.
   err = RuveDodSidecarUpdateConfig(destination, dst.Set());
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to update descriptor file while updating sidecar      "
                             "    path.%s.\n",
          fn, RuveDod_Err2String(err));
      DeleteMade(made, fn);
      ForgetMade(&dst);
      return err;
   }
   for (const std::string &path : earlier) {
      // A leftover file does not undo the clone, so a failure is logged and success is still
      // returned.
      const ObjLibError objErr = Sidecar_DeleteFile(path.c_str());
      if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to delete path, %s(%I64x).\n", fn,
             ObjLib_ErrorMessage(objErr), objErr);
      }
   }
   return RUVEDOD_SUCCESS;
}

// Gives every sidecar a name derived from newDiskPath, by copying and then deleting the old file.
// Unlike the clone, it needs a set already on the handle and does not build one from the DDB.
RuveDodError RuveDodSidecarRename(DiskHandle handle, const char *newDiskPath,
                                  RuveDodProgressFn progressFunc, void *progressData)
{
   static const char fn[] = "RuveDodSidecarRename";
   if (handle == nullptr || newDiskPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   SidecarSet *set = static_cast<SidecarSet *>(handle->sidecars);
   if (set == nullptr) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to rename sidecar(s) no sidecar contextassociated "
                             "with the disk handle, %s.\n",
          fn, RuveDod_Err2String(RUVEDOD_NOIO));
      return RUVEDOD_NOIO;
   }
   if (!Sidecar_HasAny(set)) {
      Log_Level(1544, SIDECAR_LOG_PREFIX ":%s: There is no sidecar configured on the source.\n",
                fn);
      return RUVEDOD_SUCCESS;
   }
   KeySafeUserRing *ring = nullptr;
   RuveDodError err = RuveDodSidecarGetUserRing(handle, &ring);
   if (!RuveDod_IsSuccess(err)) {
      Log(SIDECAR_LOG_PREFIX "%s: Failed to get user ring for sidecar, %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   SidecarInfo **infos = nullptr;
   uint32_t n = 0;
   (void)Sidecar_List(set, &infos, &n);
   std::string text;
   std::vector<std::string> made;
   for (uint32_t k = 0; k < n && RuveDod_IsSuccess(err); k++) {
      std::string dstPath;
      err = RenameOne(handle, infos[k], ring, newDiskPath, progressFunc, progressData, k, n,
                      &dstPath);
      // RenameOne can fail with or without having created a file; the path is empty when there is
      // none to delete.
      if (!dstPath.empty()) {
         made.push_back(dstPath);
      }
      // After a failure this may append an empty path, which does no harm because the text is
      // written only when every sidecar succeeded.
      RuveDodSidecarAppendEntry(&text, infos[k]->key, dstPath.c_str());
   }
   Mem_Free(infos);
   KeySafeUserRing_Destroy(ring);
   if (RuveDod_IsSuccess(err)) {
      // One write replaces the entry for all sidecars together, so the DDB never names a mix of
      // old and new files from a half-finished loop.
      err = RuveDodSidecarSetEntry(handle, text.c_str());
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to set value for DDB '%s': %s.\n", fn, "sidecars",
             RuveDod_Err2String(err));
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      for (const std::string &path : made) {
         const ObjLibError objErr = Sidecar_DeleteFile(path.c_str());
         if (ObjLib_ErrorKind(objErr) != OBJLIB_SUCCESS) {
            Warning(SIDECAR_LOG_PREFIX ":%s: Failed to delete sidecar %s during cleanup, %s", fn,
                    path.c_str(), ObjLib_ErrorMessage(objErr));
         }
      }
      return err;
   }
   // The set still holds the old paths, so this removes the old files and must come before the set
   // is dropped. The result is ignored, as the new names are already recorded.
   uint8_t deleted = 0;
   (void)Sidecar_DeleteAll(set, &deleted);
   (void)RuveDodSidecarExit(handle);
   // A new set is loaded from the entry just written, except for a handle opened with
   // RUVEDOD_OPEN_NOIO, which is left without one. An error here is returned although the new
   // names stay recorded.
   if ((handle->flags & RUVEDOD_OPEN_NOIO) == 0) {
      err = RuveDodSidecarInit(handle, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log(SIDECAR_LOG_PREFIX "%s: Failed to reinit sidecar context after rename %s.\n", fn,
             RuveDod_Err2String(err));
      }
   }
   return err;
}

} // extern "C"
