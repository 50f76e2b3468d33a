/*
 * The ordinary child: the type rules between parent and child, the link made by the builder
 * of the child's type with the parent's capacity and descriptor encoding, and the child's
 * identity (its parent hint, its CID and parentCID both the parent's top CID). A child whose
 * identity cannot be written is removed again.
 *
 * The CIDs are equal because the child holds nothing yet: it reads exactly as its parent, and
 * its first write gives it a CID of its own.
 */
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/ops/ruveDodClone.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodCreateBuild.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/base/ruveDodState.h"

#define CREATE_LOG_PREFIX "RUVEDOD-LIB_CREATE   : "

namespace {

const char kZeroUuid[] = "00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00";

// A null pointer passed to %s is undefined behaviour, so type names go through here before they
// are logged.
const char *OrEmpty(const char *text)
{
   return text != nullptr ? text : "";
}

void *KeyRingOf(const RuveDodCreateParam *param)
{
   // The key ring is borrowed from the block, not copied. Null means the block carries no crypto
   // parameters, and it is passed on as such to the open and unlink calls.
   return param->cryptoParam != nullptr ? param->cryptoParam->keyRing : nullptr;
}

/* A capability of the parent's storage; object-library errors are converted. */
RuveDodError Capability(const RuveDodInfo *info, const char *capability, bool *supported)
{
   *supported = false;
   // The object is identified one way only: by its parameters when the info has them, with a null
   // name, and otherwise by the name of the first link.
   const ObjLibError err = ObjLib_IsCapabilitySupportedByObjID(
      info->objParams != nullptr ? nullptr : info->linkNames[0], info->objParams, capability,
      supported);
   return err == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(err);
}

/* A store that snapshots natively but takes no sparse children refuses them. */
RuveDodError CheckStore(const RuveDodInfo *info, uint32_t child)
{
   // Both answers start as false, and a failed query ends the check with its own error, so a store
   // whose capabilities cannot be read is refused rather than assumed suitable.
   bool native = false;
   bool sparseChild = false;
   RuveDodError err = Capability(info, "nativePossible", &native);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "Failed to get native snapshot capability: %s\n",
          RuveDod_Err2String(err));
      return err;
   }
   err = Capability(info, "allowSparseChild", &sparseChild);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "Failed to get sparse child capability: %s\n",
          RuveDod_Err2String(err));
      return err;
   }
   // Only one of the four combinations is refused: native true with sparse child false. A store
   // that reports both accepts the child, and a store without native snapshots passes whatever the
   // second answer is.
   if (native && !sparseChild) {
      Log(CREATE_LOG_PREFIX "%s cannot be a child of native snapshot capable disk\n",
          OrEmpty(RuveDodCreateTypeName(child)));
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/* Native sparse children sit only on native parents of their family; others never on them. */
RuveDodError CheckTypes(uint32_t parent, uint32_t child)
{
   // The child's type selects the list of parents. For example, a NEBB_SPARSE child on NATIVE_FLAT
   // passes, but on NATIVE_DEVICE_MAP it is refused, while a SPACE_SPARSE child is accepted on
   // both. A SPARSE_SINGLE child reaches the last branch and is refused only on the two native
   // sparse types.
   bool allowed = false;
   if (child == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
      allowed = parent == RUVEDOD_CREATE_NATIVE_FLAT ||
                parent == RUVEDOD_CREATE_NATIVE_DEVICE_MAP ||
                parent == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE;
   } else if (child == RUVEDOD_CREATE_NATIVE_NEBB_SPARSE) {
      allowed = parent == RUVEDOD_CREATE_NATIVE_FLAT ||
                parent == RUVEDOD_CREATE_NATIVE_NEBB_SPARSE;
   } else {
      allowed = parent != RUVEDOD_CREATE_NATIVE_SPACE_SPARSE &&
                parent != RUVEDOD_CREATE_NATIVE_NEBB_SPARSE;
   }
   if (!allowed) {
      Log(CREATE_LOG_PREFIX "%s cannot be a child of %s\n", OrEmpty(RuveDodCreateTypeName(child)),
          OrEmpty(RuveDodCreateTypeName(parent)));
      return RUVEDOD_INVAL;
   }
   // The last branch above excludes just two types, so a parent type that can never be a parent
   // would still get through it. This check stops those.
   if (!RuveDodCreateTypeIsParentAllowed(parent)) {
      Log(CREATE_LOG_PREFIX "Parent type makes no sense (%d)\n", static_cast<int32_t>(parent));
      return RUVEDOD_INVAL;
   }
   // The rule runs one way: a legacy child needs a legacy parent, but this test does not stop a
   // newer child on a legacy parent.
   if (RuveDodCreateTypeIsLegacy(child) && !RuveDodCreateTypeIsLegacy(parent)) {
      Log(CREATE_LOG_PREFIX "Invalid child type (%d)\n", static_cast<int32_t>(child));
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/* The custom form of the child's type: the parent's capacity, a default grain, no root. */
RuveDodError BuildChild(RuveDodCreateParam *param, const RuveDodInfo *parentInfo,
                        RuveDodCreateParam **form)
{
   // The type decides which member of the union is filled, so it must match the member the caller
   // used. The values are written into the caller's own block, and RuveDodCreateChildSparse puts
   // the old union back afterwards.
   const uint32_t type = param->createType;
   const uint8_t inHeader = parentInfo->encodingInHeader;
   const uint32_t encoding = parentInfo->encoding;
   switch (type) {
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_STREAM_PACKED:
   case RUVEDOD_CREATE_SPARSE_SPLIT:
      // The capacity always comes from the parent, whatever the caller put there, because a child
      // must cover the same range as the disk it overlays. The grain is the caller's choice: 0
      // becomes 128, while a value such as 16 is kept.
      param->u.sparse.capacity = parentInfo->capacity;
      if (param->u.sparse.grainSize == 0) {
         param->u.sparse.grainSize = 128;
      }
      return type == RUVEDOD_CREATE_SPARSE_SPLIT
                ? RuveDodBuildSplit(param, 0, inHeader, encoding, form)
                : RuveDodBuildEmbeddedSparse(param, inHeader, encoding, form);
   case RUVEDOD_CREATE_LEGACY_SPARSE:
      param->u.legacySparse.capacity = parentInfo->capacity;
      return RuveDodBuildLegacySparse(param, 0, inHeader, encoding, form);
   default:
      // Every type not listed above lands here. That relies on RuveDodCreateChildSparse having
      // already refused types that cannot be children.
      param->u.native.capacity = parentInfo->capacity;
      return RuveDodBuildKravo(param, inHeader, encoding, form);
   }
}

/* The new link itself, from its adapter to the post-create; the block tracker's check first. */
RuveDodError CreateLink(DiskHandle parent, RuveDodCreateParam *param, RuveDodInfo *parentInfo)
{
   static const char fn[] = "RuveDodCreateChildSparse";
   const uint32_t type = param->createType;
   // This runs before any file exists, so a failure can return at once with nothing to remove.
   RuveDodError err = RuveDodBlockTrackPreChildCreate(parent, param);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Block Tracker pre-child creation failed: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   if (param->fileName == nullptr) {
      /* Every child type names its files after the child, the native ones too. */
      Log(CREATE_LOG_PREFIX "Invalid create param\n");
      return RUVEDOD_INVAL;
   }
   // Remembers who owns the object parameters. Those derived below belong to this function and are
   // released at the end; those supplied by the caller are left alone.
   const bool chosen = param->objExtParams == nullptr;
   if (chosen) {
      err = RuveDodCloneObjExtParams(parentInfo, parentInfo->linkNames[0], param->fileName, type,
                                     0, nullptr, param->createFlags, &param->objExtParams);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   err = RuveDodCheckObjectBacking(param->objExtParams, "CREATE-CHILD");
   if (RuveDod_IsSuccess(err)) {
      // Starts as null because the form is released on the failure path too, including when the
      // builder stops before setting it.
      RuveDodCreateParam *form = nullptr;
      err = BuildChild(param, parentInfo, &form);
      if (RuveDod_IsSuccess(err)) {
         err = RuveDodCreateCustom(form, nullptr, nullptr);
      }
      RuveDodFreeCustomForm(form);
   }
   if (RuveDod_IsSuccess(err)) {
      // From here on the link exists on disk, so a failure has to remove it. Earlier failures in
      // this function do not call the unlink.
      err = RuveDodPostCreateChild(param->fileName, param, parent, parentInfo);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "Encountered error in RuveDodPostCreateChild: %s.\n",
             RuveDod_Err2String(err));
         // The original error is passed along because it decides how the files are removed. The
         // result of the removal is only logged, so the caller still sees why the creation failed.
         const RuveDodError removed = RuveDodCreateChildUnlink(param, param->fileName, err);
         if (!RuveDod_IsSuccess(removed)) {
            Log(CREATE_LOG_PREFIX "We could not clean-up the failed ChildCreate: %s.\n",
                RuveDod_Err2String(removed));
         }
      }
   }
   if (chosen) {
      ObjLib_FreeExtParams(&param->objExtParams);
   }
   return err;
}

/* The directory of a path with its trailing separator; "" for a bare name. */
char *DirectoryWithSeparator(const char *path)
{
   // For "/d/vm/c" the length is 6 and the result is "/d/vm/"; for "c" there is no slash, the
   // length is 0 and the result is an empty string. The caller frees it.
   const char *slash = strrchr(path, '/');
   return Mem_StrndupOrPanic(path, slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0);
}

/*
 * How the child names its parent: a plug-in URL by its display form; a parent in the child's
 * directory or below it by its path relative to that directory; any other by its full path.
 */
char *ParentHint(const char *childPath, const char *parentName)
{
   if (strstr(parentName, "://") != nullptr) {
      return RuveDodSafeDisplayName(parentName);
   }
   // Both paths must be absolute for the prefix comparison below to mean anything. If the parent's
   // cannot be resolved, the name is used as given.
   char *parentFull = File_FullPath(parentName);
   if (parentFull == nullptr) {
      parentFull = Mem_StrdupOrPanic(parentName);
   }
   char *childDir = DirectoryWithSeparator(childPath);
   char *parentDir = DirectoryWithSeparator(parentFull);
   const size_t length = strlen(childDir);
   // The child's directory ends in a separator, so a match stops at a whole path component:
   // "/d/vm/" does not match "/d/vm2/". With the child at "/d/vm/c", a parent at "/d/vm/base/p"
   // gives "base/p", and one at "/d/p" keeps its full path. The length test matters because an
   // empty directory would match every parent.
   char *hint = length > 0 && strncmp(parentDir, childDir, length) == 0
                   ? Mem_StrdupOrPanic(parentFull + length)
                   : Mem_StrdupOrPanic(parentFull);
   Mem_Free(parentDir);
   Mem_Free(childDir);
   Mem_Free(parentFull);
   return hint;
}

/*
 * The child's digest disk, made beside the parent's digest just before the child: marked as
 * a digest, given the parent digest's metadata for the child's CID, and named in the child.
 */
RuveDodError InitChildDigest(const char *childPath, DiskHandle parent, DiskHandle child,
                             uint32_t childCID)
{
   // The log lines carry the name of the calling function, not of this helper.
   static const char fn[] = "RuveDodPostCreateChild";
   // The digest's name is derived from the child's path, and the disk is opened here, not created,
   // so it must already exist under that name.
   char *digestPath = RuveDodMakeExtentFileName(childPath, RUVEDOD_EXTENT_NO_INDEX, "digest");
   DiskHandle digest = nullptr;
   RuveDodError err = RuveDodOpenInt(digestPath, 0, 0,
                                     RUVEDOD_OPEN_SPECIAL_FASTUPDATE | RUVEDOD_OPEN_NOCIDUPDATE |
                                        RUVEDOD_OPEN_LOCK,
                                     nullptr, &digest, nullptr, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: could not open digest disk: %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
      Mem_Free(digestPath);
      return err;
   }
   err = RuveDodDBSet(digest, "isDigest", "true", 0, 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: failed to set DDB string '%s': %s (%d).\n", fn, "isDigest",
          RuveDod_Err2String(err), err);
   } else {
      // The child's info is fetched only for its capacity. It starts as null because it is
      // released below even when the fetch fails.
      RuveDodInfo *info = nullptr;
      err = RuveDodGetInfoInt(child, &info, 0, 1, nullptr);
      if (RuveDod_IsSuccess(err)) {
         const DigestLibError copied = DigestLib_FlushMetaDataToDisk(
            childCID, digest, static_cast<DigestHandle *>(parent->digest), info->capacity);
         if (copied != DIGESTLIB_SUCCESS) {
            // The digest library has its own error codes, so callers get a general digest error
            // and the precise cause appears only in the log.
            err = RuveDod_MakeError(RUVEDOD_DIGEST, 0);
            Log(CREATE_LOG_PREFIX "%s: could not init child digest disk: %s (%d).\n", fn,
                DigestLib_Err2String(copied), copied);
         }
      }
      RuveDod_FreeInfo(info);
   }
   // Once opened, the digest is closed on every path, but an earlier error takes precedence over
   // the result of the close. The close comes before the child is told about the digest, so a
   // digest that failed to close is never named in it.
   const RuveDodError closed = RuveDod_Close(digest);
   if (RuveDod_IsSuccess(err)) {
      err = closed;
   }
   if (RuveDod_IsSuccess(err)) {
      // Only the last path component is stored, so the entry holds no directory: "/d/vm/x" is
      // recorded as "x".
      const char *slash = strrchr(digestPath, '/');
      const char *base = slash != nullptr ? slash + 1 : digestPath;
      // Tracks which entry is being written, so that the shared log line below names the one that
      // failed.
      const char *key = "digestFilename";
      err = RuveDodDBSet(child, key, base, 0, 1);
      if (RuveDod_IsSuccess(err)) {
         key = "digestType";
         err = RuveDodDBSet(child, key, "file", 0, 1);
      }
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "%s: could not set DDB string '%s': %s (%d).\n", fn, key,
             RuveDod_Err2String(err), err);
      }
   }
   Mem_Free(digestPath);
   return err;
}

RuveDodError FirstError(RuveDodError first, RuveDodError next)
{
   // Both arguments are evaluated before the call, so an operation written as the second argument
   // runs even when the first is already an error; only its result is dropped.
   // RuveDodPostCreateChild relies on this to close the child on every path.
   return RuveDod_IsSuccess(first) ? next : first;
}

/* Removes one extent of a child that cannot be opened, by its name. */
void RemoveExtentByName(const char *fn, const char *path)
{
   if (path == nullptr || Platform_Unlink(path) == 0) {
      return;
   }
   // errno must be read before any other call can change it. A missing file is merely noted, since
   // creation may have stopped before making it, and no failure here reaches the caller.
   if (errno == ENOENT) {
      Log(CREATE_LOG_PREFIX "%s: Did not find '%s' during clean-up.\n", fn, path);
   } else {
      Log(CREATE_LOG_PREFIX "%s: Could not unlink '%s': %s.\n", fn, path,
          RuveDod_Err2String(RuveDodMakeErrorFromLastOsError()));
   }
}

} // namespace

extern "C" {

RuveDodError RuveDodCreateChildSparse(DiskHandle parent, RuveDodCreateParam *param)
{
   RuveDodError err = RuveDodChildCheckArgs(parent, param);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   const uint32_t type = param->createType;
   // This must come before the block is used further, because BuildChild hands any type it does
   // not list to the native builder.
   if (!RuveDodCreateTypeIsChildAllowed(type)) {
      Log(CREATE_LOG_PREFIX "Child type makes no sense (%d)\n", static_cast<int32_t>(type));
      return RUVEDOD_INVAL;
   }
   RuveDodDumpCreateParam(param, 1);
   RuveDodInfo *parentInfo = nullptr;
   err = RuveDodGetInfoInt(parent, &parentInfo, 0, 0, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   err = CheckStore(parentInfo, type);
   if (RuveDod_IsSuccess(err)) {
      err = CheckTypes(parentInfo->createType, type);
   }
   if (RuveDod_IsSuccess(err)) {
      // Only a legacy child takes its adapter type from the parent. For the others the caller's
      // value is overwritten with IDE, and unlike the union it is not restored afterwards.
      if (type == RUVEDOD_CREATE_LEGACY_SPARSE) {
         err = RuveDodGetAdapterType(parent, param);
      } else {
         param->adapterType = RUVEDOD_ADAPTER_IDE;
      }
   }
   if (RuveDod_IsSuccess(err)) {
      /* The builders fill capacity and grain into the block; the caller's values come back. */
      const decltype(param->u) caller = param->u;
      err = CreateLink(parent, param, parentInfo);
      // The restore waits until CreateLink is completely done, because its clean-up may call
      // RuveDodCreateChildUnlink, which works out split extent names from the capacity and grain
      // still in the block.
      param->u = caller;
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX "Failed to create link: %s (%d)\n", RuveDod_Err2String(err),
             err);
      }
   }
   RuveDod_FreeInfo(parentInfo);
   return err;
}

RuveDodError RuveDodPostCreateChild(const char *childName, RuveDodCreateParam *param,
                                    DiskHandle parent, RuveDodInfo *parentInfo)
{
   static const char fn[] = "RuveDodPostCreateChild";
   // The full path is needed because ParentHint compares directories, and the digest's name is
   // built from it as well.
   char *childPath = File_FullPath(childName);
   if (childPath == nullptr) {
      childPath = Mem_StrdupOrPanic(childName);
   }
   DiskHandle child = nullptr;
   RuveDodInfo *childInfo = nullptr;
   RuveDodError err = RuveDodOpenInt(childPath, 0, 1,
                                     RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_SPECIAL_FASTUPDATE,
                                     KeyRingOf(param), &child, &childInfo, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      Mem_Free(childPath);
      return err;
   }
   // The info block owns its hint string, so the old one is freed before the new one takes its
   // place.
   Mem_Free(childInfo->parentFileNameHint);
   childInfo->parentFileNameHint = ParentHint(childPath, parentInfo->linkNames[0]);
   // These changes exist only in memory until RuveDod_SetInfo stores them, either inside
   // RuveDodCloneFiltersInt or further down. They must precede the digest step, which is given
   // this contentID as the child's CID.
   childInfo->contentID = parentInfo->contentID;
   childInfo->parentContentID = parentInfo->contentID;
   childInfo->createType = param->createType;

   bool hasDigest = false;
   err = RuveDodChildParentDigest(parent, fn, &hasDigest);
   // Records whether RuveDodCloneFiltersInt has already stored the info, so that it is not written
   // a second time below.
   bool written = false;
   if (RuveDod_IsSuccess(err) && hasDigest &&
       (param->createFlags & RUVEDOD_CREATE_FLAG_NO_DIGEST) == 0) {
      err = InitChildDigest(childPath, parent, child, childInfo->contentID);
   }
   if (RuveDod_IsSuccess(err) && (param->createFlags & RUVEDOD_CREATE_FLAG_FIRST_CLASS) != 0) {
      err = RuveDodDBSet(child, "fcd.uuid", kZeroUuid, 0, 1);
      if (!RuveDod_IsSuccess(err)) {
         Log(CREATE_LOG_PREFIX ":Failed to DBSet child id '%s' to '%s': %s\n", childPath,
             kZeroUuid, RuveDod_Err2String(err));
      }
   }
   // With the skip flag set, block tracking, sidecars and filter keys are not carried over and the
   // identity is written by the fallback below instead.
   if (RuveDod_IsSuccess(err) && (param->createFlags & RUVEDOD_CREATE_FLAG_SKIP_POST_PROCESS) == 0) {
      err = RuveDodCloneFiltersInt(childPath, parent, child, childInfo, nullptr, nullptr);
      written = RuveDod_IsSuccess(err);
      if (!written) {
         Log(CREATE_LOG_PREFIX "%s: Failed to initialize filters on '%s': %s (%d).\n", fn,
             childPath, RuveDod_Err2String(err), err);
      }
   }
   // Reached when the filter step was skipped or when something failed. After a failure the info
   // is still written, but the earlier error is the one returned.
   if (!written) {
      err = FirstError(err, RuveDod_SetInfo(child, childInfo));
   }
   RuveDod_FreeInfo(childInfo);
   // A failed close counts as a failed creation if nothing went wrong before it, and CreateLink
   // then removes the child.
   err = FirstError(err, RuveDod_Close(child));
   Mem_Free(childPath);
   return err;
}

RuveDodError RuveDodCloneFiltersInt(const char *childPath, DiskHandle parent, DiskHandle child,
                                    RuveDodInfo *childInfo, RuveDodProgressFn progressFn,
                                    void *progressData)
{
   static const char fn[] = "RuveDodCloneFiltersInt";
   // The tracker goes first and any failure ends the sequence, leaving removal of the child to the
   // caller.
   RuveDodError err = RuveDodBlockTrackPostChildCreate(parent, childPath, child);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Block Tracker post-child creation failed: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodSidecarClone(parent, child, progressFn, progressData, 0);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Sidecar clone failed: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   err = RuveDodDBCopyEntry(parent, child, "KMFilters", 0, 1);
   if (RuveDod_IsSuccess(err)) {
      // This call stores the identity prepared by the caller. It comes after the sidecar clone and
      // the filter key, and before the sidecars are reinitialised on the child.
      err = RuveDod_SetInfo(child, childInfo);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   err = RuveDodSidecarReinit(child, 1);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Failed to reinitialize sidecars: %s.\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   char *filters = nullptr;
   err = RuveDodDBGet(parent, "iofilters", 0, &filters);
   // The value itself is discarded; only whether the parent's entry could be read affects the
   // result.
   Mem_Free(filters);
   if (!RuveDod_IsSuccess(err)) {
      Log(CREATE_LOG_PREFIX "%s: Failed to read IO filters: %s.\n", fn, RuveDod_Err2String(err));
   }
   return err;
}

RuveDodError RuveDodCreateChildUnlink(RuveDodCreateParam *param, const char *name,
                                      RuveDodError error)
{
   static const char fn[] = "RuveDodCreateChildUnlink";
   if (param == nullptr || name == nullptr) {
      return RUVEDOD_INVAL;
   }
   // Just the error code is compared, so any extra detail packed into the error does not matter.
   // Every other error goes through the normal unlink, with the key ring for an encrypted child.
   if (RuveDod_ErrorCode(error) != RUVEDOD_TOOMANYOPENFILES) {
      return RuveDod_Unlink(name, KeyRingOf(param));
   }
   const uint32_t type = param->createType;
   if (type == RUVEDOD_CREATE_SPARSE_SPLIT) {
      /* The names the builder gave the extents, from the same capacity and piece size. */
      RuveDodCreateParam named = *param;
      // A shallow copy of the block is changed, so the caller's stays as it was. The cast is
      // needed because the field is not const, and the object parameters and hint file are cleared
      // because only the names are wanted.
      named.fileName = const_cast<char *>(name);
      named.objExtParams = nullptr;
      named.hintFile = nullptr;
      RuveDodCreateParam *form = nullptr;
      // The encoding arguments are 0 because no disk is created from this form; it is built just
      // to read the extent names. If the build fails, the extents are skipped and the descriptor
      // is still removed below.
      if (RuveDod_IsSuccess(RuveDodBuildSplit(&named, 0, 0, 0, &form))) {
         for (int32_t i = 0; i < form->u.custom.numExtents; i++) {
            RemoveExtentByName(fn, form->u.custom.extents[i].backingFile);
         }
      }
      RuveDodFreeCustomForm(form);
   } else if (type == RUVEDOD_CREATE_NATIVE_DELTA || type == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
      // These two types have an extent file whose name follows from the child's name and type, so
      // no form has to be built.
      char *extent = RuveDodMakeNativeExtentFileName(name, type);
      RemoveExtentByName(fn, extent);
      Mem_Free(extent);
   } else {
      Log(CREATE_LOG_PREFIX "%s: Too many errors occurred on a non-2GB/non-kravo sparse file."
                            "Unlinking only '%s'.\n",
          fn, name);
   }
   Log_Level(1544, CREATE_LOG_PREFIX "Unlinking '%s'\n", name);
   // The child's own file goes last, after its extents. Its removal alone decides the result:
   // extents that could not be deleted are logged but do not turn success into failure.
   if (Platform_Unlink(name) != 0) {
      const RuveDodError err = RuveDodMakeErrorFromLastOsError();
      Log(CREATE_LOG_PREFIX "%s failed: %s.\n", fn, RuveDod_Err2String(err));
      return err;
   }
   return RUVEDOD_SUCCESS;
}

} // extern "C"
