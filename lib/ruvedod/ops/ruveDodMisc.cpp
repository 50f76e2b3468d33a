/*
 * The disk database of an open disk through its handle: get, set and remove with their checks,
 * the typed getters, the bulk copy with its rule table, the copies of single keys, the
 * delimited-list editor, and the adapter and allocation names.
 *
 * A key or value that the descriptor could not give back as it stands (a line end, a key that
 * holds "=", ends in a blank or a tab, or reads back as a header key) is refused before
 * anything changes: written, it would come back as other lines or as another key.
 */
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "ruvedod/link/chain.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodInt.h"
#include "ruvedod/ops/ruveDodMisc.h"
#include "ruvedod/base/ruveDodState.h"

// A macro rather than a constant, so that it joins the format literal that follows it at compile
// time.
#define MISC_LOG_PREFIX "RUVEDOD-LIB_MISC   : "

namespace {

// Shared by the set, the enumeration and the bulk copy, so this text in a log does not prove that
// a set was called.
const char kSetWarning[] = "RuveDodDBSet called on uninitialized RuveDod\n";

DiskChain *ChainOf(DiskHandle handle)
{
   return handle->chain;
}

// Ties a database key to the copy flag that lets a bulk copy take it.
struct CopyRule {
   const char *key;
   uint32_t flag;                /* 0: never copied */
};

// Keys without a row are copied whatever the flags say, so a new key that must stay behind by
// default needs a row here.
const CopyRule kCopyRules[] = {
   {"thinProvisioned", 0x1},   {"uuid", 0x2},
   {"fcd.uuid", 0x2},          {"fcd.name", 0x2},
   {"fcd.createTime", 0x2},    {"digestFilename", 0x4},
   {"digestType", 0x4},        {"nativeParentHint", 0x8},
   {"nativeParentCID", 0x8},   {"nativeDeltaBytes", 0x10},
   {"objectParentUri", 0x20},  {"isNativeLinkedClone", 0x40},
   {"sidecars", 0x80},         {"iofilters", 0x100},
   {"iofilters.dirty", 0x200}, {"iofilters.copy", 0},
   {"nativeUnmanagedLinkedClone", 0},
};

// Releases a null-terminated key array as RuveDod_DBEnum returns it: each string, then the array.
// A null array skips the loop.
void FreeKeys(char **keys)
{
   for (size_t i = 0; keys != nullptr && keys[i] != nullptr; i++) {
      Mem_Free(keys[i]);
   }
   Mem_Free(keys);
}

// Strips blanks at both ends and keeps inner ones: " a b\t" becomes "a b".
std::string Trim(const std::string &text)
{
   const char *blanks = " \t\r\n\v\f";
   const size_t first = text.find_first_not_of(blanks);
   // Empty or all-blank text must leave here, because substr throws when its start is npos.
   if (first == std::string::npos) {
      return std::string();
   }
   const size_t last = text.find_last_not_of(blanks);
   return text.substr(first, last - first + 1);
}

} // namespace

extern "C" {

// Compares names without regard to case. With copyFlags 0x6, "uuid" (0x2) and "digestType" (0x4)
// are copied, while "thinProvisioned" (0x1) is skipped. A null key counts as skipped.
bool RuveDodDBCopySkip(const char *key, uint32_t copyFlags)
{
   if (key == nullptr) {
      return true;
   }
   for (const CopyRule &rule : kCopyRules) {
      if (strcasecmp(key, rule.key) == 0) {
         // The zero test keeps the never-copied rows behind even when every flag bit is set.
         return rule.flag == 0 || (copyFlags & rule.flag) == 0;
      }
   }
   return false;
}

} // extern "C"

namespace {

/* The chain's own answer: NOTSUPPORTED also for a disk whose database cannot be read. */
RuveDodError ChainDBGet(DiskHandle handle, const char *key, uint8_t requireFullChain,
                        char **value)
{
   if (!RuveDod_IsInitialized()) {
      Warning("RuveDod_DBGet called on uninitialized RuveDod\n");
      return RUVEDOD_INVAL;
   }
   if (handle == nullptr) {
      Log(MISC_LOG_PREFIX "DB: invalid handle\n");
      return RUVEDOD_INVAL;
   }
   if (key == nullptr) {
      Log(MISC_LOG_PREFIX "DB: incorrect query id = '%s'.\n", "(null)");
      return RUVEDOD_INVAL;
   }
   // *value is cleared only after the checks above, so an INVAL from them leaves the caller's
   // variable as it was. Callers in this file therefore start theirs as nullptr.
   DiskChain *chain = ChainOf(handle);
   *value = nullptr;
   return chain->ops->DBGet != nullptr ? chain->ops->DBGet(chain, key, requireFullChain, value)
                                       : RUVEDOD_NOTSUPPORTED;
}

} // namespace

extern "C" {

// The get used inside the library. A null value with SUCCESS can mean a missing key or a database
// that cannot be read.
RuveDodError RuveDodDBGet(DiskHandle handle, const char *key, uint8_t requireFullChain,
                          char **value)
{
   const RuveDodError err = ChainDBGet(handle, key, requireFullChain, value);
   /* Inside the library a disk whose database cannot be read (an NBD disk over TCP) holds no
    * keys, so that it opens and works; only the caller's own get is told. */
   if (err == RUVEDOD_NOTSUPPORTED && ChainOf(handle)->ops->DBGet != nullptr) {
      return RUVEDOD_SUCCESS;
   }
   return err;
}

// The sets in this file all end up here, so the entry check below covers single sets, bulk copies,
// lists and geometry alike. With noWrite set, the change is left for a later set to write out.
RuveDodError RuveDodDBSet(DiskHandle handle, const char *key, const char *value,
                          uint8_t requireFullChain, uint8_t noWrite)
{
   if (!RuveDod_IsInitialized()) {
      Warning(kSetWarning);
      return RUVEDOD_INVAL;
   }
   if (handle == nullptr || key == nullptr || value == nullptr) {
      Log(MISC_LOG_PREFIX "DB: incorrect set operation '%s' = '%s'.\n",
          key != nullptr ? key : "(null)", value != nullptr ? value : "(null)");
      return RUVEDOD_INVAL;
   }
   // Must come before the chain call, so that a refused entry leaves the database unchanged.
   if (!DescriptorIsSafeDDBEntry(key, value)) {
      Log(MISC_LOG_PREFIX "DB: refusing entry '%s': it would not read back.\n", key);
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = ChainOf(handle);
   return chain->ops->DBSet != nullptr
             ? chain->ops->DBSet(chain, key, value, requireFullChain, noWrite)
             : RUVEDOD_NOTSUPPORTED;
}

// Hands the removal to the chain and returns its answer unchanged; a chain without the operation
// gives NOTSUPPORTED.
RuveDodError RuveDodDBRemove(DiskHandle handle, const char *key, uint8_t noWrite)
{
   if (handle == nullptr || key == nullptr) {
      Log(MISC_LOG_PREFIX "DB: incorrect remove operation '%s'.\n",
          key != nullptr ? key : "(null)");
      return RUVEDOD_INVAL;
   }
   DiskChain *chain = ChainOf(handle);
   return chain->ops->DBRemove != nullptr ? chain->ops->DBRemove(chain, key, noWrite)
                                          : RUVEDOD_NOTSUPPORTED;
}

// Goes straight to the chain's answer instead of through RuveDodDBGet, so an outside caller does
// see NOTSUPPORTED for an unreadable database.
RuveDodError RuveDod_DBGet(DiskHandle handle, const char *key, char **value)
{
   return ChainDBGet(handle, key, 1, value);
}

// The outside form asks for the full chain and does not defer the write.
RuveDodError RuveDod_DBSet(DiskHandle handle, const char *key, const char *value)
{
   return RuveDodDBSet(handle, key, value, 1, 0);
}

RuveDodError RuveDod_DBRemove(DiskHandle handle, const char *key)
{
   return RuveDodDBRemove(handle, key, 0);
}

// Null covers an uninitialized library, a null handle and a chain that cannot enumerate. Otherwise
// the caller owns the array and its strings, which RuveDodDBCopy releases with FreeKeys.
char **RuveDod_DBEnum(DiskHandle handle)
{
   if (!RuveDod_IsInitialized()) {
      Warning(kSetWarning);
      return nullptr;
   }
   if (handle == nullptr) {
      return nullptr;
   }
   DiskChain *chain = ChainOf(handle);
   return chain->ops->DBEnum != nullptr ? chain->ops->DBEnum(chain) : nullptr;
}

// Writes *out only when it returns true, so a caller can preset a default. A failed read, a
// missing key and malformed text all give false.
bool RuveDodDBGetU32(DiskHandle handle, const char *key, uint32_t *out)
{
   char *value = nullptr;
   if (RuveDodDBGet(handle, key, 1, &value) != RUVEDOD_SUCCESS || value == nullptr) {
      return false;
   }
   bool parsed = false;
   // strtoull would also accept leading blanks and a sign, and wraps negatives:
   // "-18446744073709551615" would come back as 1. Requiring a digit first rules that out.
   if (value[0] >= '0' && value[0] <= '9') {
      char *end = nullptr;
      const unsigned long long number = strtoull(value, &end, 10);
      // "4294967295" passes, "4294967296" is too large and "12k" stops before its end. A number
      // too big for strtoull comes back as its maximum, which also exceeds the limit.
      if (*end == '\0' && number <= UINT32_MAX) {
         *out = static_cast<uint32_t>(number);
         parsed = true;
      }
   }
   Mem_Free(value);
   return parsed;
}

// Runs in two passes: it gathers all key and value pairs from the source, then sets them on the
// destination. A read error in the first pass therefore stops the copy before any set.
RuveDodError RuveDodDBCopy(DiskHandle source, DiskHandle destination, uint8_t noWrite,
                           uint32_t copyFlags)
{
   static const char fn[] = "RuveDodDBCopy";
   if (!RuveDod_IsInitialized()) {
      Warning(kSetWarning);
      return RUVEDOD_INVAL;
   }
   if (source == nullptr) {
      return RUVEDOD_INVAL;
   }
   char **keys = RuveDod_DBEnum(source);
   // An empty database must come back as an array holding just the terminator; null is taken as a
   // failure.
   if (keys == nullptr) {
      return RUVEDOD_INVAL;
   }
   /* The keys to copy first, so the last set can write the destination once. */
   struct Entry {
      char *key;
      char *value;
   };
   size_t count = 0;
   while (keys[count] != nullptr) {
      count++;
   }
   // The extra slot keeps the allocation size above zero when the source has no keys.
   Entry *entries = static_cast<Entry *>(Mem_CallocOrPanic(count + 1, sizeof(Entry)));
   size_t copies = 0;
   RuveDodError err = RUVEDOD_SUCCESS;
   for (size_t i = 0; i < count && err == RUVEDOD_SUCCESS; i++) {
      char *value = nullptr;
      // The value is read before the skip rule is applied, so a read error ends the copy even on a
      // key that would have been left behind.
      err = RuveDodDBGet(source, keys[i], 1, &value);
      if (err != RUVEDOD_SUCCESS || value == nullptr || RuveDodDBCopySkip(keys[i], copyFlags)) {
         Mem_Free(value);
         continue;
      }
      // These two keys describe the destination itself once it has them, so a value already there
      // wins over the source's.
      if (strcasecmp(keys[i], "grain") == 0 || strcasecmp(keys[i], "adapterType") == 0) {
         char *present = nullptr;
         const RuveDodError got = RuveDodDBGet(destination, keys[i], 1, &present);
         // A failed look at the destination is only logged and counts as absent, so the source's
         // value is then copied.
         if (got != RUVEDOD_SUCCESS) {
            Warning(MISC_LOG_PREFIX "%s: RuveDodDBGet failed : %s (0x%x).\n", fn,
                    RuveDod_Err2String(got), got);
         }
         const bool has = got == RUVEDOD_SUCCESS && present != nullptr;
         Mem_Free(present);
         if (has) {
            Mem_Free(value);
            continue;
         }
      }
      // The key is borrowed from keys while the value is owned by the entry. That is why keys can
      // be freed only after the sets.
      entries[copies].key = keys[i];
      entries[copies].value = value;
      copies++;
   }
   // The first failing set ends the loop; entries before it have already been handed to the
   // destination.
   for (size_t i = 0; i < copies && err == RUVEDOD_SUCCESS; i++) {
      const bool last = i + 1 == copies;
      // With three entries and noWrite 0 the sets pass 1, 1, 0, so the last one writes for all.
      // With noWrite 1 none writes. With no entries there is no set at all.
      err = RuveDodDBSet(destination, entries[i].key, entries[i].value, 1,
                         noWrite || !last ? 1 : 0);
   }
   for (size_t i = 0; i < copies; i++) {
      Mem_Free(entries[i].value);
   }
   Mem_Free(entries);
   FreeKeys(keys);
   return err;
}

// A key missing from the source is a success that leaves the destination's own value in place; it
// is not removed there.
RuveDodError RuveDodDBCopyEntry(DiskHandle source, DiskHandle destination, const char *key,
                                uint8_t requireFullChain, uint8_t noWrite)
{
   char *value = nullptr;
   RuveDodError err = RuveDodDBGet(source, key, requireFullChain, &value);
   if (err != RUVEDOD_SUCCESS) {
      Log(MISC_LOG_PREFIX ":Failed to read DDB entry %s from source disk': %s\n", key,
          RuveDod_Err2String(err));
      return err;
   }
   if (value != nullptr) {
      err = RuveDodDBSet(destination, key, value, requireFullChain, noWrite);
      if (err != RUVEDOD_SUCCESS) {
         Warning(MISC_LOG_PREFIX ":%s: Failed to set DDB entry '%s' to destination disk: %s\n",
                 "RuveDodDBCopyEntry", key, RuveDod_Err2String(err));
      }
      Mem_Free(value);
   }
   return err;
}

// A missing size does not stop the second copy, but an error on the first does. Since both sets
// pass noWrite 1, a later writing set has to carry them to disk.
RuveDodError RuveDodDBCopySectorSizes(DiskHandle source, DiskHandle destination)
{
   RuveDodError err = RuveDodDBCopyEntry(source, destination, "logicalSectorSize", 0, 1);
   if (err == RUVEDOD_SUCCESS) {
      err = RuveDodDBCopyEntry(source, destination, "physicalSectorSize", 0, 1);
   }
   return err;
}

// For "a, b,,c" with ',' the keys are "a", "b" and "c". A null text gives an empty set. The caller
// releases the set with HashTable_Free.
HashTable *RuveDodParseList(const char *text, char delimiter, uint8_t stripSpif)
{
   // The table has to copy its keys, because each item string below is gone after its turn of the
   // loop.
   HashTable *set = HashTable_Alloc(64, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
   if (text == nullptr) {
      return set;
   }
   const std::string all = text;
   size_t from = 0;
   // The last item ends at the text's size, so from becomes size + 1 and the loop stops. With "a,"
   // the pass at from = 2 yields an empty item, which is dropped.
   while (from <= all.size()) {
      size_t to = all.find(delimiter, from);
      if (to == std::string::npos) {
         to = all.size();
      }
      std::string item = Trim(all.substr(from, to - from));
      // Runs after the trim, so blanks before the prefix do not hide it. The match is
      // case-sensitive, and a bare "spif:" becomes empty and is dropped below.
      if (stripSpif && item.compare(0, 5, "spif:") == 0) {
         item = item.substr(5);
      }
      if (!item.empty()) {
         HashTable_Insert(set, item.c_str(), nullptr);
      }
      from = to + 1;
   }
   return set;
}

// Reads the list, changes it as a set and writes it back whole. A null item skips the reading and
// removes the key outright.
RuveDodError RuveDod_DBSetDelimited(DiskHandle handle, uint8_t add, const char *key,
                                    char delimiter, const char *item)
{
   static const char fn[] = "RuveDod_DBSetDelimited";
   if (!RuveDod_IsInitialized()) {
      return RUVEDOD_NOINIT;
   }
   if (handle == nullptr || key == nullptr) {
      return RUVEDOD_INVAL;
   }
   std::string joined;
   if (item != nullptr) {
      // Refuses a bad item before the database is read; the joined text is checked again as a
      // whole in RuveDodDBSet.
      if (!DescriptorIsSafeDDBEntry(key, item)) {
         return RUVEDOD_INVAL;
      }
      char *value = nullptr;
      RuveDodError err = RuveDodDBGet(handle, key, 0, &value);
      if (err != RUVEDOD_SUCCESS) {
         Log(MISC_LOG_PREFIX "%s: RuveDodDBGet failed : %s (0x%x).\n", fn,
             RuveDod_Err2String(err), err);
         return err;
      }
      Log_Level(RUVEDOD_LOG_TRACE, MISC_LOG_PREFIX "%s: Found existing DDB entry %s: \"%s\".\n",
                fn, key, value != nullptr ? value : "");
      // A missing key gives an empty set, so an add starts a new list and a remove ends with
      // nothing to join.
      HashTable *set = RuveDodParseList(value, delimiter, 0);
      Mem_Free(value);
      // Trimmed just as the parsed items were, otherwise a remove of " b" would not match the
      // stored "b".
      const std::string trimmed = Trim(item);
      if (add) {
         HashTable_Insert(set, trimmed.c_str(), nullptr);
      } else {
         HashTable_Delete(set, trimmed.c_str());
      }
      const void **keys = nullptr;
      size_t count = 0;
      // The list is rebuilt in the order the table returns its keys, so callers cannot count on
      // the earlier order being kept.
      HashTable_ListKeys(set, &keys, &count);
      for (size_t i = 0; i < count; i++) {
         if (i > 0) {
            joined.push_back(delimiter);
         }
         joined.append(static_cast<const char *>(keys[i]));
      }
      // Only the array is released here. The strings belong to the table, so the joining above has
      // to finish before HashTable_Free.
      Mem_Free(keys);
      HashTable_Free(set);
   }
   if (!joined.empty()) {
      Log(MISC_LOG_PREFIX "%s: Setting DDB entry to \"%s\".\n", fn, joined.c_str());
      RuveDodError err = RuveDodDBSet(handle, key, joined.c_str(), 0, 0);
      if (err != RUVEDOD_SUCCESS) {
         Log(MISC_LOG_PREFIX "%s: RuveDodDBSet on %s failed for filters %s: %s (0x%x).\n", fn,
             key, joined.c_str(), RuveDod_Err2String(err), err);
      }
      return err;
   }
   // Reached for a null item and for a list that became empty, so no key with an empty list is
   // left behind.
   Log(MISC_LOG_PREFIX "%s: Removing DDB entry %s.\n", fn, key);
   RuveDodError err = RuveDodDBRemove(handle, key, 0);
   if (err != RUVEDOD_SUCCESS) {
      Log(MISC_LOG_PREFIX "%s: RuveDodDBRemove on %s failed: %s (0x%x).\n", fn, key,
          RuveDod_Err2String(err), err);
   }
   return err;
}

const char *RuveDodAllocTypeName(uint32_t type)
{
   switch (type) {
   case RUVEDOD_ALLOC_ZERO_PRE:
      return "ZERO_PRE_ALLOCATE";
   case RUVEDOD_ALLOC_ON_DEMAND:
      return "ON_DEMAND_ALLOCATE";
   case RUVEDOD_ALLOC_SCRUBBED:
      return "KRAVO_SCRUBBED_PRE_ALLOCATE";
   default:
      NOT_IMPLEMENTED();
   }
}

// On an error param->adapterType keeps its earlier value; a missing key is a success and sets
// RUVEDOD_ADAPTER_NONE.
RuveDodError RuveDodGetAdapterType(DiskHandle handle, RuveDodCreateParam *param)
{
   char *name = nullptr;
   RuveDodError err = RuveDodDBGet(handle, "adapterType", 1, &name);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   if (name == nullptr) {
      param->adapterType = RUVEDOD_ADAPTER_NONE;
      return RUVEDOD_SUCCESS;
   }
   const uint32_t id = RuveDodAdapterTypeFromName(name);
   Mem_Free(name);
   // Zero is the lookup's answer for a name it does not know, so it must not be stored as an
   // adapter type.
   if (id == 0) {
      return RUVEDOD_INVAL;
   }
   param->adapterType = id;
   return RUVEDOD_SUCCESS;
}

// Sets cylinders, heads and sectors in turn and stops at the first error, so earlier keys may
// already be set when it fails.
RuveDodError RuveDodSetGeometryDDB(DiskHandle handle, const DiskGeometry *geometry, uint8_t bios,
                                   uint8_t requireFullChain, uint8_t noWrite)
{
   const char *const plain[] = {"geometry.cylinders", "geometry.heads", "geometry.sectors"};
   const char *const biosKeys[] = {"geometry.biosCylinders", "geometry.biosHeads",
                                   "geometry.biosSectors"};
   const char *const *keys = bios ? biosKeys : plain;
   const uint32_t values[] = {geometry->cylinders, geometry->heads, geometry->sectors};
   for (int i = 0; i < 3; i++) {
      // The largest uint32_t, 4294967295, takes 10 digits and a terminator, so 16 bytes are
      // enough.
      char text[16];
      snprintf(text, sizeof text, "%u", values[i]);
      // The first two sets defer writing. With noWrite 0 the third writes all three keys together.
      RuveDodError err =
         RuveDodDBSet(handle, keys[i], text, requireFullChain, i < 2 ? 1 : noWrite);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   return RUVEDOD_SUCCESS;
}

// Takes the id from a full info query and frees the info after copying the field. *cid is
// untouched on failure.
RuveDodError RuveDod_GetContentID(DiskHandle handle, uint32_t *cid)
{
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(handle, &info, 0, 1, nullptr);
   if (err == RUVEDOD_SUCCESS) {
      *cid = info->contentID;
      RuveDod_FreeInfo(info);
   }
   return err;
}

// Works like RuveDod_GetContentID, with the cipher field; *cipher is written only on success.
RuveDodError RuveDodGetKeyCipher(DiskHandle handle, uint64_t *cipher)
{
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(handle, &info, 0, 1, nullptr);
   if (err == RUVEDOD_SUCCESS) {
      *cipher = info->cipher;
      RuveDod_FreeInfo(info);
   }
   return err;
}

// Gives 1 only for "true" in any letter case. *isDigest is set to 0 on a read error too, so it is
// defined whatever is returned.
RuveDodError RuveDodIsDigest(DiskHandle handle, uint8_t *isDigest)
{
   char *value = nullptr;
   RuveDodError err = RuveDodDBGet(handle, "isDigest", 1, &value);
   *isDigest = err == RUVEDOD_SUCCESS && value != nullptr && strcasecmp(value, "true") == 0;
   Mem_Free(value);
   return err;
}

// The answer is preset to 1, so a missing key, a read error and an invalid text all leave it at 1.
// Callers need the returned error to tell these apart.
RuveDodError RuveDodIsDeletable(DiskHandle handle, uint8_t requireFullChain, uint8_t *deletable)
{
   static const char fn[] = "RuveDodIsDeletable";
   *deletable = 1;
   char *value = nullptr;
   RuveDodError err = RuveDodDBGet(handle, "deletable", requireFullChain, &value);
   if (err != RUVEDOD_SUCCESS) {
      Log(MISC_LOG_PREFIX "%s: Failed to get DDB_DELETABLE_FLAG entry: %s\n", fn,
          RuveDod_Err2String(err));
      return err;
   }
   if (value != nullptr) {
      // The comparison is case-sensitive, unlike the one in RuveDodIsDigest: "False" ends as
      // INVALIDDISK.
      if (strcmp(value, "false") == 0) {
         *deletable = 0;
      } else if (strcmp(value, "true") != 0) {
         Log(MISC_LOG_PREFIX "%s: Invalid value of DDB_DELETABLE_FLAG entry: %s\n", fn, value);
         err = RUVEDOD_INVALIDDISK;
      }
   }
   Mem_Free(value);
   return err;
}

// Tests for presence, not meaning: whatever non-empty text the key holds counts as dirty. A
// missing key or empty text gives 0.
RuveDodError RuveDodIsDirty(DiskHandle handle, uint8_t *dirty)
{
   *dirty = 0;
   char *value = nullptr;
   RuveDodError err = RuveDodDBGet(handle, "iofilters.dirty", 0, &value);
   if (err != RUVEDOD_SUCCESS) {
      Log(MISC_LOG_PREFIX "%s: Failed to get DDB entry \"%s\": \"%s\" (%d)\n", "RuveDodIsDirty",
          "iofilters.dirty", RuveDod_Err2String(err), err);
      return err;
   }
   *dirty = value != nullptr && value[0] != '\0';
   Mem_Free(value);
   return RUVEDOD_SUCCESS;
}

// Checks the kind of disk first, so a refused redo log has neither key changed.
RuveDodError RuveDod_SetDeltaBytes(DiskHandle handle, uint64_t deltaBytes, uint8_t isEstimate)
{
   static const char fn[] = "RuveDod_SetDeltaBytes";
   RuveDodInfo *info = nullptr;
   RuveDodError err = RuveDodGetInfoInt(handle, &info, 0, 1, nullptr);
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // Worked out before the info is freed, because both hints belong to it.
   const bool redoLog = info->parentFileNameHint != nullptr && info->nativeParentHint == nullptr;
   RuveDod_FreeInfo(info);
   if (redoLog) {
      Log(MISC_LOG_PREFIX "%s: Cannot set ddb.nativeDeltaBytesIsEstimate or ddb.nativeDeltaBytes "
                          "for redo log\n",
          fn);
      return RUVEDOD_INVAL;
   }
   // All ones means the byte count is not given; the stored count stays and only the estimate flag
   // is set.
   if (deltaBytes != UINT64_MAX) {
      // A uint64_t takes at most 20 digits plus a terminator, which fits in 24 bytes.
      char text[24];
      snprintf(text, sizeof text, "%" PRIu64, deltaBytes);
      // Passes noWrite 1 because the estimate set below writes both keys at once. That set must
      // therefore stay last and keep its noWrite at 0.
      err = RuveDodDBSet(handle, "nativeDeltaBytes", text, 1, 1);
      if (err != RUVEDOD_SUCCESS) {
         Log(MISC_LOG_PREFIX "%s: Failed to set ddb.nativeDeltaBytes to %I64u: %s (%d)\n", fn,
             deltaBytes, RuveDod_Err2String(err), err);
         return err;
      }
      Log(MISC_LOG_PREFIX "%s: Set delta bytes %I64u\n", fn, deltaBytes);
   }
   const char *estimate = isEstimate ? "yes" : "no";
   err = RuveDodDBSet(handle, "nativeDeltaBytesIsEstimate", estimate, 1, 0);
   if (err != RUVEDOD_SUCCESS) {
      Log(MISC_LOG_PREFIX "%s: Failed to set ddb.nativeDeltaBytesIsEstimate: %s (%d)\n", fn,
          RuveDod_Err2String(err), err);
      return err;
   }
   Log(MISC_LOG_PREFIX "%s: Set delta bytes is estimate to %s\n", fn, estimate);
   return RUVEDOD_SUCCESS;
}

} // extern "C"
