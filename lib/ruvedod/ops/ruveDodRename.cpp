/*
 * Renaming a disk within one file system: the plan of its files by create type, their second
 * names, the descriptor's references, and the switch from the old names to the new ones.
 */
#include "ruvedod/ops/ruveDodDelete.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "file/small/fileSmall.h"
#include "objlib/objLib.h"
#include "platform/platformSyscall.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruvedod/ops/digestLib.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/hostdisk/hostDisk.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodDigest.h"
#include "ruvedod/ops/ruveDodIOFilter.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/ops/ruveDodSidecar.h"
#include "ruvedod/base/ruveDodState.h"

#define LIB_LOG_PREFIX "RUVEDOD-LIB   : "

namespace {

const char kRenameFn[] = "RuveDodRenameInt";
/* More than any text descriptor holds. */
const size_t kMaxDescriptorBytes = 16 << 20;

/* How the files of a create type move. */
enum PlanKind {
   PLAN_NONE,          /* no plan defined: NOTSUPPORTED */
   PLAN_REFUSED,       /* a custom disk: INVAL */
   PLAN_EMBEDDED,      /* one file holding its descriptor */
   PLAN_EXTENTS,       /* each extent, then the descriptor */
   PLAN_LEGACY,        /* the members of a legacy split disk, no descriptor */
   PLAN_DESCRIPTOR,    /* the descriptor alone */
   PLAN_PARTITIONS,    /* the descriptor and its partition descriptor */
};

PlanKind PlanKindOf(uint32_t createType)
{
   switch (createType) {
   case RUVEDOD_CREATE_CUSTOM:
      return PLAN_REFUSED;
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_STREAM_PACKED:
      return PLAN_EMBEDDED;
   case RUVEDOD_CREATE_FLAT_SINGLE:
   case RUVEDOD_CREATE_NATIVE_DEVICE_MAP:
   case RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH:
   case RUVEDOD_CREATE_SPARSE_SPLIT:
   case RUVEDOD_CREATE_FLAT_SPLIT:
   case RUVEDOD_CREATE_NATIVE_FLAT:
   case RUVEDOD_CREATE_NATIVE_DELTA:
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
   case RUVEDOD_CREATE_NATIVE_NEBB_SPARSE:
      return PLAN_EXTENTS;
   case RUVEDOD_CREATE_LEGACY_SPARSE:
      return PLAN_LEGACY;
   case RUVEDOD_CREATE_LEGACY_FLAT_SPLIT:
   case RUVEDOD_CREATE_LEGACY_FLAT_SINGLE:
   case RUVEDOD_CREATE_DEVICE_WHOLE:
   case RUVEDOD_CREATE_NATIVE_LEGACY_FLAT:
   case RUVEDOD_CREATE_NATIVE_LEGACY_DELTA:
   case 15:
   case RUVEDOD_CREATE_NATIVE_RAW_DEVICE:
      return PLAN_DESCRIPTOR;
   case RUVEDOD_CREATE_DEVICE_PARTITIONS:
      return PLAN_PARTITIONS;
   default:
      return PLAN_NONE;
   }
}

/* The name creation gives extent index of a disk of createType at path. */
char *NewExtentName(const char *path, uint32_t createType, uint32_t index)
{
   switch (createType) {
   case RUVEDOD_CREATE_FLAT_SINGLE:
      return RuveDodMakeExtentFileName(path, RUVEDOD_EXTENT_NO_INDEX, "flat");
   case RUVEDOD_CREATE_SPARSE_SPLIT:
      return RuveDodMakeExtentFileName(path, index, "s");
   case RUVEDOD_CREATE_FLAT_SPLIT:
      return RuveDodMakeExtentFileName(path, index, "f");
   default:
      return RuveDodMakeNativeExtentFileName(path, createType);
   }
}

/* A file the rename may move: not a device, not the zero extent. */
bool IsMovable(const char *name)
{
   return name != nullptr && strcmp(name, RUVEDOD_ZERO_EXTENT_PLACEHOLDER) != 0 &&
          !HostDisk_IsPhysicalDrivePath(name);
}

struct Plan {
   std::vector<std::string> from;
   std::vector<std::string> to;

   void Add(const std::string &oldName, char *newName)
   {
      from.push_back(oldName);
      to.push_back(newName);
      Mem_Free(newName);
   }
};

/* The pairs of the top link and the references the descriptor is to take. */
RuveDodError BuildPlan(DiskLinkInfo *top, const char *newFull, Plan *plan, bool *rewrite)
{
   const std::string desc = top->descFileName;
   const PlanKind kind = PlanKindOf(top->createType);
   *rewrite = false;
   if (top->numExtents > 0 && !ObjLib_IsFileBackend(top->extentInfo[0]->fileName)) {
      plan->Add(desc, Mem_StrdupOrPanic(newFull));
      return RUVEDOD_SUCCESS;
   }
   switch (kind) {
   case PLAN_EMBEDDED:
      if (top->numExtents != 1) {
         return RUVEDOD_INVALIDDISK;
      }
      Mem_Free(top->extentInfo[0]->fileName);
      top->extentInfo[0]->fileName = Mem_StrdupOrPanic(newFull);
      plan->Add(desc, Mem_StrdupOrPanic(newFull));
      *rewrite = true;
      return RUVEDOD_SUCCESS;
   case PLAN_EXTENTS:
      for (int32_t i = 0; i < top->numExtents; i++) {
         ExtentInfo *extent = top->extentInfo[i];
         if (!IsMovable(extent->fileName)) {
            continue;
         }
         char *name = NewExtentName(newFull, top->createType, static_cast<uint32_t>(i));
         if (name == nullptr) {
            return RUVEDOD_INVAL;
         }
         plan->Add(extent->fileName, Mem_StrdupOrPanic(name));
         Mem_Free(extent->fileName);
         extent->fileName = name;
         *rewrite = true;
      }
      break;
   case PLAN_LEGACY:
      for (int32_t i = 0; i < top->numExtents; i++) {
         plan->Add(top->extentInfo[i]->fileName,
                   RuveDodMakeLegacyExtentFileName(newFull, static_cast<uint32_t>(i)));
      }
      return RUVEDOD_SUCCESS;
   case PLAN_PARTITIONS: {
      char *oldPt = RuveDodMakeExtentFileName(desc.c_str(), RUVEDOD_EXTENT_NO_INDEX, "pt");
      char *newPt = RuveDodMakeExtentFileName(newFull, RUVEDOD_EXTENT_NO_INDEX, "pt");
      for (int32_t i = 0; i < top->numExtents; i++) {
         ExtentInfo *extent = top->extentInfo[i];
         /* Creation maps the partition descriptor read-write too: every line of it moves. */
         if (extent->fileName != nullptr && strcmp(extent->fileName, oldPt) == 0) {
            Mem_Free(extent->fileName);
            extent->fileName = Mem_StrdupOrPanic(newPt);
            *rewrite = true;
         }
      }
      plan->Add(oldPt, newPt);
      Mem_Free(oldPt);
      break;
   }
   case PLAN_DESCRIPTOR:
      break;
   case PLAN_REFUSED:
      return RUVEDOD_INVAL;
   case PLAN_NONE:
      return RUVEDOD_NOTSUPPORTED;
   }
   plan->Add(desc, Mem_StrdupOrPanic(newFull));
   return RUVEDOD_SUCCESS;
}

void ToArrays(const std::vector<std::string> &names, char ***out)
{
   char **array = static_cast<char **>(Mem_CallocOrPanic(names.size() + 1, sizeof *array));
   for (size_t i = 0; i < names.size(); i++) {
      array[i] = Mem_StrdupOrPanic(names[i].c_str());
   }
   *out = array;
}

/* Removes the given names; failures are only logged (the files keep their other name). */
void DropNames(char **names, uint32_t begin, uint32_t end)
{
   for (uint32_t i = begin; i < end; i++) {
      if (Platform_Unlink(names[i]) != 0) {
         const RuveDodError err = RuveDodMakeErrorFromLastOsError();
         Log(LIB_LOG_PREFIX "%s: Failed to remove '%s': %s (%d)\n", kRenameFn, names[i],
             RuveDod_Err2String(err), err);
      }
   }
}

struct RenameState {
   DiskHandle handle = nullptr;
   DiskChainInfo *chainInfo = nullptr;
   std::string display;
   uint32_t count = 0;
   char **oldNames = nullptr;
   char **newNames = nullptr;
   /* Where the file system has no hard links: the files move by rename, and the descriptor
    * bytes from before its rewrite come back if that fails. */
   bool byRename = false;
   std::string savedDescriptor;
};

/*
 * Gives every file of the plan its new name beside the old one; at the first failure the
 * new names given so far are removed again.
 */
RuveDodError LinkFileSet(char **from, char **to, uint32_t count, bool *noLinks)
{
   *noLinks = false;
   for (uint32_t i = 0; i < count; i++) {
      if (Platform_Link(from[i], to[i]) != 0) {
         const int why = errno;
         const RuveDodError err = RuveDodMakeErrorFromLastOsError();
         if (i == 0 && (why == EPERM || why == EOPNOTSUPP || why == ENOTSUP)) {
            Log(LIB_LOG_PREFIX "%s: '%s' has no second names; renaming in place.\n", kRenameFn,
                from[i]);
            *noLinks = true;
            return err;
         }
         Log(LIB_LOG_PREFIX "%s: Failed to link: '%s' -> '%s': %s (%d)\n", kRenameFn, from[i],
             to[i], RuveDod_Err2String(err), err);
         DropNames(to, 0, i);
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

/*
 * Undoes the second names before the switch: a descriptor rewritten under its old name gets
 * its old bytes back from the new name, which still holds them; the other new names go.
 */
void RestoreOldNames(char **from, char **to, uint32_t count)
{
   const uint32_t last = count - 1;
   if (File_IsSameFile(from[last], to[last])) {
      DropNames(to, 0, count);
      return;
   }
   (void)RuveDodRenameFileSet(&to[last], &from[last], 1, 0);
   DropNames(to, 0, last);
}

/* Puts the descriptor bytes from before a rewrite back (a rename without second names). */
void RestoreDescriptor(const char *path, const std::string &bytes)
{
   if (!bytes.empty() &&
       File_WriteSmallAtomic(path, nullptr, bytes.data(), bytes.size(), nullptr) != 0) {
      Log(LIB_LOG_PREFIX "%s: failed to roll back descriptor '%s'.\n", kRenameFn, path);
   }
}

/* The change-tracking file joins the plan; the descriptor is told its new name. */
RuveDodError PlanChangeTracking(DiskHandle handle, const char *newFull, Plan *plan,
                                std::string *newName)
{
   char *path = RuveDod_BlockTrackFileName(handle);
   if (path == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   (void)RuveDodBlockTrackStop(handle, RUVEDOD_BLOCKTRACK_SUSPEND);
   char *name = ChangeTracker_FileName(newFull);
   *newName = name;
   plan->from.insert(plan->from.begin(), path);
   plan->to.insert(plan->to.begin(), name);
   Mem_Free(name);
   Mem_Free(path);
   return RUVEDOD_SUCCESS;
}


RuveDodError CloseHandle(RenameState *state)
{
   return RuveDodCloseDisk(&state->handle, &state->chainInfo,
                           LIB_LOG_PREFIX "%s: failed to close '%s': %s (%d).\n", kRenameFn,
                           state->display.c_str());
}

/*
 * The switch. When the descriptor was rewritten under its old name, the new name (which
 * still holds the old bytes) takes it over in one rename; otherwise both names are one file
 * already. Then the old names go; a failure there leaves only extra names of the disk's files.
 */
RuveDodError Commit(RenameState *state)
{
   if (state->byRename) {
      const RuveDodError err =
         RuveDodRenameFileSet(state->oldNames, state->newNames, state->count, 1);
      if (!RuveDod_IsSuccess(err)) {
         RestoreDescriptor(state->oldNames[state->count - 1], state->savedDescriptor);
      }
      return err;
   }
   const uint32_t last = state->count - 1;
   char **descOld = &state->oldNames[last];
   char **descNew = &state->newNames[last];
   if (!File_IsSameFile(*descOld, *descNew)) {
      const RuveDodError err = RuveDodRenameFileSet(descOld, descNew, 1, 0);
      if (!RuveDod_IsSuccess(err)) {
         RestoreOldNames(state->oldNames, state->newNames, state->count);
         return err;
      }
      DropNames(state->oldNames, 0, last);
      return RUVEDOD_SUCCESS;
   }
   DropNames(state->oldNames, 0, state->count);
   return RUVEDOD_SUCCESS;
}

/*
 * The digest file name a renamed disk records: the new disk's digest name, bare when it lies
 * in the new disk's directory.
 */
std::string DigestReference(const char *newFull)
{
   char *digest = RuveDodMakeExtentFileName(newFull, RUVEDOD_EXTENT_NO_INDEX, "digest");
   std::string name = digest;
   Mem_Free(digest);
   const size_t slash = name.rfind('/');
   const std::string newText = newFull;
   const size_t newSlash = newText.rfind('/');
   if (slash != std::string::npos && newSlash != std::string::npos &&
       name.compare(0, slash, newText, 0, newSlash) == 0 && slash == newSlash) {
      return name.substr(slash + 1);
   }
   return name;
}

/* Takes the second names of a prepared plan back and gives the descriptor its old bytes. */
void UndoPrepare(RenameState *state)
{
   if (state->count == 0) {
      return;
   }
   if (state->byRename) {
      RestoreDescriptor(state->oldNames[state->count - 1], state->savedDescriptor);
   } else {
      RestoreOldNames(state->oldNames, state->newNames, state->count);
   }
}

/* The plan, the second names and the rewritten references (RuveDodRenamePrepare). */
RuveDodError PrepareInt(DiskHandle handle, const char *newPath, RenameState *state,
                        bool withDigest = false)
{
   DiskChain *chain = handle->chain;
   DiskChainInfo *info = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskLinkInfo *top = info->linkInfo[0];
   char *newFull = File_FullPath(newPath);
   Plan plan;
   bool rewrite = false;
   std::string ctkName;
   err = newFull == nullptr ? RUVEDOD_INVAL : RuveDodRenameTypeCheck(top->createType);
   if (RuveDod_IsSuccess(err)) {
      err = BuildPlan(top, newFull, &plan, &rewrite);
   }
   if (RuveDod_IsSuccess(err)) {
      err = PlanChangeTracking(handle, newFull, &plan, &ctkName);
   }
   const uint32_t n = static_cast<uint32_t>(plan.from.size());
   char **from = nullptr;
   char **to = nullptr;
   ToArrays(plan.from, &from);
   ToArrays(plan.to, &to);
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodCheckFilesAbsent(n, to);
   }
   bool noLinks = false;
   if (RuveDod_IsSuccess(err)) {
      err = LinkFileSet(from, to, n, &noLinks);
   }
   const PlanKind kind = PlanKindOf(top->createType);
   if (noLinks && kind == PLAN_LEGACY) {
      state->byRename = true;
      err = RUVEDOD_SUCCESS;
   } else if (noLinks && kind != PLAN_EMBEDDED) {
      /* A file holding its own descriptor cannot be renamed this way without a window in
       * which it names a file that does not exist; every other disk can. */
      state->byRename = true;
      uint8_t *bytes = nullptr;
      size_t length = 0;
      err = File_ReadSmallWhole(from[n - 1], kMaxDescriptorBytes, &bytes, &length) == 0
               ? RUVEDOD_SUCCESS
               : RuveDodMakeErrorFromLastOsError();
      state->savedDescriptor.assign(reinterpret_cast<char *>(bytes), bytes != nullptr ? length : 0);
      Mem_Free(bytes);
   }
   const bool linked = RuveDod_IsSuccess(err) && !state->byRename;
   if (RuveDod_IsSuccess(err) && !ctkName.empty() && chain->ops->SetChangeTrackFileName != nullptr) {
      char *name = nullptr;
      (void)RuveDodRelativeFileName(top->descFileName, ctkName.c_str(), &name);
      err = chain->ops->SetChangeTrackFileName(chain, 0, name);
      Mem_Free(name);
   }
   if (RuveDod_IsSuccess(err) && withDigest) {
      Mem_Free(top->digestFilename);
      top->digestFilename = Mem_StrdupOrPanic(DigestReference(newFull).c_str());
      rewrite = true;
   }
   if (RuveDod_IsSuccess(err) && rewrite) {
      err = chain->ops->SetInfo(chain, info);
   }
   if (!RuveDod_IsSuccess(err) && linked) {
      RestoreOldNames(from, to, n);
   } else if (!RuveDod_IsSuccess(err) && state->byRename) {
      RestoreDescriptor(from[n - 1], state->savedDescriptor);
   }
   chain->ops->FreeInfo(info);
   Mem_Free(newFull);
   if (!RuveDod_IsSuccess(err)) {
      RuveDodRenamePlanFree(n, from, to);
      return err;
   }
   state->count = n;
   state->oldNames = from;
   state->newNames = to;
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

RuveDodError RuveDodRenameTypeCheck(uint32_t createType)
{
   switch (PlanKindOf(createType)) {
   case PLAN_NONE:
      Log(LIB_LOG_PREFIX "%s: Renaming disks of create type %u is not supported.\n", kRenameFn,
          createType);
      return RUVEDOD_NOTSUPPORTED;
   case PLAN_REFUSED:
      Log(LIB_LOG_PREFIX "%s: Custom disks cannot be renamed.\n", kRenameFn);
      return RUVEDOD_INVAL;
   default:
      return RUVEDOD_SUCCESS;
   }
}

RuveDodError RuveDodCheckFilesAbsent(uint32_t count, char **names)
{
   for (uint32_t i = 0; i < count; i++) {
      if (File_Exists(names[i])) {
         Log("RUVEDOD-LIB_MISC   : File %s already exists.\n", names[i]);
         return RUVEDOD_FILEEXISTS;
      }
   }
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodRenameFileSet(char **fromNames, char **toNames, uint32_t count,
                                  uint8_t rollback)
{
   for (uint32_t i = 0; i < count; i++) {
      if (Platform_Rename(fromNames[i], toNames[i]) == 0) {
         continue;
      }
      const RuveDodError err = RuveDodMakeErrorFromLastOsError();
      Log(LIB_LOG_PREFIX "%s:%u Failed to rename: '%s' -> '%s': %s (%d)\n",
          "RuveDodRenameFileSet", 6118u, fromNames[i], toNames[i], RuveDod_Err2String(err), err);
      if (rollback) {
         for (uint32_t j = i; j-- > 0;) {
            (void)RuveDodRenameFileSet(&toNames[j], &fromNames[j], 1, 0);
         }
      }
      return err;
   }
   return RUVEDOD_SUCCESS;
}

void RuveDodRenamePlanFree(uint32_t count, char **oldNames, char **newNames)
{
   for (uint32_t i = 0; i < count; i++) {
      Mem_Free(oldNames != nullptr ? oldNames[i] : nullptr);
      Mem_Free(newNames != nullptr ? newNames[i] : nullptr);
   }
   Mem_Free(oldNames);
   Mem_Free(newNames);
}

RuveDodError RuveDodRenamePrepare(DiskHandle handle, const char *oldPath, const char *newPath,
                                  void *openParams, uint32_t *count, char ***oldNames,
                                  char ***newNames)
{
   (void)oldPath;
   (void)openParams;
   RenameState state;
   const RuveDodError err = PrepareInt(handle, newPath, &state);
   *count = state.count;
   *oldNames = state.oldNames;
   *newNames = state.newNames;
   return err;
}

RuveDodError RuveDod_Rename(const char *oldPath, const char *newPath, void *openParams)
{
   return RuveDodRenameInt(oldPath, newPath, openParams);
}

RuveDodError RuveDodRenameInt(const char *oldPath, const char *newPath, void *openParams)
{
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (oldPath == nullptr || newPath == nullptr) {
      return RUVEDOD_INVAL;
   }
   if (File_Exists(newPath)) {
      Log(LIB_LOG_PREFIX "%s(): The destination disk %s already exists.\n", kRenameFn, newPath);
      return RUVEDOD_FILEEXISTS;
   }
   char *oldFs = File_GetFileSystemId(oldPath);
   char *newFs = File_GetFileSystemId(newPath);
   const bool sameFs = oldFs != nullptr && newFs != nullptr && strcmp(oldFs, newFs) == 0;
   Mem_Free(oldFs);
   Mem_Free(newFs);

   RenameState state;
   char *display = RuveDodSafeDisplayName(oldPath);
   state.display = display != nullptr ? display : "";
   Mem_Free(display);
   /* With its parents open a child shows as a chain: its parent hint would not follow it. */
   RuveDodError err = RuveDodOpenInt(oldPath, 1, 0, RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_PARENT,
                                     openParams, &state.handle, nullptr, &state.chainInfo);
   if (RuveDod_IsSuccess(err) && RuveDodVDFMFiltersAttached(state.handle)) {
      err = RuveDod_VDFMFilterDetachAll(state.handle, 0);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "%s: Failed to detach filters: %s (0x%x).\n", kRenameFn,
             RuveDod_Err2String(err), err);
      }
   }
   if (RuveDod_IsSuccess(err) && state.chainInfo->numLinks > 1) {
      err = RUVEDOD_INVAL;
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodRenameTypeCheck(state.chainInfo->linkInfo[0]->createType);
   }
   uint8_t hasDigest = 0;
   if (RuveDod_IsSuccess(err)) {
      err = RuveDod_HasDigestAndOpened(state.handle, &hasDigest);
      if (RuveDod_ErrorCode(err) == RUVEDOD_INVAL) {
         Log(LIB_LOG_PREFIX "%s: could not open digest for disk %s exiting.\n", kRenameFn,
             state.display.c_str());
      }
   }
   if (RuveDod_IsSuccess(err) && !sameFs) {
      err = RUVEDOD_X_FS;
   }
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodSidecarRename(state.handle, newPath, nullptr, nullptr);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "%s: failed to rename sidecars: %s (%d)\n", kRenameFn,
             RuveDod_Err2String(err), err);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      err = PrepareInt(state.handle, newPath, &state, hasDigest != 0);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "%s: failed to rename descriptor: %s (%d)\n", kRenameFn,
             RuveDod_Err2String(err), err);
         (void)RuveDodSidecarRename(state.handle, oldPath, nullptr, nullptr);
      }
   }
   /* The digest disk is renamed with the disk, after the disk's own name. */
   RenameState digest;
   if (RuveDod_IsSuccess(err) && hasDigest) {
      char *newFull = File_FullPath(newPath);
      char *newDigest =
         newFull != nullptr
            ? RuveDodMakeExtentFileName(newFull, RUVEDOD_EXTENT_NO_INDEX, "digest")
            : nullptr;
      err = newDigest == nullptr
               ? RUVEDOD_INVAL
               : PrepareInt(RuveDod_GetDigestDiskHandle(state.handle), newDigest, &digest);
      Mem_Free(newDigest);
      Mem_Free(newFull);
      if (!RuveDod_IsSuccess(err)) {
         Log(LIB_LOG_PREFIX "%s: failed to rename digest descriptor: %s (%d)\n", kRenameFn,
             RuveDod_Err2String(err), err);
         UndoPrepare(&state);
         RuveDodRenamePlanFree(state.count, state.oldNames, state.newNames);
         state.count = 0;
         state.oldNames = nullptr;
         state.newNames = nullptr;
         (void)RuveDodSidecarRename(state.handle, oldPath, nullptr, nullptr);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      (void)CloseHandle(&state);
      err = Commit(&state);
      if (RuveDod_IsSuccess(err) && hasDigest) {
         err = Commit(&digest);
         if (!RuveDod_IsSuccess(err)) {
            (void)RuveDodRenameFileSet(state.newNames, state.oldNames, state.count, 0);
         }
      } else if (!RuveDod_IsSuccess(err)) {
         UndoPrepare(&digest);
      }
   } else {
      UndoPrepare(&digest);
   }
   RuveDodRenamePlanFree(digest.count, digest.oldNames, digest.newNames);
   const RuveDodError closed = CloseHandle(&state);
   if (RuveDod_IsSuccess(err)) {
      err = closed;
   }
   RuveDodRenamePlanFree(state.count, state.oldNames, state.newNames);
   if (!RuveDod_IsSuccess(err)) {
      Log(LIB_LOG_PREFIX "%s: failed to replace '%s': %s (%d).\n", kRenameFn,
          state.display.c_str(), RuveDod_Err2String(err), err);
   }
   return err;
}

} // extern "C"
