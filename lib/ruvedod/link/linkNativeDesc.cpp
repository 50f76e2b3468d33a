/*
 * The descriptor of a native child: a copy of its parent's that names the parent through
 * "nativeParentHint" and "nativeParentCID", with keys of its own and its own digest name.
 */
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoKeyedData.h"
#include "crypto/cryptoProvider.h"
#include "file/file.h"
#include "keyLocator/keySafe.h"
#include "misc/container/ddb.h"
#include "objlib/objLibTypes.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/descriptor/descriptorWrite.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/link/linkNative.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "ruvedod/base/ruveDodRelativeName.h"

namespace {

/* The digest entry's change is logged at this level. */
const int32_t kLogDigestEntry = 1546;

} // namespace

extern "C" {

// Changes the parameter only once the key exists, so a failed key creation returns before keyId or
// keyCache is assigned here.
RuveDodError DiskLinkNewCryptoKey(RuveDodCryptoCreateParam *crypto)
{
   CryptoKeyedData *key = nullptr;
   const RuveDodError err = RuveDodNewDataKey(crypto, &key);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   crypto->keyId = RuveDodNewKeyId();
   // The cache is created on first need; an existing one keeps its place and gains the new key.
   if (crypto->keyCache == nullptr) {
      crypto->keyCache = RuveDodKeyCacheNew();
   }
   RuveDodKeyCacheAdd(crypto->keyCache, crypto->keyId, key);
   // Gives up this function's own hold on the key, now that it has been added to the cache under
   // keyId.
   CryptoKeyedData_Release(key);
   return RUVEDOD_SUCCESS;
}

// A null path is treated like one that cannot be resolved: it is logged, and *out stays null.
RuveDodError DiskLinkGetBasePath(const char *path, char **out)
{
   *out = nullptr;
   char *full = path != nullptr ? File_FullPath(path) : nullptr;
   if (full == nullptr) {
      Log("RUVEDOD-LINK  : %s: Could not get the full path for '%s'.\n", "DiskLinkGetBasePath",
          path != nullptr ? path : "");
      return RUVEDOD_INVAL;
   }
   char *base = nullptr;
   // The directory part goes straight to the caller, who must free it; the name part is only a
   // by-product.
   File_SplitDirAndName(full, out, &base);
   Mem_Free(base);
   Mem_Free(full);
   return RUVEDOD_SUCCESS;
}

// Clones the parent's descriptor and rewrites what must differ in the child. *out is set only on
// success, and the copy is freed on the failures after cloning. The extent lines are still the
// parent's on return; DiskLinkWriteNativeDesc replaces them.
RuveDodError DiskLinkCreateNativeDesc(DiskLink *link, const DiskLinkInfo *info,
                                      const char *childPath, const RuveDodCreateParam *child,
                                      uint8_t linkedClone, Descriptor **out)
{
   static const char fn[] = "DiskLinkCreateNativeDesc";
   (void)info;
   *out = nullptr;
   Descriptor *copy = nullptr;
   RuveDodError err = DescriptorClone(link->desc, &copy);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   copy->changed = 1;
   Mem_Free(copy->path);
   copy->path = Mem_StrdupOrPanic(childPath);
   const char *own = link->desc->path;
   if (strcmp(childPath, own) == 0) {
      Log("RUVEDOD-LINK  : %s: Parent is set to self '%s'\n", fn, childPath);
      DescriptorFree(copy);
      return RUVEDOD_INVAL;
   }
   char *relative = nullptr;
   err = RuveDodRelativeFileName(childPath, own, &relative);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to get relative path between '%s' and '%s'\n", fn,
          childPath, own);
      DescriptorFree(copy);
      return err;
   }
   DDB *ddb = copy->ddb;
   // The hint is the parent's path relative to the child's.
   DDB_Set(ddb, "nativeParentHint", "%s", relative);
   Mem_Free(relative);
   // Eight hex digits with leading zeros: a CID of 0x1a2b is stored as 00001a2b.
   DDB_Set(ddb, "nativeParentCID", "%08x", link->desc->CID);
   // The clone carries the parent's entries along, so those that describe the parent itself are
   // removed from the child.
   DDB_Unset(ddb, "nativeDeltaBytes");
   DDB_Unset(ddb, "deletable");
   // Both branches are needed: a parent that is itself a linked clone would otherwise pass its
   // mark on to a child that is not.
   if (linkedClone) {
      DDB_Set(ddb, "isNativeLinkedClone", "%s", "true");
   } else {
      DDB_Unset(ddb, "isNativeLinkedClone");
   }
   const bool pmem = child != nullptr && child->objExtParams != nullptr &&
                     child->objExtParams->type == OBJLIB_TYPE_PMEM;
   if (!pmem && copy->numExtents > 0 && copy->extents[0].text != nullptr) {
      // Extent 0 of the copy still names the parent's object here, which is why this has to happen
      // before the extent lines are replaced.
      char *uri = DescriptorExtentName(copy->extents[0].text);
      if (uri != nullptr) {
         DDB_Set(ddb, "objectParentUri", "%s", uri);
      }
      Mem_Free(uri);
   }
   *out = copy;
   return RUVEDOD_SUCCESS;
}

// Reduces the descriptor to the child's first extent line, gives it its keys and writes it as a
// new file. With freeAfter set, the descriptor is freed on failure as well, so the caller must not
// touch it again whatever the result.
RuveDodError DiskLinkWriteNativeDesc(const RuveDodCreateParam *child, Descriptor *desc,
                                     uint8_t freeAfter)
{
   static const char fn[] = "DiskLinkWriteNativeDesc";
   RuveDodError err = RUVEDOD_SUCCESS;
   char **names = DescriptorComposeExtentLines(&child->u.custom, desc->path, true);
   if (names == nullptr || desc->numExtents <= 0) {
      Log("RUVEDOD-LINK  : %s: Failed to acquire extent line array\n", fn);
      err = RUVEDOD_INVAL;
   } else {
      // Entry 0 is kept for the new line. With three extents, the texts of 1 and 2 are freed and
      // the count drops to 1, so that later users of the descriptor do not reach the freed texts.
      for (int32_t i = 1; i < desc->numExtents; i++) {
         Mem_Free(desc->extents[i].text);
      }
      desc->numExtents = 1;
      Mem_Free(desc->extents[0].text);
      desc->extents[0].text = Mem_StrdupOrPanic(names[0]);
      // Must come before the write, so that the new file carries the new key safe and key id.
      err = DiskLinkNativeUpdateCrypto(child->cryptoParam, desc);
      if (!RuveDod_IsSuccess(err)) {
         Log("RUVEDOD-LINK  : %s: Failed to set encryption keys for disk %s, %s.\n", fn,
             desc->path, RuveDod_Err2String(err));
      } else {
         err = DescriptorWriteNew(desc);
         if (!RuveDod_IsSuccess(err)) {
            Log("RUVEDOD-LINK  : %s: Failed to write descriptor: %s\n", fn,
                RuveDod_Err2String(err));
         }
      }
   }
   DescriptorFreeStrings(names, child->u.custom.numExtents);
   if (freeAfter) {
      DescriptorFree(desc);
   }
   return err;
}

// Without a crypto parameter the descriptor's key fields stay as they are. Otherwise the parameter
// may itself be changed: a keyId of 0 stands for no data key yet, and the one made here remains in
// it, so a second call with the same parameter reuses that key.
RuveDodError DiskLinkNativeUpdateCrypto(RuveDodCryptoCreateParam *crypto, Descriptor *desc)
{
   if (crypto == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (crypto->keyId == 0) {
      const RuveDodError err = DiskLinkNewCryptoKey(crypto);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
   }
   KeySafe *safe = nullptr;
   const RuveDodError err = RuveDodKeyCacheSeal(crypto->keyRing, crypto->keyCache, &safe);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-LINK  : %s: Failed to export encryption keys, %s.\n",
          "DiskLinkNativeUpdateCrypto", RuveDod_Err2String(err));
      return err;
   }
   // The old safe is destroyed only after the new one has been sealed, so a failure above leaves
   // the descriptor with its previous keys.
   KeySafe_Destroy(desc->keySafe);
   desc->keySafe = safe;
   // Has to be the id under which the data key lies in the cache just sealed.
   desc->keyID = crypto->keyId;
   return RUVEDOD_SUCCESS;
}

// Does nothing for a descriptor without the entry. The new name is derived from desc->path, so the
// path must already be the descriptor's own when this is called.
void DiskLinkUpdateDigestEntry(Descriptor *desc)
{
   char *old = DDB_Get(desc->ddb, "digestFilename");
   if (old == nullptr) {
      return;
   }
   char *digest = RuveDodMakeExtentFileName(desc->path, RUVEDOD_EXTENT_NO_INDEX, "digest");
   char *dir = nullptr;
   char *name = nullptr;
   File_SplitDirAndName(digest, &dir, &name);
   // Only the file name is stored, without its directory.
   DDB_Set(desc->ddb, "digestFilename", "%s", name);
   Log_Level(kLogDigestEntry,
             "RUVEDOD-LINK  :Changing the digest ddb entry from %s to %s for file %s\n", old, name,
             desc->path);
   Mem_Free(dir);
   Mem_Free(name);
   Mem_Free(digest);
   Mem_Free(old);
}

} // extern "C"
