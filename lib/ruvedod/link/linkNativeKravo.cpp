/*
 * The native clone of a link's whole files through the NAS clone offload: onto the files of
 * an existing link, or into new files named by the source's create type, whose descriptor
 * then names the source as its native parent.
 */
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/linkCreate.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruvedod/plugins/nasPlugin.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/plugins/ruveDodPath.h"
#include "ruvedod/base/ruveDodRelativeName.h"

namespace {

// Function name used in the log lines of the new-link path, including those written by the helpers
// below it.
const char kNewFn[] = "DiskLinkNativeKravoCloneNew";
const int32_t kLogTotalWork = 1548;
/* The new link is opened for its extent names only. */
const uint32_t kOpenNames = RUVEDOD_OPEN_INFOONLY | RUVEDOD_OPEN_NOIO;

// One file copy for the NAS plugin. The order within a vector of pairs matters: RenameExtents
// matches pair i with extent i, and the cleanup in DiskLinkNativeKravoCloneNew removes a leading
// run of pairs.
struct ClonePair {
   std::string source;
   std::string destination;
};

/* An extent's file as a path: relative names lie beside the descriptor. */
std::string ExtentPath(const DiskLinkInfo *info, int32_t i)
{
   // The path comes back as an allocated C string, so it is copied into the result and freed here,
   // which leaves callers with nothing to release.
   char *path = RuveDodPathRelativeTo(info->descFileName, info->extentInfo[i]->fileName);
   std::string result = path;
   Mem_Free(path);
   return result;
}

// Turns an allocated C name into a string and frees the buffer, so the result of a name maker can
// be passed straight in. A null name becomes an empty string.
std::string Take(char *name)
{
   std::string result = name != nullptr ? name : "";
   Mem_Free(name);
   return result;
}

/*
 * The files to clone for the source's create type, in order, and the new descriptor's path;
 * false for a type whose files this clone cannot name.
 */
bool PlanFiles(const DiskLinkInfo *info, const char *sourcePath, const char *destinationPath,
               std::vector<ClonePair> *pairs, std::string *descriptorPath)
{
   // Extent pairs come first, in extent order, and the pair for the descriptor file comes last. A
   // split link with 3 extents therefore gives 4 pairs: 0 to 2 for the extents and 3 for the
   // descriptor. Types whose descriptor lives inside a data file return from within the switch and
   // get no extra pair.
   const uint32_t type = info->createType;
   *descriptorPath = destinationPath;
   switch (type) {
   case RUVEDOD_CREATE_SPARSE_SINGLE:
   case RUVEDOD_CREATE_STREAM_PACKED:
      // Here a single file serves as both extent and descriptor, so the destination path itself
      // names the one copy. Zero extents are refused just as two or more are.
      if (info->numExtents != 1) {
         return false;
      }
      pairs->push_back({ExtentPath(info, 0), destinationPath});
      return true;
   case RUVEDOD_CREATE_FLAT_SINGLE: {
      if (info->numExtents != 1) {
         return false;
      }
      // The data file needs a name of its own, because destinationPath is used for the descriptor
      // pair added after the switch.
      const std::string name =
         RuveDodCreateTypeIsNative(type)
            ? Take(RuveDodMakeNativeExtentFileName(destinationPath, type))
            : Take(RuveDodMakeExtentFileName(destinationPath, RUVEDOD_EXTENT_NO_INDEX, "flat"));
      pairs->push_back({ExtentPath(info, 0), name});
      break;
   }
   case RUVEDOD_CREATE_LEGACY_SPARSE:
      for (int32_t i = 0; i < info->numExtents; i++) {
         pairs->push_back({ExtentPath(info, i),
                           Take(RuveDodMakeLegacyExtentFileName(destinationPath,
                                                                static_cast<uint32_t>(i)))});
      }
      // An empty list has no front element to take the descriptor path from, so a link without
      // extents is refused first.
      if (pairs->empty()) {
         return false;
      }
      *descriptorPath = pairs->front().destination;
      // Returning here skips the separate descriptor pair: the descriptor is looked for in the
      // first cloned file, not at destinationPath.
      return true;
   case RUVEDOD_CREATE_SPARSE_SPLIT:
   case RUVEDOD_CREATE_FLAT_SPLIT:
   case RUVEDOD_CREATE_NATIVE_DELTA:
   case RUVEDOD_CREATE_NATIVE_FLAT:
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
      for (int32_t i = 0; i < info->numExtents; i++) {
         const uint32_t index = static_cast<uint32_t>(i);
         std::string name;
         // Split types number their files, so extent i gets index i, with the tag s for sparse
         // data or f for flat data.
         if (type == RUVEDOD_CREATE_SPARSE_SPLIT || type == RUVEDOD_CREATE_FLAT_SPLIT) {
            const char *tag = RuveDodCreateTypeIsHostedSparse(type) ? "s" : "f";
            name = Take(RuveDodMakeExtentFileName(destinationPath, index, tag));
         } else {
            name = Take(RuveDodMakeNativeExtentFileName(destinationPath, type));
         }
         pairs->push_back({ExtentPath(info, i), name});
      }
      break;
   default:
      return false;
   }
   // Without this test a link with zero extents would be planned as a lone descriptor copy with no
   // data behind it.
   if (pairs->empty()) {
      return false;
   }
   // The descriptor file is cloned like the data, still naming the source's extents. RenameExtents
   // opens that copy, and WriteCloneDescriptor later writes the corrected text.
   pairs->push_back({sourcePath, destinationPath});
   return true;
}

/* The new link's extents renamed to the cloned files, their lines taken into desc. */
RuveDodError RenameExtents(const std::string &descriptorPath,
                           const std::vector<ClonePair> &pairs, Descriptor *desc)
{
   // Opens the freshly cloned descriptor, gives its extents the names of the cloned files in
   // memory and has the extent type compose the matching descriptor lines. Those lines are moved
   // into desc. Nothing is written here; the file itself changes in WriteCloneDescriptor.
   DiskLink *made = nullptr;
   RuveDodError err = DiskLinkOpen(descriptorPath.c_str(), kOpenNames, 0, nullptr, nullptr, &made);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : Cannot open snapfile '%s': %s (%d)\n", descriptorPath.c_str(),
          RuveDod_Err2String(err), err);
      return err;
   }
   DiskLinkInfo *info = nullptr;
   err = DiskLinkGetInfo(made, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : Cannot get info for snapfile '%s': %s (%d)\n", descriptorPath.c_str(),
          RuveDod_Err2String(err), err);
      (void)DiskLinkClose(made);
      return err;
   }
   int32_t i = 0;
   for (ExtentListNode *node = made->extents; node != nullptr && RuveDod_IsSuccess(err);
        node = node->next, i++) {
      Extent *extent = node->extent;
      // One index walks the extent list, the info array, the extents of desc and the pairs, so the
      // walk ends at the shortest of them. With 3 extents and 4 pairs it stops after index 2, and
      // the descriptor's own pair is left alone.
      if (i >= info->numExtents || i >= desc->numExtents ||
          static_cast<size_t>(i) >= pairs.size()) {
         break;
      }
      ExtentInfo *extentInfo = info->extentInfo[i];
      char *relative = nullptr;
      err = RuveDodRelativeFileName(descriptorPath.c_str(), pairs[i].destination.c_str(),
                                    &relative);
      if (!RuveDod_IsSuccess(err)) {
         break;
      }
      // The old name is released once its replacement exists, so a failed conversion leaves info
      // whole for DiskLinkFreeInfo. From here on info owns the relative name.
      Mem_Free(extentInfo->fileName);
      extentInfo->fileName = relative;
      // ComposeFileName is given just the extent, so the new name has to reach the extent through
      // SetInfo first; composing earlier would give a line with the old name.
      if (extent->ops->SetInfo != nullptr) {
         err = extent->ops->SetInfo(extent, extentInfo);
      }
      char *text = RuveDod_IsSuccess(err) && extent->ops->ComposeFileName != nullptr
                      ? extent->ops->ComposeFileName(extent)
                      : nullptr;
      // desc takes ownership of the composed line. When none was composed, the line that desc
      // already holds stays as it is.
      if (text != nullptr) {
         Mem_Free(desc->extents[i].text);
         desc->extents[i].text = text;
      }
   }
   DiskLinkFreeInfo(info);
   (void)DiskLinkClose(made);
   return err;
}

/* The new descriptor's parent hint, made relative to its own place. */
RuveDodError RebaseParentHint(const char *sourcePath, Descriptor *desc)
{
   const char *hint = desc->parentFileNameHint;
   // A link without a parent has no hint, so there is nothing to move and this counts as success.
   if (hint == nullptr || hint[0] == '\0') {
      return RUVEDOD_SUCCESS;
   }
   char *full = nullptr;
   RuveDodError err = RUVEDOD_SUCCESS;
   // Both branches leave an allocated path in full, so one free below serves either. A relative
   // hint is resolved from the source's place: for a source in /a with the hint base, the parent
   // is /a/base, and a clone in /b needs a hint that leads from /b to that file.
   if (File_IsAbsolutePath(hint)) {
      full = Mem_StrdupOrPanic(hint);
   } else {
      err = RuveDod_GetParentFullPath(sourcePath, hint, &full);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to compute full path to parent for '%s': %s (%d)\n",
             kNewFn, sourcePath, RuveDod_Err2String(err), err);
         return err;
      }
   }
   char *relative = nullptr;
   // desc->path must already hold the new descriptor's path. DiskLinkNativeKravoCloneNew clears it
   // after copying the descriptor and sets it again just before WriteCloneDescriptor.
   err = RuveDodRelativeFileName(desc->path, full, &relative);
   Mem_Free(full);
   if (RuveDod_IsSuccess(err)) {
      // hint points into this string and must not be used after the free.
      Mem_Free(desc->parentFileNameHint);
      desc->parentFileNameHint = relative;
   }
   return err;
}

/* The native keys of the new descriptor; then it is written with its extents opened. */
RuveDodError WriteCloneDescriptor(const DiskLinkInfo *info, const char *sourcePath,
                                  const char *destinationPath, const ExtentSizeInfo &size,
                                  Descriptor *desc)
{
   RuveDodError err = RebaseParentHint(sourcePath, desc);
   char *relative = nullptr;
   if (RuveDod_IsSuccess(err)) {
      err = RuveDodRelativeFileName(destinationPath, sourcePath, &relative);
   }
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DDB *ddb = desc->ddb;
   // The clone names the source as its native parent by path and by content ID. The ID is stored
   // as eight hex digits, so a cid of 0x1a2b becomes 00001a2b.
   DDB_Set(ddb, "nativeParentHint", "%s", relative);
   Mem_Free(relative);
   DDB_Set(ddb, "nativeParentCID", "%08x", info->cid);
   if (info->createType == RUVEDOD_CREATE_NATIVE_SPACE_SPARSE) {
      DDB_Set(ddb, "immutableLength", "%I64u", size.bytes[0]);
   }
   // desc began as a copy of the source's descriptor, so these keys still tell of the source. A
   // new clone starts without a delta size and without the deletable mark that MarkSource may have
   // put on the source in an earlier clone.
   DDB_Unset(ddb, "nativeDeltaBytes");
   DDB_Set(ddb, "nativeDeltaBytesIsEstimate", "%s", "no");
   DDB_Unset(ddb, "deletable");
   DiskLinkUpdateDigestEntry(desc);
   Extent *first = nullptr;
   // The extents are opened from desc, whose lines RenameExtents has already changed, because
   // DescriptorWrite takes the first extent along with the descriptor.
   err = DescriptorOpenExtents(desc, RUVEDOD_OPEN_NOIO, nullptr, &first);
   if (RuveDod_IsSuccess(err)) {
      desc->changed = 1;
      err = DescriptorWrite(desc, first);
   }
   // Tested apart from err, because the extents are still open when the write has failed.
   if (first != nullptr) {
      (void)DiskLinkCloseExtents(first->node);
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s(): Failed to write native clone descriptor '%s'.\n", kNewFn,
          desc->path);
   }
   return err;
}

/* The source learns what the clone left in it, written only once the clone is complete. */
RuveDodError MarkSource(DiskLink *link, const ExtentSizeInfo &size, uint32_t flags)
{
   Descriptor *desc = link->desc;
   // An estimate mark that the source already carries is kept, and a source without one gets "no".
   // DDB_Get hands back an allocated string, which is freed once the key is set.
   char *estimate = DDB_Get(desc->ddb, "nativeDeltaBytesIsEstimate");
   DDB_Set(desc->ddb, "nativeDeltaBytesIsEstimate", "%s", estimate != nullptr ? estimate : "no");
   Mem_Free(estimate);
   DDB_Set(desc->ddb, "nativeDeltaBytes", "%I64u", size.bytes[2]);
   // This is where the keep-source flag takes effect; OffloadFlags removes it from what the plugin
   // sees.
   if ((flags & DISKLINK_KRAVO_CLONE_KEEP_SOURCE) != 0) {
      DDB_Set(desc->ddb, "deletable", "%s", "false");
   }
   desc->changed = 1;
   const RuveDodError err = DescriptorWriteCompare(desc, DiskLinkFirstExtent(link));
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s(): Failed to write  NATIVEDELTA, NATIVEDELTAISESTIMATE and "
          "DELETABLE DDBs to '%s'.\n",
          kNewFn, desc->path);
   }
   return err;
}

/* The offload's own flags; the source marking stays with this layer. */
uint32_t OffloadFlags(uint32_t flags)
{
   // Other bits pass through unchanged, so a dry run asked for by the caller is also a dry run for
   // the plugin.
   return flags & ~static_cast<uint32_t>(DISKLINK_KRAVO_CLONE_KEEP_SOURCE);
}

/* Clones the pairs in order; *made counts the destinations that now exist. */
RuveDodError ClonePairs(const std::vector<ClonePair> &pairs, uint32_t flags,
                        RuveDodProgressRecord *progress, size_t *made)
{
   // The first failure ends the loop, and *made then equals the index of the failed pair. With 4
   // pairs and a failure at the third, *made is 2 and the caller removes pairs 0 and 1.
   for (const ClonePair &pair : pairs) {
      const RuveDodError err = RuveDodNasPluginClone(pair.source.c_str(), pair.destination.c_str(),
                                                     OffloadFlags(flags), progress);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      Log("RUVEDOD-LINK  : %s(): Created snapfile '%s' successfully.\n", kNewFn,
          pair.destination.c_str());
      (*made)++;
   }
   return RUVEDOD_SUCCESS;
}

// Clones each extent file of the source onto the file with the same index in the destination. The
// destination's descriptor is not rewritten here, and the source is not marked. Since the target
// files existed before the call, a failure removes none of them.
RuveDodError CloneOntoExisting(DiskLink *link, DiskLink *destination, const DiskLinkInfo *info,
                               uint32_t flags, RuveDodProgressRecord *progress)
{
   static const char fn[] = "DiskLinkNativeKravoCloneExisting";
   DiskLinkInfo *dstInfo = nullptr;
   RuveDodError err = DiskLinkGetInfo(destination, &dstInfo);
   // Files are paired by index alone, so both links must have the same create type and extent
   // count. The success test comes first because dstInfo is still null when its query failed.
   if (RuveDod_IsSuccess(err) && (dstInfo->createType != info->createType ||
                                  dstInfo->numExtents != info->numExtents)) {
      err = RUVEDOD_INVAL;
   }
   (void)link;
   for (int32_t i = 0; RuveDod_IsSuccess(err) && i < info->numExtents; i++) {
      const std::string source = ExtentPath(info, i);
      const std::string target = ExtentPath(dstInfo, i);
      err = RuveDodNasPluginClone(source.c_str(), target.c_str(), OffloadFlags(flags), progress);
      if (RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Natively cloned from '%s' to '%s' successfully.\n", fn,
             source.c_str(), target.c_str());
      }
   }
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to create native clone. (%d).\n", fn, err);
   } else {
      Log("RUVEDOD-LINK  : %s: Native clone created successfully.\n", fn);
   }
   DiskLinkFreeInfo(dstInfo);
   return err;
}

} // namespace

extern "C" {

// Builds a new link from info, which must describe link. The steps run from the reversible to the
// lasting: plan the names, prepare the descriptor in memory, check that the destinations are free,
// clone the files, write the new descriptor, and mark the source last. A null destinationPath
// gives the same result as a create type that cannot be planned.
RuveDodError DiskLinkNativeKravoCloneNew(DiskLink *link, const DiskLinkInfo *info,
                                         const char *destinationPath, uint32_t flags,
                                         RuveDodCryptoCreateParam *crypto,
                                         RuveDodProgressRecord *progress)
{
   const char *sourcePath = link->desc->path;
   std::vector<ClonePair> pairs;
   std::string descriptorPath;
   if (destinationPath == nullptr ||
       !PlanFiles(info, sourcePath, destinationPath, &pairs, &descriptorPath)) {
      Log("RUVEDOD-LINK  : %s: Native clone of create type %u is not supported.\n", kNewFn,
          info->createType);
      return RUVEDOD_NOTSUPPORTED;
   }
   ExtentSizeInfo size = {};
   // The sizes are read before the clone, so the delta size written to the source and the
   // immutable length written to the clone come from the source as it stood beforehand.
   RuveDodError err = DiskLinkGetSizeInfo(link, &size);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s(): Failed to get size info of '%s'.\n", kNewFn, sourcePath);
      return err;
   }
   Descriptor *desc = nullptr;
   err = DescriptorClone(link->desc, &desc);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   desc->changed = 1;
   // The copy must not keep the source's path, or a later write of desc would go to the source.
   // The path stays null until the cloned files exist.
   Mem_Free(desc->path);
   desc->path = nullptr;
   // Keys are settled while nothing has been made on disk, so a failure here needs no file
   // cleanup.
   err = DiskLinkNativeUpdateCrypto(crypto, desc);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to set encryption keys for disk %s, %s.\n", kNewFn,
          destinationPath, RuveDod_Err2String(err));
      DescriptorFree(desc);
      return err;
   }
   // Every destination is checked before the first clone. The cleanup below may then delete by
   // name, because a file found at one of these paths was not there when the call began.
   for (const ClonePair &pair : pairs) {
      if (File_Exists(pair.destination.c_str())) {
         Log("RUVEDOD-LINK  : Failed to clone '%s' -> '%s'. The destination file already "
             "exists.\n",
             pair.source.c_str(), pair.destination.c_str());
         DescriptorFree(desc);
         return RUVEDOD_FILEEXISTS;
      }
   }
   size_t made = 0;
   err = ClonePairs(pairs, flags, progress, &made);
   // A dry run ends after the plugin calls: no descriptor is opened or written, and the source
   // keeps its keys.
   if (RuveDod_IsSuccess(err) && (flags & NAS_CLONE_DRY_RUN) == 0) {
      err = RenameExtents(descriptorPath, pairs, desc);
      if (RuveDod_IsSuccess(err)) {
         desc->path = Mem_StrdupOrPanic(descriptorPath.c_str());
         err = WriteCloneDescriptor(info, sourcePath, destinationPath, size, desc);
      }
      if (RuveDod_IsSuccess(err)) {
         err = MarkSource(link, size, flags);
      }
   }
   DescriptorFree(desc);
   if (!RuveDod_IsSuccess(err)) {
      // made is the length of the leading run of pairs that were cloned, so files after a failed
      // pair are not touched. A failure in the descriptor steps comes with made equal to the
      // number of pairs, and the cloned descriptor goes too.
      for (size_t i = 0; i < made; i++) {
         (void)File_Remove(pairs[i].destination.c_str());
      }
      Log("RUVEDOD-LINK  : %s: Failed to create native clone '%s' (%d).\n", kNewFn,
          destinationPath, err);
   } else {
      Log("RUVEDOD-LINK  : %s: Native clone %s created successfully.\n", kNewFn,
          destinationPath);
   }
   return err;
}

// Entry point for both forms of the clone; arg is a DiskLinkNativeKravoCloneArgs. A given
// destination link selects the clone onto its files, and a null one selects a new link at
// args->destinationPath. The crypto parameter is used for a new link alone.
RuveDodError DiskLinkNativeKravoClone(DiskLink *link, DiskLink *destination, void *arg)
{
   static const char fn[] = "DiskLinkNativeKravoClone";
   const auto *args = static_cast<const DiskLinkNativeKravoCloneArgs *>(arg);
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  :%s: Failed to get info of source: %s\n", fn, RuveDod_Err2String(err));
      return err;
   }
   RuveDodProgressRecord *progress = nullptr;
   // Sizes are queried here just for progress, so a caller without a progress function skips that
   // query and progress stays null.
   if (args->progressFn != nullptr) {
      ExtentSizeInfo size = {};
      err = DiskLinkGetSizeInfo(link, &size);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  :%s: Failed to determine the size of source link, %s.\n", fn,
             RuveDod_Err2String(err));
      } else {
         // Work is counted in 512-byte sectors: a size of 1048576 bytes gives a total of 2048.
         const uint64_t total = size.bytes[0] / 512;
         Log_Level(kLogTotalWork, "RUVEDOD-LINK  :%s: Total work = %I64u sectors.\n", fn, total);
         progress = DiskLinkNewProgress(total, args->progressFn, args->progressData);
      }
   }
   if (RuveDod_IsSuccess(err)) {
      err = destination != nullptr
               ? CloneOntoExisting(link, destination, info, args->flags, progress)
               : DiskLinkNativeKravoCloneNew(link, info, args->destinationPath, args->flags,
                                             args->crypto, progress);
   }
   Mem_Free(progress);
   DiskLinkFreeInfo(info);
   return err;
}

} // extern "C"
