/*
 * The information of an open disk: the chain's per-link information and the disk database
 * entries of the I/O filters, the sector sizes and the linked-clone flag, and for a raw-device
 * disk its device name and partition list (read with the partition reader of devCreat.cpp).
 */
#include "ruvedod/ops/ruveDodInfo.h"

#include <strings.h>

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "diskgeo/diskGeometry.h"
#include "misc/container/hashTable.h"
#include "objlib/objLib.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/devCreat.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Builds the caller's picture of an open disk, frees it, and writes part of it back. A read asks
// the chain for its per-link records, copies fields from the top and bottom link into a new
// RuveDodInfo, adds the partition list where wanted, and finishes with the disk database, whose
// errors can still fail the whole read. The result owns its strings and lists, so it outlives the
// chain records and has to go back through RuveDod_FreeInfo. A write runs the other way: it
// fetches fresh chain records, replaces a few fields, hands them to the chain's SetInfo and frees
// them.
const uint32_t kNewDiskCID = 0xFFFFFFFE;

// Gives the information a string of its own, because the chain records it comes from are freed
// separately; a missing text stays null.
char *CopyOrNull(const char *text) {
   return text != nullptr ? Mem_StrdupOrPanic(text) : nullptr;
}

// Needs at least one link, which RuveDodGetInfoInt makes sure of. Index 0 is the top link and
// numLinks - 1 the bottom one: with three links they are 0 and 2, with one link both are the same
// record.
RuveDodInfo *InfoFromChain(const DiskChainInfo *chainInfo, DiskHandle handle) {
   RuveDodInfo *info = static_cast<RuveDodInfo *>(Mem_CallocOrPanic(1, sizeof *info));
   const DiskLinkInfo *top = chainInfo->linkInfo[0];
   const DiskLinkInfo *bottom = chainInfo->linkInfo[chainInfo->numLinks - 1];
   info->capacity = top->capacity;
   info->createType = bottom->createType;
   info->encodingInHeader = top->encodingInHeader;
   info->encoding = top->encoding;
   info->parentFileNameHint = CopyOrNull(bottom->parentFileNameHint);
   info->numLinks = chainInfo->numLinks;
   info->linkNames = static_cast<char **>(Mem_CallocOrPanic(info->numLinks, sizeof(char *)));
   for (uint32_t i = 0; i < info->numLinks; i++) {
      info->linkNames[i] = CopyOrNull(chainInfo->linkInfo[i]->descFileName);
   }
   info->contentID = top->cid;
   info->parentContentID = bottom->parentCID;
   info->keyID = top->keyId;
   // Compares within the top link only. A top CID of 0x10 with a parent CID of 0x10 counts as
   // unchanged, and so does a top CID that still holds kNewDiskCID, whatever its parent CIDs are.
   info->sameAsParent = top->cid == top->parentCID || top->cid == top->nativeParentCID ||
                        top->cid == kNewDiskCID;
   info->openFlags = handle->flags;
   // Kept as an integer made from the cipher pointer, which RuveDod_FreeInfo does not release;
   // without a data key it stays 0 from the zeroed allocation.
   if (top->dataKey != nullptr) {
      info->cipher = reinterpret_cast<uintptr_t>(CryptoKeyedData_GetCipher(top->dataKey));
   }
   info->clusterValue5 = 0xFFFFFFFF;
   info->numIOs = handle->numIOs;
   info->numMergedIOs = handle->numMergedIOs;
   info->numSplitIOs = handle->numSplitIOs;
   info->descriptorEncrypted = top->encryptedDescriptor;
   info->encrypted = top->encrypted;
   // Only the first extent of the top link is asked; a link without extents leaves the field 0.
   if (top->numExtents > 0 && top->extentInfo[0] != nullptr) {
      info->compressAlgorithm = top->extentInfo[0]->compressAlgorithm;
   }
   info->nativeParentHint = CopyOrNull(bottom->nativeParentHint);
   info->digestFileName = CopyOrNull(top->digestFilename);
   info->digestType = CopyOrNull(top->digestType);
   info->immutableLength = bottom->immutableLength;
   info->deletable = top->deletable;
   info->nativeParentCID = bottom->nativeParentCID;
   // createType above describes the bottom link and this one the top link, so the two can differ
   // on a chain of several links.
   info->topCreateType = top->createType;
   // For these types the device name is the file name of the bottom link's first extent. A disk of
   // type DEVICE_PARTITIONS gets its name in ReadPartitions instead, so the field is set by one of
   // the two and no copy is lost.
   const uint32_t type = bottom->createType;
   if ((type == RUVEDOD_CREATE_LEGACY_FLAT_SINGLE || type == RUVEDOD_CREATE_DEVICE_WHOLE ||
        type == RUVEDOD_CREATE_NATIVE_RAW_DEVICE) &&
       bottom->numExtents > 0 && bottom->extentInfo[0] != nullptr) {
      info->deviceName = CopyOrNull(bottom->extentInfo[0]->fileName);
   }
   return info;
}

/* A key of the whole chain; on a partial chain one that is not there reads as absent. */
RuveDodError ReadKey(DiskHandle handle, const char *key, char **value) {
   RuveDodError err = RuveDodDBGet(handle, key, 1, value);
   return RuveDod_ErrorCode(err) == RUVEDOD_PARTIALCHAIN ? RUVEDOD_SUCCESS : err;
}

/* The object parameters, the I/O filters, the sector sizes and the linked-clone flag. */
RuveDodError FillFromDatabase(DiskHandle handle, const DiskChainInfo *links, uint8_t noObjParams,
                              RuveDodInfo *info) {
   const DiskLinkInfo *top = links->linkInfo[0];
   // Left out on request or when the top link has none. A failed copy ends the read before the
   // database is looked at.
   if (!noObjParams && top->objParams != nullptr) {
      const ObjLibError copied = ObjLib_CopyExtParams(top->objParams, &info->objParams);
      if (copied != OBJLIB_SUCCESS) {
         return RuveDod_MakeErrorFromObjLib(copied);
      }
   }
   // Defaults that stand when the chain has no database. The reads of the two entries below ignore
   // their result, so a missing entry is not an error there.
   info->logicalSectorSize = 512;
   info->physicalSectorSize = 512;
   if (handle->chain->ops->DBGet == nullptr) {
      return RUVEDOD_SUCCESS; /* a chain without a disk database */
   }
   char *filters = nullptr;
   RuveDodError err = ReadKey(handle, "iofilters", &filters);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Failed to get the IO filter list.\n");
      return err;
   }
   if (filters != nullptr) {
      // The text is freed before the keys are listed, so this relies on the set keeping names of
      // its own. The names are then copied once more, because the set is freed too.
      HashTable *set = RuveDodParseList(filters, ',', 0);
      Mem_Free(filters);
      const void **names = nullptr;
      size_t count = 0;
      HashTable_ListKeys(set, &names, &count);
      // One slot more than there are names, zero-filled, so the array ends in a null. The list
      // "a,b" gives count 2 and three slots, the last one null; numIOFilters does not count it.
      info->ioFilters = static_cast<char **>(Mem_CallocOrPanic(count + 1, sizeof(char *)));
      for (size_t i = 0; i < count; i++) {
         info->ioFilters[i] = Mem_StrdupOrPanic(static_cast<const char *>(names[i]));
      }
      info->numIOFilters = static_cast<uint32_t>(count);
      Mem_Free(names);
      HashTable_Free(set);
   }
   (void)RuveDodDBGetU32(handle, "logicalSectorSize", &info->logicalSectorSize);
   (void)RuveDodDBGetU32(handle, "physicalSectorSize", &info->physicalSectorSize);
   // The capacity is in sectors of 512 bytes and the check takes bytes: 2097152 sectors become
   // 1073741824 bytes. A combination that is refused fails the whole read with INVAL, not just the
   // sector sizes.
   if (!DiskGeometry_IsValidSectorSize(info->capacity * 512, info->logicalSectorSize,
                                       info->physicalSectorSize)) {
      Log("RUVEDOD-LIB   : Invalid combination of capacity (%I64u bytes) and sector sizes (%u "
          "logical, %u physical).\n",
          info->capacity * 512, info->logicalSectorSize, info->physicalSectorSize);
      Log("RUVEDOD-LIB   : Failed to get sector size information.\n");
      return RUVEDOD_INVAL;
   }
   char *clone = nullptr;
   err = RuveDodDBGet(handle, "isNativeLinkedClone", 0, &clone);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LIB   : Failed to get DDB entry DDB_NATIVE_LINKED_CLONE_FLAG.\n");
      return err;
   }
   // Only the word "true", in upper or lower case, sets the flag; "TRUE" does, while "1" or a
   // missing entry gives false.
   info->isNativeLinkedClone = clone != nullptr && strcasecmp(clone, "true") == 0;
   Mem_Free(clone);
   return RUVEDOD_SUCCESS;
}

/*
 * The partition list of a raw-device disk and the device it names, when they are asked for.
 * A list that cannot be read is only logged: the information of a disk whose device changed
 * is still needed to rename or delete it, and an open for I/O refuses it on its own check.
 */
void ReadPartitions(DiskHandle handle, const DiskChainInfo *links, uint8_t wantPartitions,
                    RuveDodInfo *info) {
   const DiskLinkInfo *bottom = links->linkInfo[links->numLinks - 1];
   // The type is taken from the bottom link. When one of the conditions is not met, partitions
   // stays null, which callers have to expect.
   if (bottom->createType != RUVEDOD_CREATE_DEVICE_PARTITIONS || !wantPartitions ||
       (handle->flags & RUVEDOD_OPEN_NOPARTINFO) != 0) {
      return;
   }
   DevCreatPartitionList *list = nullptr;
   if (!RuveDod_IsSuccess(DevCreatGetPartitionListForLink(bottom, &list))) {
      Log("RUVEDOD-LIB   : Failed to get partition list\n");
      return;
   }
   // The information takes over the list, and RuveDod_FreeInfo hands it back to
   // DevCreatFreePartitionList. The device path is copied, since the list and deviceName are freed
   // separately.
   info->partitions = list;
   info->deviceName = CopyOrNull(list->devicePath);
}

} // namespace

extern "C" {

// Writes the out parameters only on success, so a caller's pointers keep their old values after an
// error. A caller that passes chainInfo takes over the chain records and has to free them with the
// chain's FreeInfo.
RuveDodError RuveDodGetInfoInt(DiskHandle handle, RuveDodInfo **out, uint8_t wantPartitions,
                               uint8_t noObjParams, DiskChainInfo **chainInfo) {
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (handle == nullptr || out == nullptr) {
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *links = nullptr;
   RuveDodError err = chain->ops->GetInfo(chain, &links);
   // An empty chain becomes INVALIDDISK here, because the code below reads the first and the last
   // link without a further test.
   if (RuveDod_IsSuccess(err) && (links == nullptr || links->numLinks == 0)) {
      chain->ops->FreeInfo(links);
      links = nullptr;
      err = RUVEDOD_INVALIDDISK;
   }
   RuveDodInfo *info = nullptr;
   if (RuveDod_IsSuccess(err)) {
      info = InfoFromChain(links, handle);
      ReadPartitions(handle, links, wantPartitions, info);
      err = FillFromDatabase(handle, links, noObjParams, info);
   }
   // One way out for failures at any stage: info is null if the chain gave nothing, or partly
   // filled if the database step failed, and RuveDod_FreeInfo takes both.
   if (!RuveDod_IsSuccess(err)) {
      RuveDod_FreeInfo(info);
      if (links != nullptr) {
         chain->ops->FreeInfo(links);
      }
      Log("RUVEDOD-LIB   : Failed to get info : %s (%d).\n", RuveDod_Err2String(err), err);
      return err;
   }
   *out = info;
   if (chainInfo != nullptr) {
      *chainInfo = links;
   } else {
      chain->ops->FreeInfo(links);
   }
   return RUVEDOD_SUCCESS;
}

// Accepts null and a partly filled structure. A string array is walked only if it exists, up to
// its own count, so numLinks and numIOFilters must still match the arrays when the structure comes
// back.
void RuveDod_FreeInfo(RuveDodInfo *info) {
   if (info == nullptr) {
      return;
   }
   ObjLib_FreeExtParams(&info->objParams);
   Mem_Free(info->parentFileNameHint);
   for (uint32_t i = 0; info->linkNames != nullptr && i < info->numLinks; i++) {
      Mem_Free(info->linkNames[i]);
   }
   Mem_Free(info->linkNames);
   Mem_Free(info->deviceName);
   DevCreatFreePartitionList(static_cast<DevCreatPartitionList *>(info->partitions));
   Mem_Free(info->spare);
   Mem_Free(info->nativeParentHint);
   Mem_Free(info->digestFileName);
   Mem_Free(info->digestType);
   for (uint32_t i = 0; info->ioFilters != nullptr && i < info->numIOFilters; i++) {
      Mem_Free(info->ioFilters[i]);
   }
   Mem_Free(info->ioFilters);
   Mem_Free(info);
}

RuveDodError RuveDod_GetInfo(DiskHandle handle, RuveDodInfo **out)
{
   // Asks for the partition list and the object parameters, and keeps no chain records.
   return RuveDodGetInfoInt(handle, out, 1, 0, nullptr);
}

// Only a fixed set of fields is taken over; a changed capacity or link name in info has no effect.
// The texts are copied, so info stays the caller's to free.
RuveDodError RuveDod_SetInfo(DiskHandle handle, RuveDodInfo *info)
{
   RuveDodError err = RUVEDOD_SUCCESS;
   // The order of the tests matters: the hints are read through info, so the null test has to come
   // before them.
   if (!RuveDod_IsInitialized()) {
      err = RUVEDOD_NOINIT;
   } else if (handle == nullptr || info == nullptr) {
      err = RUVEDOD_INVAL;
   } else if (!DescriptorIsSafeText(info->parentFileNameHint) ||
              !DescriptorIsSafeText(info->nativeParentHint)) {
      /* Written, such a hint would come back as descriptor lines of its own. */
      err = RUVEDOD_INVAL;
   }
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LIB   : Failed to set info : %s (%d).\n", RuveDod_Err2String(err), err);
      return err;
   }
   DiskChain *chain = handle->chain;
   DiskChainInfo *links = nullptr;
   err = chain->ops->GetInfo(chain, &links);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   DiskLinkInfo *top = links->linkInfo[0];
   DiskLinkInfo *bottom = links->linkInfo[links->numLinks - 1];
   // Fields go back to the link that InfoFromChain took them from. With a single link, top and
   // bottom are one record and the two groups of fields end up together in it.
   bottom->createType = info->createType;
   // The chain records own their hints, so the old text is freed before its replacement, which
   // FreeInfo releases later. A null hint in info clears the one on the disk's record.
   Mem_Free(bottom->parentFileNameHint);
   bottom->parentFileNameHint = CopyOrNull(info->parentFileNameHint);
   Mem_Free(bottom->nativeParentHint);
   bottom->nativeParentHint = CopyOrNull(info->nativeParentHint);
   bottom->parentCID = info->parentContentID;
   bottom->nativeParentCID = info->nativeParentCID;
   bottom->immutableLength = info->immutableLength;
   top->cid = info->contentID;
   top->keyId = info->keyID;
   // The result is held until the records are freed, so they are released whether or not the chain
   // accepts the change.
   err = chain->ops->SetInfo(chain, links);
   chain->ops->FreeInfo(links);
   return err;
}

} // extern "C"
