/*
 * What a link tells about itself and the keys of its disk database: the information record,
 * its write-back, the attach test between a parent and a child link, and the descriptor's DDB.
 *
 * A link's keys live in its descriptor's DDB, except an NBD link's, which live in the remote
 * disk's database reached through the extent's NBD client, and a plug-in disk's, whose plug-in
 * holds the keys its descriptor record lacks: it answers the reads and takes the writes of
 * those, and adds them to an enumeration.
 */
#include "ruvedod/interface/linkInfo.h"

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
#include "ruvedod/link/chain.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/nbd/nbdExtent.h"
#include "ruvedod/link/link.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/plugins/ruveDodPlugin.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// The text is the caller's to release with Mem_Free, and null means the key is absent.
// TakeDDBFields moves some results straight into the record, which then owns them.
char *DDBText(const Descriptor *desc, const char *key)
{
   return DDB_Get(desc->ddb, key);
}

/* The object parameters of the link: those of its first extent that has storage. */
RuveDodError TakeObjParams(const DiskLink *link, DiskLinkInfo *info, const ExtentInfo *extent)
{
   // An extent without storage neither supplies the parameters nor takes part in the type
   // comparison below.
   if (extent->extentType == EXTENT_TYPE_ZERO || extent->objParams == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (info->objParams == nullptr) {
      // After an info-only open the record gets a zeroed parameter set in which just the object
      // type is filled in, and that only when the path lookup succeeds.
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
      const ObjLibError copied = ObjLib_CopyExtParams(extent->objParams, &info->objParams);
      return copied == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeErrorFromObjLib(copied);
   }
   // The first extent with parameters sets the object type and later ones are held against it. One
   // mismatch fails the whole DiskLinkGetInfo call.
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
   info->extentInfo =
      static_cast<ExtentInfo **>(Mem_CallocOrPanic(static_cast<size_t>(count) + 1, sizeof(void *)));
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      ExtentInfo *record = nullptr;
      RuveDodError err = extent->ops->GetInfo(extent, &record);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      // An extent that reports no grain size gets the one under the DDB's grain key, read as
      // decimal. Text that does not parse is only logged and the size stays 0, so users of the
      // record must allow for 0.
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
      record->numSectors = extent->params.numSectors;
      record->access = extent->params.access;
      // The record is counted before TakeObjParams can fail. DiskLinkFreeInfo walks numExtents
      // entries, so a record left uncounted on the error path would leak.
      info->extentInfo[info->numExtents++] = record;
      err = TakeObjParams(link, info, record);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

void TakeDDBFields(const Descriptor *desc, DiskLinkInfo *info)
{
   info->nativeParentHint = DDBText(desc, "nativeParentHint");
   info->digestFilename = DDBText(desc, "digestFilename");
   info->digestType = DDBText(desc, "digestType");
   char *text = DDBText(desc, "nativeParentCID");
   if (text != nullptr) {
      // Read as hexadecimal: 0000abcd gives 0xabcd. Unreadable text gives 0, which DiskLinkSetInfo
      // takes as nothing to store, so writing the record back leaves the key's text as it was.
      if (sscanf(text, "%08x", &info->nativeParentCID) != 1) {
         info->nativeParentCID = 0;
         Log_Level(RUVEDOD_LOG_VERBOSE,
                   "RUVEDOD-LINK  : GetInfo: nativeParentCID = '%s' (didn't parse!)\n", text);
      }
      Mem_Free(text);
   }
   text = DDBText(desc, "deletable");
   // A missing key means deletable. A key that is present must read true, in upper or lower case;
   // other text, an empty value included, clears the flag.
   info->deletable = text == nullptr || strcasecmp(text, "true") == 0;
   Mem_Free(text);
   uint64_t length = 0;
   info->immutableLength = DDB_GetUint64(desc->ddb, "immutableLength", &length) ? length : 0;
}

/* Sets *field to value, noting a change. */
template <typename T>
void Take(T *field, T value, bool *changed)
{
   if (*field != value) {
      *field = value;
      *changed = true;
   }
}

bool SameText(const char *a, const char *b)
{
   // Null and the empty string count as equal. DiskLinkGetInfo leaves parentFileNameHint null for
   // an empty hint, and without this rule writing that record back would look like a change.
   return (a == nullptr || a[0] == '\0') ? (b == nullptr || b[0] == '\0')
                                         : (b != nullptr && strcmp(a, b) == 0);
}

/* A DDB value taken over when the record has one. */
void TakeDDB(Descriptor *desc, const char *key, const char *value, bool *changed)
{
   // A null leaves the stored key alone, so a record that lacks the value cannot erase it from the
   // DDB.
   if (value == nullptr) {
      return;
   }
   char *old = DDBText(desc, key);
   if (old == nullptr || strcmp(old, value) != 0) {
      DDB_Set(desc->ddb, key, "%s", value);
      *changed = true;
   }
   Mem_Free(old);
}

/*
 * A key of a plug-in disk: one its descriptor record holds (the adapter and geometry keys the
 * open wrote, say) is set there and the geometry handed to the plug-in again; any other key
 * belongs to the plug-in. The record has no file, so nothing is written.
 */
RuveDodError PluginDBSet(DiskLink *link, const char *key, const char *value)
{
   auto *handle = static_cast<RuveDodPluginHandle *>(link->pluginDisk);
   if (key == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   // Presence in the descriptor record decides who owns the key. The old text is not compared with
   // the new, so setting an unchanged value still hands the geometry over again.
   char *old = DDBText(link->desc, key);
   if (old == nullptr) {
      return RuveDodPluginSetValue(handle, key, value != nullptr ? value : "");
   }
   Mem_Free(old);
   DDB_Set(link->desc->ddb, key, "%s", value != nullptr ? value : "");
   return RuveDodPluginSetGeometry(handle, link->desc->ddb);
}

} // namespace

extern "C" {

// Does not look at extentInfo or dataKey. A record filled by DiskLinkGetInfo must go through
// DiskLinkFreeInfo, which drops those two and then ends here; calling this directly would leak
// them.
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

// Also takes a record that GatherExtents left half filled, since numExtents counts only the
// entries stored. The data key is released and not destroyed, because the link holds a reference
// of its own.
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

// On success the caller owns *out and gives it back through DiskLinkFreeInfo; on failure *out is
// null. The descriptor's strings are copied, so a caller can edit those fields and pass the record
// to DiskLinkSetInfo, which finds the changes by comparing it with the descriptor.
RuveDodError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **out)
{
   const Descriptor *desc = link->desc;
   DiskLinkInfo *info = static_cast<DiskLinkInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   info->createType = desc->createType;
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
   if (desc->parentFileNameHint != nullptr && desc->parentFileNameHint[0] != '\0') {
      info->parentFileNameHint = Mem_StrdupOrPanic(desc->parentFileNameHint);
   }
   TakeDDBFields(desc, info);
   // Types without a content ID report 0, a type both native and legacy reports the CID of its
   // first extent, and the rest report the descriptor's. Code that compares CIDs must therefore
   // take this field, as DiskLinkIsAttachPossible does for the parent, since desc->CID is not the
   // answer for each type.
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
      info->dataKey = CryptoKeyedData_AddRef(link->crypto);
   }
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
   int32_t i = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next, i++) {
      Extent *extent = node->extent;
      if (i < info->numExtents && info->extentInfo[i] != nullptr) {
         // The link's CID goes into each extent record before the extent sees it, so an extent
         // that stores one agrees with desc->CID, which is set from the same value below. The
         // caller's record is modified by this.
         info->extentInfo[i]->cid = info->cid;
         if (extent->ops->SetInfo != nullptr) {
            RuveDodError err = extent->ops->SetInfo(extent, info->extentInfo[i]);
            if (!RuveDod_IsSuccess(err)) {
               return err;
            }
         }
      }
      // Composed after the extent's SetInfo, so that a name changed there reaches the descriptor
      // line. When the line takes the text over, the local pointer is cleared; otherwise the
      // Mem_Free that follows would free the string the descriptor now owns.
      char *text = extent->ops->ComposeFileName != nullptr ? extent->ops->ComposeFileName(extent)
                                                           : nullptr;
      if (i < desc->numExtents && text != nullptr && !SameText(desc->extents[i].text, text)) {
         Mem_Free(desc->extents[i].text);
         desc->extents[i].text = text;
         text = nullptr;
         changed = true;
      }
      Mem_Free(text);
   }
   if (!SameText(desc->parentFileNameHint, info->parentFileNameHint)) {
      Mem_Free(desc->parentFileNameHint);
      desc->parentFileNameHint = Mem_StrdupOrPanic(info->parentFileNameHint);
      changed = true;
   }
   TakeDDB(desc, "nativeParentHint", info->nativeParentHint, &changed);
   // Zero is what DiskLinkGetInfo reports for a missing or unreadable key, so it is not stored.
   // Other values are written in the form TakeDDBFields reads: 0xabcd becomes 0000abcd, eight
   // digits and a terminator, which fit the buffer.
   if (info->nativeParentCID != 0) {
      char cid[16];
      snprintf(cid, sizeof cid, "%08x", info->nativeParentCID);
      TakeDDB(desc, "nativeParentCID", cid, &changed);
   }
   TakeDDB(desc, "digestFilename", info->digestFilename, &changed);
   Take(&desc->createType, info->createType, &changed);
   Take(&desc->CID, info->cid, &changed);
   Take(&desc->parentCID, info->parentCID, &changed);
   Take(&desc->keyID, info->keyId, &changed);
   Log("RUVEDOD-LINK  : %s: descFileName : %s changed : %s.\n", "DiskLinkSetInfo",
       info->descFileName != nullptr ? info->descFileName : "", changed ? "TRUE" : "FALSE");
   if (!changed) {
      return RUVEDOD_SUCCESS;
   }
   desc->changed = 1;
   return DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

/* The child was made against the parent under another CID that it remembers: it takes the
 * parent's CID again and forgets the alternate. */
static RuveDodError RepairParentCID(DiskLink *parent, DiskLink *child, uint32_t cid)
{
   static const char fn[] = "DiskLinkIsAttachPossible";
   const uint32_t oldParentCID = child->desc->parentCID;
   DiskLinkInfo *info = nullptr;
   RuveDodError err = DiskLinkGetInfo(child, &info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to get child link info.\n", fn);
      return err;
   }
   info->parentCID = cid;
   // DiskLinkSetInfo does not compare this key, so its removal alone would not cause a write. The
   // write happens because parentCID differs: the caller gets here only when the child's value is
   // not the parent's CID. Both changes then reach the descriptor together.
   DDB_Unset(child->desc->ddb, "alternateParentCID");
   child->desc->changed = 1;
   err = DiskLinkSetInfo(child, info);
   DiskLinkFreeInfo(info);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to set child link info.\n", fn);
      return err;
   }
   Log("RUVEDOD-LINK  : %s: Content ID mismatch (parentCID %08X != %08x) butparentCID == "
       "alternateParentCID. parentCID has been set to%08x. Disk open should not fail.\n",
       fn, oldParentCID, parent->desc->CID, cid);
   return RUVEDOD_SUCCESS;
}

// Checks capacity, the parent's create type and then the CIDs, with a separate error for each
// refusal. It is not a pure test: when the child's alternate CID matches, the child's descriptor
// is rewritten before success is returned.
RuveDodError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child)
{
   static const char fn[] = "DiskLinkIsAttachPossible";
   if (parent->capacity != child->capacity) {
      Log("RUVEDOD-LINK  : %s: the capacity of each link is different (%I64u != %I64u).\n", fn,
          parent->capacity, child->capacity);
      return RUVEDOD_CAPACITY_MISMATCH;
   }
   DiskLinkInfo *info = nullptr;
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
   // This must come before the CIDs are compared. A root link's parentCID is a marker for having
   // no parent, so there is nothing to match or repair.
   if (childParentCID == RUVEDOD_NO_PARENT_CID) {
      Log("RUVEDOD-LINK  : %s: can't attach 2 root links.\n", fn);
      return RUVEDOD_ATTACH_ROOTLINK;
   }
   if (childParentCID == parentCID) {
      return RUVEDOD_SUCCESS;
   }
   // With parent CID 1a2b3c4d, a child parentCID of 11111111 and an alternate of 1a2b3c4d, the
   // child is repaired to 1a2b3c4d. With an alternate of 22222222 the result is CID_MISMATCH and
   // the child stays as it is.
   uint32_t alternate = 0;
   char *text = DDBText(child->desc, "alternateParentCID");
   if (text != nullptr && sscanf(text, "%08x", &alternate) != 1) {
      alternate = 0;
   }
   Mem_Free(text);
   if (alternate == parentCID) {
      return RepairParentCID(parent, child, alternate);
   }
   Log("RUVEDOD-LINK  : %s: Content ID mismatch (parentCID %08x != %08x) %s %s.\n", fn,
       childParentCID, parent->desc->CID, child->desc->path, parent->desc->path);
   return RUVEDOD_CID_MISMATCH;
}

// An NBD link is answered by the remote database alone. Otherwise the descriptor comes first and
// the plug-in is asked only for a key missing there, the same split as in PluginDBSet. Without a
// plug-in a missing key is still a success with *value null, so callers must test the pointer as
// well as the error.
RuveDodError DiskLinkDBGet(DiskLink *link, const char *key, char **value)
{
   if (link->nbdClient != nullptr) {
      return NbdExtentDBGet(static_cast<NBD_Context *>(link->nbdClient), key, value);
   }
   *value = DDBText(link->desc, key);
   if (*value == nullptr && link->pluginDisk != nullptr) {
      return RuveDodPluginGetValue(static_cast<RuveDodPluginHandle *>(link->pluginDisk), key,
                                   value);
   }
   return RUVEDOD_SUCCESS;
}

// With noWrite a change stays in memory, marked by desc->changed, for a later write. A null key
// sets nothing and goes on to DescriptorWriteCompare, which gives a way to write out what such
// calls left. An NBD link sends its key at once, whatever noWrite says, and for a plug-in disk a
// null key does nothing.
RuveDodError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, uint8_t noWrite)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   if (link->nbdClient != nullptr && key != nullptr) {
      return NbdExtentDBSet(static_cast<NBD_Context *>(link->nbdClient), key,
                            value != nullptr ? value : "");
   }
   if (key != nullptr && !DescriptorIsSafeDDBEntry(key, value)) {
      return RUVEDOD_INVAL; /* it would come back as other lines or another key */
   }
   Descriptor *desc = link->desc;
   if (link->pluginDisk != nullptr) {
      return PluginDBSet(link, key, value);
   }
   if (key != nullptr) {
      char *old = DDBText(desc, key);
      // An unchanged value ends the call without marking or writing the descriptor. A null value
      // is stored as empty text and does not count as the same, even when the key already holds an
      // empty one.
      const bool same = old != nullptr && value != nullptr && strcmp(old, value) == 0;
      Mem_Free(old);
      if (same) {
         return RUVEDOD_SUCCESS;
      }
      DDB_Set(desc->ddb, key, "%s", value != nullptr ? value : "");
      desc->changed = 1;
      if (noWrite) {
         return RUVEDOD_SUCCESS;
      }
   }
   return DescriptorWriteCompare(desc, DiskLinkFirstExtent(link));
}

// For keys in the descriptor the pairs are one unit: they are checked before the first is stored,
// and a single write covers them. An NBD link sends them one by one and stops at the first error,
// with the earlier pairs already sent.
RuveDodError DiskLinkDBSetMulti(DiskLink *link, const DiskChainDBPair *pairs, uint32_t count)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   if (link->nbdClient != nullptr) {
      RuveDodError err = RUVEDOD_SUCCESS;
      for (uint32_t i = 0; i < count && RuveDod_IsSuccess(err); i++) {
         err = NbdExtentDBSet(static_cast<NBD_Context *>(link->nbdClient), pairs[i].key,
                              pairs[i].value);
      }
      return err;
   }
   for (uint32_t i = 0; i < count; i++) {
      if (!DescriptorIsSafeDDBEntry(pairs[i].key, pairs[i].value)) {
         return RUVEDOD_INVAL;
      }
   }
   Descriptor *desc = link->desc;
   std::vector<char *> old(count, nullptr);
   bool differs = false;
   for (uint32_t i = 0; i < count; i++) {
      // The old values are read before the first is changed. A key listed twice thus has its
      // original text in both slots, and undoing the sets ends at that text.
      old[i] = DDBText(desc, pairs[i].key);
      differs = differs || old[i] == nullptr || strcmp(old[i], pairs[i].value) != 0;
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   if (differs) {
      for (uint32_t i = 0; i < count; i++) {
         DDB_Set(desc->ddb, pairs[i].key, "%s", pairs[i].value);
      }
      desc->changed = 1;
      err = DescriptorWriteCompare(desc, DiskLinkFirstExtent(link));
      if (!RuveDod_IsSuccess(err)) {
         for (uint32_t i = count; i-- > 0;) {
            // A null old text means the key did not exist, so undoing the set means removing it;
            // storing empty text would leave a key that was not there before.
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

// Removing a key that is not there succeeds and neither marks nor writes the descriptor. With
// noWrite the removal waits in memory for a later write.
RuveDodError DiskLinkDBRemove(DiskLink *link, const char *key, uint8_t noWrite)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   char *old = DDBText(desc, key);
   if (old == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   Mem_Free(old);
   DDB_Unset(desc->ddb, key);
   desc->changed = 1;
   return noWrite ? RUVEDOD_SUCCESS : DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

RuveDodError DiskLinkDBRemoveMulti(DiskLink *link, const char *const *keys, uint32_t count)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   std::vector<char *> old(count, nullptr);
   bool present = false;
   for (uint32_t i = 0; i < count; i++) {
      old[i] = DDBText(desc, keys[i]);
      present = present || old[i] != nullptr;
   }
   RuveDodError err = RUVEDOD_SUCCESS;
   // One key that exists is enough to cause the single write; when none does, the call succeeds
   // without it. After a failed write only the keys that had a value are put back.
   if (present) {
      for (uint32_t i = 0; i < count; i++) {
         DDB_Unset(desc->ddb, keys[i]);
      }
      desc->changed = 1;
      err = DescriptorWrite(desc, DiskLinkFirstExtent(link));
      if (!RuveDod_IsSuccess(err)) {
         /* Each old value goes back as its text, never as a format. */
         for (uint32_t i = 0; i < count; i++) {
            if (old[i] != nullptr) {
               DDB_Set(desc->ddb, keys[i], "%s", old[i]);
            }
         }
      }
   }
   for (char *text : old) {
      Mem_Free(text);
   }
   return err;
}

char **DiskLinkDBEnum(DiskLink *link)
{
   if (link->nbdClient != nullptr) {
      return NbdExtentDBKeys(static_cast<NBD_Context *>(link->nbdClient));
   }
   char **keys = DDB_ListKeys(link->desc->ddb);
   if (link->pluginDisk == nullptr) {
      return keys;
   }
   char **more = RuveDodPluginListKeys(static_cast<RuveDodPluginHandle *>(link->pluginDisk));
   if (more == nullptr) {
      return keys;
   }
   size_t count = 0;
   size_t extra = 0;
   while (keys[count] != nullptr) {
      count++;
   }
   while (more[extra] != nullptr) {
      extra++;
   }
   // Only the two arrays are freed, as their strings now belong to the joined list. The extra
   // zeroed entry is the terminator callers stop at: 3 descriptor keys and 2 from the plug-in take
   // 6 entries. A key listed on both sides would appear twice.
   auto **all = static_cast<char **>(Mem_CallocOrPanic(count + extra + 1, sizeof(char *)));
   memcpy(all, keys, count * sizeof(char *));
   memcpy(all + count, more, extra * sizeof(char *));
   Mem_Free(keys);
   Mem_Free(more);
   return all;
}

// Adds up the counts of the extents whose type can report them; a link where none can gives 0 of 0
// and success. On an error the outputs hold the sums of the extents before the failing one, so the
// result must be looked at first.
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
