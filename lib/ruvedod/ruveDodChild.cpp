/*
 * Child disks. The ordinary child is a hosted sparse link (types 2, 7, 22) over the parent:
 * it is made by the create code with the parent's capacity, and then given the parent's
 * content ID as its own and as its parent's, and the parent's name as its hint.
 *
 * Not here yet: the I/O-filter, crypto-parameter and digest steps of a child, the legacy and
 * native child types, and the native snapshot child; such a child is refused with
 * NOTSUPPORTED before any file is made.
 */
#include "ruvedod/ruveDodChild.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "ruvedod/chain.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodInfo.h"
#include "ruvedod/ruveDodInt.h"
#include "ruvedod/ruveDodKeyCache.h"
#include "ruvedod/ruveDodSize.h"
#include "ruvedod/ruveDodState.h"

// Makes a new link over an open disk and ties it to that disk by content ID and file name.
// RuveDod_CreateChild checks the request, copies the parent's capacity and encoding into the
// creation, then has PostCreateChild reopen the new file and write its identity; if that second
// step fails, the new file is unlinked. RuveDodChildCreateParamFromParent prepares a parameter
// block for such a call, and RuveDodCreateSiblingInt opens a disk's parent and runs the same
// creation on it. RuveDod_FinalizeCopiedChild stands apart and forwards to the chain's own
// operation.
#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

// Keeps the trailing slash: "/d/a/c" gives "/d/a/", and a name without a slash gives an empty
// string. ParentHint relies on the slash to tell "/d/a/" from "/d/ab/".
std::string DirectoryOf(const std::string &path)
{
   const size_t slash = path.rfind('/');
   return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Falls back to the path as given when no full path can be made, so the result may still be
// relative.
std::string FullPath(const char *path)
{
   char *full = File_FullPath(path);
   std::string result = full != nullptr ? full : path;
   Mem_Free(full);
   return result;
}

/*
 * The parent's bare name when it lies in the child's directory, its path relative to that
 * directory when it lies below it, else its full path.
 */
std::string ParentHint(const std::string &childPath, const std::string &parentPath)
{
   const std::string childDir = DirectoryOf(childPath);
   const std::string parentDir = DirectoryOf(parentPath);
   // With the child at "/d/a/c", a parent "/d/a/p" gives "p" and "/d/a/base/p" gives "base/p",
   // while "/d/ab/p" does not start with "/d/a/" and stays whole.
   if (!childDir.empty() && parentDir.compare(0, childDir.size(), childDir) == 0) {
      return parentPath.substr(childDir.size());
   }
   return parentPath;
}

bool IsSparseChildType(uint32_t type)
{
   return type == RUVEDOD_CREATE_SPARSE_SINGLE || type == RUVEDOD_CREATE_SPARSE_SPLIT ||
          type == RUVEDOD_CREATE_STREAM_PACKED;
}

/* The child's identity: the parent's top CID as its CID and parent CID, and the hint. */
RuveDodError PostCreateChild(const char *childName, uint32_t createType,
                             const RuveDodInfo *parentInfo)
{
   const std::string childPath = FullPath(childName);
   DiskHandle child = nullptr;
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodOpenInt(childPath.c_str(), 0, 1,
                                     RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_SPECIAL_FASTUPDATE, nullptr,
                                     &child, &info, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Link 0 is the top of the parent's chain, the link the child lies directly over. Both paths
   // are made full first, as ParentHint compares them as plain text.
   const std::string hint = ParentHint(childPath, FullPath(parentInfo->linkNames[0]));
   // The info owns this string and RuveDod_FreeInfo releases it, so the old one is freed and the
   // new one must come from the same allocator.
   Mem_Free(info->parentFileNameHint);
   info->parentFileNameHint = Mem_StrdupOrPanic(hint.c_str());
   // Equal content ID and parent content ID say that the child holds no changes yet; InfoFromChain
   // reads this equality in the top link as sameAsParent.
   info->contentID = parentInfo->contentID;
   info->parentContentID = parentInfo->contentID;
   info->createType = createType;
   err = RuveDod_SetInfo(child, info);
   RuveDod_FreeInfo(info);
   // The child is closed even when the info could not be written, and the earlier error wins over
   // one from the close.
   const RuveDodError closed = RuveDod_Close(child);
   return err != RUVEDOD_SUCCESS ? err : closed;
}

} // namespace

extern "C" {

RuveDodError RuveDod_CreateChild(DiskHandle parent, RuveDodCreateParam *param,
                                 RuveDodProgressFn progressFn, void *progressData)
{
   (void)progressFn;
   (void)progressData;
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (param == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (!RuveDod_IsValidHandle(parent)) {
      Log(CREATE_LOG_PREFIX "Invalid disk handle\n");
      return RUVEDOD_INVAL;
   }
   const uint32_t type = param->createType;
   if (!RuveDodCreateTypeIsChildAllowed(type)) {
      Log(CREATE_LOG_PREFIX "Child type makes no sense (%d)\n", static_cast<int32_t>(type));
      return RUVEDOD_INVAL;
   }
   // Past this test the type is one of the sparse ones, which is what makes it right to fill in
   // u.sparse below.
   if (!IsSparseChildType(type) || param->cryptoParam != nullptr ||
       (param->createFlags & RUVEDOD_CREATE_FLAG_NATIVE_SNAPSHOT) != 0) {
      return RUVEDOD_NOTSUPPORTED;
   }
   if (param->fileName == nullptr) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *parentInfo = nullptr;
   RuveDodError err = RuveDodGetInfoInt(parent, &parentInfo, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // These writes go into the caller's block and remain after the call: adapter type and capacity
   // are replaced whatever they held, the grain size just when it is 0.
   param->adapterType = RUVEDOD_ADAPTER_IDE;
   param->u.sparse.capacity = parentInfo->capacity;
   if (param->u.sparse.grainSize == 0) {
      param->u.sparse.grainSize = RuveDodLibSettings.childDefaultGrainSectors;
   }
   err = RuveDodCreateInt(param, 0, parentInfo->encodingInHeader, parentInfo->encoding, nullptr,
                          nullptr);
   if (err == RUVEDOD_SUCCESS) {
      err = PostCreateChild(param->fileName, type, parentInfo);
      if (err != RUVEDOD_SUCCESS) {
         Log(CREATE_LOG_PREFIX "Encountered error in RuveDodPostCreateChild: %s.\n",
             RuveDod_Err2String(err));
         // Reached when the file was created but could not be given its identity. A failed
         // RuveDodCreateInt does not come here, so nothing is unlinked then. An unlink error is
         // logged, and the caller still gets the error that came first.
         const RuveDodError unlinked = RuveDod_Unlink(param->fileName, nullptr);
         if (unlinked != RUVEDOD_SUCCESS) {
            Log(CREATE_LOG_PREFIX "We could not clean-up the failed ChildCreate: %s.\n",
                RuveDod_Err2String(unlinked));
         }
      }
   }
   if (err != RUVEDOD_SUCCESS) {
      Log(CREATE_LOG_PREFIX "Failed to create link: %s (%d)\n", RuveDod_Err2String(err), err);
   }
   RuveDod_FreeInfo(parentInfo);
   return err;
}

RuveDodError RuveDodChildCreateParamFromParent(DiskHandle parent, const char *childName,
                                               RuveDodCreateParam *param)
{
   if (param == nullptr || !RuveDod_IsValidHandle(parent)) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   const RuveDodError err = RuveDodGetInfoInt(parent, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Clears the block without freeing anything, so pointers it held before are lost to the caller.
   // The capacity stays 0, as RuveDod_CreateChild sets it from the parent.
   memset(param, 0, sizeof *param);
   const uint64_t grain = RuveDodLibSettings.childDefaultGrainSectors;
   // Stays false, and so leads to the split type, when the parent is not monolithic, no name is
   // given or the grain is 0; the last also guards the division below.
   bool fits = false;
   if (RuveDodCreateTypeIsMonolithic(info->createType) && childName != nullptr && grain != 0) {
      const uint64_t capacity = info->capacity;
      // Adds 8 sectors for each started run of grain * 512 sectors. With a grain of 128 a run is
      // 65536 sectors, so a capacity of 1000000 takes 16 runs and 128 sectors, and the size tested
      // is 1000128 * 512 = 512065536 bytes.
      const uint64_t tables = 8 * ((capacity + grain * 512 - 1) / (grain * 512));
      fits = RuveDodIsSizeSupported(childName, (capacity + tables) * 512, 1);
   }
   if (RuveDodCreateTypeIsLegacy(info->createType)) {
      param->createType = RUVEDOD_CREATE_LEGACY_SPARSE;
      param->u.legacySparse.dynamicAllocGT = 0;
   } else {
      param->createType = fits ? RUVEDOD_CREATE_SPARSE_SINGLE : RUVEDOD_CREATE_SPARSE_SPLIT;
      param->u.sparse.grainSize = grain;
   }
   // The name is a fresh copy that belongs to the block, so the caller has to free it.
   param->fileName = childName != nullptr ? Mem_StrdupOrPanic(childName) : nullptr;
   RuveDod_FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodCreateSiblingInt(DiskHandle handle, RuveDodCreateParam *param,
                                     RuveDodProgressFn progressFn, void *progressData,
                                     uint8_t withDigest)
{
   if (param == nullptr || !RuveDod_IsValidHandle(handle)) {
      return RUVEDOD_INVAL;
   }
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(handle, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // A chain of one link has no parent, so there is nothing to make a sibling of, and linkNames[1]
   // would lie outside the array.
   if (info->numLinks < 2) {
      RuveDod_FreeInfo(info);
      return RUVEDOD_INVAL;
   }
   // Copied into a string because the next line frees the name.
   const std::string parentPath = info->linkNames[1];
   RuveDod_FreeInfo(info);
   void *keyRing = param->cryptoParam != nullptr ? param->cryptoParam->keyRing : nullptr;
   DiskHandle parent = nullptr;
   err = RuveDod_Open(parentPath.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY, keyRing,
                      &parent);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // The flag is added for the one call and the caller's flags are put back afterwards, whether or
   // not the child was made.
   const uint32_t flags = param->createFlags;
   if (!withDigest) {
      param->createFlags |= RUVEDOD_CREATE_FLAG_NO_DIGEST;
   }
   err = RuveDod_CreateChild(parent, param, progressFn, progressData);
   param->createFlags = flags;
   const RuveDodError closed = RuveDod_Close(parent);
   if (closed != RUVEDOD_SUCCESS) {
      Log(CREATE_LOG_PREFIX "%s: failed to close '%s': %s (%d).\n", "RuveDodCreateSiblingInt",
          parentPath.c_str(), RuveDod_Err2String(closed), closed);
      // A close error takes the place of a success but does not hide an error from the creation.
      if (err == RUVEDOD_SUCCESS) {
         err = closed;
      }
   }
   return err;
}

RuveDodError RuveDod_FinalizeCopiedChild(DiskHandle handle, RuveDodProgressFn progressFn,
                                         void *progressData)
{
   if (!RuveDod_IsValidHandle(handle)) {
      Log(CREATE_LOG_PREFIX "%s: Invalid handle\n", "RuveDod_FinalizeCopiedChild");
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   if (chain->ops->FinalizeCopiedChild == nullptr) {
      return RUVEDOD_NOTSUPPORTED;
   }
   // The pair lives on this stack frame, so the operation must not keep its address after it
   // returns.
   RuveDodProgressPair pair = {progressFn, progressData};
   return chain->ops->FinalizeCopiedChild(chain, &pair);
}

} // extern "C"
