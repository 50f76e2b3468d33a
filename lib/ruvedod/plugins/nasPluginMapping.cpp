/*
 * The cache of which NAS plug-in serves a mount: a 32-bucket table of copied keys, a
 * least-recently-used list (least recent first), the entry count and the hit counter, under
 * "NasPluginMappingLockH". Each entry carries its own reader-writer lock, held for reading by
 * whoever uses the entry after the table lock is gone.
 *
 * An entry is freed only once it is unlinked from table and list: no new reader can find it
 * then. Its free takes the entry lock for writing, so it waits for the readers that found it
 * before. A thread that frees an entry it holds for reading releases that first (the lock
 * cannot be upgraded) behind the entry's dying mark.
 */
#include "ruvedod/plugins/nasPlugin.h"

#include <atomic>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/hashTable.h"
#include "pendrix/mxuser.h"

namespace {

// Remembers which plug-in serves each key and hands out entries that stay valid while a caller
// reads them. A lookup takes the table lock, then the entry's read lock, and lets go of the table
// lock, so slow work with a plug-in does not block other lookups. Removal goes the other way: the
// entry is unlinked under the table lock and freed after that lock is released, since freeing can
// wait for readers. Table, list and count change together in Remove and NasPluginAddMapping and
// must stay in step. Before NasPluginMappingInit has run, lookups find nothing and adds are
// refused.
constexpr MX_Rank kTableRank = 0xF0005007;
// One above the table's rank, which matches the order in which the locks are taken: table first,
// then entry.
constexpr MX_Rank kEntryRank = 0xF0005008;
constexpr int kLogMapping = 1556;
constexpr int kLogFailure = 1545;

struct MappingTable {
   HashTable *table;
   NasPluginMapping *lruHead;    /* least recently used */
   NasPluginMapping *lruTail;
   std::atomic<uint32_t> count;
   std::atomic<uint32_t> hits;
   int64_t sweepTime;
   MXUserExclLock *lock;
};

std::atomic<MappingTable *> gTable{nullptr};

MappingTable *Table()
{
   // The acquire load pairs with the release store in NasPluginMappingInit, so a thread that sees
   // the pointer also sees the filled fields.
   return gTable.load(std::memory_order_acquire);
}

// A missing neighbour means the entry is at that end of the list, so the head or tail is moved
// instead. Removing A from A, B makes B the head and clears its prev.
void Unlink(MappingTable *t, NasPluginMapping *e)
{
   (e->prev != nullptr ? e->prev->next : t->lruHead) = e->next;
   (e->next != nullptr ? e->next->prev : t->lruTail) = e->prev;
   e->prev = e->next = nullptr;
}

void Append(MappingTable *t, NasPluginMapping *e)
{
   e->prev = t->lruTail;
   e->next = nullptr;
   (t->lruTail != nullptr ? t->lruTail->next : t->lruHead) = e;
   t->lruTail = e;
}

/* Takes an entry out of table and list; under the table lock. */
void Remove(MappingTable *t, NasPluginMapping *e)
{
   // Removal happens once per entry, under the table lock, so just one thread goes on to free it.
   Unlink(t, e);
   (void)HashTable_Delete(t->table, e->key);
   t->count.fetch_sub(1);
   e->dying = 1;
}

/* Frees an unlinked entry, waiting for its readers; heldForRead: this thread is one. */
void FreeEntry(NasPluginMapping *e, bool heldForRead)
{
   if (e == nullptr) {
      return;
   }
   e->dying = 1;
   if (heldForRead) {
      MXUser_ReleaseRWLock(e->lock);
   }
   // Readers that found the entry before it was unlinked still hold the lock, and this waits for
   // them. Call it without the table lock, or every lookup would wait as well.
   MXUser_AcquireForWrite(e->lock);
   // Gives back the reference taken in NasPluginAddMapping; the sessions have their own.
   RuveDodPluginNodeRelease(e->node);
   MXUser_ReleaseRWLock(e->lock);
   MXUser_DestroyRWLock(e->lock);
   Mem_Free(e);
}

const char *PluginName(const NasPluginMapping *e)
{
   return e->descriptor != nullptr ? e->descriptor->name : "NULL";
}

} // namespace

extern "C" {

void NasPluginMappingInit(void)
{
   // Test and store are not one step, so callers must exclude each other; LoadLocked does so with
   // the state lock.
   if (Table() != nullptr) {
      return;
   }
   auto *t = new MappingTable();
   t->table = HashTable_Alloc(32, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
   t->lruHead = t->lruTail = nullptr;
   t->count = 0;
   t->hits = 0;
   t->sweepTime = NasPluginNow();
   t->lock = MXUser_CreateExclLock("NasPluginMappingLockH", kTableRank);
   // Published last, once every field is set, because other threads may use the table from here
   // on.
   gTable.store(t, std::memory_order_release);
   Log_Level(kLogMapping,
             "RUVEDOD-PLUGIN : NAS Mapping initialized crr_count = %u, usage = %u \n",
             t->count.load(), t->hits.load());
}

bool NasPluginMappingExists(void)
{
   return Table() != nullptr;
}

void NasPluginMappingDestroy(void)
{
   // Later calls see no table, but a thread that fetched the pointer earlier could still be using
   // it, so no other thread may be at work in the cache.
   MappingTable *t = gTable.exchange(nullptr);
   if (t == nullptr) {
      return;
   }
   while (t->lruHead != nullptr) {
      NasPluginMapping *e = t->lruHead;
      Remove(t, e);
      FreeEntry(e, false);
   }
   HashTable_Free(t->table);
   MXUser_DestroyExclLock(t->lock);
   delete t;
}

uint32_t NasPluginMappingCount(void)
{
   MappingTable *t = Table();
   return t != nullptr ? t->count.load() : 0;
}

uint32_t NasPluginMappingHits(void)
{
   MappingTable *t = Table();
   return t != nullptr ? t->hits.load() : 0;
}

void NasPluginMappingHit(void)
{
   MappingTable *t = Table();
   if (t != nullptr) {
      t->hits.fetch_add(1);
   }
}

NasPluginMapping *NasPluginFindMapping(const char *key, bool lockHeld, bool touch)
{
   static const char fn[] = "NasPluginFindMapping";
   Log_Level(kLogMapping, "RUVEDOD-PLUGIN :%s : Looking mapping for [%s] \n", fn, key);
   MappingTable *t = Table();
   // A key of 39 characters fits with its terminator; one of 40 is refused before the lock is
   // touched.
   if (t == nullptr || strlen(key) >= NAS_PLUGIN_KEY_SIZE) {
      return nullptr;
   }
   if (!lockHeld) {
      MXUser_AcquireExclLock(t->lock);
   }
   void *value = nullptr;
   NasPluginMapping *e = nullptr;
   if (HashTable_Lookup(t->table, key, &value)) {
      e = static_cast<NasPluginMapping *>(value);
      // Taken while the table lock is still held, so the entry cannot be unlinked and freed in
      // between. It does not wait for a writer, since entries are locked for writing only after
      // they are unlinked.
      MXUser_AcquireForRead(e->lock);
      if (e->stale && !lockHeld) {
         // A stale entry is dropped on lookup and reported as not found, which makes the caller
         // scan the plug-ins again. The table lock is released before the free, which may wait for
         // other readers.
         Remove(t, e);
         MXUser_ReleaseExclLock(t->lock);
         Log_Level(kLogMapping,
                   "RUVEDOD-PLUGIN :%s : mapping for [%s] is marked STALE so removing it.\n", fn,
                   key);
         FreeEntry(e, true);
         return nullptr;
      }
      if (touch) {
         // Moving the entry to the tail makes it the last candidate for eviction.
         Unlink(t, e);
         Append(t, e);
      }
      Log_Level(kLogMapping, "RUVEDOD-PLUGIN :%s : mapping for [%s] found \n", fn, key);
   }
   if (!lockHeld) {
      MXUser_ReleaseExclLock(t->lock);
   }
   return e;
}

void NasPluginReleaseMapping(NasPluginMapping *entry)
{
   if (entry != nullptr) {
      MXUser_ReleaseRWLock(entry->lock);
   }
}

// The caller owns the returned entry and must free it after releasing the table lock, as readers
// may still hold it.
NasPluginMapping *NasPluginRemoveLRUFromHash(void)
{
   MappingTable *t = Table();
   NasPluginMapping *e = t != nullptr ? t->lruHead : nullptr;
   if (e == nullptr) {
      return nullptr;
   }
   Log("RUVEDOD-PLUGIN :%s : Removing LRU entry %s\n", "NasPluginRemoveLRUFromHash", e->key);
   Remove(t, e);
   return e;
}

uint32_t NasPluginAddMapping(const char *key, const RuveDodPluginDescriptor *descriptor,
                             RuveDodPluginNode *node)
{
   static const char fn[] = "NasPluginAddMapping";
   MappingTable *t = Table();
   if (t == nullptr || strlen(key) >= NAS_PLUGIN_KEY_SIZE) {
      return 1;
   }
   // The entry is built, its reference included, before the table lock is taken. Each path that
   // does not insert it must free it, which also gives the reference back.
   auto *e = static_cast<NasPluginMapping *>(Mem_CallocOrPanic(1, sizeof(NasPluginMapping)));
   memcpy(e->key, key, strlen(key) + 1);
   e->descriptor = descriptor;
   e->lock = MXUser_CreateRWLock("NasPluginMappingLockE", kEntryRank);
   if (node != nullptr) {
      RuveDodPluginLock();
      node->refCount++;
      RuveDodPluginUnlock();
      e->node = node;
   }

   MXUser_AcquireExclLock(t->lock);
   // Another thread may have added the key since the caller's lookup. The existing entry wins,
   // even when its plug-in differs, and becomes the most recently used.
   NasPluginMapping *existing = NasPluginFindMapping(key, true, true);
   if (existing != nullptr) {
      if (existing->descriptor != descriptor) {
         Log("RUVEDOD-PLUGIN :%s : WARNING: Mismatched plugin-mapping for IP %s ...\n", fn, key);
      }
      NasPluginReleaseMapping(existing);
      MXUser_ReleaseExclLock(t->lock);
      FreeEntry(e, false);
      return 1;
   }
   NasPluginMapping *evicted = nullptr;
   // At 32 entries the oldest is unlinked, making 31, and the insert brings the count back to 32.
   if (t->count.load() >= NAS_PLUGIN_MAX_MAPPINGS) {
      Log_Level(kLogMapping, "RUVEDOD-PLUGIN : remove LRU (crr count = %u)\n", t->count.load());
      evicted = NasPluginRemoveLRUFromHash();
      if (evicted == nullptr) {
         Log_Level(kLogFailure, "RUVEDOD-PLUGIN : remove LRU Failed\n");
         MXUser_ReleaseExclLock(t->lock);
         FreeEntry(e, false);
         return 1;
      }
   }
   Log_Level(kLogMapping, "RUVEDOD-PLUGIN : Adding entry for %s to mapping hash (crr count = %u)\n",
             key, t->count.load());
   if (!HashTable_Insert(t->table, e->key, e)) {
      Log("RUVEDOD-PLUGIN : adding Mapping[%s] to hash table failed \n", key);
      MXUser_ReleaseExclLock(t->lock);
      FreeEntry(e, false);
      FreeEntry(evicted, false);
      return 1;
   }
   Append(t, e);
   const uint32_t count = t->count.fetch_add(1) + 1;
   if (descriptor != nullptr) {
      Log_Level(kLogMapping, "RUVEDOD-PLUGIN : Mapping[%u] added (%s <==> %s)\n", count, key,
                PluginName(e));
   } else {
      Log_Level(kLogMapping, "RUVEDOD-PLUGIN : Mapping[%u] added (%s : NULL)\n", count, key);
   }
   MXUser_ReleaseExclLock(t->lock);
   // Freed only now that the table lock is gone, because a thread may still be starting a session
   // with the evicted entry.
   FreeEntry(evicted, false);
   return 0;
}

bool NasPluginDeleteMapping(const char *key)
{
   static const char fn[] = "NasPluginDeleteMapping";
   Log_Level(kLogMapping, "RUVEDOD-PLUGIN :%s : Entering : IP : %s\n", fn, key);
   MappingTable *t = Table();
   if (t == nullptr) {
      return false;
   }
   MXUser_AcquireExclLock(t->lock);
   // With lockHeld true a stale entry is returned too, so it can be deleted like any other.
   NasPluginMapping *e = NasPluginFindMapping(key, true, false);
   if (e == nullptr) {
      MXUser_ReleaseExclLock(t->lock);
      Log("RUVEDOD-PLUGIN :%s : No entry found for %s\n", fn, key);
      return false;
   }
   Remove(t, e);
   MXUser_ReleaseExclLock(t->lock);
   // The lookup above left this thread holding the read lock, hence true: FreeEntry must give it
   // up before it can lock for writing.
   FreeEntry(e, true);
   return true;
}

void NasPluginMarkStaleMappings(void)
{
   MappingTable *t = Table();
   if (t == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(t->lock);
   for (NasPluginMapping *e = t->lruHead; e != nullptr; e = e->next) {
      // Only negative entries age; one with a plug-in stays until it is evicted or a session fails
      // to start. Marking does not unlink, so the walk can follow next, and the entry goes at its
      // next lookup.
      if (e->descriptor == nullptr) {
         e->stale = 1;
         Log_Level(kLogMapping, "RUVEDOD-PLUGIN : %s : Marking mapping for %s as STALE.\n",
                   "NasPluginMarkStaleMappings", e->key);
      }
   }
   t->sweepTime = NasPluginNow();
   MXUser_ReleaseExclLock(t->lock);
}

void NasPluginSweepIfDue(void)
{
   MappingTable *t = Table();
   if (t == nullptr) {
      return;
   }
   MXUser_AcquireExclLock(t->lock);
   // The time runs from the last sweep, not from the entry's creation: with a sweep at 5000 the
   // next is due at 6200, so a negative entry added at 6190 may last just 10 seconds.
   const bool due = NasPluginNow() - t->sweepTime >= NAS_PLUGIN_STALE_SWEEP_SECONDS;
   // Released before marking, because NasPluginMarkStaleMappings takes the same lock itself.
   MXUser_ReleaseExclLock(t->lock);
   if (due) {
      NasPluginMarkStaleMappings();
   }
}

} // extern "C"
