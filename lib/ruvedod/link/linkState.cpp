/*
 * The smaller link operations over the descriptor: the consolidation resume position, the
 * change-tracking file name, the re-read of a shared descriptor, the size and space figures,
 * the key-safe operations and the move of a descriptor.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoKeyedData.h"
#include "file/file.h"
#include "keyLocator/keySafe.h"
#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodSize.h"
#include "ruvedod/base/ruveDodState.h"

namespace {

// Returns a pointer into path, not a copy, so the result lives only as long as path does. A path
// without a slash is its own base name; "/vm/disk-ctk" gives "disk-ctk", and a path ending in a
// slash gives an empty string.
const char *BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

} // namespace

extern "C" {

// Decides whether an interrupted consolidation can go on from the sector stored in the disk
// database. It can only when the stored destination name equals destFileName exactly. With "2048"
// stored for "a", a call with "a" sets the link to 2048, while a call with "b" leaves the link at
// 0 and writes "0" back to the database.
RuveDodError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName)
{
   static const char fn[] = "DiskLinkUpdateConsolidateInfo";
   // Cleared first, so each early return below leaves the link at "start from the beginning".
   link->resumeConsolidateSector = 0;
   char *stored = nullptr;
   char *dest = nullptr;
   DiskLinkDBGet(link, "resumeConsolidateSector", &stored);
   uint64_t sector = 0;
   const bool parsed = stored != nullptr && sscanf(stored, "%" SCNu64, &sector) == 1;
   Mem_Free(stored);
   // A missing key, text that is no number and a stored 0 all mean there is nothing to resume, so
   // the database is left untouched.
   if (!parsed || sector == 0) {
      return RUVEDOD_SUCCESS;
   }
   DiskLinkDBGet(link, "consolidateDestFileName", &dest);
   // A null on either side counts as a different destination, since the progress cannot be tied to
   // this one.
   const bool same = dest != nullptr && destFileName != nullptr && strcmp(dest, destFileName) == 0;
   Mem_Free(dest);
   if (same) {
      link->resumeConsolidateSector = sector;
      return RUVEDOD_SUCCESS;
   }
   // The stale position is reset in the database too. Otherwise a later call naming the old
   // destination would resume from a sector that no longer fits.
   RuveDodError err = DiskLinkDBSet(link, "resumeConsolidateSector", "0", 0);
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  : %s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n", fn,
          RuveDod_Err2String(err), err);
      return err;
   }
   Log("RUVEDOD-LINK  : %s: set %s=0\n", fn, "resumeConsolidateSector");
   return RUVEDOD_SUCCESS;
}

// Hands the position back both as the result and through out, which may be null. It reads only the
// link's field, so DiskLinkUpdateConsolidateInfo or the setter must have run for it to reflect the
// database or a new position.
uint64_t DiskLinkGetResumeConsolidateSector(DiskLink *link, uint64_t *out)
{
   if (out != nullptr) {
      *out = link->resumeConsolidateSector;
   }
   return link->resumeConsolidateSector;
}

// Changes the value in memory only; the stored "resumeConsolidateSector" key stays as it was.
void DiskLinkSetResumeConsolidateSector(DiskLink *link, uint64_t sector)
{
   link->resumeConsolidateSector = sector;
}

// Keeps the name in two forms: the link holds it as given, the descriptor holds only its base
// name. For "/vm/a-ctk" the link keeps the whole path and the descriptor "a-ctk".
RuveDodError DiskLinkSetChangeTrackFileName(DiskLink *link, const char *name)
{
   /* A read-only link holds no write lock on its descriptor. */
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   Descriptor *desc = link->desc;
   // Checked before either copy is touched, so a refused name leaves link and descriptor as they
   // were.
   if (name != nullptr && !DescriptorIsSafeText(name)) {
      return RUVEDOD_INVAL;
   }
   Mem_Free(link->changeTrackFileName);
   link->changeTrackFileName = Mem_StrdupOrPanic(name);
   const char *base = name != nullptr ? BaseName(name) : nullptr;
   // Two nulls count as equal. The descriptor is marked changed only when the base name differs,
   // so a new directory with the same file name alters just the link's copy.
   const bool same = (base == nullptr && desc->changeTrackPath == nullptr) ||
                     (base != nullptr && desc->changeTrackPath != nullptr &&
                      strcmp(base, desc->changeTrackPath) == 0);
   if (!same) {
      Mem_Free(desc->changeTrackPath);
      desc->changeTrackPath = Mem_StrdupOrPanic(base);
      desc->changed = 1;
   }
   return DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

RuveDodError DiskLinkRereadDescriptor(DiskLink *link, void *)
{
   // Only links opened for several writers re-read; for others the call succeeds and does nothing.
   if ((link->openFlags & RUVEDOD_OPEN_MULTIWRITER) == 0) {
      return RUVEDOD_SUCCESS;
   }
   /* The new record replaces the old one only once it is read, so the link never lacks one. */
   CryptoKeyedData *dataKey = nullptr;
   Descriptor *desc = nullptr;
   RuveDodError err =
      DescriptorOpen(link->desc->path, &desc, link->openFlags, nullptr, nullptr, nullptr, &dataKey);
   // Only the descriptor is swapped here. The link goes on using the key it already has, so the
   // reference returned by the open must be given back, whether or not the open succeeded.
   if (dataKey != nullptr) {
      CryptoKeyedData_Release(dataKey);
   }
   if (err == RUVEDOD_SUCCESS) {
      DescriptorFree(link->desc);
      link->desc = desc;
   }
   return err;
}

// Adds up the four byte figures of the extents that can report them, skipping those without the
// operation. If an extent fails, its error is returned and out holds the sums gathered so far.
RuveDodError DiskLinkGetSizeInfo(DiskLink *link, ExtentSizeInfo *out)
{
   *out = {};
   // All bits start set because the flags are combined with AND: a flag survives only if each
   // reporting extent has it. With no reporting extent the value stays 0xFFFFFFFF.
   out->flags = 0xFFFFFFFF;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->GetSizeInfo == nullptr) {
         continue;
      }
      ExtentSizeInfo one = {};
      RuveDodError err = extent->ops->GetSizeInfo(extent, &one);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
      for (int i = 0; i < 4; i++) {
         out->bytes[i] += one.bytes[i];
      }
      out->flags &= one.flags;
   }
   uint64_t delta = 0;
   char *text = DDB_Get(link->desc->ddb, "nativeDeltaBytes");
   if (text != nullptr && sscanf(text, "%" SCNu64, &delta) != 1) {
      delta = 0;
   }
   Mem_Free(text);
   // The native delta is added to the third figure, which may then not exceed the second. With
   // bytes[1] = 100 and bytes[2] = 90, a delta of 5 gives 95, but a delta of 20 gives 110 and is
   // cut to 100.
   const uint64_t grown = out->bytes[2] + delta;
   out->bytes[2] = out->bytes[1] < grown ? out->bytes[1] : grown;
   return RUVEDOD_SUCCESS;
}

// Frees a list in whatever state DiskLinkGetSpaceUsedInfo left it, so it also serves that
// function's error path. Null lists, a null record array and null records are accepted.
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsed *list)
{
   if (list == nullptr) {
      return;
   }
   for (int32_t i = 0; list->records != nullptr && i < list->count; i++) {
      if (list->records[i] != nullptr) {
         Mem_Free(list->records[i]->fileName);
         Mem_Free(list->records[i]);
      }
   }
   Mem_Free(list->records);
   RuveDodFreeSpaceList(list->totals);
   Mem_Free(list);
}

// Collects one record per reporting extent and, beside them, totals keyed by where the space lies.
// On success the caller owns the list and releases it with DiskLinkFreeSpaceUsedInfo; on failure
// out stays null.
RuveDodError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsed **out)
{
   *out = nullptr;
   DiskLinkSpaceUsed *list = static_cast<DiskLinkSpaceUsed *>(Mem_CallocOrPanic(1, sizeof *list));
   list->totals = RuveDodNewSpaceList();
   int32_t count = 0;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      count++;
   }
   // Sized for all extents plus one, so the allocation is not empty for a link without extents.
   // Extents that cannot report leave unused null slots at the end.
   list->records = static_cast<ExtentSpaceUsed **>(
      Mem_CallocOrPanic(static_cast<size_t>(count) + 1, sizeof(ExtentSpaceUsed *)));
   const uint32_t type = link->desc->createType;
   for (ExtentListNode *node = link->extents; node != nullptr; node = node->next) {
      Extent *extent = node->extent;
      if (extent->ops->GetSpaceUsed == nullptr) {
         continue;
      }
      ExtentSpaceUsed *record = nullptr;
      RuveDodError err = extent->ops->GetSpaceUsed(extent, &record);
      if (err != RUVEDOD_SUCCESS) {
         DiskLinkFreeSpaceUsedInfo(list);
         return err;
      }
      // Stored before it is inspected, so the list owns the record even when it adds nothing to
      // the totals.
      list->records[list->count++] = record;
      if (record == nullptr || record->bytesUsed == 0 || record->fileName == nullptr) {
         continue;
      }
      // Device-backed disks have no file system to ask, so the device name itself is the key. For
      // device partitions, only names starting with the 17 characters of "//./PhysicalDrive" are
      // counted, for example "//./PhysicalDrive0".
      if (RuveDodCreateTypeIsDeviceBacked(type)) {
         if (type != RUVEDOD_CREATE_DEVICE_PARTITIONS ||
             strncmp(record->fileName, "//./PhysicalDrive", 17) == 0) {
            RuveDodAddSpaceNeeded(record->fileName, record->bytesUsed, list->totals);
         }
         continue;
      }
      char *fsId = File_GetFileSystemId(record->fileName);
      if (fsId == nullptr) {
         Log("RUVEDOD-LINK  :%s: Failed to get the file system unique id for file %s, using id "
             "as \"remote\"\n",
             "DiskLinkGetSpaceUsedInfo", record->fileName);
      }
      // Files whose file system cannot be identified share the single key "remote" instead of
      // failing the whole query.
      RuveDodAddSpaceNeeded(fsId != nullptr ? fsId : "remote", record->bytesUsed, list->totals);
      Mem_Free(fsId);
   }
   *out = list;
   return RUVEDOD_SUCCESS;
}

// Gives the caller a clone, so the descriptor's own key safe is not exposed to changes. A disk
// without one is a success with out set to null, so callers must test out as well as the error.
RuveDodError DiskLinkGetKeySafe(DiskLink *link, KeySafe **out)
{
   *out = nullptr;
   if (link->desc->keySafe == nullptr) {
      Log_Level(RUVEDOD_LOG_VERBOSE, "RUVEDOD-LINK  : %s: Disk is not encrypted.\n",
                "DiskLinkGetKeySafe");
      return RUVEDOD_SUCCESS;
   }
   const KeySafeError err = KeySafe_Clone(link->desc->keySafe, out);
   if (err != 0) {
      Log("%s: Failed to clone keysafe, %s\n", "DiskLinkGetKeySafe", KeySafe_ErrorMessage(err));
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, err);
   }
   return RUVEDOD_SUCCESS;
}

// Replaces the key safe and key id from exported text. The link's loaded key is not touched.
RuveDodError DiskLinkSetKeySafe(DiskLink *link, const char *keySafeText, uint32_t keyId)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   if (keySafeText == nullptr) {
      return RUVEDOD_INVAL;
   }
   KeySafe *safe = nullptr;
   // Imported before the old key safe is destroyed, so text that does not parse leaves the
   // descriptor unchanged.
   const KeySafeError err = KeySafe_Import(keySafeText, strlen(keySafeText), &safe);
   if (err != 0) {
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, err);
   }
   Descriptor *desc = link->desc;
   if (desc->keySafe != nullptr) {
      KeySafe_Destroy(desc->keySafe);
   }
   desc->keySafe = safe;
   desc->keyID = keyId;
   desc->changed = 1;
   return DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

// Returns an error on each path: the one from the preparation, or RUVEDOD_NOTSUPPORTED when that
// succeeds. The link keeps its descriptor either way.
RuveDodError DiskLinkMoveDescriptor(DiskLink *link, const char *newPath)
{
   const RuveDodError err = DescriptorPrepareMove(link->desc, newPath);
   if (err != RUVEDOD_SUCCESS) {
      Log("RUVEDOD-LINK  : %s: Failed to prepare new descriptor %s: %s (%d)\n",
          "DiskLinkMoveDescriptor", newPath != nullptr ? newPath : "", RuveDod_Err2String(err),
          err);
      return err;
   }
   /* The descriptor module of this system prepares no move, so nothing moves past here. */
   return RUVEDOD_NOTSUPPORTED;
}

// Seals the link's existing data key into a new key safe for the given key ring, so the disk data
// is not re-encrypted. A deep request is refused, and the link must be encrypted with its key
// loaded.
RuveDodError DiskLinkDeepRekey(DiskLink *link, DiskChain *, RuveDodKeyCache *keys, void *keyRing,
                               uint8_t deep)
{
   if (DiskLinkIsReadOnly(link)) {
      return RUVEDOD_RDONLY;
   }
   if (deep) {
      Log("RUVEDOD-LINK  :%s: Can only rekey metadata on Hyx.\n", "DiskLinkDeepRekey");
      return RUVEDOD_NOTSUPPORTED;
   }
   Descriptor *desc = link->desc;
   if (desc->keySafe == nullptr) {
      return RUVEDOD_NOTENCRYPTED;
   }
   if (link->crypto == nullptr) {
      return RUVEDOD_NEEDKEY;
   }
   /* The new key safe holds the link's own key with those of the chain below it. */
   RuveDodKeyCache *cache = keys != nullptr ? keys : RuveDodKeyCacheNew();
   RuveDodKeyCacheAdd(cache, desc->keyID, link->crypto);
   KeySafe *safe = nullptr;
   const RuveDodError err =
      RuveDodKeyCacheSeal(static_cast<KeySafeUserRing *>(keyRing), cache, &safe);
   // A cache passed in stays with the caller, now also holding this link's key; only the temporary
   // one is freed here.
   if (cache != keys) {
      RuveDodKeyCacheFree(cache);
   }
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // The old key safe goes only after the sealing has succeeded, so a failure above leaves the
   // disk with its former one.
   KeySafe_Destroy(desc->keySafe);
   desc->keySafe = safe;
   desc->changed = 1;
   return DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

// Switches the protection of the descriptor itself, not of the disk data: with a key ring it
// becomes encrypted, without one it becomes a normal descriptor.
RuveDodError DiskLinkReencryptDescriptor(DiskLink *link, void *keyRing)
{
   Descriptor *desc = link->desc;
   if (desc->kind != DESCRIPTOR_KIND_NORMAL && desc->kind != DESCRIPTOR_KIND_ENCRYPTED) {
      Log("RUVEDOD-LINK  :%s: can only reencrypt normal and encrypted descriptors\n",
          "DiskLinkReencryptDescriptor");
      return RUVEDOD_NOTNORMAL;
   }
   KeySafe *safe = nullptr;
   if (keyRing != nullptr) {
      /* A fresh descriptor key sealed to the caller's ring. */
      const RuveDodError err =
         RuveDodNewKeySafeFromUserRing(static_cast<KeySafeUserRing *>(keyRing), &safe);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   // From here the descriptor owns the new key safe, or null when the encryption is being removed.
   // Sealing came first, so its failure leaves the old one in place.
   KeySafe_Destroy(desc->packageKeySafe);
   desc->packageKeySafe = safe;
   if (safe != nullptr) {
      desc->kind = DESCRIPTOR_KIND_ENCRYPTED;
   } else {
      desc->kind = DESCRIPTOR_KIND_NORMAL;
      if (desc->embeddedOffset == 0) {
         /* A package that was the whole file leaves a text file of its own, not an area. */
         desc->embeddedSize = 0;
      }
   }
   desc->changed = 1;
   return DescriptorWrite(desc, DiskLinkFirstExtent(link));
}

} // extern "C"
