/*
 * Chain modification: a child pointed at a new parent, a native parent removed, and the
 * estimate of the native delta bytes that both record in the child.
 */
#include "ruvedod/ops/ruveDodChainModify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"

// A macro and not a constant, because it is joined to the format literals when they are compiled.
#define CHAINMODIFY_LOG_PREFIX "RUVEDOD-LIB_CHAINMODIFY   : "

namespace {

const char kEstimateFn[] = "RuveDodGetEstimateDeltaBytes";
const char kReparentFn[] = "RuveDodReparentInt";
const char kRemoveFn[] = "RuveDod_RemoveNativeParent";
const char kDeltaBytesKey[] = "nativeDeltaBytes";

/* A disk opened here: metadata only, with its information; closed by its owner. */
struct OpenDisk {
   // There is no destructor to close these, so a path that leaves after a successful Open has to
   // call Close itself. After a failed Open the callers here just return.
   DiskHandle handle = nullptr;
   RuveDodInfo *info = nullptr;

   RuveDodError Open(const char *path, void *openParams)
   {
      return RuveDod_OpenWithInfo(path, RUVEDOD_OPEN_NOIO, openParams, &handle, &info);
   }
   // Both members are null afterwards. The result of RuveDod_Close is handed on so that callers
   // can report it; with no handle the answer is success.
   RuveDodError Close()
   {
      RuveDod_FreeInfo(info);
      info = nullptr;
      const RuveDodError err = handle != nullptr ? RuveDod_Close(handle) : RUVEDOD_SUCCESS;
      handle = nullptr;
      return err;
   }
};

bool HasText(const char *text)
{
   return text != nullptr && text[0] != '\0';
}

/* "nativeDeltaBytes" of one disk; a missing or non-decimal value counts as 0. */
uint64_t DeltaBytesOf(DiskHandle handle)
{
   char *value = nullptr;
   uint64_t bytes = 0;
   // The first character must be a digit because strtoull also takes leading blanks and a sign,
   // and would turn "-1" into a huge number.
   if (RuveDod_IsSuccess(RuveDodDBGet(handle, kDeltaBytesKey, 0, &value)) && value != nullptr &&
       value[0] >= '0' && value[0] <= '9') {
      char *end = nullptr;
      // strtoull sets errno on overflow but does not clear it on success, so a leftover error
      // would make a good number look out of range.
      errno = 0;
      const unsigned long long parsed = strtoull(value, &end, 10);
      // Text after the digits, as in "12k", or a number too large for the type leaves the count at
      // 0.
      if (*end == '\0' && errno == 0) {
         bytes = parsed;
      }
   }
   Mem_Free(value);
   return bytes;
}

/* Sums without wrapping; all ones is kept for "leave the key untouched". */
uint64_t AddBytes(uint64_t total, uint64_t more)
{
   // The amount is compared with the room left before anything is added. With a total 10 below
   // UINT64_MAX - 1, adding 25 gives UINT64_MAX - 1, while adding 4 gives the plain sum.
   return more >= UINT64_MAX - 1 - total ? UINT64_MAX - 1 : total + more;
}

/* The full path of a parent named by hint from the disk at currentPath. */
RuveDodError ParentPathOf(const char *currentPath, const char *hint, char **out)
{
   // A relative hint has meaning only together with the disk that stores it, so the walk passes
   // the link it has reached and not the disk where it began. The caller frees *out with Mem_Free.
   if (File_IsAbsolutePath(hint)) {
      *out = Mem_StrdupOrPanic(hint);
      return RUVEDOD_SUCCESS;
   }
   return RuveDod_GetParentFullPath(currentPath, hint, out);
}

/* The full form of a caller's path; paths of other object back-ends stay as they are. */
char *FullPathOf(const char *path)
{
   // The result is a heap string for the caller to free. It may be null when File_FullPath fails,
   // which RuveDodReparentInt tests together with its own-parent check.
   if (strstr(path, "://") != nullptr || RuveDodIsSpecialPath(path)) {
      return Mem_StrdupOrPanic(path);
   }
   return File_FullPath(path);
}

// Callback for RuveDodEnumExtents. A later name overwrites an earlier one, so the last one
// reported remains; the string stays empty if no name came.
void LastExtentName(void *clientData, const char *extentFileName, int32_t, int32_t)
{
   if (extentFileName != nullptr) {
      *static_cast<std::string *>(clientData) = extentFileName;
   }
}

/* The object address of a native linked clone's parent: the name of its last extent. */
RuveDodError ParentObjectAddress(const char *parentPath, void *openParams, std::string *address)
{
   // Success does not promise an address: without a reported extent name it is still empty, and
   // TakeNativeParent tests for that.
   const RuveDodError err = RuveDodEnumExtents(parentPath, openParams, 0, LastExtentName, address);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "Failed to get extents for disk %s : %s (%d).\n", parentPath,
          RuveDod_Err2String(err), err);
   }
   return err;
}

// The keys are set one after the other. If the second call fails, the first key is not taken back.
RuveDodError SetLinkedCloneKeys(DiskHandle handle, const char *diskName, const std::string &address)
{
   RuveDodError err = RuveDodDBSet(handle, "isNativeLinkedClone", "true", 0, 0);
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodDBSet(handle, "objectParentUri", address.c_str(), 0, 0);
   }
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "Failed to set native linked clone flag for disk %s : %s (%d).\n",
          diskName, RuveDod_Err2String(err), err);
   }
   return err;
}

/*
 * The native-parent part of a reparent: the CID of the parent at parentPath (shown as shownAs),
 * the linked-clone keys when asked for, and whether that parent carries a digest.
 */
RuveDodError TakeNativeParent(DiskHandle target, RuveDodInfo *targetInfo, const char *parentPath,
                              const char *shownAs, void *openParams, uint8_t nativeLinkedClone,
                              bool forDigest, bool *parentHasDigest)
{
   std::string address;
   // The address is looked up before the parent is opened here, so a failure can return with
   // nothing to close.
   if (nativeLinkedClone) {
      const RuveDodError err = ParentObjectAddress(parentPath, openParams, &address);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   OpenDisk parent;
   RuveDodError err = parent.Open(parentPath, openParams);
   if (!RuveDod_IsSuccess(err)) {
      Log(forDigest ? CHAINMODIFY_LOG_PREFIX "Failed to open digest native parent '%s' : %s (%d).\n"
                    : CHAINMODIFY_LOG_PREFIX "Failed to open native parent '%s' : %s (%d).\n",
          shownAs, RuveDod_Err2String(err), err);
      return err;
   }
   // This changes the information in memory; the caller's RuveDod_SetInfo stores it together with
   // the new hint. It has to be read before parent.Close, which frees parent.info. The
   // linked-clone keys below, by contrast, are set on the target's handle directly.
   targetInfo->nativeParentCID = parent.info->contentID;
   if (parentHasDigest != nullptr) {
      *parentHasDigest = parent.info->digestFileName != nullptr || parent.handle->digest != nullptr;
   }
   // An empty address means that no extent name was reported; the keys are then skipped and the
   // reparent goes on without them.
   if (nativeLinkedClone && !address.empty()) {
      err = SetLinkedCloneKeys(target, targetInfo->linkNames[0], address);
   }
   // The parent is closed even when setting the keys failed. That earlier error is the one
   // returned; a failed close counts only if the rest went well.
   const RuveDodError closed = parent.Close();
   if (!RuveDod_IsSuccess(closed)) {
      Log(forDigest ? CHAINMODIFY_LOG_PREFIX "%s: failed to close digest native parent '%s': %s (%d)\n"
                    : CHAINMODIFY_LOG_PREFIX "%s: failed to close native parent'%s': %s (%d)\n",
          kReparentFn, shownAs, RuveDod_Err2String(closed), closed);
      if (RuveDod_IsSuccess(err)) {
         err = closed;
      }
   }
   return err;
}

/* The hint field that a reparent rewrites: the native one for a native child. */
char *&ChosenHint(RuveDodInfo *info, bool native)
{
   // Returns a reference to the field itself, so that callers can free the old string and put a
   // new one in its place. It is valid as long as info is.
   return native ? info->nativeParentHint : info->parentFileNameHint;
}

/* The digest of a reparented child follows it to the new parent's digest. */
RuveDodError ReparentDigest(DiskHandle child, const char *childPath, bool native,
                            const char *newParentFull, void *openParams,
                            uint8_t nativeLinkedClone, bool parentHasDigest)
{
   // The caller has checked that child->digest is set. The digest's disk handle comes from the
   // open digest and is not closed here; just the information fetched for it is freed.
   DiskHandle digest = DigestLib_FileGetDiskHandle(static_cast<DigestHandle *>(child->digest));
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(digest, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   char *&hint = ChosenHint(info, native);
   char *parentDigest = nullptr;
   char *newHint = nullptr;
   // The digest must already have a parent of the same kind as the child, since the child's native
   // flag picks the hint that is looked at.
   if (!HasText(hint)) {
      err = RUVEDOD_INVAL;
      Log(CHAINMODIFY_LOG_PREFIX "Cannot reparent digest for '%s' - no parent detected: %s (%d).\n",
          childPath, RuveDod_Err2String(err), err);
   } else {
      // The parent's digest is found by name and not by a stored value: the name is built from the
      // new parent's path and the tag "digest". CreateDigestChild names its digests with the same
      // call. The hint is then worked out relative to the digest's own path.
      parentDigest = RuveDodMakeExtentFileName(newParentFull, RUVEDOD_EXTENT_NO_INDEX, "digest");
      err = RuveDodParentHint(info->linkNames[0], parentDigest, &newHint);
   }
   if (RuveDod_IsSuccess(err) && native && parentHasDigest) {
      err = TakeNativeParent(digest, info, parentDigest, parentDigest, openParams,
                             nativeLinkedClone, true, nullptr);
   }
   if (RuveDod_IsSuccess(err)) {
      // hint refers to the field in info, which owns the new string from here on. Clearing newHint
      // keeps the Mem_Free below from freeing that string a second time. After an earlier failure
      // this step is skipped and the old hint stays.
      Mem_Free(hint);
      hint = newHint;
      newHint = nullptr;
      Log_Level(1544, CHAINMODIFY_LOG_PREFIX "%s: reparent digest to hint '%s'.\n", kReparentFn,
                hint);
      err = RuveDod_SetInfo(digest, info);
   }
   Mem_Free(newHint);
   Mem_Free(parentDigest);
   RuveDod_FreeInfo(info);
   return err;
}

/* Records the estimate (all ones after a failed one) as an estimate; failures are only logged. */
void RecordDeltaBytes(DiskHandle handle, const char *fn, const char *path, RuveDodError estimated,
                      uint64_t bytes)
{
   // By now the parent change has been written, so returning an error from here would report a
   // finished change as failed. That is why nothing is returned.
   if (!RuveDod_IsSuccess(estimated)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to estimate delta bytes '%s': %s (%d)\n", fn, path,
          RuveDod_Err2String(estimated), estimated);
      bytes = UINT64_MAX;
   }
   const RuveDodError err = RuveDod_SetDeltaBytes(handle, bytes, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to set delta bytes %I64u for '%s': %s (%d)\n", fn,
          bytes, path, RuveDod_Err2String(err), err);
   }
}

/* Removes the two native-parent keys, each written at once. */
RuveDodError RemoveNativeKeys(DiskHandle handle, const char *path)
{
   // The CID goes first, and a failure there leaves the hint untouched. If removing the hint
   // fails, the CID is not put back.
   RuveDodError err = RuveDodDBRemove(handle, "nativeParentCID", 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: failed to remove nativeParentCID for '%s': %s (%d)\n",
          kRemoveFn, path, RuveDod_Err2String(err), err);
      return err;
   }
   err = RuveDodDBRemove(handle, "nativeParentHint", 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: failed to remove nativeParentHint for '%s': %s (%d)\n",
          kRemoveFn, path, RuveDod_Err2String(err), err);
   }
   return err;
}

// Both the hint and a CID other than 0 are required. RuveDodReparentInt decides by the hint alone
// and tests the CID separately.
bool IsNativeChild(const RuveDodInfo *info)
{
   return HasText(info->nativeParentHint) && info->nativeParentCID != 0;
}

// Closes the disk on the way out and merges the results: an error already in err is kept, and a
// failed close is returned only when err was success.
RuveDodError CloseDisk(OpenDisk *disk, const char *fn, const char *path, RuveDodError err)
{
   const RuveDodError closed = disk->Close();
   if (!RuveDod_IsSuccess(closed)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: failed to close '%s': %s (%d)\n", fn, path,
          RuveDod_Err2String(closed), closed);
      if (RuveDod_IsSuccess(err)) {
         err = closed;
      }
   }
   return err;
}

} // namespace

extern "C" {

// *hint is written on success alone and belongs to the caller, who frees it with Mem_Free.
RuveDodError RuveDodParentHint(const char *childPath, const char *parentPath, char **hint)
{
   if (childPath == nullptr || parentPath == nullptr || hint == nullptr) {
      return RUVEDOD_INVAL;
   }
   char *childDir = nullptr;
   char *parentDir = nullptr;
   char *parentBase = nullptr;
   File_SplitDirAndName(childPath, &childDir, nullptr);
   File_SplitDirAndName(parentPath, &parentDir, &parentBase);
   // A path directly under the root, such as "/disk", has an empty directory part and would look
   // like the bare name "disk". The leading slash tells them apart, and "/" is compared instead.
   const auto dirOf = [](const char *path, const char *dir) {
      return dir[0] == '\0' && path[0] == '/' ? "/" : dir;
   };
   // For a child /v/a/c, the parent /v/a/p is stored as "p" and the parent /v/b/p as "/v/b/p". A
   // base name still fits after the whole directory is moved. A parent path without a base name is
   // stored in full.
   const bool sameDir = parentBase[0] != '\0' &&
                        File_IsSameFile(dirOf(childPath, childDir), dirOf(parentPath, parentDir));
   *hint = Mem_StrdupOrPanic(sameDir ? parentBase : parentPath);
   Mem_Free(childDir);
   Mem_Free(parentDir);
   Mem_Free(parentBase);
   return RUVEDOD_SUCCESS;
}

// Climbs the native hints one disk at a time, with at most one ancestor open. The disk passed in
// is read and stays open. After a failure past the null check, *bytes is 0 and not a partial sum.
RuveDodError RuveDodGetEstimateDeltaBytes(DiskHandle disk, const char *stopAtPath,
                                          void *openParams, uint64_t *bytes)
{
   if (bytes == nullptr) {
      return RUVEDOD_INVAL;
   }
   *bytes = 0;
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDod_GetInfo(disk, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to get info: %s (%d)\n", kEstimateFn,
          RuveDod_Err2String(err), err);
      return err;
   }
   uint64_t total = DeltaBytesOf(disk);
   // This list has two uses: its last entry is the disk whose hint is resolved next, and all its
   // entries together reveal a hint that leads back into the chain.
   std::vector<std::string> visited = {info->linkNames[0]};
   std::string hint = HasText(info->nativeParentHint) ? info->nativeParentHint : "";
   RuveDod_FreeInfo(info);
   bool found = false;
   // With 100 bytes in the disk, 40 in its parent A and 7 in A's parent B, stopping at B gives
   // 140; without a stop path the walk ends at B's empty hint with 147.
   while (RuveDod_IsSuccess(err) && !hint.empty() && !found) {
      const std::string current = visited.back();
      char *parentPath = nullptr;
      err = ParentPathOf(current.c_str(), hint.c_str(), &parentPath);
      if (!RuveDod_IsSuccess(err)) {
         Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to get full path '%s' '%s': %s (%d)\n",
             kEstimateFn, current.c_str(), hint.c_str(), RuveDod_Err2String(err), err);
         break;
      }
      const std::string parent = parentPath;
      Mem_Free(parentPath);
      // Tested before the ancestor is opened, so the disk at stopAtPath is neither opened nor
      // counted.
      if (stopAtPath != nullptr && File_IsSameFile(stopAtPath, parent.c_str())) {
         found = true;
         break;
      }
      for (const std::string &seen : visited) {
         if (File_IsSameFile(seen.c_str(), parent.c_str())) {
            /* Hints that lead back into the chain would never end the walk. */
            Log(CHAINMODIFY_LOG_PREFIX "%s: '%s' is its own native ancestor\n", kEstimateFn,
                parent.c_str());
            err = RUVEDOD_INVALIDDISK;
         }
      }
      if (!RuveDod_IsSuccess(err)) {
         break;
      }
      OpenDisk opened;
      err = opened.Open(parent.c_str(), openParams);
      if (!RuveDod_IsSuccess(err)) {
         Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to open '%s': %s (%d)\n", kEstimateFn,
             parent.c_str(), RuveDod_Err2String(err), err);
         break;
      }
      // The count and the next hint are both taken before Close, which frees the information that
      // holds the hint.
      total = AddBytes(total, DeltaBytesOf(opened.handle));
      hint = HasText(opened.info->nativeParentHint) ? opened.info->nativeParentHint : "";
      err = opened.Close();
      if (!RuveDod_IsSuccess(err)) {
         Log(CHAINMODIFY_LOG_PREFIX "%s: Failed to close '%s': %s (%d)\n", kEstimateFn,
             parent.c_str(), RuveDod_Err2String(err), err);
         break;
      }
      visited.push_back(parent);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // The hints ran out before the stop path was met, so the sum covers the whole chain and would
   // answer a different question. It is refused instead of returned.
   if (stopAtPath != nullptr && !found) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: Cannot find '%s' in disk chain\n", kEstimateFn, stopAtPath);
      return RUVEDOD_INVAL;
   }
   *bytes = total;
   Log(CHAINMODIFY_LOG_PREFIX "%s: Estimate of delta bytes %I64u\n", kEstimateFn, total);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDod_Reparent(const char *childPath, const char *newParentPath, void *openParams,
                              uint8_t nativeLinkedClone)
{
   return RuveDodReparentInt(childPath, newParentPath, openParams, 1, nativeLinkedClone);
}

// The old chain is measured first, then the new hint and the parent's CID are gathered, then the
// child is rewritten, then its digest, and last the delta bytes are recorded. After the child has
// been opened, errors travel in err so that the strings are freed and the child is closed at the
// end.
RuveDodError RuveDodReparentInt(const char *childPath, const char *newParentPath,
                                void *openParams, uint8_t estimateDeltaBytes,
                                uint8_t nativeLinkedClone)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (childPath == nullptr || newParentPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   OpenDisk child;
   RuveDodError err = child.Open(childPath, openParams);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "Failed to reparent '%s' : %s (%d).\n", childPath,
          RuveDod_Err2String(err), err);
      return err;
   }
   RuveDodInfo *info = child.info;
   // When both hints are set, the native one decides, and parentFileNameHint is left alone. hint
   // refers into child.info and ends with it when the child is closed.
   const bool native = HasText(info->nativeParentHint);
   char *&hint = ChosenHint(info, native);
   const uint32_t parentCID = native ? info->nativeParentCID : info->parentContentID;
   RuveDodError estimated = RUVEDOD_SUCCESS;
   uint64_t deltaBytes = 0;
   char *newParentFull = FullPathOf(newParentPath);
   char *newHint = nullptr;
   // A child needs both a hint and a parent CID other than RUVEDOD_NO_PARENT_CID. This call
   // replaces a parent; it does not give one to a disk that has none.
   if (!HasText(hint) || parentCID == RUVEDOD_NO_PARENT_CID) {
      err = RUVEDOD_INVAL;
      Log(CHAINMODIFY_LOG_PREFIX "Cannot reparent '%s' - no parent detected: %s (%d).\n",
          childPath, RuveDod_Err2String(err), err);
   } else if (newParentFull == nullptr || File_IsSameFile(info->linkNames[0], newParentFull)) {
      /* A disk that named itself as its parent would never open again. */
      err = RUVEDOD_INVAL;
      Log(CHAINMODIFY_LOG_PREFIX "Cannot reparent '%s' onto '%s'.\n", childPath, newParentPath);
   }
   // This must run while the old hint is still in place, because the walk climbs from the child to
   // the new parent. In a chain of child, A and B, moving the child onto B counts the child and A.
   // A new parent outside the native chain gives INVAL, which does not stop the reparent but makes
   // RecordDeltaBytes store all ones.
   if (RuveDod_IsSuccess(err) && estimateDeltaBytes) {
      /* Only a native child has native deltas to count; the outcome waits for the record. */
      estimated = native ? RuveDodGetEstimateDeltaBytes(child.handle, newParentFull, openParams,
                                                        &deltaBytes)
                         : RUVEDOD_INVAL;
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodParentHint(info->linkNames[0], newParentFull, &newHint);
   }
   bool parentHasDigest = false;
   // parentHasDigest stays false for a child that is not native, since the new parent is not
   // opened in that case.
   if (RuveDod_IsSuccess(err) && native) {
      err = TakeNativeParent(child.handle, info, newParentFull, newHint, openParams,
                             nativeLinkedClone, false, &parentHasDigest);
   }
   if (RuveDod_IsSuccess(err)) {
      // For a native child the new CID is already in info, so a single RuveDod_SetInfo stores the
      // hint and the CID together. info now owns the string; newHint is cleared so that it is not
      // freed again below.
      Mem_Free(hint);
      hint = newHint;
      newHint = nullptr;
      err = RuveDod_SetInfo(child.handle, info);
   }
   if (RuveDod_IsSuccess(err) && child.handle->digest != nullptr) {
      err = ReparentDigest(child.handle, childPath, native, newParentFull, openParams,
                           nativeLinkedClone, parentHasDigest);
   }
   // The record comes last, after the digest too, so a failed reparent leaves the stored count as
   // it was.
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "Failed to reparent '%s' : %s (%d).\n", childPath,
          RuveDod_Err2String(err), err);
   } else if (estimateDeltaBytes) {
      RecordDeltaBytes(child.handle, kReparentFn, childPath, estimated, deltaBytes);
   }
   Mem_Free(newHint);
   Mem_Free(newParentFull);
   return CloseDisk(&child, kReparentFn, childPath, err);
}

// The digest is handled after the disk itself. If the digest part fails, the call reports that
// error although the disk has already lost its native parent.
RuveDodError RuveDod_RemoveNativeParent(const char *path, void *openParams,
                                        uint8_t updateDeltaBytes)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (path == nullptr) {
      return RUVEDOD_INVAL;
   }
   OpenDisk disk;
   RuveDodError err = disk.Open(path, openParams);
   if (!RuveDod_IsSuccess(err)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: failed to open '%s': %s (%d)\n", kRemoveFn, path,
          RuveDod_Err2String(err), err);
      return err;
   }
   uint64_t deltaBytes = 0;
   // The walk starts from the native hint, so the estimate has to be made before the keys are
   // removed. The null stop path makes it cover the whole native chain. Its result is kept apart
   // from err, since a failed estimate must not prevent the removal.
   const RuveDodError estimated =
      updateDeltaBytes ? RuveDodGetEstimateDeltaBytes(disk.handle, nullptr, openParams, &deltaBytes)
                       : RUVEDOD_SUCCESS;
   if (!IsNativeChild(disk.info)) {
      Log(CHAINMODIFY_LOG_PREFIX "%s: '%s' is not a native snapshot child disk\n", kRemoveFn, path);
      err = RUVEDOD_INVAL;
   }
   if (RuveDod_IsSuccess(err)) {
      err = RemoveNativeKeys(disk.handle, path);
   }
   // Recorded before the digest is looked at, so a later digest error does not cost the disk its
   // count. In RuveDodReparentInt the digest comes first.
   if (RuveDod_IsSuccess(err) && updateDeltaBytes) {
      RecordDeltaBytes(disk.handle, kRemoveFn, path, estimated, deltaBytes);
   }
   if (RuveDod_IsSuccess(err) && disk.handle->digest != nullptr) {
      DiskHandle digest =
         DigestLib_FileGetDiskHandle(static_cast<DigestHandle *>(disk.handle->digest));
      RuveDodInfo *digestInfo = nullptr;
      err = RuveDod_GetInfo(digest, &digestInfo);
      // A digest that is not a native child itself is left as it is, and the call still succeeds.
      if (RuveDod_IsSuccess(err) && IsNativeChild(digestInfo)) {
         const std::string digestPath = digestInfo->linkNames[0];
         uint64_t digestBytes = 0;
         // The digest has a native chain of its own, so its bytes are estimated and recorded apart
         // from the disk's, again before its keys go.
         const RuveDodError digestEstimate =
            updateDeltaBytes
               ? RuveDodGetEstimateDeltaBytes(digest, nullptr, openParams, &digestBytes)
               : RUVEDOD_SUCCESS;
         err = RemoveNativeKeys(digest, digestPath.c_str());
         if (RuveDod_IsSuccess(err) && updateDeltaBytes) {
            RecordDeltaBytes(digest, kRemoveFn, digestPath.c_str(), digestEstimate, digestBytes);
         }
      }
      RuveDod_FreeInfo(digestInfo);
   }
   return CloseDisk(&disk, kRemoveFn, path, err);
}

} // extern "C"
