/*
 * Making links: the checks of a custom extent list, the file-system checks, the create of a
 * new link (its extents, then its descriptor, then the objects' finalisation), and the growth
 * of an open link by new extents or a longer last extent.
 *
 * A create either leaves a complete link or removes what it made: the descriptor it wrote and
 * the files of the extents it created. Extents that exist before the create (flat files
 * named with create clear, raw devices, zero extents) are never tested and never removed.
 */
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "objlib/objLib.h"
#include "objlib/objLibRegistry.h"
#include "platform/platformSyscall.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/link/linkCreate.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

/* Extents whose storage exists before the create unless the create flag says otherwise. */
bool MayPreExist(uint32_t type)
{
   switch (type) {
   case EXTENT_TYPE_FLAT:
   case EXTENT_TYPE_KRAVO:
   case EXTENT_TYPE_LEGACYKRAVO:
   case EXTENT_TYPE_KRAVOSPARSE:
   case EXTENT_TYPE_KRAVORAW:
   case EXTENT_TYPE_LEGACYKRAVOSPARSE:
   case EXTENT_TYPE_LEGACYKRAVORDM:
   case EXTENT_TYPE_SESPARSE:
   case EXTENT_TYPE_KRAVORDM:
      return true;
   default:
      return false;
   }
}

// Decides both whether DiskLinkCreate tests a name for existence and whether CleanUp may remove
// it, so a wrong answer here can cost a caller existing data. A flat extent counts as existing
// only with create clear, while the two types named at the end count as existing whatever create
// says.
bool IsPreExisting(const ExtentCreateParam *extent)
{
   return (MayPreExist(extent->type) && !extent->create) ||
          extent->type == EXTENT_TYPE_KRAVORAW || extent->type == EXTENT_TYPE_ZERO;
}

// Every other type, flat ones included, counts as not legacy when DiskLinkCheckExtentDescriptors
// looks for mixed lists.
bool IsLegacySparse(const ExtentCreateParam *extent)
{
   return extent->type == EXTENT_TYPE_SPARSE && extent->sparseLegacyType != RUVEDOD_SPARSE_NEW;
}

/* A type from a caller that no table serves would stop the process in ExtentTypeToOps. */
RuveDodError CheckExtentType(int32_t index, uint32_t type)
{
   if (ExtentTypeHasOps(type)) {
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-LINK  : Invalid type for extent %d (%u)\n", index, type);
   return RUVEDOD_INVAL;
}

// Judges one extent without regard to its neighbours. The order matters: objExtParams is tested
// before its type is read, and the extent type is tested before its table is looked up.
RuveDodError CheckOneExtent(int32_t i, ExtentCreateParam *extent)
{
   if (extent->objExtParams == nullptr) {
      Log("RUVEDOD-LINK  : Invalid object create parameters\n");
      return RUVEDOD_INVAL;
   }
   // A missing backing file is an error only for object types that need a file in the namespace;
   // others may leave it NULL.
   if (extent->backingFile == nullptr &&
       ObjLib_IsCapabilitySupported(static_cast<ObjLibObjType>(extent->objExtParams->type),
                                    "namespaceFileNeeded")) {
      Log("RUVEDOD-LINK  : Invalid backing file for extent %d\n", i);
      return RUVEDOD_INVAL;
   }
   if (extent->perm < RUVEDOD_EXTENT_PERM_RDONLY || extent->perm > RUVEDOD_EXTENT_PERM_NOACCESS) {
      Log("RUVEDOD-LINK  : Invalid permission for extent %d (%d)\n", i,
          static_cast<int32_t>(extent->perm));
      return RUVEDOD_INVAL;
   }
   if (extent->length == 0) {
      Log("RUVEDOD-LINK  : Invalid length for extent %d\n", i);
      return RUVEDOD_INVAL;
   }
   RuveDodError err = CheckExtentType(i, extent->type);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   const ExtentInterface *ops = ExtentTypeToOps(extent->type);
   // A format without its own check accepts whatever passed the general tests above.
   return ops->CheckCreateParams != nullptr ? ops->CheckCreateParams(extent) : RUVEDOD_SUCCESS;
}

RuveDodError CheckPlacement(const RuveDodCreateParam *param, int32_t i,
                            const ExtentCreateParam *extent)
{
   const bool sparse = extent->type == EXTENT_TYPE_SPARSE;
   // Without a descriptor file the first extent has to hold the descriptor itself. A sparse extent
   // that is not of the legacy kind therefore needs an embeddedDescSize of at least 2; with 1 it
   // is refused.
   if (i == 0 && param->fileName == nullptr) {
      const bool holds = extent->type == EXTENT_TYPE_LEGACYKRAVO ||
                         (sparse && extent->embeddedDescSize >= 2) ||
                         (sparse && extent->sparseLegacyType == RUVEDOD_SPARSE_LEGACY);
      if (!holds) {
         Log("RUVEDOD-LINK  : Invalid/ambiguous descriptor specified (%d, %d)\n",
             static_cast<int32_t>(extent->type), static_cast<int32_t>(extent->sparseLegacyType));
         return RUVEDOD_INVAL;
      }
   } else if (i > 0 && sparse && extent->embeddedDescSize != 0) {
      // A link has one descriptor, so a later sparse extent may not reserve room for another.
      Log("RUVEDOD-LINK  : Invalid/ambiguous descriptor specified (%d)\n",
          static_cast<int32_t>(extent->type));
      return RUVEDOD_INVAL;
   }
   return RUVEDOD_SUCCESS;
}

/* The name an extent's storage is known by: its backing file, else the object's name. */
const char *StorageName(const ExtentCreateParam *extent)
{
   // The result can still be NULL when neither name is set, which CleanUp tests for.
   return extent->backingFile != nullptr ? extent->backingFile : extent->objectName;
}

/* A plain-file path naming something other than a regular file: a device, never removed. */
bool IsDevicePath(const char *path)
{
   if (!ObjLib_IsFileBackend(path)) {
      return false;
   }
   struct stat st = {};
   // A failed stat answers false, so a path that cannot be examined is treated as an ordinary
   // file.
   return Platform_Stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

/* The directory of the absolute descriptor path: where relative extent names are resolved. */
RuveDodError GetBasePath(RuveDodCreateParam *param, char **basePath)
{
   // The name is asked for through the parameter accessor first, and the first extent's backing
   // file serves only when that yields nothing.
   RuveDodCreateParamGetSet request = {};
   request.flags = RUVEDOD_PARAM_GET_FILENAME;
   const char *name = nullptr;
   if (RuveDodCreateParamGetOrSet(param, &request) == RUVEDOD_SUCCESS) {
      name = request.fileName;
   }
   if (name == nullptr && param->u.custom.numExtents > 0) {
      /* An embedded descriptor lives in the first extent. */
      name = param->u.custom.extents[0].backingFile;
   }
   char *full = name != nullptr ? File_FullPath(name) : nullptr;
   if (full == nullptr) {
      Log("RUVEDOD-LINK  : %s: Could not get the full path for '%s'.\n", "DiskLinkGetBasePath",
          name != nullptr ? name : "(null)");
      return RUVEDOD_INVAL;
   }
   char *slash = strrchr(full, '/');
   if (slash != nullptr) {
      // Cuts the file name off but keeps the slash of the root: "/a/b" becomes "/a", and "/b"
      // becomes "/" rather than an empty string. The buffer passes to the caller, which frees it.
      slash[slash == full ? 1 : 0] = '\0';
   }
   *basePath = full;
   return RUVEDOD_SUCCESS;
}

/* The data key of an encrypted create: the named one of the key cache, or a new one. */
RuveDodError GetDataKey(const RuveDodCreateParam *param, CryptoKeyedData **dataKey)
{
   *dataKey = nullptr;
   const RuveDodCryptoCreateParam *crypto = param->cryptoParam;
   // A create without encryption succeeds with a NULL key, and that NULL is what the extents and
   // the descriptor then receive.
   if (crypto == nullptr || !crypto->encrypt) {
      return RUVEDOD_SUCCESS;
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // A nonzero keyId must be found in the cache. A missing cache and an unknown id both end in
   // NEEDKEY, and no new key is made in their place.
   if (crypto->keyId != 0) {
      *dataKey = crypto->keyCache != nullptr ? RuveDodKeyCacheLookup(crypto->keyCache,
                                                                     crypto->keyId)
                                             : nullptr;
      if (*dataKey == nullptr) {
         err = RuveDod_MakeError(RUVEDOD_NEEDKEY, 0);
      }
   } else {
      err = RuveDodNewDataKey(crypto, dataKey);
   }
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  : %s: Failed to create cipher context, %s.\n", "DiskLinkCreate",
          RuveDod_Err2String(err));
   }
   return err;
}

// Removes the storage of the first `created` extents, those whose Create succeeded; the extent
// whose Create failed is not among them. Whatever existed before, has no name or is a device is
// passed over, and a failed unlink does not stop the others.
void CleanUp(RuveDodCreateParam *param, int32_t created)
{
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  ::Create: failed, cleaning up %d extents\n",
             created);
   for (int32_t i = 0; i < created; i++) {
      const ExtentCreateParam *extent = &param->u.custom.extents[i];
      const char *name = StorageName(extent);
      if (IsPreExisting(extent) || name == nullptr || IsDevicePath(name)) {
         continue;
      }
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  ::Create: unlinking '%s'\n", name);
      // The name may be relative, so it is given together with the basePath that was stored in the
      // extent just before its Create.
      ObjLib_Unlink(name, 0, extent->basePath);
   }
}

} // namespace

extern "C" {

/* A progress record over max sectors, or NULL without a progress function. */
RuveDodProgressRecord *DiskLinkNewProgress(uint64_t max, DiskLinkProgressFn progressFn,
                                   void *progressData)
{
   if (progressFn == nullptr) {
      return nullptr;
   }
   RuveDodProgressRecord *progress =
      static_cast<RuveDodProgressRecord *>(Mem_CallocOrPanic(1, sizeof *progress));
   // Both values are kept at 1 or more, whatever the size: a max of 500 gives step 1, a max of
   // 2000000 gives step 2000. The record belongs to the caller.
   progress->max = max > 0 ? max : 1;
   progress->step = progress->max / 1000 > 0 ? progress->max / 1000 : 1;
   progress->progressFn = progressFn;
   progress->progressData = progressData;
   return progress;
}

// Checks the list in two passes: first every extent by itself, then how the extents fit together.
// It creates nothing.
RuveDodError DiskLinkCheckExtentDescriptors(RuveDodCreateParam *param)
{
   const RuveDodCreateCustom *custom = &param->u.custom;
   if (custom->numExtents < 1) {
      Log("RUVEDOD-LINK  : Invalid # of custom extents\n");
      return RUVEDOD_INVAL;
   }
   if (custom->extents == nullptr) {
      Log("RUVEDOD-LINK  : Invalid custom extent descriptor list\n");
      return RUVEDOD_INVAL;
   }
   for (int32_t i = 0; i < custom->numExtents; i++) {
      RuveDodError err = CheckOneExtent(i, &custom->extents[i]);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   // A list is either legacy sparse throughout or has no legacy sparse extent at all, so at most
   // one of these flags is ever set. A legacy sparse extent followed by a flat one fails at the
   // second, and the reverse order fails there as well.
   bool seenLegacy = false;
   bool seenNew = false;
   for (int32_t i = 0; i < custom->numExtents; i++) {
      const ExtentCreateParam *extent = &custom->extents[i];
      RuveDodError err = CheckPlacement(param, i, extent);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      if (IsLegacySparse(extent)) {
         if (seenNew) {
            Log("RUVEDOD-LINK  : Inconsistent legacy usage\n");
            return RUVEDOD_INVAL;
         }
         seenLegacy = true;
      } else {
         if (seenLegacy) {
            Log("RUVEDOD-LINK  : Inconsistent legacy usage (%d, %d)\n",
                static_cast<int32_t>(extent->type),
                static_cast<int32_t>(extent->sparseLegacyType));
            return RUVEDOD_INVAL;
         }
         seenNew = true;
      }
   }
   return RUVEDOD_SUCCESS;
}

// Has two separate answers: the result reports whether the checks could be carried out, and allFit
// whether every extent fits. A caller has to read both, since an extent that is too large still
// yields SUCCESS.
RuveDodError DiskLinkCheckExtents(RuveDodCreateParam *param, RuveDodFsUsage **fsList,
                                  uint8_t *allFit)
{
   *allFit = 1;
   const RuveDodCreateCustom *custom = &param->u.custom;
   for (int32_t i = 0; i < custom->numExtents; i++) {
      ExtentCreateParam *extent = &custom->extents[i];
      RuveDodError err = CheckExtentType(i, extent->type);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      const ExtentInterface *ops = ExtentTypeToOps(extent->type);
      // A format without this check counts as fitting.
      if (ops->CheckFileSystemLimits == nullptr) {
         continue;
      }
      // Starts as fitting for each extent, and allFit is only ever cleared, so a later extent that
      // fits cannot hide an earlier one that does not. The walk goes on after a misfit, handing
      // the same fsList to each check.
      uint8_t fits = 1;
      err = ops->CheckFileSystemLimits(extent, fsList, &fits);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      if (!fits) {
         *allFit = 0;
      }
   }
   return RUVEDOD_SUCCESS;
}

// Finalises the objects in extent order and stops at the first extent without an object name or at
// the first real failure.
RuveDodError DiskLinkFinalizeCreate(RuveDodCreateParam *param)
{
   const RuveDodCreateCustom *custom = &param->u.custom;
   for (int32_t i = 0; i < custom->numExtents && custom->extents[i].objectName != nullptr; i++) {
      const ObjLibError result =
         ObjLib_FinalizeCreate(custom->extents[i].objectName, param->objExtParams);
      // A backend that has no finalising step reports UNSUPP, which is taken as done.
      if (result != OBJLIB_SUCCESS && ObjLib_ErrorKind(result) != OBJLIB_UNSUPP) {
         return RuveDod_MakeErrorFromObjLib(result);
      }
   }
   return RUVEDOD_SUCCESS;
}

// Expects a list that DiskLinkCheckExtentDescriptors would accept: the extent types are used here
// without another test, and an unknown one would stop the process.
RuveDodError DiskLinkCreate(RuveDodCreateParam *param, DiskLinkProgressFn progressFn,
                            void *progressData)
{
   RuveDodCreateCustom *custom = &param->u.custom;
   // All names are tested before anything is made, so these early returns leave nothing to undo
   // and an existing file is never reached by the cleanup below.
   for (int32_t i = 0; i < custom->numExtents; i++) {
      const ExtentCreateParam *extent = &custom->extents[i];
      if (!IsPreExisting(extent) && extent->backingFile != nullptr &&
          ObjLib_Exists(extent->backingFile)) {
         Log("RUVEDOD-LINK  :'%s' already exists.\n", extent->backingFile);
         return RUVEDOD_FILEEXISTS;
      }
   }
   if (param->fileName != nullptr && ObjLib_Exists(param->fileName)) {
      Log("RUVEDOD-LINK  :'%s' already exists.\n", param->fileName);
      return RUVEDOD_FILEEXISTS;
   }
   CryptoKeyedData *dataKey = nullptr;
   RuveDodError err = GetDataKey(param, &dataKey);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   uint64_t total = 0;
   for (int32_t i = 0; i < custom->numExtents; i++) {
      // One progress record spans the whole link, so its maximum is the sum of all extent lengths.
      total += custom->extents[i].length;
   }
   RuveDodProgressRecord *progress = DiskLinkNewProgress(total, progressFn, progressData);
   char *basePath = nullptr;
   int32_t created = 0;
   bool descriptorCreated = false;
   bool anyObjectName = false;
   // From here on a failure is carried in err instead of returned, so that the rollback and the
   // releases at the end are always reached.
   err = GetBasePath(param, &basePath);
   if (err == RUVEDOD_SUCCESS) {
      uint64_t start = 0;
      for (int32_t i = 0; i < custom->numExtents; i++) {
         ExtentCreateParam *extent = &custom->extents[i];
         Mem_Free(extent->basePath);
         // Each extent gets its own copy because it frees and replaces the string separately. It
         // has to be set before Create and stays afterwards, since CleanUp needs it.
         extent->basePath = Mem_StrdupOrPanic(basePath);
         err = ExtentTypeToOps(extent->type)->Create(extent, dataKey, start, progress, 0);
         if (err != RUVEDOD_SUCCESS) {
            break;
         }
         // Counted only after success, which makes it the exact range CleanUp works through.
         created++;
         anyObjectName = anyObjectName || extent->objectName != nullptr;
         // Gives each extent its first sector within the link: lengths 1000 and 500 start at 0 and
         // 1000.
         start += extent->length;
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      (void)anyObjectName; /* the descriptor names objects by their lines either way */
      // Written only once every extent exists. The call reports through descriptorCreated whether
      // it made the file, which is kept apart from err because it can fail after making it.
      err = DescriptorCreate(param, param->cryptoParam, dataKey, nullptr, nullptr, false,
                             &descriptorCreated);
      if (err != RUVEDOD_SUCCESS) {
         Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  ::Create failed to write descriptor: %s\n",
                   RuveDod_Err2String(err));
      }
   }
   if (err == RUVEDOD_SUCCESS) {
      // Comes last, and a failure here still undoes the whole create, descriptor included.
      err = DiskLinkFinalizeCreate(param);
      if (err != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-LINK  :%s: Failed to finalize creation of disk: %s (%d)\n",
             "DiskLinkCreate", RuveDod_Err2String(err), static_cast<int32_t>(err));
      }
   }
   if (err != RUVEDOD_SUCCESS) {
      // An embedded descriptor has no file of its own and goes with its extent, so only a separate
      // one that this call made is removed here.
      if (descriptorCreated && param->fileName != nullptr) {
         Platform_Unlink(param->fileName);
      }
      CleanUp(param, created);
   }
   if (dataKey != nullptr) {
      // The key is released on success as well, whether it came from the cache or was newly made.
      CryptoKeyedData_Release(dataKey);
   }
   Mem_Free(progress);
   Mem_Free(basePath);
   return err;
}

} // extern "C"
