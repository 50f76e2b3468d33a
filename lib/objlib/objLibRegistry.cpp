/*
 * The object library's registry and its queries.
 */
#include "objlib/objLibRegistry.h"

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLibBackends.h"
#include "objlib/rbtree.h"
#include "pendrix/mxuser.h"

#include <atomic>
#include <mutex>
#include <strings.h>
#include <cstdlib>
#include <cstring>

namespace {

// Holds the table of back-ends and the table of open handles for the whole process. The first init
// builds them from the static registrations and the back-ends placed by tests, and the matching
// last exit frees them. Names and path prefixes resolve to a type id, which indexes the entries
// and leads to the ops table; handle ids lead to records through a tree guarded by the registry
// lock. Type and class queries read their tables without a lock, so callers must be done before
// the last exit.
const ObjLibBackendRegistration kRegistrations[] = {
   {&objLibFileBackend, OBJLIB_TYPE_FILE},
   {&objLibEncFileBackend, OBJLIB_TYPE_ENCFILE},
   {&objLibEncObjBackend, OBJLIB_TYPE_ENCOBJ},
   {nullptr, 0},
};

/* Index = object class. Index 0 is what ObjLib_ClassIndex answers for an unknown name. */
const char *const kClassNames[] = {
   "unknown", "disk", "config", "log", "swap", "generic", "memory", "namespace", "vmfd", "psf",
};

struct Registry {
   // Changed under `initLock` but read without it, hence atomic.
   std::atomic<int32_t> initCount;
   // Maps handle ids to their records; lookups and changes are made under `lock`.
   RbTree *handles;
   MXUserExclLock *lock;
   ObjLibRegistryEntry *entries; /* indexed by type id; entry 0 unused */
   // The largest type id, not the array length, which is one more.
   uint32_t entryCount;
   ElementArray classNames;
   // One above the highest error kind of the registered back-ends.
   uint32_t errorKindLimit;
   // The id handed out last, after which the search for the next one starts.
   uint32_t lastHandleId;
};

// Zeroed as static storage, so before the first init there are no entries and type queries find
// nothing.
Registry registry;
/* Back-ends that tests place in entries without one, by type id. */
const ObjLibBackendDesc *testBackends[OBJLIB_TYPE_ENCOBJ + 1];
// Separate from registry.lock, which Build creates and Free destroys and which therefore can't
// guard them.
std::mutex initLock;

// The arguments point at array elements that are themselves string pointers, hence the extra
// level. Sorting and searching must share this order.
int CompareNoCase(const void *a, const void *b) {
   return strcasecmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

const char *const *Names(const ElementArray *array) {
   return reinterpret_cast<const char *const *>(array->buffer.data);
}

/* An array of pointer-sized elements holding `names`, sorted ignoring case when asked. */
void FillNames(ElementArray *array, const char *const *names, size_t count, bool sort) {
   if (!ElementArray_Init(array, count, sizeof(char *))) {
      Mem_PanicOutOfMemory();
   }
   // Only the pointers are copied, so the strings must outlive the array.
   for (size_t i = 0; i < count; i++) {
      reinterpret_cast<const char **>(array->buffer.data)[i] = names[i];
   }
   if (sort && count > 1) {
      ElementArray_Sort(array, CompareNoCase);
   }
}

// Binary search, so the array must have been filled with sorting on. The address of `name` is
// passed because the comparison expects a pointer to a string pointer.
bool ContainsNoCase(const ElementArray *array, const char *name) {
   /* An empty array may have no storage at all, which bsearch must not be handed. */
   return ElementArray_Count(array) != 0 &&
          bsearch(&name, array->buffer.data, ElementArray_Count(array), sizeof(char *),
                  CompareNoCase) != nullptr;
}

const char *FixedName(ObjLibObjType type) {
   switch (type) {
   case OBJLIB_TYPE_DREEN:
      return "dreen";
   case OBJLIB_TYPE_NEBB:
      return "nebb";
   case OBJLIB_TYPE_VESK:
      return "vesk";
   case OBJLIB_TYPE_PMEM:
      return "pmem";
   default:
      return nullptr;
   }
}

void Build() {
   registry.lock = MXUser_CreateExclLock("objLibLock", RANK_LEAF);
   registry.handles = RbTreeHeapCreate();
   if (registry.handles == nullptr) {
      Mem_PanicOutOfMemory();
   }
   registry.lastHandleId = 0;

   // A first pass finds the largest id, because the entries are indexed by type id and not by row.
   ObjLibObjType largest = 0;
   for (const ObjLibBackendRegistration *row = kRegistrations; row->desc != nullptr; row++) {
      largest = row->type > largest ? row->type : largest;
   }
   registry.entryCount = static_cast<uint32_t>(largest);
   // One extra element makes the largest id a valid index. The zeroed memory matters: a null
   // `desc` marks a type without a back-end.
   registry.entries = static_cast<ObjLibRegistryEntry *>(
      Mem_CallocOrPanic(registry.entryCount + 1, sizeof(ObjLibRegistryEntry)));
   uint32_t highestKind = 0;
   for (const ObjLibBackendRegistration *row = kRegistrations; row->desc != nullptr; row++) {
      ObjLibRegistryEntry *entry = &registry.entries[row->type];
      entry->desc = row->desc;
      size_t count = 0;
      // The capability list ends with a null pointer; registered back-ends must supply one even if
      // it is empty.
      while (row->desc->capabilities[count] != nullptr) {
         count++;
      }
      FillNames(&entry->capabilities, row->desc->capabilities, count, true);
      entry->errorKind = row->desc == &objLibEncFileBackend ? OBJLIB_ENCFILE_ERROR_KIND : 0;
      highestKind = entry->errorKind > highestKind ? entry->errorKind : highestKind;
   }
   for (uint32_t type = 1; type <= registry.entryCount; type++) {
      ObjLibRegistryEntry *entry = &registry.entries[type];
      // A test back-end only fills a gap and never replaces a registered one. Its capability list
      // may be null, which counts as empty.
      if (entry->desc == nullptr && testBackends[type] != nullptr) {
         entry->desc = testBackends[type];
         size_t count = 0;
         while (entry->desc->capabilities != nullptr && entry->desc->capabilities[count]) {
            count++;
         }
         FillNames(&entry->capabilities, entry->desc->capabilities, count, true);
      } else if (entry->desc == nullptr) {
         // Even a type without a back-end gets an initialized empty array, so that Free can
         // destroy all entries alike.
         FillNames(&entry->capabilities, nullptr, 0, false);
      }
      /* No back-end of this system limits its classes. */
      FillNames(&entry->classes, nullptr, 0, false);
   }
   // Left unsorted, because the position of a name is its class number.
   FillNames(&registry.classNames, kClassNames, sizeof kClassNames / sizeof kClassNames[0],
             false);
   registry.errorKindLimit = highestKind + 1;
}

// Undoes Build but leaves the test back-ends in place, so the next first init applies them again.
void Free() {
   for (uint32_t type = 1; type <= registry.entryCount; type++) {
      ElementArray_Destroy(&registry.entries[type].capabilities);
      ElementArray_Destroy(&registry.entries[type].classes);
   }
   Mem_Free(registry.entries);
   registry.entries = nullptr;
   registry.entryCount = 0;
   ElementArray_Destroy(&registry.classNames);
   registry.errorKindLimit = 0;
   RbTreeHeapDestroy(registry.handles);
   registry.handles = nullptr;
   MXUser_DestroyExclLock(registry.lock);
   registry.lock = nullptr;
}

bool Initialized() {
   return registry.initCount > 0;
}

enum class Take { Reference, Removal };

/* Under the lock: the record of a live id, with one more reference or out of the table. */
ObjLibHandleRecord *TakeHandle(uint32_t id, Take how) {
   // Before init there is no lock to take, so this test must come first.
   if (!Initialized()) {
      return nullptr;
   }
   MXUser_AcquireExclLock(registry.lock);
   RbTreeNode *node = RbTreeFind(registry.handles, static_cast<int32_t>(id));
   ObjLibHandleRecord *record = nullptr;
   if (node != nullptr) {
      record = static_cast<ObjLibHandleRecord *>(node->value);
      if (how == Take::Reference) {
         // Counted while the lock is held, so the record can't leave the table between lookup and
         // count. It is atomic because releases happen without the lock.
         std::atomic_ref<uint32_t>(record->refCount).fetch_add(1, std::memory_order_relaxed);
      } else {
         RbTreeRemove(registry.handles, node);
      }
   }
   MXUser_ReleaseExclLock(registry.lock);
   return record;
}

} // namespace

extern "C" {

// Takes effect at the next first init, since only Build reads the table. A null `desc` clears the
// slot, and a type out of range is ignored.
void ObjLib_SetTestBackend(ObjLibObjType type, const ObjLibBackendDesc *desc) {
   std::lock_guard<std::mutex> guard(initLock);
   if (type >= 1 && type <= OBJLIB_TYPE_ENCOBJ) {
      testBackends[type] = desc;
   }
}

void ObjLib_Init(void) {
   std::lock_guard<std::mutex> guard(initLock);
   // Calls nest: only the one that finds the count at 0 builds the tables.
   if (registry.initCount++ == 0) {
      Build();
   }
}

void ObjLib_Exit(void) {
   std::lock_guard<std::mutex> guard(initLock);
   // A surplus exit is ignored, so the count can't go negative. After two inits, the second exit
   // frees the tables and a third returns here.
   if (registry.initCount == 0) {
      return;
   }
   if (--registry.initCount == 0) {
      Free();
   }
}

bool ObjLib_IsInitialized(void) {
   return Initialized();
}

// True for an id in range even if it has no back-end. The lower bound is tested first, so a
// negative id never reaches the unsigned cast.
bool ObjLib_IsValidObjType(ObjLibObjType type) {
   return type >= 1 && static_cast<uint32_t>(type) <= registry.entryCount;
}

const ObjLibRegistryEntry *ObjLibRegistryEntryOf(ObjLibObjType type) {
   return ObjLib_IsValidObjType(type) ? &registry.entries[type] : nullptr;
}

uint32_t ObjLibRegistryEntryCount(void) {
   return registry.entryCount;
}

uint32_t ObjLibRegistryErrorKindLimit(void) {
   return registry.errorKindLimit;
}

// Null covers both an invalid type and a type without a back-end.
const ObjLibBackendOps *ObjLib_GetBackendOps(ObjLibObjType type) {
   const ObjLibRegistryEntry *entry = ObjLibRegistryEntryOf(type);
   return entry == nullptr || entry->desc == nullptr ? nullptr : entry->desc->ops;
}

const char *ObjLib_GetBackendName(ObjLibObjType type) {
   const ObjLibRegistryEntry *entry = ObjLibRegistryEntryOf(type);
   if (entry != nullptr && entry->desc != nullptr) {
      return entry->desc->name;
   }
   return FixedName(type);
}

// Ignores case and considers only back-ends that are present: a fixed name such as "dreen" gives
// -1 while its type has none.
ObjLibObjType ObjLibTypeFromName(const char *name) {
   if (name == nullptr) {
      return -1;
   }
   for (uint32_t type = 1; type <= registry.entryCount; type++) {
      const ObjLibBackendDesc *desc = registry.entries[type].desc;
      if (desc != nullptr && strcasecmp(desc->name, name) == 0) {
         return static_cast<ObjLibObjType>(type);
      }
   }
   return -1;
}

ObjLibObjType ObjLibTypeFromPath(const char *path) {
   if (path == nullptr) {
      return OBJLIB_TYPE_FILE;
   }
   // Type 1 is never matched by prefix; whatever matches no other type falls through to the file
   // type.
   for (uint32_t type = 2; type <= registry.entryCount; type++) {
      const char *name = ObjLib_GetBackendName(static_cast<ObjLibObjType>(type));
      if (name == nullptr) {
         continue;
      }
      const size_t length = strlen(name);
      if (strncmp(path, name, length) == 0 && strncmp(path + length, "://", 3) == 0) {
         return static_cast<ObjLibObjType>(type);
      }
   }
   return OBJLIB_TYPE_FILE;
}

char *ObjLibBEMakeURI(const char *name) {
   const size_t length = strlen(name);
   // Four extra bytes hold "://" and the terminator, which the second copy brings along: "vesk"
   // needs 8 bytes. The caller owns the result.
   char *uri = static_cast<char *>(Mem_MallocOrPanic(length + 4));
   memcpy(uri, name, length);
   memcpy(uri + length, "://", 4);
   return uri;
}

// Classes 0 to 9 have names; 10 and above, or a call before init, give "Invalid".
const char *ObjLib_ClassName(uint32_t objClass) {
   if (!Initialized() || objClass >= ElementArray_Count(&registry.classNames)) {
      return "Invalid";
   }
   return Names(&registry.classNames)[objClass];
}

// The match is exact, so "disk" gives 1 but "Disk" gives 0, the same as an unknown name.
uint32_t ObjLib_ClassIndex(const char *name) {
   if (!Initialized() || name == nullptr) {
      return 0;
   }
   const uint64_t count = ElementArray_Count(&registry.classNames);
   for (uint64_t i = 0; i < count; i++) {
      if (strcmp(Names(&registry.classNames)[i], name) == 0) {
         return static_cast<uint32_t>(i);
      }
   }
   return 0;
}

bool ObjLibIsClassSupported(uint32_t objClass, ObjLibObjType type) {
   const ObjLibRegistryEntry *entry = ObjLibRegistryEntryOf(type);
   if (!Initialized() || entry == nullptr) {
      return false;
   }
   // An empty list means no restriction. Build leaves these lists empty, so each class number
   // passes for a valid type.
   if (ElementArray_Count(&entry->classes) == 0) {
      return true;
   }
   return ContainsNoCase(&entry->classes, ObjLib_ClassName(objClass));
}

bool ObjLib_IsCapabilitySupported(ObjLibObjType type, const char *capability) {
   static const char kFunction[] = "ObjLib_IsCapabilitySupported";
   if (!Initialized()) {
      Log("OBJLIB-LIB: %s: Querying capability '%s' without initializing objLib.\n", kFunction,
          capability);
      return false;
   }
   const ObjLibRegistryEntry *entry = ObjLibRegistryEntryOf(type);
   if (entry == nullptr) {
      Log("OBJLIB-LIB: %s: Querying capability '%s' on invalid object type %u.\n", kFunction,
          capability, static_cast<uint32_t>(type));
      return false;
   }
   // Here an empty list means nothing is supported, the opposite of the class rule above.
   return capability != nullptr && ContainsNoCase(&entry->capabilities, capability);
}

// A non-null result must be paired with one ObjLibReleaseHandleRef.
ObjLibHandleRecord *ObjLibGetHandleRef(uint32_t id) {
   return TakeHandle(id, Take::Reference);
}

void ObjLibReleaseHandleRef(ObjLibHandleRecord *record) {
   /* Taken under the lock (the record must still be in the table), dropped without it. */
   std::atomic_ref<uint32_t>(record->refCount).fetch_sub(1, std::memory_order_relaxed);
}

// Ids run from 1 to 0x7FFFFFFF, so they stay positive as tree keys and 0 is free to report
// failure.
uint32_t ObjLibAddHandle(ObjLibHandleRecord *record) {
   const uint32_t kLastId = 0x7FFFFFFF;
   if (!Initialized()) {
      return 0;
   }
   MXUser_AcquireExclLock(registry.lock);
   uint32_t id = registry.lastHandleId;
   do {
      // Continues after the last id and wraps: with 5 given last and 6 and 7 live, the next is 8;
      // after 0x7FFFFFFF comes 1. A freshly closed id is thus not handed out again at once.
      id = id >= kLastId ? 1 : id + 1;
   } while (RbTreeFind(registry.handles, static_cast<int32_t>(id)) != nullptr &&
            id != registry.lastHandleId);
   // The loop can also end by coming back to its start, so the id is looked up once more before
   // the insert.
   if (RbTreeFind(registry.handles, static_cast<int32_t>(id)) != nullptr ||
       RbTreeInsertNew(registry.handles, static_cast<int32_t>(id), record) == nullptr) {
      id = 0;
   } else {
      registry.lastHandleId = id;
   }
   MXUser_ReleaseExclLock(registry.lock);
   return id;
}

// Takes the record out whatever its open and reference counts are, and changes neither.
ObjLibHandleRecord *ObjLibRemoveHandle(uint32_t id) {
   return TakeHandle(id, Take::Removal);
}

// Returns whether the id was known, not whether the object is to be closed; `closing` tells that.
bool ObjLibReleaseOpen(uint32_t *handleId, ObjLibHandleRecord **closing) {
   *closing = nullptr;
   if (!Initialized()) {
      return false;
   }
   MXUser_AcquireExclLock(registry.lock);
   RbTreeNode *node = RbTreeFind(registry.handles, static_cast<int32_t>(*handleId));
   if (node != nullptr) {
      ObjLibHandleRecord *record = static_cast<ObjLibHandleRecord *>(node->value);
      // The lock protects this plain counter. From 2, the first call leaves 1 and a null
      // `closing`; the second removes the id, zeroes the caller's copy and hands over the record
      // to be closed outside the lock.
      if (--record->openCount == 0) {
         RbTreeRemove(registry.handles, node);
         *handleId = 0;
         *closing = record;
      }
   }
   MXUser_ReleaseExclLock(registry.lock);
   // The node may have been removed by now, so it is only compared with null.
   return node != nullptr;
}

// Moves the starting point of the search: after setting 0x7FFFFFFF, the next handle tries id 1
// first.
void ObjLibSetLastHandleId(uint32_t id) {
   if (Initialized()) {
      MXUser_AcquireExclLock(registry.lock);
      registry.lastHandleId = id;
      MXUser_ReleaseExclLock(registry.lock);
   }
}

} // extern "C"
