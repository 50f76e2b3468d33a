/*
 * Growing an open link: new extents after its last one, or its last extent made longer, and
 * the descriptor rewritten with the new lines. The open link keeps serving its old extents:
 * the new storage is seen when the disk is opened again.
 */
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/link/linkCreate.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodKeyCache.h"

namespace {

/* The kept line types whose create record the grow builder knows how to make. */
bool GrowBuilderKnows(uint32_t type)
{
   // DiskLinkGrow and DiskLinkMakeGrowParam both ask this for each kept line. MakeKeptRecord
   // relies on the answer: its default branch is meant for KRAVOSPARSE and SESPARSE alone, so a
   // type added here needs a case there too, or it is filled in as one of those two.
   switch (type) {
   case EXTENT_TYPE_SPARSE:
   case EXTENT_TYPE_FLAT:
   case EXTENT_TYPE_KRAVO:
   case EXTENT_TYPE_KRAVOSPARSE:
   case EXTENT_TYPE_SESPARSE:
      return true;
   default:
      return false;
   }
}

/* A plain file is named by its base name (it lies beside the descriptor); others as they are. */
char *KeptBackingName(const char *fileName)
{
   if (fileName == nullptr) {
      return nullptr;
   }
   // For a file, /disks/a/b-1 becomes b-1: strrchr finds the last slash and the copy starts one
   // past it. A name without a slash is copied whole. The caller owns the string.
   if (!ObjLib_IsFileBackend(fileName)) {
      return Mem_StrdupOrPanic(fileName);
   }
   const char *slash = strrchr(fileName, '/');
   return Mem_StrdupOrPanic(slash != nullptr ? slash + 1 : fileName);
}

// Frees the four names and the object parameters of each record, then the array. Records must
// start zeroed, because a builder that stops midway hands over an array whose tail was never
// filled. legacyMagic and devicePath are not freed here, so a record must not own memory through
// them.
void FreeExtentRecords(ExtentCreateParam *extents, int32_t count)
{
   for (int32_t i = 0; extents != nullptr && i < count; i++) {
      Mem_Free(extents[i].backingFile);
      Mem_Free(extents[i].objectName);
      Mem_Free(extents[i].basePath);
      Mem_Free(extents[i].hintFile);
      ObjLib_FreeExtParams(&extents[i].objExtParams);
   }
   Mem_Free(extents);
}

RuveDodError CopyObjParams(const ObjLibExtParams *source, ObjLibExtParams **copy)
{
   *copy = nullptr;
   if (source == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   const ObjLibError copied = ObjLib_CopyExtParams(source, copy);
   return copied == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(copied);
}

/* Fills the record of kept line i from the line and the link's extent information. */
RuveDodError MakeKeptRecord(const Descriptor *desc, const DiskLinkInfo *info,
                            const ExtentCreateParam *firstNew, int32_t i,
                            ExtentCreateParam *record)
{
   const DescriptorExtent *line = &desc->extents[i];
   // A line beyond the gathered extents has no information, so its record gets no backing file and
   // no object parameters. The sparse types take their grain size from extent 0, while KRAVO takes
   // that of its own extent.
   const ExtentInfo *extent = i < info->numExtents ? info->extentInfo[i] : nullptr;
   const ExtentInfo *extent0 = info->numExtents > 0 ? info->extentInfo[0] : nullptr;
   record->type = line->type;
   record->perm = line->access;
   record->hintFile = Mem_StrdupOrPanic(desc->path);
   record->length = line->length;
   // A kept extent already has its storage; with create at 0 the record only describes it.
   record->create = 0;
   if (extent != nullptr) {
      record->backingFile = KeptBackingName(extent->fileName);
   }
   switch (line->type) {
   case EXTENT_TYPE_SPARSE:
      record->grainSize = extent0 != nullptr ? extent0->grainSize : 0;
      record->embeddedDescSize = 0;
      record->legacyMagic = nullptr;
      record->dynamicAllocGT = 0;
      record->sparseLegacyType = RUVEDOD_SPARSE_NEW;
      break;
   case EXTENT_TYPE_FLAT:
      record->allocate = firstNew->allocate;
      record->backingFileOffset = 0;
      break;
   case EXTENT_TYPE_KRAVO:
      record->allocate = firstNew->allocate;
      record->cowGran = extent != nullptr ? extent->grainSize : 0;
      break;
   default: /* KRAVOSPARSE, SESPARSE */
      record->deltaGrain = extent0 != nullptr ? extent0->grainSize : 0;
      break;
   }
   return CopyObjParams(extent != nullptr ? extent->objParams : nullptr, &record->objExtParams);
}

// Undoes a failed grow. DiskLinkGrow passes the index of the extent that failed, so the ones
// before it are unlinked. The create test matters with replaceLast, where the first entry can be
// the link's existing last extent: unlinking that would lose the disk's data. A failed unlink is
// logged and the loop goes on, so the caller still returns the error that stopped the grow.
void RemoveCreated(const ExtentCreateParam *extents, int32_t count)
{
   for (int32_t i = 0; i < count; i++) {
      if (!extents[i].create || extents[i].backingFile == nullptr) {
         continue;
      }
      const ObjLibError removed = ObjLib_Unlink(extents[i].backingFile, 0, extents[i].basePath);
      if (removed != OBJLIB_SUCCESS) {
         Log("Failed to unlink '%s': (%d)\n", extents[i].backingFile,
             static_cast<int32_t>(removed));
      }
   }
}

/* Replaces the last line's length and appends the added lines of the built parameter. */
RuveDodError RewriteLines(Descriptor *desc, const RuveDodCreateParam *built, int32_t added,
                          uint8_t replaceLast, uint64_t replacedLength)
{
   const uint32_t firstType = desc->extents[0].type;
   const uint32_t firstAccess = desc->extents[0].access;
   // The last line keeps its text, type and access and gets only the new length. DiskLinkGrow
   // leaves that extent out of added, so when it is the sole new extent there is no line to
   // compose.
   if (replaceLast) {
      desc->extents[desc->numExtents - 1].length = replacedLength;
   }
   if (added <= 0) {
      return RUVEDOD_SUCCESS;
   }
   const RuveDodCreateCustom *custom = &built->u.custom;
   char **lines = DescriptorComposeExtentLines(custom, desc->path, false);
   if (lines == nullptr) {
      return RUVEDOD_INVAL;
   }
   // The added records are the tail of the array. With 1 kept extent, 2 new ones and replaceLast,
   // numExtents is 3 and added is 2 - 1 = 1, so from is 2: record 1 stands for the lengthened
   // extent, whose line was updated above, and only record 2 becomes a new line.
   const int32_t from = custom->numExtents - added;
   RuveDodError err = RUVEDOD_SUCCESS;
   for (int32_t j = from; j < custom->numExtents && err == RUVEDOD_SUCCESS; j++) {
      std::string line = lines[j];
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
         line.pop_back();
      }
      uint32_t type = 0;
      uint32_t access = 0;
      uint64_t sectors = 0;
      char *text = nullptr;
      if (!DescriptorParseExtentLine(line.c_str(), &type, &access, &sectors, &text)) {
         err = RUVEDOD_INVAL;
         break;
      }
      DescriptorAddExtent(desc, firstType, firstAccess, custom->extents[j].length, text);
   }
   DescriptorFreeStrings(lines, custom->numExtents);
   return err;
}

} // namespace

extern "C" {

// Also drops a half-built parameter for DiskLinkMakeGrowParam. It reads u.custom without looking
// at createType, so it must not be given a parameter of another create type.
void DiskLinkFreeGrowParam(RuveDodCreateParam *param)
{
   if (param == nullptr) {
      return;
   }
   FreeExtentRecords(param->u.custom.extents, param->u.custom.numExtents);
   RuveDodCryptoCreateParamFree(param->cryptoParam);
   Mem_Free(param->hintFile);
   ObjLib_FreeExtParams(&param->objExtParams);
   Mem_Free(param);
}

// Builds the description that RewriteLines turns into descriptor text. The records get their own
// copies of names and object parameters, so the result can be freed without touching desc, info or
// newExtents. On an error *out stays null and *totalSectors stays 0. newExtents must not be null.
RuveDodError DiskLinkMakeGrowParam(const Descriptor *desc, const DiskLinkInfo *info,
                                   const ExtentCreateParam *newExtents, CryptoKeyedData *dataKey,
                                   void *keyRing, uint32_t adapterType, uint8_t replaceLast,
                                   int32_t count, uint64_t *totalSectors,
                                   RuveDodCreateParam **out)
{
   (void)dataKey; /* the new extents were made with it; the lines do not name it */
   *out = nullptr;
   *totalSectors = 0;
   if (count < 1 || desc->numExtents < 1) {
      return RUVEDOD_INVAL;
   }
   const int32_t kept = desc->numExtents - (replaceLast ? 1 : 0);
   for (int32_t i = 0; i < kept; i++) {
      if (!GrowBuilderKnows(desc->extents[i].type)) {
         return RUVEDOD_INVAL;
      }
   }
   RuveDodCreateParam *param =
      static_cast<RuveDodCreateParam *>(Mem_CallocOrPanic(1, sizeof *param));
   param->adapterType = adapterType;
   param->createType = RUVEDOD_CREATE_CUSTOM;
   param->hintFile = Mem_StrdupOrPanic(desc->path);
   if (desc->keySafe != nullptr) {
      param->cryptoParam = RuveDodCryptoCreateParamNew(1);
      RuveDodCryptoCreateParamSetRing(param->cryptoParam, static_cast<KeySafeUserRing *>(keyRing));
      param->cryptoParam->keyCache = RuveDodKeyCacheNew();
   }
   RuveDodCreateCustom *custom = &param->u.custom;
   custom->encodingInHeader = desc->encodingInHeader;
   custom->encoding = static_cast<uint32_t>(desc->encoding);
   custom->descriptorCreateType = desc->createType;
   custom->numExtents = kept + count;
   custom->extents = static_cast<ExtentCreateParam *>(
      Mem_CallocOrPanic(static_cast<size_t>(custom->numExtents), sizeof(ExtentCreateParam)));
   RuveDodError err = CopyObjParams(newExtents[0].objExtParams, &param->objExtParams);
   uint64_t total = 0;
   for (int32_t i = 0; i < kept && err == RUVEDOD_SUCCESS; i++) {
      err = MakeKeptRecord(desc, info, &newExtents[0], i, &custom->extents[i]);
      total += custom->extents[i].length;
   }
   for (int32_t j = 0; j < count && err == RUVEDOD_SUCCESS; j++) {
      ExtentCreateParam *record = &custom->extents[kept + j];
      *record = newExtents[j];
      // The struct assignment above copied pointers that still belong to the caller. The fields
      // that FreeExtentRecords releases must be replaced by copies before the parameter can be
      // freed, or the caller's strings would go with it.
      record->backingFile = Mem_StrdupOrPanic(newExtents[j].backingFile);
      record->objectName = Mem_StrdupOrPanic(newExtents[j].objectName);
      record->basePath = Mem_StrdupOrPanic(newExtents[j].basePath);
      record->hintFile = Mem_StrdupOrPanic(newExtents[j].hintFile);
      record->objExtParams = nullptr;
      if (record->type == EXTENT_TYPE_SPARSE) {
         record->legacyMagic = nullptr; /* the grown link keeps its own headers */
      } else if (record->type == EXTENT_TYPE_KRAVORDM || record->type == EXTENT_TYPE_KRAVORAW) {
         record->devicePath = nullptr;
      }
      err = CopyObjParams(newExtents[j].objExtParams, &record->objExtParams);
      total += record->length;
   }
   if (err != RUVEDOD_SUCCESS) {
      DiskLinkFreeGrowParam(param);
      return err;
   }
   *totalSectors = total;
   *out = param;
   return RUVEDOD_SUCCESS;
}

// The descriptor comes last: check everything, create the storage, build the parameter, rewrite
// the lines, write. Until DescriptorWrite runs, the stored descriptor still lists the old extents.
// link->capacity changes only after that write succeeds.
RuveDodError DiskLinkGrow(DiskLink *link, void *keyRing, ExtentCreateParam *newExtents,
                          int32_t count, uint32_t adapterType, uint8_t replaceLast,
                          DiskLinkProgressFn progressFn, void *progressData)
{
   Descriptor *desc = link->desc;
   if (newExtents == nullptr || count < 1 || desc->numExtents < 1) {
      return RUVEDOD_INVAL;
   }
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(link, &info);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   /* Refused before any storage is made: types no table serves, lines the builder cannot
    * describe. */
   const int32_t kept = desc->numExtents - (replaceLast ? 1 : 0);
   for (int32_t i = 0; i < kept && err == RUVEDOD_SUCCESS; i++) {
      if (!GrowBuilderKnows(desc->extents[i].type)) {
         Log("RUVEDOD-LINK  : Cannot grow a link with extents of type %u\n",
             desc->extents[i].type);
         err = RUVEDOD_INVAL;
      }
   }
   for (int32_t j = 0; j < count && err == RUVEDOD_SUCCESS; j++) {
      if (!ExtentTypeHasOps(newExtents[j].type)) {
         Log("RUVEDOD-LINK  : Invalid type for extent %d (%u)\n", j, newExtents[j].type);
         err = RUVEDOD_INVAL;
      }
   }
   // An entry with create unset may exist already, as a lengthened last extent does. For the
   // others the test must precede the first Create call: a name in use then stops the grow before
   // RemoveCreated could unlink a file that was there beforehand.
   for (int32_t j = 0; j < count && err == RUVEDOD_SUCCESS; j++) {
      if (newExtents[j].create && newExtents[j].backingFile != nullptr &&
          ObjLib_Exists(newExtents[j].backingFile)) {
         Log("RUVEDOD-LINK  : '%s' already exists. Cancelling the process.\n",
             newExtents[j].backingFile);
         err = RUVEDOD_FILEEXISTS;
      }
   }
   if (err != RUVEDOD_SUCCESS) {
      DiskLinkFreeInfo(info);
      return err;
   }
   const uint64_t lastLength = desc->extents[desc->numExtents - 1].length;
   uint64_t linkSectors = 0;
   for (int32_t i = 0; i < desc->numExtents; i++) {
      linkSectors += desc->extents[i].length;
   }
   // Progress counts only the sectors added. With lines of 1000 and 500 sectors, replaceLast and
   // new lengths 800 and 300, work is (800 - 500) + 300 = 600. A first extent no longer than the
   // old one adds 0, which keeps the unsigned subtraction from wrapping.
   uint64_t work = 0;
   for (int32_t j = 0; j < count; j++) {
      const uint64_t length = newExtents[j].length;
      work += j == 0 && replaceLast ? (length > lastLength ? length - lastLength : 0) : length;
   }
   RuveDodProgressRecord *progress = DiskLinkNewProgress(work, progressFn, progressData);
   /* The replaced last extent begins where the last line begins. */
   uint64_t start = replaceLast ? linkSectors - lastLength : linkSectors;
   for (int32_t j = 0; j < count; j++) {
      ExtentCreateParam *extent = &newExtents[j];
      err = ExtentTypeToOps(extent->type)->Create(extent, link->crypto, start, progress, 0);
      if (err != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-LINK  : Failed to grow/create '%s'\n.",
             extent->backingFile != nullptr ? extent->backingFile : "");
         RemoveCreated(newExtents, j);
         DiskLinkFreeInfo(info);
         Mem_Free(progress);
         return err;
      }
      // In the same example start goes from 1500 - 500 = 1000 to 1800 for the second extent. It is
      // a position in the link, so it advances by the full length and not by the sectors added.
      start += extent->length;
   }
   Mem_Free(progress);
   RuveDodCreateParam *built = nullptr;
   uint64_t total = 0;
   err = DiskLinkMakeGrowParam(desc, info, newExtents, link->crypto, keyRing, adapterType,
                               replaceLast, count, &total, &built);
   DiskLinkFreeInfo(info);
   if (err != RUVEDOD_SUCCESS) {
      Log("Failed to build create param %s (%d)\n", RuveDod_Err2String(err),
          static_cast<int32_t>(err));
      return err;
   }
   err = RewriteLines(desc, built, count - (replaceLast ? 1 : 0), replaceLast,
                      newExtents[0].length);
   if (err == RUVEDOD_SUCCESS) {
      desc->changed = 1;
      err = DescriptorWrite(desc, link->extents != nullptr ? link->extents->extent : nullptr);
   }
   DiskLinkFreeGrowParam(built);
   if (err == RUVEDOD_SUCCESS) {
      // The kept lengths plus the new ones: 1000 + 800 + 300 = 2100 in the example, the replaced
      // extent counting once, under its new length.
      link->capacity = total;
   }
   return err;
}

} // extern "C"
