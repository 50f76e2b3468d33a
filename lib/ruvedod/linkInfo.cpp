/*
 * What a link tells about itself and the keys of its disk database: the information record,
 * its write-back, the attach test between a parent and a child link, and the descriptor's DDB.
 *
 * The remote database of NBD links and the plug-in database do not exist in this system yet;
 * every key lives in the descriptor's DDB.
 */
#include "ruvedod/linkInfo.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "misc/container/ddb.h"
#include "objlib/objLib.h"
#include "ruvedod/chain.h"
#include "ruvedod/descriptor.h"
#include "ruvedod/descriptorWrite.h"
#include "ruvedod/extent.h"
#include "ruvedod/link.h"
#include "ruvedod/ruveDod.h"
#include "ruvedod/ruveDodCreate.h"
#include "ruvedod/ruveDodState.h"

namespace {

// The text is a copy that the caller must release with Mem_Free, or null when the key is absent.
char *DDBText(const Descriptor *desc, const char *key)
{
   return DDB_Get(desc->ddb, key);
}

// A link without extents gives null, which is then passed on to the descriptor writers as it is.
Extent *FirstExtent(const DiskLink *link)
{
   return link->extents != nullptr ? link->extents->extent : nullptr;
}

bool ReadOnly(const DiskLink *link)
{
   return (link->openFlags & RUVEDOD_OPEN_RDONLY) != 0;
}

/* The object parameters of the link: those of its first extent that has storage. */
RuveDodError TakeObjParams(const DiskLink *link, DiskLinkInfo *info, const ExtentInfo *extent)
{
   // Zero extents have no storage, so they neither supply the parameters nor take part in the type
   // comparison below.
   if (extent->extentType == EXTENT_TYPE_ZERO || extent->objParams == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (info->objParams == nullptr) {
      // For a link opened only for information, a zeroed record with just the object type is
      // enough. If the type cannot be found from the path, it stays 0 and the call still succeeds.
      if ((link->openFlags & RUVEDOD_OPEN_INFOONLY) != 0) {
         info->objParams =
            static_cast<ObjLibExtParams *>(Mem_CallocOrPanic(1, sizeof(ObjLibExtParams)));
         uint32_t type = 0;
         if (extent->fileName != nullptr &&
             ObjLib_GetObjTypeByPath(extent->fileName, &type) == OBJLIB_SUCCESS) {
            info->objParams->type = type;
         }
         return RUVEDOD_SUCCESS;
      }
      // A copy is needed because the extent record is freed separately from the link's parameters.
      const ObjLibError copied = ObjLib_CopyExtParams(extent->objParams, &info->objParams);
      return copied == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(copied);
   }
   // Later extents must match the type taken from the first one with storage; a disk mixing object
   // types is reported as invalid.
   if (extent->objParams->type != info->objParams->type) {
      Log("RUVEDOD-LINK  :Disk extents backed by different object types.\n");
      return RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   }
   return RUVEDOD_SUCCESS;
}

/* The extents' records, in order. */
RuveDodError GatherExtents(const DiskLink *link, DiskLinkInfo *info)
{
   int32_t count = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      count++;
   }
   // One slot more than there are extents keeps the allocation non-empty for a link without
   // extents.
   info->extentInfo =
      static_cast<ExtentInfo **>(Mem_CallocOrPanic(static_cast<size_t>(count) + 1, sizeof(void *)));
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      ExtentInfo *record = nullptr;
      RuveDodError err = extent->ops->GetInfo(extent, &record);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      // An extent that reports no grain size takes it from the "grain" key of the disk database. A
      // stored "128" gives 128; text that does not parse is logged and leaves 0.
      if (record->grainSize == 0) {
         char *grain = DDBText(link->desc, "grain");
         if (grain != nullptr) {
            int32_t value = 0;
            if (sscanf(grain, "%d", &value) == 1) {
               record->grainSize = static_cast<uint32_t>(value);
            } else {
               Log_Level(RUVEDOD_LOG_VERBOSE,
                         "RUVEDOD-LINK  : %s: grainSize = '%s' (didn't parse!)\n",
                         "DiskLinkGetInfo", grain);
            }
            Mem_Free(grain);
         }
      }
      // The size in sectors and the access mode come from the extent's parameters, overriding
      // whatever the extent's own operation filled in.
      record->numSectors = extent->params.numSectors;
      record->access = extent->params.access;
      // Stored and counted before the next check can fail, so DiskLinkFreeInfo finds and frees
      // this record on the error path.
      info->extentInfo[info->numExtents++] = record;
      err = TakeObjParams(link, info, record);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

// Fills the fields that live only in the disk database. The three texts are handed over as they
// come and are freed with the record; they stay null for absent keys.
void TakeDDBFields(const Descriptor *desc, DiskLinkInfo *info)
{
   info->nativeParentHint = DDBText(desc, "nativeParentHint");
   info->digestFilename = DDBText(desc, "digestFilename");
   info->digestType = DDBText(desc, "digestType");
   char *text = DDBText(desc, "nativeParentCID");
   if (text != nullptr) {
      // Read as up to eight hexadecimal digits, so "0000001f" gives 31. Text that does not parse
      // counts as 0 and is only logged, since a bad hint should not stop the query.
      if (sscanf(text, "%08x", &info->nativeParentCID) != 1) {
         info->nativeParentCID = 0;
         Log_Level(RUVEDOD_LOG_VERBOSE,
                   "RUVEDOD-LINK  : GetInfo: nativeParentCID = '%s' (didn't parse!)\n", text);
      }
      Mem_Free(text);
   }
   text = DDBText(desc, "deletable");
   // A disk is deletable unless the database says otherwise: an absent key means true, "TRUE" in
   // any letter case means true, and any other text means false.
   info->deletable = text == nullptr || strcasecmp(text, "true") == 0;
   Mem_Free(text);
   uint64_t length = 0;
   info->immutableLength = DDB_GetUint64(desc->ddb, "immutableLength", &length) ? length : 0;
}

/* Sets *field to value, noting a change. */
template <typename T>
void Take(T *field, T value, bool *changed)
{
   // The flag is only ever raised, never cleared, so one flag can gather the outcome of several
   // calls in a row.
   if (*field != value) {
      *field = value;
      *changed = true;
   }
}

// Treats null and the empty string as the same absent text, so a hint going from null to "" does
// not cause a descriptor write.
bool SameText(const char *a, const char *b)
{
   return (a == nullptr || a[0] == '\0') ? (b == nullptr || b[0] == '\0')
                                         : (b != nullptr && strcmp(a, b) == 0);
}

} // namespace

extern "C" {

// Frees the texts, the object parameters and the record itself, but not the extent records or the
// data key. A record filled by DiskLinkGetInfo must go through DiskLinkFreeInfo instead, or those
// would leak.
void DiskLinkInfoFree(DiskLinkInfo *info)
{
   if (info == nullptr) {
      return;
   }
   Mem_Free(info->descFileName);
   Mem_Free(info->changeTrackFileName);
   Mem_Free(info->parentFileNameHint);
   ObjLib_FreeExtParams(&info->objParams);
   Mem_Free(info->nativeParentHint);
   Mem_Free(info->digestFilename);
   Mem_Free(info->digestType);
   Mem_Free(info);
}

// Releases what DiskLinkGetInfo gathered, including a record that was only partly filled when an
// extent failed. The extent records and the key reference go first, because DiskLinkInfoFree ends
// by freeing the record that points to them.
void DiskLinkFreeInfo(DiskLinkInfo *info)
{
   if (info == nullptr) {
      return;
   }
   for (int32_t i = 0; info->extentInfo != nullptr && i < info->numExtents; i++) {
      ExtentFreeInfo(info->extentInfo[i]);
   }
   Mem_Free(info->extentInfo);
   if (info->dataKey != nullptr) {
      CryptoKeyedData_Release(info->dataKey);
   }
   DiskLinkInfoFree(info);
}

// Builds a record with its own copies of the texts, so it can outlive changes to the descriptor.
// The caller frees it with DiskLinkFreeInfo; on failure out is null.
RuveDodError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out)
{
   const Descriptor *desc = link->desc;
   DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->createType = desc->createType;
   // The extents come first because the content ID below may have to be taken from the first
   // extent's record.
   RuveDodError err = GatherExtents(link, info);
   if (!RuveDod_IsSuccess(err)) {
      DiskLinkFreeInfo(info);
      *out = nullptr;
      return err;
   }
   info->descFileName = Mem_StrdupOrPanic(desc->path);
   if (link->changeTrackFileName != nullptr) {
      info->changeTrackFileName = Mem_StrdupOrPanic(link->changeTrackFileName);
   }
   info->encodingInHeader = desc->encodingInHeader;
   info->encoding = static_cast<uint32_t>(desc->encoding);
   info->capacity = link->capacity;
   // An empty hint is reported as null, so readers of the record have one form of "no hint" to
   // test for.
   if (desc->parentFileNameHint != nullptr && desc->parentFileNameHint[0] != '\0') {
      info->parentFileNameHint = Mem_StrdupOrPanic(desc->parentFileNameHint);
   }
   TakeDDBFields(desc, info);
   // The content ID has three sources: 0 for types that have none, the first extent for native
   // legacy types, and the descriptor for the rest. A native legacy link without extents also
   // falls back to the descriptor.
   if (RuveDodCreateTypeHasNoContentID(desc->createType)) {
      info->cid = 0;
   } else if (RuveDodCreateTypeIsNative(desc->createType) &&
              RuveDodCreateTypeIsLegacy(desc->createType) && info->numExtents > 0) {
      info->cid = info->extentInfo[0]->cid;
   } else {
      info->cid = desc->CID;
   }
   info->parentCID = desc->parentCID;
   info->keyId = desc->keyID;
   if (link->crypto != nullptr) {
      // The record takes its own reference, which DiskLinkFreeInfo releases; the link's key stays
      // valid independently of it.
      info->dataKey = CryptoKeyedData_AddRef(link->crypto);
   }
   // Two separate facts: the first says whether the descriptor itself is encrypted, the second
   // whether the disk has a key safe. Either can hold without the other.
   info->encryptedDescriptor = desc->kind == DESCRIPTOR_KIND_ENCRYPTED;
   info->encrypted = desc->keySafe != nullptr;
   *out = info;
   return RUVEDOD_SUCCESS;
}

/* The descriptor's own fields of the record; the extents keep their lines. */
RuveDodError DiskLinkSetInfo(DiskLink *link, DiskLinkInfo *info)
{
   Descriptor *desc = link->desc;
   Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  : SetInfo: descFileName = '%s'\n",
             info->descFileName != nullptr ? info->descFileName : "");
   bool changed = false;
   // The hint is compared as text and replaced by a copy, so info remains the caller's to free.
   if (!SameText(desc->parentFileNameHint, info->parentFileNameHint)) {
      Mem_Free(desc->parentFileNameHint);
      desc->parentFileNameHint = info->parentFileNameHint != nullptr
                                    ? Mem_StrdupOrPanic(info->parentFileNameHint)
                                    : nullptr;
      changed = true;
   }
   // Only these four values and the parent hint are written back. Capacity, encoding, the database
   // fields and the file names in info are ignored.
   Take(&desc->createType, info->createType, &changed);
   Take(&desc->CID, info->cid, &changed);
   Take(&desc->parentCID, info->parentCID, &changed);
   Take(&desc->keyID, info->keyId, &changed);
   Log("RUVEDOD-LINK  : %s: descFileName : %s changed : %s.\n", "DiskLinkSetInfo",
       info->descFileName != nullptr ? info->descFileName : "", changed ? "TRUE" : "FALSE");
   // An unchanged record causes no write, even if the descriptor already carries changes from
   // elsewhere.
   if (!changed) {
      return RUVEDOD_SUCCESS;
   }
   desc->changed = 1;
   return DescriptorWrite(desc, FirstExtent(link));
}

// Checks capacity, the parent's type and the content IDs, in that order. It is more than a test:
// when the child carries a matching alternate parent ID, the child's descriptor is updated and
// written.
RuveDodError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child)
{
   static const char fn[] = "DiskLinkIsAttachPossible";
   if (parent->capacity != child->capacity) {
      Log("RUVEDOD-LINK  : %s: the capacity of each link is different (%I64u != %I64u).\n", fn,
          parent->capacity, child->capacity);
      return RUVEDOD_CAPACITY_MISMATCH;
   }
   DiskLinkInfo *info = nullptr;
   // The parent's ID is taken from the information record, not straight from its descriptor,
   // because for some types it comes from the first extent or is 0.
   const RuveDodError err = DiskLinkGetInfo(parent, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: failed to get parent CID %s (%d).\n", fn,
          RuveDod_Err2String(err), err);
      return err;
   }
   const uint32_t parentCID = info->cid;
   const uint32_t createType = info->createType;
   DiskLinkFreeInfo(info);
   if (!RuveDodCreateTypeIsParentAllowed(createType)) {
      Log("RUVEDOD-LINK  : %s: base disk type %d not allowed as parent.\n", fn, createType);
      return RUVEDOD_PARENT_NOTALLOWED;
   }
   const uint32_t childParentCID = child->desc->parentCID;
   // A child that names no parent is itself a root, so it can't be placed on top of another link.
   if (childParentCID == RUVEDOD_NO_PARENT_CID) {
      Log("RUVEDOD-LINK  : %s: can't attach 2 root links.\n", fn);
      return RUVEDOD_ATTACH_ROOTLINK;
   }
   if (childParentCID == parentCID) {
      return RUVEDOD_SUCCESS;
   }
   /* A combine that stopped between its CID steps leaves the child's next parentCID here. */
   char *alternate = DDBText(child->desc, "alternateParentCID");
   uint32_t alternateCID = 0;
   // The database stores the ID as hexadecimal text: "1f" is compared as 31.
   if (alternate != nullptr && sscanf(alternate, "%x", &alternateCID) != 1) {
      alternateCID = 0;
   }
   Mem_Free(alternate);
   if (alternate != nullptr && alternateCID == parentCID) {
      DiskLinkInfo *childInfo = nullptr;
      RuveDodError err2 = DiskLinkGetInfo(child, &childInfo);
      if (!RuveDod_IsSuccess(err2)) {
         Log("RUVEDOD-LINK  : %s: Failed to get child link info.\n", fn);
         return err2;
      }
      childInfo->parentCID = alternateCID;
      // Removed before DiskLinkSetInfo, so the same descriptor write carries both the removal and
      // the new parent ID. That write is certain to be tried: the old parent ID differed from the
      // parent's, which equals the alternate, so a change is found.
      DDB_Unset(child->desc->ddb, "alternateParentCID");
      child->desc->changed = 1;
      err2 = DiskLinkSetInfo(child, childInfo);
      DiskLinkFreeInfo(childInfo);
      if (!RuveDod_IsSuccess(err2)) {
         Log("RUVEDOD-LINK  : %s: Failed to set child link info.\n", fn);
         return err2;
      }
      Log("RUVEDOD-LINK  : %s: Content ID mismatch (parentCID %08X != %08x) butparentCID == "
          "alternateParentCID. parentCID has been set to%08x. Disk open should not fail.\n",
          fn, childParentCID, parent->desc->CID, alternateCID);
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-LINK  : %s: Content ID mismatch (parentCID %08x != %08x) %s %s.\n", fn,
       childParentCID, parent->desc->CID, child->desc->path, parent->desc->path);
   return RUVEDOD_CID_MISMATCH;
}

// Succeeds even for an absent key, so callers must test value for null. They own the text and free
// it.
RuveDodError DiskLinkDBGet(DiskLink *link, const char *key, char **value)
{
   *value = DDBText(link->desc, key);
   return RUVEDOD_SUCCESS;
}

// Sets one key and normally writes the descriptor at once. With noWrite set, the change stays in
// memory and the descriptor is marked changed, so several keys can be set before one write.
RuveDodError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, uint8_t noWrite)
{
   if (ReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   // A null key sets nothing and goes straight to the write, which stores what earlier noWrite
   // calls left pending.
   if (key != nullptr) {
      char *old = DDBText(desc, key);
      const bool same = old != nullptr && value != nullptr && strcmp(old, value) == 0;
      Mem_Free(old);
      // An equal value returns before the write. It therefore does not flush pending changes; a
      // null key does that.
      if (same) {
         return RUVEDOD_SUCCESS;
      }
      // The value is passed as an argument and not as the format, so a percent sign in it is
      // stored literally. A null value is stored as empty text, which leaves the key present.
      DDB_Set(desc->ddb, key, "%s", value != nullptr ? value : "");
      desc->changed = 1;
      if (noWrite) {
         return RUVEDOD_SUCCESS;
      }
   }
   return DescriptorWriteCompare(desc, FirstExtent(link));
}

RuveDodError DiskLinkDBRemove(DiskLink *link, const char *key, uint8_t noWrite)
{
   if (ReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   char *old = DDBText(desc, key);
   // Removing an absent key is a success that neither marks the descriptor nor writes it.
   if (old == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   Mem_Free(old);
   DDB_Unset(desc->ddb, key);
   desc->changed = 1;
   return noWrite ? RUVEDOD_SUCCESS : DescriptorWriteCompare(desc, FirstExtent(link));
}

char **DiskLinkDBEnum(DiskLink *link)
{
   return DDB_ListKeys(link->desc->ddb);
}

// Restores the resume position if the stored destination matches the one given, and otherwise
// resets the stored position to 0. With "4096" stored for "x", asking for "x" yields 4096, and
// asking for "y" yields 0.
RuveDodError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName)
{
   static const char fn[] = "DiskLinkUpdateConsolidateInfo";
   static const char resumeKey[] = "resumeConsolidateSector";
   link->resumeConsolidateSector = 0;
   char *value = DDBText(link->desc, resumeKey);
   uint64_t sector = 0;
   // A stored 0 is treated like no entry, which is also how a position reset by an earlier call is
   // recognised.
   const bool stored = value != nullptr && sscanf(value, "%" SCNu64, &sector) == 1 && sector != 0;
   Mem_Free(value);
   if (!stored) {
      return RUVEDOD_SUCCESS;
   }
   char *dest = DDBText(link->desc, "consolidateDestFileName");
   const bool same = dest != nullptr && destFileName != nullptr && strcmp(dest, destFileName) == 0;
   Mem_Free(dest);
   if (same) {
      link->resumeConsolidateSector = sector;
      return RUVEDOD_SUCCESS;
   }
   // Writes at once, because noWrite is 0. On a read-only link this fails with RUVEDOD_RDONLY and
   // that error is returned, while the link's position is already 0.
   const RuveDodError err = DiskLinkDBSet(link, resumeKey, "0", 0);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n", fn,
          RuveDod_Err2String(err), err);
   } else {
      Log("RUVEDOD-LINK  : %s: set %s=0\n", fn, resumeKey);
   }
   return err;
}

// Reads only the value held in memory; out may be null when the result alone is wanted.
uint64_t DiskLinkGetResumeConsolidateSector(DiskLink *link, uint64_t *out)
{
   if (out != nullptr) {
      *out = link->resumeConsolidateSector;
   }
   return link->resumeConsolidateSector;
}

// The database is not updated, so the position is lost with the link unless the key is stored
// separately.
void DiskLinkSetResumeConsolidateSector(DiskLink *link, uint64_t sector)
{
   link->resumeConsolidateSector = sector;
}

// Sets several keys with one descriptor write, and puts the old values back in memory if that
// write fails. Keys and values must not be null. A count of 0 succeeds without writing.
RuveDodError DiskLinkDBSetMulti(DiskLink *link, const DiskChainDBPair *pairs, uint32_t count)
{
   if (ReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   std::vector<char *> old(count, nullptr);
   bool differs = false;
   // Each old value is read before the first one is set, so the rollback has the original text
   // even for a key that appears twice.
   for (uint32_t i = 0; i < count; i++) {
      old[i] = DDBText(desc, pairs[i].key);
      differs = differs || old[i] == nullptr || strcmp(old[i], pairs[i].value) != 0;
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // If each pair already holds its value, nothing is marked or written. One difference is enough
   // to set them all.
   if (differs) {
      for (uint32_t i = 0; i < count; i++) {
         DDB_Set(desc->ddb, pairs[i].key, "%s", pairs[i].value);
      }
      desc->changed = 1;
      err = DescriptorWriteCompare(desc, FirstExtent(link));
      if (!RuveDod_IsSuccess(err)) {
         for (uint32_t i = count; i-- > 0;) {
            // A null old value means the key did not exist, so it is removed again instead of
            // being left with empty text.
            if (old[i] == nullptr) {
               DDB_Unset(desc->ddb, pairs[i].key);
            } else {
               DDB_Set(desc->ddb, pairs[i].key, "%s", old[i]);
            }
         }
      }
   }
   for (char *text : old) {
      Mem_Free(text);
   }
   return err;
}

// Sums the two counts over the extents that can report them. A link where none can gives 0 and 0
// with success.
RuveDodError DiskLinkGetFragmentation(DiskLink *link, uint32_t *fragmented, uint32_t *total)
{
   uint32_t sumFragmented = 0;
   uint32_t sumTotal = 0;
   RuveDodError result = RUVEDOD_SUCCESS;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->GetFragmentation == nullptr) {
         continue;
      }
      uint32_t f = 0;
      uint32_t t = 0;
      result = extent->ops->GetFragmentation(extent, &f, &t);
      if (!RuveDod_IsSuccess(result)) {
         // Stops at the first failure, but the outputs are still set below: they hold the sums of
         // the extents before it, and the error tells the caller they are incomplete.
         break;
      }
      sumFragmented += f;
      sumTotal += t;
   }
   *fragmented = sumFragmented;
   *total = sumTotal;
   return result;
}

} // extern "C"
