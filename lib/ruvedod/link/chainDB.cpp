/*
 * The disk database of a chain: which link a key is read from, which keys may be written on
 * a chain whose parents are not all open, and the renewal of the top link's content IDs.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/link/chainInt.h"
#include "ruvedod/interface/linkInfo.h"
#include "ruvedod/base/ruveDodContentId.h"
#include "ruveDod.h"

using namespace ChainInt;

namespace {

// Holds the sector where a combine into the top link stopped, as decimal text. EndResumableCombine
// treats a missing value, text that is no number and "0" alike: no position is set.
constexpr char kResumeKey[] = "resumeConsolidateSector";
constexpr char kLongContentIDKey[] = "longContentID";

// Whole names are compared first, then the prefix. An entry "iofilters" does not cover
// "iofilters.dirty", so each such key needs its own entry, while the prefix "fcd." covers every
// key that starts with it.
bool InList(const char *key, const char *const *list, const char *prefix)
{
   for (const char *const *entry = list; *entry != nullptr; entry++) {
      if (strcmp(key, *entry) == 0) {
         return true;
      }
   }
   return strncmp(key, prefix, strlen(prefix)) == 0;
}

/* Keys that live in the top link only. */
bool TopLinkOnly(const char *key)
{
   static const char *const keys[] = {kResumeKey,       "consolidateDestFileName",
                                      "KMFilters",      "sidecars",
                                      "iofilters",      "iofilters.dirty",
                                      "iofilters.copy", "isNativeLinkedClone",
                                      nullptr};
   // Keys under this prefix also begin with "fcd.", so NeverPartial and WritableOnPartialChain
   // accept them too.
   return InList(key, keys, "fcd.snap.");
}

/* Keys whose absence on a partial chain means absence on the disk. */
bool NeverPartial(const char *key)
{
   static const char *const keys[] = {"deletable", kLongContentIDKey, "isDigest", nullptr};
   return InList(key, keys, "fcd.");
}

/* Keys that may be written on a partial chain. */
bool WritableOnPartialChain(const char *key)
{
   static const char *const keys[] = {
      "deletable",        kLongContentIDKey,  "grain",           "logicalSectorSize",
      "physicalSectorSize", "digestFilename", "digestType",      "isDigest",
      "objectParentUri",  "KMFilters",        "sidecars",        "nativeParentHint",
      "iofilters",        "iofilters.dirty",  "iofilters.copy",  "abandonedNativeParentUri",
      nullptr};
   return InList(key, keys, "fcd.");
}

// Refuses only when the caller demands a full chain, the chain is partial and the key is not on
// the writable list. A NULL key is refused there before strcmp could read it.
bool MayWrite(const DiskChain *chain, const char *key, uint8_t requireFullChain)
{
   return !requireFullChain || chain->fullChain || (key != nullptr && WritableOnPartialChain(key));
}

// The format must take two strings and an integer, in that order. info is released here, so the
// caller may only return afterwards.
RuveDodError Fail(const char *format, RuveDodError err, DiskLinkInfo *info, DiskLink *top)
{
   Log(format, "DiskChainUpdateContentID", RuveDod_Err2String(err), err);
   top->ops->FreeInfo(info);
   return err;
}

/* A resumable combine into the top link ends: its stored position goes to "0". */
RuveDodError EndResumableCombine(DiskLink *top)
{
   char *value = nullptr;
   RuveDodError err = top->ops->DBGet(top, kResumeKey, &value);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Get Resume Consolidate fields Failed %s (%d)\n",
          "DiskChainUpdateContentID", RuveDod_Err2String(err), err);
      return err;
   }
   uint64_t sector = 0;
   const bool set = value != nullptr && sscanf(value, "%" SCNu64, &sector) == 1 && sector != 0;
   Mem_Free(value);
   if (!set) {
      return RUVEDOD_SUCCESS;
   }
   err = top->ops->DBSet(top, kResumeKey, "0", 1);
   if (!RuveDod_IsSuccess(err)) {
      Log("RUVEDOD-CHAIN : %s: Update Resume Consolidate fields Falied %s (%d)\n",
          "DiskChainUpdateContentID", RuveDod_Err2String(err), err);
      return err;
   }
   // The position in memory is cleared only after the database accepted the "0", so a failed write
   // leaves both as they were. A link with its own setter is cleared through it.
   if (top->ops->SetResumeConsolidateSector != nullptr) {
      top->ops->SetResumeConsolidateSector(top, 0);
   } else {
      top->resumeConsolidateSector = 0;
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// Links are asked from the top down and the first value found wins, so a key in one link hides the
// same key in its parents. The caller frees the string.
RuveDodError DiskChainDBGet(DiskChain *chain, const char *key, uint8_t requireFullChain,
                            char **value)
{
   *value = nullptr;
   RuveDodError err = RUVEDOD_SUCCESS;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      char *found = nullptr;
      // A failing link does not end the walk: the next one is asked, and its result replaces this
      // error.
      err = link->ops->DBGet(link, key, &found);
      if (RuveDod_IsSuccess(err) && found != nullptr) {
         *value = found;
         return RUVEDOD_SUCCESS;
      }
      Mem_Free(found);
      if (TopLinkOnly(key)) {
         break;
      }
   }
   // The key might be stored in a parent that is not open, so absence cannot be reported. A
   // missing "grain" gives PARTIALCHAIN here, a missing "isDigest" passes on to the return below.
   if (!chain->fullChain && requireFullChain && !NeverPartial(key)) {
      return RUVEDOD_PARTIALCHAIN;
   }
   // This can be SUCCESS with a NULL value, when the last link asked simply lacks the key.
   return err;
}

RuveDodError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                            uint8_t requireFullChain, uint8_t delayWrite)
{
   if (!MayWrite(chain, key, requireFullChain)) {
      return RUVEDOD_PARTIALCHAIN;
   }
   DiskLink *top = Top(chain);
   return top->ops->DBSet(top, key, value, delayWrite);
}

RuveDodError DiskChainDBSetMulti(DiskChain *chain, const DiskChainDBPair *pairs, uint32_t count,
                                 uint8_t requireFullChain)
{
   // Every key is checked before the top link gets the batch, so one refused key means that none
   // is written.
   for (uint32_t i = 0; i < count; i++) {
      if (!MayWrite(chain, pairs[i].key, requireFullChain)) {
         return RUVEDOD_PARTIALCHAIN;
      }
   }
   return OnTop<&DiskLinkInterface::DBSetMulti>(chain, pairs, count);
}

// Lists the keys top link first; a key held by two links appears twice. The result ends with NULL,
// and is NULL itself when no link has a key.
char **DiskChainDBEnum(DiskChain *chain)
{
   std::vector<char *> keys;
   for (DiskLinkNode *node = chain->links; node != nullptr; node = node->next) {
      DiskLink *link = node->link;
      char **list = link->ops->DBEnum != nullptr ? link->ops->DBEnum(link) : nullptr;
      for (char **key = list; key != nullptr && *key != nullptr; key++) {
         keys.push_back(*key);
      }
      // Only the link's array is released. Its strings live on in the joined list and pass to the
      // caller.
      Mem_Free(list);
   }
   if (keys.empty()) {
      return nullptr;
   }
   char **all = static_cast<char **>(Mem_CallocOrPanic(keys.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < keys.size(); i++) {
      all[i] = keys[i];
   }
   return all;
}

RuveDodError DiskChainUpdateContentID(DiskChain *chain, uint32_t newCID)
{
   static const char fn[] = "DiskChainUpdateContentID";
   DiskLink *top = Top(chain);
   DiskLinkInfo *info = nullptr;
   RuveDodError err = top->ops->GetInfo(top, &info);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   // Zero asks for a fresh ID; any other value is used as given.
   if (newCID == 0) {
      newCID = RuveDodNewContentID();
   }
   char longContentID[33];
   RuveDodGenerateLongContentID(newCID, longContentID);
   err = top->ops->DBSet(top, kLongContentIDKey, longContentID, 1);
   if (!RuveDod_IsSuccess(err)) {
      return Fail("RUVEDOD-CHAIN : %s: Failed to DBSet long content id: %s (0x%x)\n", err, info,
                  top);
   }
   err = EndResumableCombine(top);
   if (!RuveDod_IsSuccess(err)) {
      top->ops->FreeInfo(info);
      return err;
   }
   const uint32_t oldCID = info->cid;
   // The new ID is put in the record only after the long ID and the resume position were written,
   // and SetInfo then stores it.
   info->cid = newCID;
   err = top->ops->SetInfo(top, info);
   if (!RuveDod_IsSuccess(err)) {
      return Fail("RUVEDOD-CHAIN : %s: failed: %s (%d)\n", err, info, top);
   }
   Log("RUVEDOD-CHAIN : %s: old=0x%x, new=0x%x (%s)\n", fn, oldCID, newCID, longContentID);
   top->ops->FreeInfo(info);
   return RUVEDOD_SUCCESS;
}

} // extern "C"
